"""What the browser tests share: simulators on ptys, `vantrel-tool serve` on
them, a headless Chromium driven by WebDriver, the server's API over HTTP for
what the test checks behind the page's back, screenshots, and the list of
failed checks.

Every process here is one the test started, and each is ended by its own id.
"""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

failures = []


def check(condition, what):
    """Notes a failed check (and says so at once); the test goes on."""
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr, flush=True)
    return condition


def say(text):
    print(text, flush=True)


def wait_until(what, test, seconds, every=0.2):
    """test() until it gives a true value (returned); None and a failed check after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            check(False, f"{what} (waited {seconds} s)")
            return None
        time.sleep(every)


class Drained:
    """A pipe read to its end by a thread of its own, so that a chatty child never blocks on it."""

    def __init__(self, pipe):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for line in pipe:
            with self.lock:
                self.text += line

    def value(self):
        with self.lock:
            return self.text


class Simulator:
    """vantrel-sim without a command: a dive computer on a pty until stop()."""

    def __init__(self, program, args, folder):
        os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(folder, "wire.log")
        self.process = subprocess.Popen([program, "--log", self.log_path] + args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.stderr = Drained(self.process.stderr)
        found = wait_until("vantrel-sim prints its port and line socket",
                           lambda: re.search(r"^port: (\S+)\n(?:.*\n)*?lines: (\S+)$", self.stderr.value(), re.M), 10,
                           every=0.05)
        if not found:
            self.process.kill()
            raise SystemExit(f"vantrel-sim {' '.join(args)} did not start: {self.stderr.value()}")
        self.port, self.socket = found.group(1), found.group(2)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM by its id; its exit status (it writes --save-memory on the way out)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def resets(self):
        """How many reset commands the dive computer took: the wire log's summary, once stopped."""
        return self.summary("resets")

    def summary(self, count):
        """One count of the wire log's summary ("requests", "resets"...), once stopped."""
        found = re.search(rf"\b{count}=(\d+)", self.log())
        return int(found.group(1)) if found else None


class Serve:
    """`vantrel-tool serve --no-browser` on the simulators' ports (or on `ports`, links to them), with their
    modem lines."""

    def __init__(self, companion, modem_lines, simulators, extra=(), ports=None):
        env = dict(os.environ)
        env["LD_PRELOAD"] = modem_lines
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        env["VANTREL_SIM_LINES"] = ":".join(s.socket for s in simulators)
        command = [companion, "serve", "--no-browser"]
        for port in ports if ports is not None else [s.port for s in simulators]:
            command += ["--port", port]
        command += list(extra)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.stderr = Drained(self.process.stderr)
        # The address, then the file that holds it with the token (stdout is no
        # terminal here, so the address with the token is not printed).
        lines = [self.process.stdout.readline().rstrip("\n") for _ in range(2)]
        address = re.fullmatch(r"address: +(http://127\.0\.0\.1:(\d+)/)", lines[0])
        opener = re.fullmatch(r"open: +(/\S+)", lines[1])
        if not address or not opener:
            self.process.kill()
            raise SystemExit(f"serve printed {lines!r}, not its address and file; stderr: {self.stderr.value()}")
        with open(opener.group(1), encoding="utf-8") as f:
            token = re.search(r"#token=([0-9a-f]{32})\"", f.read())
        if not token:
            self.process.kill()
            raise SystemExit(f"{opener.group(1)} holds no address with a token")
        self.open_file = opener.group(1)
        self.port = int(address.group(2))
        self.token = token.group(1)
        self.url = f"{address.group(1)}#token={self.token}"
        self.origin = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, token=True):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"X-Vantrel-Token": self.token} if token else {}
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def json(self, method, path, body=None):
        status, data = self.request(method, path, body)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, None

    def jobs(self):
        status, reply = self.json("GET", "/api/jobs")
        check(status == 200, f"GET /api/jobs: 200 (got {status})")
        return (reply or {}).get("jobs", [])

    def idle_cpu_seconds(self):
        """utime + stime of the server so far, in seconds (Linux)."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        """Ctrl-C by its id: it must end with status 0."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "still running 60 s after Ctrl-C"
        check(status == 0, f"serve ends by Ctrl-C with status 0 (got {status}; stderr {self.stderr.value()!r})")


IDENTITY_KEYS = ["identity_byte_1", "identity_byte_2", "identity_byte_3", "identity_byte_4", "identity_word_1",
                 "identity_word_2", "identity_word_3", "identity_word_4", "identity_word_5"]


# Where the identity block (0x190) holds identity words 1 to 5 (1 and 4 are the same two bytes).
IDENTITY_WORD_AT = {"identity_word_1": 0x196, "identity_word_2": 0x190, "identity_word_3": 0x194,
                    "identity_word_4": 0x196, "identity_word_5": 0x192}


def with_identity_block(identity, memory):
    """`memory` with `identity`'s words in its identity block, where a computer of that identity holds them (a
    backup file must agree with itself)."""
    memory = bytearray(memory)
    for key, at in IDENTITY_WORD_AT.items():
        memory[at:at + 2] = struct.pack("<H", identity[key])
    return bytes(memory)


def encode_backup(identity, memory, utc_seconds):
    """A backup file as vantrel-tool writes it: the 64-byte header, then the memory. `identity` as the API gives
    it (identify's result: "interface", "model_code", "identity_byte_1"...)."""
    interface = 1 if identity["interface"] == "D-type" else 2
    values = [identity[key] for key in IDENTITY_KEYS]
    header = b"VANTREL\x1a" + struct.pack("<HHB3xi", 1, 64, interface, identity["model_code"])
    header += struct.pack("<4B5H2xIIq8x", *values, len(memory), zlib.crc32(memory), utc_seconds)
    assert len(header) == 60
    return header + struct.pack("<I", zlib.crc32(header)) + bytes(memory)


class Browser:
    """Headless Chromium through chromedriver, in a profile and download folder of its own."""

    def __init__(self, chromium, chromedriver, folder, width=820, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.folder = folder
        self.downloads = os.path.join(folder, "downloads")
        self.profile = tempfile.mkdtemp(prefix="vantrel-chromium-")
        os.makedirs(self.downloads, exist_ok=True)
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                     # The page as wide as the window, in the screenshots too.
                     "--hide-scrollbars",
                     # A container's /dev/shm is small (64 MiB in Docker's): a tab then crashes.
                     "--disable-dev-shm-usage",
                     # A name of another site that resolves to this machine: the page
                     # asked for by that name must not be served (DNS rebinding).
                     "--host-resolver-rules=MAP rebound.vantrel.test 127.0.0.1"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to start as root.
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
            "download.directory_upgrade": True,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def console(self):
        """What the page wrote to the console or was refused since the last call (CSP violations among them)."""
        return [entry for entry in self.driver.get_log("browser")]

    def shot(self, path, *elements, margin=8):
        """The whole page (not only the window), or the part that holds `elements`, as a PNG at 1 CSS
        pixel per pixel."""
        if elements:
            box = self.driver.execute_script("""
                const boxes = [...arguments].map((e) => e.getBoundingClientRect());
                return [Math.min(...boxes.map((b) => b.left)) + scrollX, Math.min(...boxes.map((b) => b.top)) + scrollY,
                        Math.max(...boxes.map((b) => b.right)) + scrollX,
                        Math.max(...boxes.map((b) => b.bottom)) + scrollY];""", *elements)
            clip = {"x": max(0, box[0] - margin), "y": max(0, box[1] - margin)}
            clip["width"] = box[2] + margin - clip["x"]
            clip["height"] = box[3] + margin - clip["y"]
        else:
            size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
            clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"]}
        picture = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True, "fromSurface": True, "clip": {**clip, "scale": 1}})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(picture["data"]))
        say(f"screenshot: {path}")

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

#!/usr/bin/env python3
"""vantrel-tool serve as a program drives it, over real HTTP: the printed
address and the file that holds its token, the refusals, a job and its events,
the end by Ctrl-C.

    serve_client.py [--wrapper CMD] [--expect D-type|C2/V2-type] [--interrupt] COMPANION PORT
    serve_client.py --flood COMPANION PORT
    serve_client.py --opener COMPANION PORT
    serve_client.py --beside-backup --sim VANTREL-SIM COMPANION PORT

Starts `COMPANION serve --no-browser --port PORT` (through CMD, e.g. wine-run),
reads the address it prints and the token from the file it names, then checks
each rule of who may use the server against it, identifies the dive computer on
PORT when --expect is given, and ends it with SIGINT (Ctrl-C): it must stop with
status 0. With --interrupt, the Ctrl-C comes while a backup of PORT (a pty of
the caller's) is under way: the server must still end with 0, and the port's
settings be as they were found.

--flood: 70 connections send a POST's header with a foreign Host and no token,
or trickle a header, for 10 s; meanwhile good requests are answered, each
within a second. --opener: serve opens the browser through a stand-in opener
(a fake xdg-open on PATH): the token is on no process's command line or
environment, the opener gets the file, and the file (0600, in a folder of
0700) holds the address with the token and is gone after the end.
--beside-backup: while a backup of PORT (a simulated D9) runs, every kind of
body and request the API refuses is sent: each is answered, the server lives,
and the backup is the simulator's memory byte for byte.

Only the standard library: http.client speaks to the server. Exits 1 naming
each failure.
"""
import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


class Server:
    def __init__(self, command, wrapper="", env=None):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        # The address, then the file that holds it with the token; the address
        # with the token itself only on a terminal, which a pipe is not.
        lines = [self.process.stdout.readline().rstrip("\r\n") for _ in range(2)]
        address = re.fullmatch(r"address: +http://127\.0\.0\.1:(\d+)/", lines[0])
        opener = re.fullmatch(r"open: +(\S.*)", lines[1])
        if not address or not opener:
            self.process.kill()
            sys.exit(f"serve printed {lines!r}, not its address and file; stderr: {self.process.stderr.read()}")
        self.file = opener.group(1)
        self.local_file = local_path(self.file, wrapper)
        with open(self.local_file, encoding="utf-8") as f:
            self.page = f.read()
        token = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})\"", self.page)
        if not token or token.group(1) != address.group(1):
            self.process.kill()
            sys.exit(f"{self.file} holds no address of this server with a token: {self.page!r}")
        self.port = int(address.group(1))
        self.token = token.group(2)
        self.host = f"127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None, token=True, host=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        sent = {"Host": host or self.host}
        if token:
            sent["X-Vantrel-Token"] = self.token
        sent.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            sent["Content-Type"] = "application/json"
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in sent.items():
            if value is not None:
                connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body.encode() if isinstance(body, str) else body)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def events(self, job):
        """The job's events, until its last one."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        connection.request("GET", f"/api/jobs/{job}/events", headers={"Host": self.host, "X-Vantrel-Token": self.token})
        response = connection.getresponse()
        check(response.getheader("Content-Type") == "text/event-stream", "events come as text/event-stream")
        for raw in response:
            line = raw.decode().rstrip("\n")
            if line.startswith("data: "):
                yield json.loads(line[6:])
        connection.close()

    def stop(self):
        if self.process.returncode is not None:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "still running after 60 s"
        check(status == 0, f"serve ends by Ctrl-C with status 0 (got {status})")
        check(not os.path.exists(self.local_file) and not os.path.exists(os.path.dirname(self.local_file)),
              f"the file with the token and its folder are gone at the end: {self.file}")


def local_path(path, wrapper):
    """A path that serve printed, as this machine names it: a Windows one
    (C:\\users\\...) under the Wine prefix that `wrapper --prefix` names."""
    drive = re.match(r"([A-Za-z]):\\(.*)", path)
    if not drive:
        return path
    prefix = subprocess.run([wrapper, "--prefix"], capture_output=True, text=True, check=True).stdout.strip()
    return os.path.join(prefix, "dosdevices", drive.group(1).lower() + ":", *drive.group(2).split("\\"))


def error_kind(data):
    try:
        return json.loads(data)["error"]["kind"]
    except (ValueError, KeyError, TypeError):
        return None


def check_refusals(server, port):
    identify = {"kind": "identify", "port": port}
    cases = [
        ("no token", dict(token=False), 401, "no-token"),
        ("a wrong token", dict(token=False, headers={"X-Vantrel-Token": "0" * 32}), 401, "wrong-token"),
        ("a foreign Host", dict(host=f"rebound.example:{server.port}"), 421, "wrong-host"),
        ("another loopback port's page", dict(headers={"Origin": "http://127.0.0.1:1"}), 403, "wrong-origin"),
    ]
    for what, options, status, kind in cases:
        response, data = server.request("POST", "/api/jobs", identify, **options)
        check(response.status == status and error_kind(data) == kind, f"{what}: {status} {kind} (got {response.status} {data!r})")
        check(response.getheader("Access-Control-Allow-Origin") is None, f"{what}: no CORS header")

    response, data = server.request("POST", "/api/jobs", {"kind": "identify", "port": "/etc/passwd"})
    check(response.status == 403 and error_kind(data) == "no-such-port", f"a port not in the list: 403 (got {response.status})")
    response, data = server.request("POST", "/api/jobs", "{not json")
    check(response.status == 400 and "not JSON" in json.loads(data)["error"]["message"], "bad JSON: 400 with a message")
    response, _ = server.request("POST", "/api/show", b"x" * (64 * 1024 + 1), headers={"Content-Type": "application/octet-stream"})
    check(response.status == 413, f"an upload over 64 KiB: 413 (got {response.status})")

    response, page = server.request("GET", "/", token=False)
    check(response.status == 200 and b"<script type=\"module\" src=\"app.js\"" in page, "the page itself needs no token")
    csp = response.getheader("Content-Security-Policy") or ""
    check(csp.startswith("default-src 'self'") and "unsafe" not in csp, f"the CSP: {csp}")
    check(response.getheader("X-Content-Type-Options") == "nosniff", "nosniff")
    check(response.getheader("Referrer-Policy") == "no-referrer", "no-referrer")


def check_idle_connections(server):
    idle = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", server.port))
        idle.append(s)
    response, data = server.request("GET", "/api/ports")
    check(response.status == 200, f"a good request with 200 idle connections open: 200 (got {response.status})")
    for s in idle:
        s.close()


def check_identify(server, port, expected):
    response, data = server.request("POST", "/api/jobs", {"kind": "identify", "port": port})
    check(response.status == 201, f"identify starts: 201 (got {response.status} {data!r})")
    if response.status != 201:
        return
    job = json.loads(data)["job"]["id"]
    busy, data = server.request("POST", "/api/jobs", {"kind": "identify", "port": port})
    check(busy.status == 409 and json.loads(data)["error"].get("job") == job, "a second job on the port: 409 naming the first")
    seen = []
    for event in server.events(job):
        check(event.get("port") == port and event.get("job") == "identify", f"every event names its port and job: {event}")
        seen.append(event["event"])
        last = event
    check(seen[:1] == ["searching"], f"the search says so first: {seen[:3]}")
    check("attempt" in seen, "each attempt is an event")
    check(seen[-1] == "done", f"identify ends with done: {last}")
    if seen[-1] == "done":
        check(last["result"].get("interface") == expected, f"the interface found: {last['result']}")


def settings_of(port):
    """The pty's settings as a fresh open finds them (the pty is the caller's own)."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def backup_under_way(server, port):
    """A backup of `port` started, once its first bytes are read: its job's id (None when it did not get there)."""
    response, data = server.request("POST", "/api/jobs", {"kind": "backup", "port": port})
    check(response.status == 201, f"backup starts: 201 (got {response.status} {data!r})")
    if response.status != 201:
        return None
    job = json.loads(data)["job"]["id"]
    for event in server.events(job):
        if event["event"] == "progress" and event["done"] > 0:
            return job
        if event["event"] in ("done", "failed"):
            check(False, f"the backup ended before its first bytes were read: {event}")
            return None
    return None


def check_interrupted_backup(server, port):
    found = settings_of(port)
    if backup_under_way(server, port) is None:
        return
    server.stop()
    check(settings_of(port) == found, "the port's settings are as they were found")


FLOOD_CONNECTIONS = 70  # a POST's header with a foreign Host and no token, then its body trickles
FLOOD_SLOW_HEADERS = 30  # beside them: headers that trickle
FLOOD_SECONDS = 10


def flood(server, stop, refused):
    """FLOOD_CONNECTIONS connections that send a POST's header with a foreign Host
    and no token and then trickle its body, and FLOOD_SLOW_HEADERS that trickle
    the header itself, a byte each every 100 ms, each made again as soon as the
    server closes it, until `stop`. One thread, so that the good requests beside
    it wait for no other."""
    header = (f"POST /api/jobs HTTP/1.1\r\nHost: rebound.example:{server.port}\r\n"
              "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n").encode()
    body = b"{" + b" " * 59999
    trickling = {}  # socket -> [bytes left to trickle, whether it trickles its header]

    def connect(number):
        slow_header = number >= FLOOD_CONNECTIONS
        try:
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            if not slow_header:
                s.sendall(header)
            s.setblocking(False)
            trickling[s] = [header if slow_header else body, number]
        except OSError:
            pass

    for number in range(FLOOD_CONNECTIONS + FLOOD_SLOW_HEADERS):
        connect(number)
    while not stop.is_set():
        ready = select.select(list(trickling), [], [], 0.1)[0]
        for s in ready:
            try:
                answer = s.recv(4096)
            except OSError:
                answer = b""
            if answer.startswith(b"HTTP/1.1 421"):
                refused.append(trickling[s][1])
            # Answered, or closed to make room: made again.
            number = trickling.pop(s)[1]
            s.close()
            connect(number)
        for s, state in list(trickling.items()):
            if s in ready:
                continue
            try:
                s.send(state[0][:1])
                state[0] = state[0][1:]
            except OSError:
                pass
        time.sleep(0.1)
    for s in trickling:
        s.close()


def check_flood(server):
    stop = threading.Event()
    refused = []
    flooding = threading.Thread(target=flood, args=(server, stop, refused), daemon=True)
    flooding.start()
    time.sleep(1)  # every flood connection open and trickling
    took = []
    deadline = time.monotonic() + FLOOD_SECONDS - 1
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            if len(took) % 2 == 0:
                response, _ = server.request("GET", "/api/ports")
                good = response.status == 200
            else:
                response, data = server.request("POST", "/api/jobs", {"kind": "identify", "port": "/etc/passwd"})
                good = response.status == 403 and error_kind(data) == "no-such-port"
        except OSError as e:
            good = False
            print(f"a good request failed: {e}", file=sys.stderr)
        took.append(time.monotonic() - started if good else None)
        time.sleep(0.2)
    stop.set()
    flooding.join(timeout=10)
    answered = [t for t in took if t is not None]
    print(f"{len(answered)} of {len(took)} good requests answered under the flood, the slowest in "
          f"{max(answered, default=0) * 1000:.0f} ms; {len(refused)} flood requests refused at their header")
    check(len(answered) == len(took) and len(took) >= 20, f"every good request is answered ({len(answered)} of {len(took)})")
    check(all(t < 1.0 for t in answered), f"each within a second: {sorted(answered)[-5:]}")
    check(refused, "the flood's requests are refused as soon as their header is in (421)")


def check_opener(companion, port):
    """serve with a stand-in for xdg-open on PATH and a display: what the opener gets and who can see the token."""
    folder = tempfile.mkdtemp(prefix="vantrel-opener-")
    record = os.path.join(folder, "record")
    opener = os.path.join(folder, "xdg-open")
    with open(opener, "w") as f:
        f.write(f"""#!/bin/sh
# A stand-in for xdg-open: what it was given, the page it was given and the
# modes of it and its folder; then it stays a while, as a browser would.
printf '%s\\n' "$@" > '{record}.args'
cat "$1" > '{record}.page'
stat -c '%a' "$1" "$(dirname "$1")" > '{record}.modes.new' && mv '{record}.modes.new' '{record}.modes'
sleep 5
""")
    os.chmod(opener, 0o755)
    env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""), DISPLAY=":97")
    env.pop("WAYLAND_DISPLAY", None)
    server = Server([companion, "serve", "--port", port], env=env)
    try:
        deadline = time.monotonic() + 15
        while not os.path.exists(record + ".modes") and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(record + ".modes"), "the opener was run")
        if os.path.exists(record + ".modes"):
            with open(record + ".args") as f:
                given = f.read().splitlines()
            check(given == [server.file], f"the opener is given the file alone: {given}")
            with open(record + ".page") as f:
                page = f.read()
            check(f"http://127.0.0.1:{server.port}/#token={server.token}" in page,
                  "the file sends the browser to the address with the token")
            with open(record + ".modes") as f:
                modes = f.read().split()
            check(modes == ["600", "700"], f"the file is the user's alone (600), and so is its folder (700): {modes}")
        # Every process's command line and environment, the opener's among them.
        shown, opener_seen = [], False
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            for name in ("cmdline", "environ"):
                try:
                    with open(f"/proc/{entry}/{name}", "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if server.token.encode() in data:
                    shown.append(f"/proc/{entry}/{name}")
                if name == "cmdline" and data.startswith(b"/bin/sh\0" + opener.encode()):
                    opener_seen = True
        check(opener_seen, "the opener is among the processes looked at")
        check(not shown, f"the token is on no command line and in no environment: {shown}")
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    rest = server.process.stdout.read() + server.process.stderr.read()
    check(server.token not in rest, f"the token is not printed into a pipe: {rest!r}")


def simulator_memory(sim):
    """The memory a simulated D9 starts with: what vantrel-sim --save-memory writes at its end."""
    folder = tempfile.mkdtemp(prefix="vantrel-memory-")
    image = os.path.join(folder, "memory.bin")
    process = subprocess.Popen([sim, "--computer", "D9", "--log", os.devnull, "--save-memory", image],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in process.stderr:
            if line.startswith("port: "):
                break
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=20)
        with open(image, "rb") as f:
            return f.read()
    finally:
        if process.poll() is None:
            process.kill()
        shutil.rmtree(folder, ignore_errors=True)


def raw_exchange(server, data):
    """Sends `data` as it is and reads what comes back until the server closes (each of these is answered and
    closed) or 10 s pass."""
    answer = b""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        try:
            s.sendall(data)
            while got := s.recv(65536):
                answer += got
        except OSError:
            pass
    return answer


def check_beside_backup(server, port, sim):
    expected = simulator_memory(sim)
    job = backup_under_way(server, port)
    if job is None:
        return
    # The port is the backup's: a body that reached the port would be 409.
    named = json.dumps(port)
    identity = '{"interface":"D-type","model_code":2}'
    bodies = [
        '{"kind":"identify","port":"x","n":1e999}', '{"kind":"backup","port":%s,"interface":-1e999}' % named,
        "[" * 30000 + "]" * 30000, '{"kind":"identify","port":%s,"interface":%s}' % (named, "[" * 30000 + "]" * 30000),
        '{"kind":"identify","port":"\\ud800"}', '{"kind":"identify","kind":"reset","port":%s}' % named,
        '{"kind":1,"port":%s}' % named, '{"kind":"identify","port":7}',
        '{"kind":"identify","port":%s,"interface":7}' % named,
        '{"kind":"restore","port":%s,"backup":"AAAA","dry_run":"yes"}' % named,
        '{"kind":"identify","port":%s,"backup":"AAAA"}' % named, '{"kind":"reset","port":%s,"confirm":"reset"}' % named,
        '{"kind":"reset","port":%s,"confirm":"reset","identity":%s}' % (named, identity),
        "null", '"identify"', "", "{", b"\xff\xfe",
    ]
    for body in bodies:
        response, data = server.request("POST", "/api/jobs", body, headers={"Content-Type": "application/json"})
        check(response.status == 400 and error_kind(data) == "bad-request",
              f"{body[:60]!r}: 400 bad-request (got {response.status} {data[:200]!r})")
    token = f"X-Vantrel-Token: {server.token}\r\n"
    host = f"Host: {server.host}\r\n"
    raw = [
        (b"GARBAGE\r\n\r\n", b"400"),
        (f"GET /api/ports HTTP/1.1\r\n{host}{token}X-Long: {'x' * 9000}\r\n\r\n".encode(), b"431"),
        (f"POST /api/jobs HTTP/1.1\r\n{host}{token}Transfer-Encoding: chunked\r\n\r\nZZ\r\n".encode(), b"400"),
        (f"POST /api/jobs HTTP/1.1\r\n{host}{token}Content-Length: 99999999999999999999\r\n\r\n".encode(), b"400"),
        (f"GET /api/ports HTTP/1.1\r\n{host}{host}{token}\r\n".encode(), b"400"),
        (f"GET /api/ports HTTP/1.1\r\n{host}{token}{token}\r\n".encode(), b"400"),
        (f"GET /api/ports HTTP/1.1\r\n{host}{token}X-Nul: a\0b\r\n\r\n".encode(), b"400"),
    ]
    for data, status in raw:
        answer = raw_exchange(server, data)
        check(answer.startswith(b"HTTP/1.1 " + status), f"{data[:50]!r}: {status.decode()} (got {answer[:80]!r})")
    check(server.process.poll() is None, "the server is still there")
    response, _ = server.request("GET", "/api/ports")
    check(response.status == 200, f"and answers (got {response.status})")

    deadline = time.monotonic() + 400
    state = "running"
    while state == "running" and time.monotonic() < deadline:
        time.sleep(2)
        response, data = server.request("GET", f"/api/jobs/{job}")
        state = json.loads(data)["job"]["state"] if response.status == 200 else "gone"
    check(state == "done", f"the backup beside them is done (it is {state})")
    if state == "done":
        response, data = server.request("GET", f"/api/jobs/{job}/file")
        check(response.status == 200 and data[64:] == expected,
              f"the backup is the computer's memory byte for byte ({len(data) - 64} of {len(expected)} bytes)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", default="")
    parser.add_argument("--expect")
    parser.add_argument("--interrupt", action="store_true")
    parser.add_argument("--flood", action="store_true")
    parser.add_argument("--opener", action="store_true")
    parser.add_argument("--beside-backup", action="store_true")
    parser.add_argument("--sim", help="vantrel-sim, for --beside-backup")
    parser.add_argument("companion", help="vantrel-tool")
    parser.add_argument("port")
    args = parser.parse_args()
    if args.opener:
        check_opener(args.companion, args.port)
        return report()
    command = ([args.wrapper] if args.wrapper else []) + [args.companion, "serve", "--no-browser", "--port", args.port]
    server = Server(command, args.wrapper)
    try:
        if args.interrupt:
            check_interrupted_backup(server, args.port)
        elif args.flood:
            check_flood(server)
        elif args.beside_backup:
            check_beside_backup(server, args.port, args.sim)
        else:
            check_refusals(server, args.port)
            check_idle_connections(server)
            if args.expect:
                check_identify(server, args.port, args.expect)
    finally:
        server.stop()
    return report()


def report():
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())

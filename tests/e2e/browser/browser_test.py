#!/usr/bin/env python3
"""The page of `vantrel-tool serve` in a real browser (headless Chromium through
WebDriver) against simulated dive computers on ptys.

    browser_test.py --tool T --sim S --modem-lines L --chromium C --chromedriver D
                    --work DIR --shots DIR SCENARIO

Each SCENARIO starts its own simulators, server and browser, checks what the
page shows and what the server and the simulators saw, and saves a screenshot
of each screen into --shots. Exits 1 naming each failed check.

  page      the printed address: the ports, the page's weight, the server idle;
            a backup opened (its fields, its memory picture from the keyboard),
            a damaged one refused; the page at 360 px wide
  foreign   another loopback port's page tries the API every way a page can
            (fetch, XHR, a form, a frame), knowing the token or not; the page
            asked for by another name (DNS rebinding); none gets anywhere
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, say, wait_until  # noqa: E402

D_MEMORY = 32767


def memory_pattern(seed, size=D_MEMORY):
    rng = random.Random(seed)
    memory = bytearray(rng.getrandbits(8) for _ in range(size))
    memory[0:64] = bytes(range(64))  # a start one can read off the picture
    return bytes(memory)


class Page:
    """The page as a user sees it, through WebDriver."""

    def __init__(self, browser):
        self.browser = browser
        self.driver = browser.driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def card(self, port):
        """The card of `port` (an element), once the page lists it."""
        from selenium.webdriver.common.by import By
        for card in self.driver.find_elements(By.CSS_SELECTOR, "#ports li.card"):
            if card.find_element(By.CSS_SELECTOR, ".port-path").text == port:
                return card
        return None

    def text(self, selector, root=None):
        from selenium.webdriver.common.by import By
        found = (root or self.driver).find_elements(By.CSS_SELECTOR, selector)
        return found[0].text if found else ""

    def fields(self, selector, root=None):
        """A <dl> as {term: definition}."""
        return self.js("""
            const list = (arguments[1] || document).querySelector(arguments[0]);
            const out = {};
            if (!list) return out;
            for (const dt of list.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
            return out;""", selector, root)

    def console_problems(self, expected=()):
        """Errors the page caused (a refused inline script or style, a failed request, an exception) but
        those whose message holds one of `expected`."""
        return [e["message"] for e in self.browser.console()
                if e.get("level") == "SEVERE" and not any(x in e["message"] for x in expected)]


def first_load_bytes(page):
    """What the first load moved: the document and every resource it fetched, headers included."""
    return page.js("""
        const all = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
        return all.filter((e) => !e.name.includes('/api/'))
                  .map((e) => ({name: e.name, size: e.transferSize}));""")


def open_backup(page, path):
    from selenium.webdriver.common.by import By
    page.driver.find_element(By.ID, "file").send_keys(path)


def scenario_page(args, shots):
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.tool, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        card = wait_until("the page lists the simulator's port", lambda: page.card(sim.port), 15)
        if card:
            info = page.text(".port-info", card)
            check("given on the command line" in info, f"the port says it was given with --port: {info!r}")
        browser.shot(os.path.join(shots, "ports.png"))

        loaded = first_load_bytes(page)
        total = sum(entry["size"] for entry in loaded)
        say(f"first load: {total} bytes in {len(loaded)} files: " +
            ", ".join(f"{e['name'].rsplit('/', 1)[-1] or '/'} {e['size']}" for e in loaded))
        check(0 < total < 100 * 1024, f"the first load is under 100 KiB (it is {total} bytes)")
        check(all(e["name"].startswith(server.origin + "/") for e in loaded),
              f"every file of the page comes from the server itself: {[e['name'] for e in loaded]}")

        # Idle: no job, the page open (it reads the ports every few seconds).
        before = server.idle_cpu_seconds()
        time.sleep(10)
        used = server.idle_cpu_seconds() - before
        say(f"server CPU over 10 s idle with the page open: {used:.3f} s")
        check(used < 0.2, f"the server idles without using the CPU ({used:.3f} s in 10 s)")

        # A backup opened: the fields the header holds, checked against the file itself.
        memory = memory_pattern(17)
        backup = harness.encode_backup(1, 2, [0x12, 0x34, 0x56, 0x78], memory, 1_700_000_000)
        path = os.path.join(args.work, "dive-computer.vantrel")
        with open(path, "wb") as f:
            f.write(backup)
        open_backup(page, path)
        shown = wait_until("the opened backup's fields", lambda: page.fields("#opened-fields"), 10) or {}
        crc = f"0x{zlib.crc32(memory):08X}"
        check(shown.get("interface") == "D-type", f"the opened backup's interface: {shown}")
        check(shown.get("model code") == "2", f"its model code: {shown}")
        check(shown.get("identity byte 1", "").startswith("0x12 (18)"), f"its first identity byte: {shown}")
        check("32,767" in shown.get("memory size", ""), f"its memory size: {shown}")
        check(shown.get("memory CRC-32", "").startswith(crc), f"its memory CRC {crc}: {shown}")
        check("2023-11-14" in shown.get("backed up", ""), f"its time, 1700000000 s: {shown}")
        check(page.text("#opened-name") == "dive-computer.vantrel", "the opened file's name is shown")

        # The picture: a cell per byte, 256 to a row; the keyboard reads each byte.
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        canvas = page.driver.find_element(By.ID, "opened-picture")
        size = page.js("return [arguments[0].width, arguments[0].height]", canvas)
        check(size == [256, (D_MEMORY + 255) // 256], f"the picture has a cell per byte, 256 to a row: {size}")
        canvas.send_keys(Keys.ARROW_RIGHT)
        canvas.send_keys(Keys.ARROW_DOWN)
        cell = page.text("#opened-cell")
        check(cell.startswith(f"address 0x0101: 0x{memory[0x101]:02X} ({memory[0x101]})"),
              f"right, then down, reads the byte at 0x0101 ({memory[0x101]:#04x}): {cell!r}")
        canvas.send_keys(Keys.END)
        cell = page.text("#opened-cell")
        check(cell.startswith(f"address 0x7FFE: 0x{memory[-1]:02X}"), f"End reads the last byte: {cell!r}")
        browser.shot(os.path.join(shots, "opened.png"))

        # A damaged backup: refused with what is wrong, no picture.
        damaged = bytearray(backup)
        damaged[64 + 1000] ^= 0xFF
        bad = os.path.join(args.work, "damaged.vantrel")
        with open(bad, "wb") as f:
            f.write(damaged)
        open_backup(page, bad)
        problem = wait_until("a damaged backup's problem is shown", lambda: page.text("#opened-problem"), 10) or ""
        check("CRC" in problem and "damaged.vantrel" in problem, f"the damaged file's problem names the CRC: {problem!r}")
        check(not page.js("return document.getElementById('opened-figure').hidden === false"),
              "no picture of a damaged backup")

        # 360 px wide: nothing wider than the screen.
        page.driver.set_window_size(360, 800)
        open_backup(page, path)
        wait_until("the backup opened again", lambda: page.fields("#opened-fields").get("interface"), 10)
        width = page.js("return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        check(width[0] <= width[1], f"at 360 px nothing is wider than the window: {width}")
        browser.shot(os.path.join(shots, "narrow.png"))

        problems = page.console_problems(expected=["/api/show - Failed to load resource: the server responded "
                                                   "with a status of 422"])
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        sim.stop()


FOREIGN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>another page</title><script src="foreign.js" defer></script></head>
<body><h1>Another page on this machine</h1>
<iframe name="sink" id="sink"></iframe>
<iframe id="framed"></iframe>
<pre id="results"></pre></body></html>
"""

# Every way a page can talk to another origin, each noted in `results`.
FOREIGN_SCRIPT = r"""
'use strict';
const query = new URLSearchParams(location.search);
const api = query.get('api');
const token = query.get('token');
const port = query.get('port');
const job = JSON.stringify({ kind: 'identify', port });
const results = {};
const note = (name, value) => {
  results[name] = value;
  document.getElementById('results').textContent = JSON.stringify(results);
};
async function attempt(name, work) {
  try {
    note(name, await work());
  } catch (e) {
    note(name, `blocked (${e.name})`);
  }
}
function xhr(method, path, headers, body) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open(method, api + path);
    for (const [k, v] of Object.entries(headers)) request.setRequestHeader(k, v);
    request.onload = () => resolve(`read ${request.status}: ${request.responseText.slice(0, 60)}`);
    request.onerror = () => resolve('blocked (error)');
    request.send(body);
  });
}
(async () => {
  await attempt('fetch ports', () => fetch(api + '/api/ports').then((r) => r.text().then((t) => `read ${r.status}`)));
  await attempt('fetch ports with the token',
                () => fetch(api + '/api/ports', { headers: { 'X-Vantrel-Token': token } }).then((r) => `read ${r.status}`));
  await attempt('fetch a job with the token', () => fetch(api + '/api/jobs', {
    method: 'POST', headers: { 'X-Vantrel-Token': token, 'Content-Type': 'application/json' }, body: job,
  }).then((r) => `read ${r.status}`));
  await attempt('fetch a job as a simple request', () => fetch(api + '/api/jobs', {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: job,
  }).then((r) => `read ${r.status}`));
  await attempt('fetch a job, no-cors', () => fetch(api + '/api/jobs', {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: job,
  }).then((r) => `sent, answer ${r.type}`));
  await attempt('XHR ports', () => xhr('GET', '/api/ports', {}));
  await attempt('XHR a job with the token', () => xhr('POST', '/api/jobs', { 'X-Vantrel-Token': token,
                                                                             'Content-Type': 'application/json' }, job));
  // A form posts text/plain that reads as JSON: {"kind":...,"port":...,"x":"="}.
  await attempt('form POST of a job', () => new Promise((resolve) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = api + '/api/jobs';
    form.enctype = 'text/plain';
    form.target = 'sink';
    const field = document.createElement('input');
    field.name = job.slice(0, -1) + ',"x":"';
    field.value = '"}';
    form.append(field);
    document.body.append(form);
    document.getElementById('sink').addEventListener('load', () => resolve('submitted'), { once: true });
    form.submit();
  }));
  await attempt('the page in a frame', () => new Promise((resolve) => {
    const frame = document.getElementById('framed');
    frame.addEventListener('load', () => resolve('loaded'), { once: true });
    frame.src = api + '/#token=' + token;
  }));
  note('finished', true);
})();
"""


class ForeignSite:
    """Python's own HTTP server on another loopback port, serving the foreign page."""

    def __init__(self, folder):
        import functools
        import http.server
        import threading
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write(FOREIGN_PAGE)
        with open(os.path.join(folder, "foreign.js"), "w") as f:
            f.write(FOREIGN_SCRIPT)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def scenario_foreign(args, shots):
    import json
    import urllib.parse
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.tool, args.modem_lines, [sim])
    site = ForeignSite(os.path.join(args.work, "foreign"))
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        # The page as its user opens it, first: the foreign page runs in the same
        # browser, beside a page that holds the token.
        page.driver.get(server.url)
        wait_until("the page lists the port", lambda: page.card(sim.port), 15)
        page.driver.switch_to.new_window("tab")
        query = urllib.parse.urlencode({"api": server.origin, "token": server.token, "port": sim.port})
        page.driver.get(f"http://127.0.0.1:{site.port}/index.html?{query}")
        results = wait_until("the foreign page tried everything",
                             lambda: json.loads(page.text("#results") or "{}").get("finished") and
                             json.loads(page.text("#results")), 30) or {}
        say(f"the foreign page's attempts: {json.dumps(results, indent=1)}")
        for name in ["fetch ports", "fetch ports with the token", "fetch a job with the token",
                     "fetch a job as a simple request", "XHR ports", "XHR a job with the token"]:
            check(str(results.get(name, "")).startswith("blocked"), f"{name}: blocked (got {results.get(name)!r})")
        # A no-cors POST is sent; what comes back stays unread (an opaque answer, or none
        # at all: the server's resource policy keeps it from other origins).
        no_cors = str(results.get("fetch a job, no-cors"))
        check(no_cors.startswith("blocked") or no_cors == "sent, answer opaque",
              f"a no-cors POST's answer stays unread: {no_cors!r}")
        check(results.get("form POST of a job") == "submitted", "the form was posted")
        # The page refuses to be framed: the frame holds the browser's error page.
        from selenium.webdriver.common.by import By
        page.driver.switch_to.frame(page.driver.find_element(By.ID, "framed"))
        framed = page.js("return location.href")
        page.driver.switch_to.default_content()
        check(not framed.startswith(server.origin), f"the page does not show inside another page's frame: {framed}")
        browser.shot(os.path.join(shots, "foreign.png"))

        jobs = server.jobs()
        check(jobs == [], f"no request of the foreign page started a job: {jobs}")

        # Another name that resolves to this machine (a rebinding attack's): nothing is served.
        page.driver.get(f"http://rebound.vantrel.test:{server.port}/#token={server.token}")
        body = page.text("body")
        check("app.js" not in page.driver.page_source and "wrong-host" in body,
              f"the page asked for by another name is refused: {body[:120]!r}")
        check(server.jobs() == [], "still no job")
    finally:
        browser.quit()
        site.stop()
        server.stop()
        sim.stop()


SCENARIOS = {"page": scenario_page, "foreign": scenario_foreign}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--modem-lines", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "chromedriver")
    parser.add_argument("--work", help="a folder for the run's files (a fresh temporary one by default)")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    made = args.work is None
    if made:
        args.work = tempfile.mkdtemp(prefix=f"vantrel-browser-{args.scenario}-")
    else:
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
    try:
        SCENARIOS[args.scenario](args, os.path.join(args.shots, args.scenario))
    finally:
        if made:
            shutil.rmtree(args.work, ignore_errors=True)
    if harness.failures:
        print(f"{len(harness.failures)} checks failed", file=sys.stderr)
        return 1
    say("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())

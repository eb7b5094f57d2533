#!/usr/bin/env python3
"""The page of `vantrel-tool serve` in a real browser (headless Chromium through
WebDriver) against simulated dive computers on ptys.

    browser_test.py --companion T --sim S --modem-lines L --chromium C --chromedriver D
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
  identify  a D9 and a Vyper2 on two ports at once, each card its own; a reload
            during the search finds the running job again, also with the port
            list held back (the cards from the jobs' events alone)
  reset     the question before a reset (a tick and the word without a backup
            of this computer, none with one); its lines, "Success", three resets
  swap      a D9 identified and its backup opened, then a D6 on the same cable:
            Reset… then Enter keeps it, Escape too; confirmed, the reset is
            refused in plain words and the D6 gets no reset command
  backup    a whole backup (about three minutes): the bar, the download under
            its default name, byte for byte the simulator's memory; opened
  verify    against a backup that differs in three runs: the count, the runs
            listed and marked on the picture (about three minutes)
  cancel    a backup cancelled half-way: no file on the server or downloaded
  restore   a backup made before a reset put back: the plan on the picture, the
            word, both phases; the memory is the backup's again (seven minutes)
"""
import argparse
import functools
import http.server
import json
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.dont_write_bytecode = True  # nothing written beside the sources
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
        for card in self.driver.find_elements(By.CSS_SELECTOR, "#ports li.card"):
            if card.find_element(By.CSS_SELECTOR, ".port-path").text == port:
                return card
        return None

    def text(self, selector, root=None):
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
    page.driver.find_element(By.ID, "file").send_keys(path)


def scenario_page(args, shots):
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        # As the browser that serve opens: on the file it printed, which sends it on.
        page.driver.get("file://" + server.open_file)
        wait_until("the file sends the browser to the page", lambda: page.driver.current_url == server.url, 10)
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
        identity = dict(zip(harness.IDENTITY_KEYS, [0x12, 0x34, 0x56, 0x78, 0x4F, 0x11F, 0x6BAE, 0x4F, 0x123F]))
        memory = harness.with_identity_block(identity, memory_pattern(17))
        backup = harness.encode_backup({"interface": "D-type", "model_code": 2, **identity}, memory, 1_700_000_000)
        path = os.path.join(args.work, "dive-computer.vantrel")
        with open(path, "wb") as f:
            f.write(backup)
        open_backup(page, path)
        shown = wait_until("the opened backup's fields", lambda: page.fields("#opened-fields"), 10) or {}
        crc = f"0x{zlib.crc32(memory):08X}"
        check(shown.get("interface") == "D-type", f"the opened backup's interface: {shown}")
        check(shown.get("model code") == "2", f"its model code: {shown}")
        check(shown.get("identity byte 1", "").startswith("0x12 (18)"), f"its first identity byte: {shown}")
        check(shown.get("identity word 3", "").startswith("0x6BAE (27566)"), f"its third identity word: {shown}")
        check("32,767" in shown.get("memory size", ""), f"its memory size: {shown}")
        check(shown.get("memory CRC-32", "").startswith(crc), f"its memory CRC {crc}: {shown}")
        check("2023-11-14" in shown.get("backed up", ""), f"its time, 1700000000 s: {shown}")
        check(page.text("#opened-name") == "dive-computer.vantrel", "the opened file's name is shown")

        # The picture: a cell per byte, 256 to a row; the keyboard reads each byte.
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
        browser.shot(os.path.join(shots, "opened-part.png"), page.driver.find_element(By.ID, "opened"))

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
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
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


# ---------------------------------------------------------------- live jobs

def click(card, selector):
    card.find_element(By.CSS_SELECTOR, selector).click()


def enabled(card, selector):
    found = card.find_elements(By.CSS_SELECTOR, selector)
    return bool(found) and found[0].is_enabled() and found[0].is_displayed()


def job_of(server, port, kind):
    """The last job of `kind` on `port` the server keeps."""
    found = [j for j in server.jobs() if j["port"] == port and j["kind"] == kind]
    return found[-1] if found else None


def wait_job_end(server, port, kind, seconds):
    """The job once it has ended (done, failed or cancelled)."""
    return wait_until(f"the {kind} on {port} ends",
                      lambda: (lambda j: j if j and j["state"] != "running" else None)(job_of(server, port, kind)),
                      seconds, every=1)


def identify_in_page(page, server, port, seconds=60):
    """Identify from the card; the identity the server found."""
    card = wait_until(f"the page lists {port}", lambda: page.card(port), 15)
    click(card, ".identify")
    job = wait_job_end(server, port, "identify", seconds)
    check(job and job["state"] == "done", f"identify on {port} is done: {job}")
    return (job or {}).get("result") or {}


def downloads(browser):
    """The files the browser has finished saving."""
    return sorted(n for n in os.listdir(browser.downloads) if not n.endswith((".crdownload", ".tmp")))


def default_memory(args, computer="D9"):
    """The simulator's own memory image for `computer`: what a run without --memory starts from."""
    folder = os.path.join(args.work, f"image-{computer}")
    image = os.path.join(folder, "memory.bin")
    sim = harness.Simulator(args.sim, ["--computer", computer, "--save-memory", image], folder)
    sim.stop()
    with open(image, "rb") as f:
        return f.read()


def scenario_identify(args, shots):
    """A D9 and a Vyper2, each on a port of its own, identified at the same time; the page
    reloaded during the Vyper2's search finds the job again."""
    d9 = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    vyper = harness.Simulator(args.sim, ["--computer", "Vyper2"], os.path.join(args.work, "sim-vyper2"))
    server = harness.Serve(args.companion, args.modem_lines, [d9, vyper])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        cards = wait_until("the page lists both ports", lambda: all(page.card(s.port) for s in (d9, vyper)), 15)
        if not cards:
            return
        click(page.card(vyper.port), ".identify")
        click(page.card(d9.port), ".identify")
        # Both run at once: the D9 answers while the Vyper2's search is still under way.
        d9_job = wait_job_end(server, d9.port, "identify", 60)
        check(d9_job and d9_job["state"] == "done", f"the D9 is identified: {d9_job}")
        vyper_job = job_of(server, vyper.port, "identify")
        check(vyper_job and vyper_job["state"] == "running", f"the Vyper2's search goes on beside it: {vyper_job}")
        status = page.text(".status", page.card(vyper.port))
        check("attempt" in status and " of 4" in status, f"the Vyper2's card tells the attempts: {status!r}")
        d9_fields = page.fields(".identity", page.card(d9.port))
        check(d9_fields.get("interface") == "D-type (D9 or D6)", f"the D9's card names its interface: {d9_fields}")
        result = (d9_job or {}).get("result") or {}
        for key in harness.IDENTITY_KEYS:
            shown = d9_fields.get(key.replace("_", " "), "")
            check(shown.endswith(f"({result.get(key)})"), f"the D9's {key} as found ({result.get(key)}): {shown!r}")
        check(page.text(".status", page.card(d9.port)) == "Found: D9 or D6.", "the D9's card says what was found")
        browser.shot(os.path.join(shots, "searching.png"))
        browser.shot(os.path.join(shots, "searching-part.png"), page.card(d9.port), page.card(vyper.port))

        # A reload in the middle of the search: the page finds the running job again.
        page.driver.refresh()
        found_again = wait_until("after a reload the Vyper2's card shows its running search",
                                 lambda: page.card(vyper.port) and enabled(page.card(vyper.port), ".cancel"), 15)
        check(found_again, "the running job survives the reload")
        vyper_job = wait_job_end(server, vyper.port, "identify", 120)
        check(vyper_job and vyper_job["state"] == "done", f"the Vyper2 is identified: {vyper_job}")
        check(((vyper_job or {}).get("result") or {}).get("interface") == "C2/V2-type", f"a C2/V2-type: {vyper_job}")
        wait_until("the Vyper2's card says what was found",
                   lambda: page.text(".status", page.card(vyper.port)) == "Found: Cobra2 or Vyper2.", 10)
        fields = page.fields(".identity", page.card(vyper.port))
        check(fields.get("interface") == "C2/V2-type (Cobra2 or Vyper2)", f"the Vyper2's card: {fields}")
        check(page.text(".status", page.card(d9.port)) == "Found: D9 or D6.", "the D9's card kept its result")
        browser.shot(os.path.join(shots, "identified.png"))
        browser.shot(os.path.join(shots, "identified-part.png"), page.card(d9.port), page.card(vyper.port))
        # Reloaded with the port list held back: the cards come from the jobs' events alone.
        page.driver.execute_cdp_cmd("Network.enable", {})
        page.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/ports"]})
        page.driver.refresh()
        for sim, found in [(d9, "Found: D9 or D6."), (vyper, "Found: Cobra2 or Vyper2.")]:
            wait_until(f"with no port list, the card of {sim.port} comes from its job's events",
                       lambda: page.card(sim.port) and page.text(".status", page.card(sim.port)) == found, 15)
        problems = page.console_problems(expected=["/api/ports"])
        check(not problems, f"the page drew them without errors: {problems}")
        page.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        d9.stop()
        vyper.stop()


def scenario_reset(args, shots):
    """The reset asks first: without a backup of this computer only after the box is ticked and the word
    typed; with one opened in the page at once. Its own lines, "Success", three resets."""
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        identity = identify_in_page(page, server, sim.port)
        card = page.card(sim.port)
        click(card, ".reset-open")
        check(card.find_element(By.CSS_SELECTOR, ".confirm").is_displayed(), "Reset… asks first")
        check(not enabled(card, ".reset-go"), "no reset without a backup, before anything is ticked or typed")
        check(focused_class(page) == "no-backup", f"the focus is on the first step, the box: {focused_class(page)!r}")
        press(page, Keys.ENTER)
        check(not card.find_element(By.CSS_SELECTOR, ".no-backup").is_selected(), "Enter does not tick it")
        card.find_element(By.CSS_SELECTOR, ".no-backup").click()
        check(not enabled(card, ".reset-go"), "the box alone is not enough")
        card.find_element(By.CSS_SELECTOR, ".word").send_keys("reser")
        check(not enabled(card, ".reset-go"), "nor another word")
        word = card.find_element(By.CSS_SELECTOR, ".word")
        word.clear()
        word.send_keys("reset")
        check(enabled(card, ".reset-go"), "the box and the word allow it")
        browser.shot(os.path.join(shots, "confirm-unbacked.png"))
        browser.shot(os.path.join(shots, "confirm-unbacked-part.png"), card)
        click(card, ".reset-keep")
        check(not card.find_element(By.CSS_SELECTOR, ".confirm").is_displayed(), "keeping it closes the question")
        check(job_of(server, sim.port, "reset") is None, "and nothing was reset")

        # A backup of this very computer, opened in the page: the reset is allowed at once.
        backup = harness.encode_backup(identity, default_memory(args), 1_760_000_000)
        path = os.path.join(args.work, "this-computer.vantrel")
        with open(path, "wb") as f:
            f.write(backup)
        open_backup(page, path)
        wait_until("the backup is opened", lambda: page.fields("#opened-fields").get("interface"), 10)
        click(card, ".reset-open")
        why = page.text(".confirm-why", card)
        check(why.startswith("A backup of this computer is open in this page (this-computer.vantrel)"),
              f"the question names the backup of this computer: {why!r}")
        check(enabled(card, ".reset-go"), "with its backup opened the reset needs no word")
        browser.shot(os.path.join(shots, "confirm.png"))
        browser.shot(os.path.join(shots, "confirm-part.png"), card)
        click(card, ".reset-go")
        job = wait_job_end(server, sim.port, "reset", 120)
        check(job and job["state"] == "done", f"the reset is done: {job}")
        lines = wait_until("the reset's lines end with Success",
                           lambda: (lambda t: t if t and t[-1] == "Success" else None)(
                               page.js("return [...arguments[0].querySelectorAll('.lines li')].map(e => e.textContent)",
                                       page.card(sim.port))), 10) or []
        check(lines[:1] == ["Searching for D9/D6 Interface"], f"the reset's own lines, first the search: {lines}")
        say(f"the reset's lines: {lines}")
        browser.shot(os.path.join(shots, "reset.png"))
        browser.shot(os.path.join(shots, "reset-part.png"), page.card(sim.port))
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        sim.stop()
    check(sim.resets() == 3, f"the dive computer took three resets (the simulator counted {sim.resets()})")


NOT_THE_ONE = "The computer on the cable is not the one identified. Identify it again."


def focused_class(page):
    return page.js("return document.activeElement.className")


def press(page, key):
    """A key pressed where the focus is, as a person presses it."""
    ActionChains(page.driver).send_keys(key).perform()


def scenario_swap(args, shots):
    """A D9 identified and its backup opened in the page; then a D6 put on the same cable (the link that serve
    was given re-pointed from the D9's pty to the D6's: each job opens the port anew). The question still
    believes the D9's backup, but its keys lead out; confirmed, the reset job reads the D6, refuses it and the
    page says so in plain words. Neither computer gets a reset command."""
    d9 = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    d6 = harness.Simulator(args.sim, ["--computer", "D6"], os.path.join(args.work, "sim-d6"))
    # A short name, as the card (and the guide's picture of it) shows it.
    folder = tempfile.mkdtemp(prefix="vantrel-")
    cable = os.path.join(folder, "cable")
    os.symlink(d9.port, cable)
    server = harness.Serve(args.companion, args.modem_lines, [d9, d6], ports=[cable])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        card = wait_until("the page lists the cable's port", lambda: page.card(cable), 15)
        check(card and not enabled(card, ".reset-open"), "no reset is offered before the computer is identified")
        identity = identify_in_page(page, server, cable)
        check(identity.get("identity_byte_2") == 0x09, f"the D9 is identified: {identity}")
        path = os.path.join(args.work, "the-d9.vantrel")
        with open(path, "wb") as f:
            f.write(harness.encode_backup(identity, default_memory(args), 1_760_000_000))
        open_backup(page, path)
        wait_until("the backup is opened", lambda: page.fields("#opened-fields").get("interface"), 10)

        swapped = cable + ".new"
        os.symlink(d6.port, swapped)
        os.replace(swapped, cable)

        card = page.card(cable)
        panel = card.find_element(By.CSS_SELECTOR, ".confirm")
        click(card, ".reset-open")
        why = page.text(".confirm-why", card)
        check(why.startswith("A backup of this computer is open in this page (the-d9.vantrel)"),
              f"the question believes the D9's backup: {why!r}")
        check(focused_class(page) == "secondary reset-keep",
              f"the focus is on the way out, not the red button: {focused_class(page)!r}")
        browser.shot(os.path.join(shots, "confirm-focus-part.png"), card)
        press(page, Keys.ENTER)
        check(not panel.is_displayed(), "Reset… then Enter keeps the computer as it is")
        check(focused_class(page) == "reset-open", f"the focus is back on Reset…: {focused_class(page)!r}")
        click(card, ".reset-open")
        press(page, Keys.ESCAPE)
        check(not panel.is_displayed(), "Escape closes the question")
        check(focused_class(page) == "reset-open", f"and puts the focus back on Reset…: {focused_class(page)!r}")
        time.sleep(1)  # a job would have been started by now
        check(job_of(server, cable, "reset") is None, "neither Enter nor Escape started a reset")

        click(card, ".reset-open")
        click(card, ".reset-go")
        job = wait_job_end(server, cable, "reset", 120) or {}
        error = job.get("error") or {}
        check(job.get("state") == "failed" and error.get("kind") == "identity-mismatch",
              f"the reset job refuses the D6: {job}")
        check("identity byte 2: identified 0x09 (9), on the cable 0x06 (6)" in error.get("message", ""),
              f"its message names the field and both values: {error.get('message')!r}")
        status = wait_until("the card says so in plain words",
                            lambda: (lambda t: t if t == NOT_THE_ONE else None)(page.text(".status", card)), 10)
        check(status, f"the plain refusal: {page.text('.status', card)!r}")
        check(not enabled(card, ".reset-open"), "no reset is offered until the computer is identified again")
        browser.shot(os.path.join(shots, "refused.png"))
        browser.shot(os.path.join(shots, "refused-part.png"), card)
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        d9.stop()
        d6.stop()
        shutil.rmtree(folder, ignore_errors=True)
    check(d6.summary("requests") == 2, f"the D6 heard the job's identification only ({d6.summary('requests')} "
                                       "requests)")
    check(d6.resets() == 0, f"the D6 took no reset (the simulator counted {d6.resets()})")
    check(d9.resets() == 0, f"nor the D9 (the simulator counted {d9.resets()})")


def scenario_backup(args, shots):
    """A whole backup from the page: the bar as it goes, the download under its default name, byte for byte
    the simulator's memory; then opened in the page."""
    image_path = os.path.join(args.work, "memory-after.bin")
    sim = harness.Simulator(args.sim, ["--computer", "D9", "--save-memory", image_path],
                            os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        card = wait_until("the page lists the port", lambda: page.card(sim.port), 15)
        click(card, ".backup")
        text = wait_until("the bar passes a quarter",
                          lambda: (lambda t: t if re.match(r"(2[5-9]|[3-9]\d)% ", t) else None)(
                              page.text(".progress-text", page.card(sim.port))), 150, every=0.5) or ""
        check(re.search(r"of 32,767 bytes .*\d+:\d\d left", text), f"the bar tells bytes and time left: {text!r}")
        browser.shot(os.path.join(shots, "backing-up.png"))
        browser.shot(os.path.join(shots, "backing-up-part.png"), page.card(sim.port))
        job = wait_job_end(server, sim.port, "backup", 400)
        check(job and job["state"] == "done", f"the backup is done: {job}")
        saved = wait_until("the browser saves the backup", lambda: downloads(browser), 20) or []
        check(len(saved) == 1, f"one file is downloaded: {saved}")
        status = page.text(".status", page.card(sim.port))
        check(status.startswith("Backed up"), f"the card says it is backed up: {status!r}")
        browser.shot(os.path.join(shots, "backed-up.png"))
        browser.shot(os.path.join(shots, "backed-up-part.png"), page.card(sim.port))
        # Made in this page, the backup allows a reset of this computer without the word.
        click(page.card(sim.port), ".reset-open")
        why = page.text(".confirm-why", page.card(sim.port))
        check(why.startswith("This computer was backed up in this page (d-type-"), f"the reset's question: {why!r}")
        check(enabled(page.card(sim.port), ".reset-go"), "after a backup made here the reset needs no word")
        click(page.card(sim.port), ".reset-keep")
        if len(saved) != 1:
            return
        name = saved[0]
        check(re.fullmatch(r"d-type-[0-9a-f]{8}(-[0-9a-f]{4}){5}-\d{8}T\d{6}Z\.vantrel", name),
              f"the download has the default name: {name}")
        with open(os.path.join(browser.downloads, name), "rb") as f:
            data = f.read()
        sim.stop()  # it saves its memory as it ends
        with open(image_path, "rb") as f:
            image = f.read()
        check(len(data) == 64 + len(image) and data[64:] == image,
              f"the downloaded file holds the simulator's memory byte for byte ({len(data)} bytes)")
        check(data[:8] == b"VANTREL\x1a" and zlib.crc32(data[:60]) == int.from_bytes(data[60:64], "little"),
              "its header is sound")
        # Opened in the page: its fields.
        open_backup(page, os.path.join(browser.downloads, name))
        shown = wait_until("the downloaded backup opens", lambda: page.fields("#opened-fields"), 10) or {}
        check(shown.get("memory CRC-32", "").startswith(f"0x{zlib.crc32(image):08X}"), f"its CRC: {shown}")
        check(shown.get("interface") == "D-type" and "32,767" in shown.get("memory size", ""), f"its fields: {shown}")
        browser.shot(os.path.join(shots, "opened-backup.png"))
        browser.shot(os.path.join(shots, "opened-backup-part.png"), page.driver.find_element(By.ID, "opened"))
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        sim.stop()


def scenario_verify(args, shots):
    """Verify against a backup that differs from the computer in three runs: the count, the runs listed,
    the bytes marked on the picture."""
    memory = bytearray(default_memory(args))
    image = os.path.join(args.work, "memory.bin")
    with open(image, "wb") as f:
        f.write(memory)
    sim = harness.Simulator(args.sim, ["--computer", "D9", "--memory", image], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        identity = identify_in_page(page, server, sim.port)
        # The backup: the computer's memory but for 1 + 4 + 16 bytes.
        runs = [(0x0123, 1), (0x2000, 4), (0x6F00, 16)]
        saved = bytearray(memory)
        for address, length in runs:
            for a in range(address, address + length):
                saved[a] ^= 0x5A
        path = os.path.join(args.work, "older.vantrel")
        with open(path, "wb") as f:
            f.write(harness.encode_backup(identity, bytes(saved), 1_760_000_000))
        open_backup(page, path)
        wait_until("the backup is opened", lambda: page.fields("#opened-fields").get("interface"), 10)
        card = page.card(sim.port)
        check(enabled(card, ".verify"), "with a backup opened, verify is offered")
        click(card, ".verify")
        job = wait_job_end(server, sim.port, "verify", 400)
        check(job and job["state"] == "done", f"the verify is done: {job}")
        status = wait_until("the card says how many bytes differ",
                            lambda: (lambda t: t if "differ" in t else None)(page.text(".status", page.card(sim.port))),
                            10) or ""
        check(status.startswith("21 bytes differ"), f"21 bytes differ: {status!r}")
        rows = page.js("return [...arguments[0].querySelectorAll('.outcome tbody tr')]"
                       ".map(r => [...r.cells].map(c => c.textContent))", page.card(sim.port))
        want = [f"0x{a:04X}" if n == 1 else f"0x{a:04X}–0x{a + n - 1:04X}" for a, n in runs]
        check([r[0] for r in rows] == want, f"the differing runs are listed: {rows}")
        # The picture marks them: the cursor on a differing byte says so, on another it does not.
        canvas = page.driver.find_element(By.ID, "opened-picture")
        marked = page.text("#opened-cell")
        check("21" in marked, f"the picture says what it marks: {marked!r}")
        browser.shot(os.path.join(shots, "verified.png"))
        browser.shot(os.path.join(shots, "verified-part.png"), page.card(sim.port))
        browser.shot(os.path.join(shots, "verified-picture-part.png"), page.driver.find_element(By.ID, "opened-figure"))
        canvas.send_keys(Keys.HOME)
        for _ in range(0x0123 // 256):
            canvas.send_keys(Keys.ARROW_DOWN)
        for _ in range(0x0123 % 256):
            canvas.send_keys(Keys.ARROW_RIGHT)
        cell = page.text("#opened-cell")
        check(cell.startswith("address 0x0123") and "differs" in cell, f"0x0123 is marked as differing: {cell!r}")
        canvas.send_keys(Keys.ARROW_RIGHT)
        cell = page.text("#opened-cell")
        check(cell.startswith("address 0x0124") and "differs" not in cell, f"0x0124 is not: {cell!r}")
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        sim.stop()


def scenario_cancel(args, shots):
    """A backup cancelled half-way: the card says so, the port is free again, no file anywhere."""
    sim = harness.Simulator(args.sim, ["--computer", "D9"], os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        card = wait_until("the page lists the port", lambda: page.card(sim.port), 15)
        click(card, ".backup")
        wait_until("the backup is half-way",
                   lambda: (lambda t: t if re.match(r"([5-9]\d)% ", t) else None)(
                       page.text(".progress-text", page.card(sim.port))), 150, every=0.5)
        click(page.card(sim.port), ".cancel")
        job = wait_job_end(server, sim.port, "backup", 30)
        check(job and job["state"] == "cancelled", f"the backup is cancelled: {job}")
        status = wait_until("the card says it was cancelled",
                            lambda: (lambda t: t if t.startswith("Cancelled") else None)(
                                page.text(".status", page.card(sim.port))), 10) or ""
        check("no file" in status, f"the card says no file is left: {status!r}")
        check(enabled(page.card(sim.port), ".backup"), "the port can be used again")
        status_code, _ = server.request("GET", f"/api/jobs/{(job or {}).get('id')}/file")
        check(status_code == 404, f"the server has no file of it (GET file: {status_code})")
        time.sleep(2)  # a download would have started by now
        check(os.listdir(browser.downloads) == [], f"nothing was downloaded: {os.listdir(browser.downloads)}")
        browser.shot(os.path.join(shots, "cancelled.png"))
        browser.shot(os.path.join(shots, "cancelled-part.png"), page.card(sim.port))
    finally:
        browser.quit()
        server.stop()
        sim.stop()


def scenario_restore(args, shots):
    """A backup made before a reset put back: the plan first (the differing runs and the writes, on the
    picture), the typed word, both phases' progress; at the end the computer's memory is the backup's."""
    before = default_memory(args)
    after = bytearray(before)
    after[0x100:0x120] = bytes(32)      # what a reset does: the settings to the factory's
    after[0x200:0x400] = b"\xff" * 512  # and the dive log's index erased
    image = os.path.join(args.work, "memory.bin")
    with open(image, "wb") as f:
        f.write(after)
    saved = os.path.join(args.work, "memory-restored.bin")
    sim = harness.Simulator(args.sim, ["--computer", "D9", "--memory", image, "--save-memory", saved],
                            os.path.join(args.work, "sim-d9"))
    server = harness.Serve(args.companion, args.modem_lines, [sim])
    browser = harness.Browser(args.chromium, args.chromedriver, args.work)
    page = Page(browser)
    try:
        page.driver.get(server.url)
        identity = identify_in_page(page, server, sim.port)
        path = os.path.join(args.work, "before-the-reset.vantrel")
        with open(path, "wb") as f:
            f.write(harness.encode_backup(identity, before, 1_760_000_000))
        open_backup(page, path)
        wait_until("the backup is opened", lambda: page.fields("#opened-fields").get("interface"), 10)
        click(page.card(sim.port), ".restore-open")
        plan = wait_job_end(server, sim.port, "restore", 400)
        check(plan and plan["state"] == "done", f"the plan is made: {plan}")
        differing = sum(a != b for a, b in zip(before, after))
        why = wait_until("the plan asks before it writes",
                         lambda: page.text(".restore-why", page.card(sim.port)), 10) or ""
        check(why.startswith(f"{differing} bytes in "), f"the plan counts the {differing} differing bytes: {why!r}")
        check(port_free(server, sim.port), "the plan holds no port once made")
        marked = page.text("#opened-cell")
        check(f"({differing} bytes)" in marked, f"the picture marks what differs: {marked!r}")
        card = page.card(sim.port)
        check(not enabled(card, ".restore-go"), "nothing is written before the word is typed")
        check(focused_class(page) == "restore-word", f"the focus is on the word's field: {focused_class(page)!r}")
        jobs_before = len(server.jobs())
        press(page, "restore" + Keys.ENTER)
        check(enabled(card, ".restore-go"), "the word allows it")
        time.sleep(1)  # a job would have been started by now
        check(len(server.jobs()) == jobs_before, "Enter in the word's field writes nothing: the button does")
        browser.shot(os.path.join(shots, "plan.png"))
        browser.shot(os.path.join(shots, "plan-part.png"), card)
        browser.shot(os.path.join(shots, "plan-picture-part.png"), page.driver.find_element(By.ID, "opened-figure"))
        click(card, ".restore-go")
        wait_until("the restore writes",
                   lambda: "written" in page.text(".progress-text", page.card(sim.port)), 400, every=0.5)
        browser.shot(os.path.join(shots, "restoring-part.png"), page.card(sim.port))
        wait_until("the restore ends", lambda: len(server.jobs()) > jobs_before and
                   server.jobs()[-1]["state"] != "running", 200, every=1)
        job = server.jobs()[-1]
        check(job["kind"] == "restore" and job["state"] == "done", f"the restore is done: {job}")
        status = wait_until("the card says it is restored",
                            lambda: (lambda t: t if t.startswith("Restored") else None)(
                                page.text(".status", page.card(sim.port))), 10) or ""
        check("read back equal" in status, f"the card says so: {status!r}")
        browser.shot(os.path.join(shots, "restored-part.png"), page.card(sim.port))
        problems = page.console_problems()
        check(not problems, f"the page caused no errors in the browser: {problems}")
    finally:
        browser.quit()
        server.stop()
        sim.stop()
    with open(saved, "rb") as f:
        check(f.read() == before, "the computer's memory is the backup's again, byte for byte")


def port_free(server, port):
    """Whether no job holds `port`."""
    status, reply = server.json("GET", "/api/ports")
    held = [p for p in (reply or {}).get("ports", []) if p.get("path") == port and p.get("job") is not None]
    return status == 200 and not held


SCENARIOS = {"page": scenario_page, "foreign": scenario_foreign, "identify": scenario_identify,
             "reset": scenario_reset, "swap": scenario_swap, "backup": scenario_backup, "verify": scenario_verify,
             "cancel": scenario_cancel, "restore": scenario_restore}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--companion", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--modem-lines", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "chromedriver")
    parser.add_argument("--work", help="a folder for the run's files (a fresh temporary one by default)")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    # Started in the background of a shell without job control, this process
    # and so its children ignore Ctrl-C; the server must hear the one we send it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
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

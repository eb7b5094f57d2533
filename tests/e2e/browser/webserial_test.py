#!/usr/bin/env python3
"""The device layer in WebAssembly, in headless Chromium, over Web Serial: a
test page whose worker runs the device layer's identification through
platform/webserial/, on the test's stand-in navigator.serial, whose ports a
bridge (webserial/bridge.py) carries to vantrel-sim ptys.

    webserial_test.py --wasm DIR --sim S --modem-lines L --chromium C --chromedriver D --work DIR --shots DIR

identifies a D9 and a Vyper2, and checks from each simulator's wire log that
the host turned the line to transmit before every request and to receive after
every echo (D-type) or request (C2/V2-type), in order. The simulators run with --auto-direction: the path through the page,
the WebSocket and the bridge turns the line a few milliseconds late at times,
beyond the D-type interface's window, which a strict simulator punishes with a
lost reply; the wire log still tells where the host turned it. Exits 1 naming
each failed check, 77 when the WebAssembly build is not there.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, say, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PROBE = "tests/e2e/browser/webserial/webserial_identify_probe"

LINE = re.compile(r"^\s*([\d.]+) (lines|host|peer|sent)\b\s*(.*)$")


def wire(log):
    """The wire log's entries as (ms, kind, rest)."""
    entries = []
    for text in log.splitlines():
        found = LINE.match(text)
        if found:
            entries.append((float(found.group(1)), found.group(2), found.group(3)))
    return entries


def check_turns(name, log, transmit_rts):
    """In order, for each of the interface's own requests (sent with the line at its transmit level): the line
    turned to transmit before it, and to receive after it, once its echo had come back (D-type), before the next
    request. Whether the turn came within the interface's window before its reply is what --auto-direction
    forgives. Requests at the other level are the search of the other interface type, which comes first: all of
    them before the first of this type's, each followed by the turn back."""
    rts = None
    ours = None  # this type's request under way, until the line turns to receive
    echo_seen = False
    others_open = False  # the other type's request, until the line turns back
    seen_ours = False
    requests = 0
    for ms, kind, rest in wire(log):
        if kind == "lines":
            new_rts = re.search(r"RTS=(\d)", rest).group(1) == "1"
            if ours is not None and new_rts != transmit_rts:
                check(transmit_rts or echo_seen,
                      f"{name}: the line turned to receive at {ms} ms after the echo of {ours}, not before it")
                ours = None
            if others_open and new_rts == transmit_rts:
                others_open = False
            rts = new_rts
        elif kind == "host":
            requests += 1
            check(ours is None, f"{name}: the line turned to receive after {ours}, before the request at {ms} ms")
            check(not others_open, f"{name}: the line turned back after the other type's request, before {ms} ms")
            if rts == transmit_rts:
                seen_ours = True
                ours, echo_seen = rest, False
            else:
                check(not seen_ours, f"{name}: the other type's search ({rest} at {ms} ms) came before this type's")
                others_open = True
        elif kind == "peer" and ours is not None and rest.startswith(ours):
            echo_seen = True  # the D-type echo (the reply may follow it at once, in the same entry)
    check(ours is None, f"{name}: the line turned to receive after the last request {ours}")
    check(seen_ours and requests >= 2, f"{name}: this type's requests reached the simulator (saw {requests})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wasm", required=True, help="the wasm preset's build folder")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--modem-lines", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "chromedriver")
    parser.add_argument("--work")
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    probe = os.path.join(args.wasm, PROBE)
    if not os.path.exists(probe + ".wasm"):
        print(f"{probe}.wasm is not there: build the wasm preset first (cmake --preset wasm)", file=sys.stderr)
        return 77
    work = args.work or tempfile.mkdtemp(prefix="vantrel-webserial-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    d9 = harness.Simulator(args.sim, ["--computer", "D9", "--auto-direction"], os.path.join(work, "sim-d9"))
    vyper = harness.Simulator(args.sim, ["--computer", "Vyper2", "--auto-direction"], os.path.join(work, "sim-vyper2"))
    page = os.path.join(HERE, "webserial")
    files = {"/index.html": os.path.join(page, "index.html"), "/page.js": os.path.join(page, "page.js"),
             "/probe-worker.js": os.path.join(page, "probe-worker.js"),
             "/stand-in-serial.js": os.path.join(page, "stand-in-serial.js"),
             "/serial-ports.js": os.path.join(SOURCE, "platform", "webserial", "serial-ports.js"),
             "/webserial_identify_probe.js": probe + ".js", "/webserial_identify_probe.wasm": probe + ".wasm"}
    env = dict(os.environ, LD_PRELOAD=args.modem_lines, VANTREL_SIM_LINES=f"{d9.socket}:{vyper.socket}")
    command = [sys.executable, os.path.join(page, "bridge.py"), "--pty", d9.port, "--pty", vyper.port]
    for url, path in files.items():
        command += ["--file", f"{url}={path}"]
    bridge = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    stderr = harness.Drained(bridge.stderr)
    found = re.fullmatch(r"listening: (\d+)\n", bridge.stdout.readline())
    if not found:
        bridge.kill()
        raise SystemExit(f"the bridge did not start: {stderr.value()}")
    port = found.group(1)
    browser = harness.Browser(args.chromium, args.chromedriver, work)
    try:
        from selenium.webdriver.common.by import By

        driver = browser.driver
        driver.get(f"http://127.0.0.1:{port}/index.html?bridge=ws://127.0.0.1:{port}&ports=2")
        wait_until("the page lists both granted ports",
                   lambda: len(driver.find_elements(By.CSS_SELECTOR, ".port")) == 2, 30)
        for name, interface in (("serial-1", "D-type"), ("serial-2", "C2/V2-type")):
            box = driver.find_element(By.CSS_SELECTOR, f'.port[data-port="{name}"]')
            box.find_element(By.CSS_SELECTOR, "button.identify").click()
            outcome = wait_until(f"{name}: the identification ends",
                                 lambda: box.get_attribute("data-outcome") or None, 60)
            result = box.get_attribute("data-result") or "{}"
            check(outcome == "done", f"{name}: identified (got {outcome}: {box.text!r})")
            check(f'"interface":"{interface}"' in result, f"{name}: a {interface} interface (got {result})")
            events = [e.text for e in box.find_elements(By.CSS_SELECTOR, "ol.events li")]
            check(events and '"event":"searching"' in events[0] and '"event":"done"' in events[-1],
                  f"{name}: the events of --progress=json, searching first and done last (got {events})")
        browser.shot(os.path.join(args.shots, "webserial-identify.png"))
        for entry in browser.console():
            say(f"console: {entry.get('message')}")
    finally:
        browser.quit()
        bridge.terminate()
        bridge.wait(timeout=10)
        d9.stop()
        vyper.stop()
    check_turns("D9", d9.log(), transmit_rts=False)
    check_turns("Vyper2", vyper.log(), transmit_rts=True)
    if harness.failures:
        say(f"{len(harness.failures)} check(s) failed")
        return 1
    say("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

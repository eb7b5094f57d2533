#!/usr/bin/env python3
"""vantrel-tool serve as a program drives it, over real HTTP: the printed
address, the refusals, a job and its events, the end by Ctrl-C.

    serve_client.py [--wrapper CMD] [--expect D-type|C2/V2-type] [--interrupt] COMPANION PORT

Starts `COMPANION serve --no-browser --port PORT` (through CMD, e.g. wine-run),
reads the address it prints, then checks each rule of who may use the server
against it, identifies the dive computer on PORT when --expect is given, and
ends it with SIGINT (Ctrl-C): it must stop with status 0. With --interrupt, the
Ctrl-C comes while a backup of PORT (a pty of the caller's) is under way: the
server must still end with 0, and the port's settings be as they were found.
Only the standard library: http.client speaks to the server. Exits 1 naming
each failure.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import termios

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


class Server:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})", line)
        if not match:
            self.process.kill()
            sys.exit(f"serve printed {line!r}, not its address; stderr: {self.process.stderr.read()}")
        self.port = int(match.group(1))
        self.token = match.group(2)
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
    check(response.status == 200 and b"<script src=\"app.js\"" in page, "the page itself needs no token")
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


def check_interrupted_backup(server, port):
    found = settings_of(port)
    response, data = server.request("POST", "/api/jobs", {"kind": "backup", "port": port})
    check(response.status == 201, f"backup starts: 201 (got {response.status} {data!r})")
    if response.status != 201:
        return
    job = json.loads(data)["job"]["id"]
    for event in server.events(job):
        if event["event"] == "progress" and event["done"] > 0:
            break
        if event["event"] in ("done", "failed"):
            check(False, f"the backup ended before it was interrupted: {event}")
            return
    server.stop()
    check(settings_of(port) == found, "the port's settings are as they were found")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", default="")
    parser.add_argument("--expect")
    parser.add_argument("--interrupt", action="store_true")
    parser.add_argument("companion", help="vantrel-tool")
    parser.add_argument("port")
    args = parser.parse_args()
    command = ([args.wrapper] if args.wrapper else []) + [args.companion, "serve", "--no-browser", "--port", args.port]
    server = Server(command)
    try:
        if args.interrupt:
            check_interrupted_backup(server, args.port)
        else:
            check_refusals(server, args.port)
            check_idle_connections(server)
            if args.expect:
                check_identify(server, args.port, args.expect)
    finally:
        server.stop()
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())

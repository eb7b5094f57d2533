"""The far end of the stand-in navigator.serial (stand-in-serial.js): one
WebSocket per opened port, on this machine's loopback only, each carrying a
vantrel-sim pty's bytes both ways and setting its DTR and RTS with
TIOCMBIS/TIOCMBIC, which the modem-line library (preloaded into this process,
VANTREL_SIM_LINES naming the simulators' sockets) hands to the simulator
before the call returns. Also serves the test page's files, GET only.

    bridge.py --pty PATH [--pty PATH...] --file URL=PATH [--file ...]

prints "listening: PORT" once ready. Port N of the page is the N-th --pty.
"""
import argparse
import asyncio
import fcntl
import json
import mimetypes
import os
import struct
import sys
import termios
import tty

import wsproto
import wsproto.events as ws

TIOCMBIS = 0x5416
TIOCMBIC = 0x5417
TIOCM_DTR = 0x002
TIOCM_RTS = 0x004
TYPES = {".js": "text/javascript", ".mjs": "text/javascript", ".wasm": "application/wasm", ".html": "text/html"}


def set_lines(fd, dtr, rts):
    for bit, on in ((TIOCM_DTR, dtr), (TIOCM_RTS, rts)):
        fcntl.ioctl(fd, TIOCMBIS if on else TIOCMBIC, struct.pack("I", bit))


class PortSession:
    """One WebSocket: a stand-in port's open, signals, writes and close on its pty."""

    def __init__(self, path, send_text, send_bytes):
        self.path = path
        self.fd = None
        self.send_text = send_text
        self.send_bytes = send_bytes

    def handle(self, message):
        op = message["op"]
        reply = {"sequence": message["sequence"]}
        try:
            if op == "open":
                self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(self.fd)
                attrs = termios.tcgetattr(self.fd)
                attrs[4] = attrs[5] = termios.B9600
                termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
                asyncio.get_running_loop().add_reader(self.fd, self.readable)
            elif op == "signals":
                set_lines(self.fd, message["dtr"], message["rts"])
            elif op == "write":
                data = bytes(message["bytes"])
                while data:
                    data = data[os.write(self.fd, data):]
            elif op == "close":
                self.close()
        except OSError as error:
            reply["error"] = error.strerror
        self.send_text(json.dumps(reply))

    def readable(self):
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.send_bytes(data)
        else:  # the simulator unplugged its end
            self.close()
            self.send_text(json.dumps({"op": "lost"}))

    def close(self):
        if self.fd is not None:
            asyncio.get_running_loop().remove_reader(self.fd)
            os.close(self.fd)
            self.fd = None


async def connection(reader, writer, ptys, files):
    link = wsproto.WSConnection(wsproto.ConnectionType.SERVER)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = await reader.read(65536)
        if not chunk or len(head) > 65536:
            writer.close()
            return
        head += chunk
    request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    method, target = request_line.split(" ")[:2]
    if b"upgrade: websocket" not in head.lower():
        path = target.split("?", 1)[0]
        if method != "GET" or path not in files:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            with open(files[path], "rb") as f:
                body = f.read()
            kind = TYPES.get(os.path.splitext(path)[1]) or mimetypes.guess_type(path)[0] or "application/octet-stream"
            writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n"
                         "Cache-Control: no-store\r\nConnection: close\r\n\r\n".encode() + body)
        await writer.drain()
        writer.close()
        return
    if not target.startswith("/port/") or not target[6:].isdigit() or int(target[6:]) >= len(ptys):
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        writer.close()
        return

    def send(event):
        writer.write(link.send(event))

    session = PortSession(ptys[int(target[6:])], lambda text: send(ws.TextMessage(data=text)),
                          lambda data: send(ws.BytesMessage(data=data)))
    link.receive_data(head)
    try:
        while True:
            for event in link.events():
                if isinstance(event, ws.Request):
                    send(ws.AcceptConnection())
                elif isinstance(event, ws.TextMessage):
                    session.handle(json.loads(event.data))
                elif isinstance(event, ws.Ping):
                    send(event.response())
                elif isinstance(event, ws.CloseConnection):
                    send(event.response())
                    return
            await writer.drain()
            data = await reader.read(65536)
            if not data:
                return
            link.receive_data(data)
    finally:
        session.close()
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pty", action="append", default=[])
    parser.add_argument("--file", action="append", default=[])
    args = parser.parse_args()
    files = dict(entry.split("=", 1) for entry in args.file)
    server = await asyncio.start_server(lambda r, w: connection(r, w, args.pty, files), "127.0.0.1", 0)
    print(f"listening: {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

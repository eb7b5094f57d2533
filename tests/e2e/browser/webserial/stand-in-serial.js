// A stand-in for navigator.serial, for the browser tests only: each port
// carries its bytes and its DTR and RTS over a WebSocket on this machine's
// loopback to the test's bridge (bridge.py), which drives a vantrel-sim pty
// through the modem-line library. Shaped as Web Serial is: getPorts(),
// requestPort(), the disconnect event; a port's open(), setSignals(),
// readable, writable, close() and getInfo(). A port's calls settle once the
// bridge has done them (setSignals once the simulator knows the lines).

class StandInPort {
  constructor(serial, url, index) {
    this.serial = serial;
    this.url = url;
    this.index = index;
    this.readable = null;
    this.writable = null;
    this.socket = null;
    this.pending = new Map(); // sequence number -> resolve
    this.sequence = 0;
  }

  getInfo() {
    return { usbVendorId: 0x0403, usbProductId: 0x6001 + this.index };
  }

  async open(options) {
    if (this.socket) throw new DOMException("The port is already open.", "InvalidStateError");
    const socket = new WebSocket(`${this.url}/port/${this.index}`);
    socket.binaryType = "arraybuffer";
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new DOMException("Failed to open serial port.", "NetworkError"));
    });
    this.socket = socket;
    socket.onmessage = (message) => this.received(message.data);
    socket.onclose = () => this.lost();
    const reply = await this.request({ op: "open", options });
    if (reply.error) {
      socket.close();
      this.socket = null;
      throw new DOMException("Failed to open serial port.", "NetworkError");
    }
    this.readable = new ReadableStream({
      start: (controller) => {
        this.controller = controller;
      },
    });
    this.writable = new WritableStream({
      write: (chunk) => this.request({ op: "write", bytes: Array.from(chunk) }),
    });
  }

  setSignals(signals) {
    return this.request({ op: "signals", dtr: Boolean(signals.dataTerminalReady), rts: Boolean(signals.requestToSend) });
  }

  async close() {
    if (!this.socket) return;
    await this.request({ op: "close" }).catch(() => {});
    const socket = this.socket;
    this.socket = null;
    socket.onclose = null;
    socket.close();
    this.readable = null;
    this.writable = null;
  }

  request(message) {
    if (!this.socket) return Promise.reject(new DOMException("The port is closed.", "InvalidStateError"));
    const sequence = ++this.sequence;
    return new Promise((resolve) => {
      this.pending.set(sequence, resolve);
      this.socket.send(JSON.stringify({ ...message, sequence }));
    });
  }

  received(data) {
    if (data instanceof ArrayBuffer) {
      if (this.controller) this.controller.enqueue(new Uint8Array(data));
      return;
    }
    const message = JSON.parse(data);
    if (message.op === "lost") {
      this.lost();
      return;
    }
    const resolve = this.pending.get(message.sequence);
    this.pending.delete(message.sequence);
    if (resolve) resolve(message);
  }

  // The far end went away: the reader fails for good, as a pulled cable's does.
  lost() {
    if (!this.socket) return;
    if (this.controller) this.controller.error(new DOMException("The device has been lost.", "NetworkError"));
    this.readable = null;
    this.serial.disconnected(this);
  }
}

class StandInSerial {
  constructor(url, count) {
    this.ports = Array.from({ length: count }, (_, index) => new StandInPort(this, url, index));
    this.granted = [];
    this.listeners = [];
  }
  async getPorts() {
    return this.granted.slice();
  }
  async requestPort() {
    const port = this.ports.find((p) => !this.granted.includes(p));
    if (!port) throw new DOMException("No port selected by the user.", "NotFoundError");
    this.granted.push(port);
    return port;
  }
  addEventListener(type, listener) {
    if (type === "disconnect") this.listeners.push(listener);
  }
  disconnected(port) {
    for (const listener of this.listeners) listener({ type: "disconnect", target: port });
  }
}

// Puts the stand-in in navigator.serial, with `granted` ports granted already
// (a worker cannot ask the user; the page grants them).
export function installStandIn(navigatorObject, url, count, granted = 0) {
  const serial = new StandInSerial(url, count);
  serial.granted = serial.ports.slice(0, granted);
  Object.defineProperty(navigatorObject, "serial", { value: serial, configurable: true });
  return serial;
}

// The JavaScript side of the browser's seam (platform/webserial/serial-ports.js)
// under Node, on a stand-in SerialPort made of the same web streams, in
// virtual time: the reader and its queue, read deadlines, line errors, a port
// that goes away, opening and closing, and the page going away.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  ERROR_ACCESS_DENIED,
  ERROR_FILE_NOT_FOUND,
  ERROR_GEN_FAILURE,
  ERROR_OPERATION_ABORTED,
  SerialPorts,
} from "../../../../platform/webserial/serial-ports.js";

// Time that moves only when told; timers fire in order as it passes, with
// every promise that they settle run in between.
class VirtualClock {
  constructor() {
    this.time = 0;
    this.timers = [];
  }
  now() {
    return this.time;
  }
  after(ms, callback) {
    const timer = { at: this.time + ms, callback, cancelled: false };
    this.timers.push(timer);
    return () => {
      timer.cancelled = true;
    };
  }
  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((t) => !t.cancelled && t.at <= end).sort((a, b) => a.at - b.at);
      if (due.length === 0) break;
      const next = due[0];
      this.timers.splice(this.timers.indexOf(next), 1);
      this.time = next.at;
      next.callback();
    }
    this.time = end;
    await settle();
  }
}

async function settle() {
  for (let i = 0; i < 20; ++i) await new Promise((resolve) => setImmediate(resolve));
}

// A SerialPort as the browser gives it: readable and writable streams,
// signals, and the events of the far end and of the cable.
class StandInPort {
  constructor(clock) {
    this.clock = clock;
    this.isOpen = false;
    this.log = []; // ["open", options], ["signals", dtr, rts], ["write", bytes], ["close"]
    this.refuseOpen = false;
  }
  async open(options) {
    if (this.refuseOpen) throw new DOMException("Failed to open serial port.", "NetworkError");
    if (this.isOpen) throw new DOMException("The port is already open.", "InvalidStateError");
    this.isOpen = true;
    this.log.push(["open", options]);
    this.newReadable();
    this.writable = new WritableStream({
      write: (chunk) => {
        this.log.push(["write", [...chunk]]);
      },
    });
  }
  newReadable() {
    this.readable = new ReadableStream({
      start: (controller) => {
        this.controller = controller;
      },
    });
  }
  async setSignals(signals) {
    this.log.push(["signals", signals.dataTerminalReady, signals.requestToSend]);
  }
  async close() {
    this.isOpen = false;
    this.readable = null;
    this.log.push(["close"]);
  }
  getInfo() {
    return { usbVendorId: 0x0403 };
  }
  // The far end sends.
  send(bytes) {
    this.controller.enqueue(new Uint8Array(bytes));
  }
  // A line error: the reader fails with it, and the browser makes a new readable.
  lineError(name) {
    this.controller.error(new DOMException("line error", name));
    this.newReadable();
  }
  // The cable is pulled: the reader fails for good.
  lose() {
    this.controller.error(new DOMException("The device has been lost.", "NetworkError"));
    this.readable = null;
  }
  signals() {
    return this.log.filter((e) => e[0] === "signals" || e[0] === "close");
  }
}

class StandInSerial {
  constructor(ports) {
    this.granted = ports;
    this.listeners = [];
  }
  async getPorts() {
    return this.granted;
  }
  addEventListener(type, listener) {
    if (type === "disconnect") this.listeners.push(listener);
  }
  disconnect(port) {
    for (const listener of this.listeners) listener({ target: port });
  }
}

const LINK = { baudRate: 9600, dataBits: 8, parity: 0, stopBits: 0, bufferSize: 32640 };

async function bench(count = 1) {
  const clock = new VirtualClock();
  const ports = Array.from({ length: count }, () => new StandInPort(clock));
  const serial = new StandInSerial(ports);
  const side = new SerialPorts(serial, clock);
  const listed = await side.list();
  return { clock, ports, serial, side, listed };
}

test("a read takes what arrived by its deadline, and what comes later is the next read's", async () => {
  const { clock, ports, side } = await bench();
  const { port: id, error } = await side.open("serial-1", LINK);
  assert.equal(error, 0);
  const port = ports[0];
  let first = null;
  side.read(id, 8, { timeoutMs: 1100 }).then((r) => {
    first = { ...r, at: clock.now() };
  });
  await clock.advance(100);
  port.send([1, 2]);
  port.send([3]);
  await clock.advance(900);
  assert.equal(first, null, "ended before its deadline");
  await clock.advance(100);
  assert.deepEqual(first, { error: 0, bytes: new Uint8Array([1, 2, 3]), at: 1100 });

  port.send([4, 5, 6]);
  port.send([7, 8]);
  await settle();
  assert.equal(side.queued(id), 5);
  const two = await side.read(id, 2, { timeoutMs: 1100 });
  assert.deepEqual([...two.bytes], [4, 5]);
  assert.equal(clock.now(), 1100, "bytes already queued are taken at once");
  const rest = await side.read(id, 3, { timeoutMs: 0 });
  assert.deepEqual([...rest.bytes], [6, 7, 8]);
  assert.equal(side.queued(id), 0);
  await side.close(id);
});

test("a read that only needs its first bytes ends when they come", async () => {
  const { clock, ports, side } = await bench();
  const { port: id } = await side.open("serial-1", LINK);
  let result = null;
  side.read(id, 8, { timeoutMs: 1100, firstBytesEnough: true }).then((r) => {
    result = { ...r, at: clock.now() };
  });
  await clock.advance(40);
  ports[0].send([9, 9]);
  await settle();
  assert.deepEqual(result, { error: 0, bytes: new Uint8Array([9, 9]), at: 40 });
  await side.close(id);
});

test("a port opens at the link's settings with both signals low, and closes with them low", async () => {
  const { ports, side, listed } = await bench();
  assert.deepEqual(listed, [{ name: "serial-1", info: { usbVendorId: 0x0403 } }]);
  const { port: id } = await side.open("serial-1", LINK);
  const port = ports[0];
  assert.deepEqual(port.log[0], [
    "open",
    { baudRate: 9600, dataBits: 8, stopBits: 1, parity: "none", bufferSize: 32640, flowControl: "none" },
  ]);
  assert.deepEqual(port.log[1], ["signals", false, false]);
  assert.equal(await side.setSignals(id, true, false), 0);
  assert.equal(await side.write(id, new Uint8Array([0x0f, 0, 0, 0x0f])), 0);
  assert.deepEqual(port.log.at(-1), ["write", [0x0f, 0, 0, 0x0f]]);
  await side.close(id);
  assert.deepEqual(port.signals().slice(-2), [["signals", false, false], ["close"]]);
  assert.equal(port.isOpen, false);
});

test("opening refuses a name granted to nobody and a port already open or held", async () => {
  const { ports, side } = await bench(2);
  assert.deepEqual(await side.open("serial-9", LINK), { port: -1, error: ERROR_FILE_NOT_FOUND });
  const { port: id } = await side.open("serial-1", LINK);
  assert.deepEqual(await side.open("serial-1", LINK), { port: -1, error: ERROR_ACCESS_DENIED });
  ports[1].refuseOpen = true;
  assert.deepEqual(await side.open("serial-2", LINK), { port: -1, error: ERROR_ACCESS_DENIED });
  await side.close(id);
});

test("a line error is kept until taken, ends a read that asks for it, and reading goes on", async () => {
  const { clock, ports, side } = await bench();
  const { port: id } = await side.open("serial-1", LINK);
  const port = ports[0];
  let aborted = null;
  side.read(id, 4, { timeoutMs: 1100, endOnLineError: true }).then((r) => {
    aborted = { ...r, at: clock.now() };
  });
  await clock.advance(30);
  port.lineError("FramingError");
  await settle();
  assert.deepEqual(aborted, { error: ERROR_OPERATION_ABORTED, bytes: new Uint8Array(0), at: 30 });
  assert.equal(side.lineErrorsWaiting(id), true);
  port.lineError("ParityError");
  await settle();
  assert.equal(side.takeLineErrors(id), 0x08 | 0x04);
  assert.equal(side.takeLineErrors(id), 0);
  port.send([7]);
  const after = await side.read(id, 1, { timeoutMs: 1100, endOnLineError: true });
  assert.deepEqual(after, { error: 0, bytes: new Uint8Array([7]) });
  await side.close(id);
});

test("a port that goes away fails the read under way and every call after it", async () => {
  for (const how of ["disconnect event", "failed read"]) {
    const { clock, ports, serial, side } = await bench();
    const { port: id } = await side.open("serial-1", LINK);
    const port = ports[0];
    let result = null;
    side.read(id, 4, { timeoutMs: 1100 }).then((r) => {
      result = { ...r, at: clock.now() };
    });
    await clock.advance(200);
    if (how === "disconnect event") serial.disconnect(port);
    else port.lose();
    await settle();
    assert.deepEqual(result, { error: ERROR_GEN_FAILURE, bytes: new Uint8Array(0), at: 200 }, how);
    assert.equal(side.portError(id), ERROR_GEN_FAILURE, how);
    assert.equal(await side.write(id, new Uint8Array([1])), ERROR_GEN_FAILURE, how);
    assert.equal(await side.setSignals(id, true, true), ERROR_GEN_FAILURE, how);
    await side.close(id);
    assert.deepEqual(port.signals().slice(-2), [["signals", false, false], ["close"]], how);
  }
});

test("the page going away drops every port's signals, closes it, and ends the work", async () => {
  const { clock, ports, side } = await bench(2);
  const a = await side.open("serial-1", LINK);
  const b = await side.open("serial-2", LINK);
  await side.setSignals(a.port, true, true);
  await side.setSignals(b.port, true, false);
  let waiting = null;
  side.read(a.port, 4, { timeoutMs: null }).then((r) => {
    waiting = r;
  });
  await clock.advance(10);
  await side.endAll();
  assert.deepEqual(waiting, { error: ERROR_OPERATION_ABORTED, bytes: new Uint8Array(0) });
  for (const port of ports) {
    assert.deepEqual(port.signals().slice(-2), [["signals", false, false], ["close"]]);
    assert.equal(port.isOpen, false);
  }
  assert.equal(side.cancelRequested(), true);
  assert.equal(await side.write(b.port, new Uint8Array([1])), ERROR_OPERATION_ABORTED);
  assert.equal((await side.open("serial-1", LINK)).error, ERROR_OPERATION_ABORTED);
});

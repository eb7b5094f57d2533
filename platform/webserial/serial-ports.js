// The JavaScript side of the seam in a browser (platform/webserial/): the
// ports the user granted, opened through Web Serial in the worker that runs
// the device layer. The WebAssembly calls these through imports.js; every
// result is a Win32 error code (0 for success), as WebSerialPlatform.h
// describes.
//
// Each open port has one reader that runs all the time and empties the
// browser's buffer into a queue, so that a read with a time-out takes what
// has arrived, or ends at its deadline, without ever losing a byte: what it
// does not take stays queued for the next read.

export const ERROR_FILE_NOT_FOUND = 2;
export const ERROR_ACCESS_DENIED = 5;
export const ERROR_INVALID_HANDLE = 6;
export const ERROR_GEN_FAILURE = 31;
export const ERROR_OPERATION_ABORTED = 995;

// The reader's errors that leave the port usable (a new readable follows),
// as ClearCommError's CE_* bits.
export const LINE_ERRORS = {
  BreakError: 0x10, // CE_BREAK
  FramingError: 0x08, // CE_FRAME
  ParityError: 0x04, // CE_RXPARITY
  BufferOverrunError: 0x01, // CE_RXOVER: the browser's buffer overflowed
};

const PARITY = ["none", "odd", "even"]; // NOPARITY, ODDPARITY, EVENPARITY
const NOTHING = new Uint8Array(0);

// The page's clock: now() in milliseconds, after(ms, callback) a timer that
// returns its cancel.
export const pageClock = {
  now: () => performance.now(),
  after: (ms, callback) => {
    const timer = setTimeout(callback, ms);
    return () => clearTimeout(timer);
  },
};

function openOptions(options) {
  return {
    baudRate: options.baudRate,
    dataBits: options.dataBits,
    stopBits: options.stopBits === 2 ? 2 : 1, // TWOSTOPBITS or ONESTOPBIT
    parity: PARITY[options.parity] || "none",
    bufferSize: options.bufferSize,
    flowControl: "none",
  };
}

export class SerialPorts {
  // serial: navigator.serial (or a stand-in with the same shape).
  constructor(serial, clock = pageClock) {
    this.serial = serial;
    this.clock = clock;
    this.names = new Map(); // name -> SerialPort, "serial-1"... in the order first seen
    this.ports = new Map(); // id -> the state of an open port
    this.nextId = 1;
    this.cancelled = false;
    this.ended = false;
    serial.addEventListener("disconnect", (event) => {
      for (const entry of this.ports.values()) {
        if (entry.port === event.target) this.lose(entry);
      }
    });
  }

  // The granted ports, each with its name; a port keeps its name for as long
  // as this object lives.
  async list() {
    const granted = await this.serial.getPorts();
    const known = new Set(this.names.values());
    for (const port of granted) {
      if (!known.has(port)) this.names.set(`serial-${this.names.size + 1}`, port);
    }
    const listed = [];
    for (const [name, port] of this.names) {
      if (granted.includes(port)) listed.push({ name, info: port.getInfo ? port.getInfo() : {} });
    }
    return listed;
  }

  async open(name, options) {
    if (this.ended) return { port: -1, error: ERROR_OPERATION_ABORTED };
    if (!this.names.has(name)) await this.list();
    const port = this.names.get(name);
    if (!port) return { port: -1, error: ERROR_FILE_NOT_FOUND };
    for (const entry of this.ports.values()) {
      if (entry.port === port) return { port: -1, error: ERROR_ACCESS_DENIED };
    }
    try {
      await port.open(openOptions(options));
    } catch (error) {
      // Open already (InvalidStateError), or refused by the system
      // (NetworkError: another program holds it, most often).
      return { port: -1, error: ERROR_ACCESS_DENIED };
    }
    const entry = {
      port,
      state: "open", // then "gone" (unplugged) or "ended" (the page went away)
      chunks: [],
      queued: 0,
      lineErrors: 0,
      dtr: false,
      rts: false,
      reader: null,
      pumping: null,
      closing: null,
      waiters: new Set(),
      stopping: false,
    };
    try {
      await port.setSignals({ dataTerminalReady: false, requestToSend: false });
    } catch (error) {
      await port.close().catch(() => {});
      return { port: -1, error: ERROR_GEN_FAILURE };
    }
    const id = this.nextId++;
    this.ports.set(id, entry);
    entry.pumping = this.pump(entry);
    return { port: id, error: 0 };
  }

  async reopen(id, options) {
    const entry = this.ports.get(id);
    if (!entry) return ERROR_INVALID_HANDLE;
    if (this.portError(id) !== 0) return this.portError(id);
    try {
      await this.stopReading(entry);
      await entry.port.close();
      await entry.port.open(openOptions(options));
      await entry.port.setSignals({ dataTerminalReady: entry.dtr, requestToSend: entry.rts });
    } catch (error) {
      this.lose(entry);
      return ERROR_GEN_FAILURE;
    }
    entry.pumping = this.pump(entry);
    return 0;
  }

  async setSignals(id, dtr, rts) {
    const entry = this.ports.get(id);
    if (!entry) return ERROR_INVALID_HANDLE;
    if (this.portError(id) !== 0) return this.portError(id);
    try {
      await entry.port.setSignals({ dataTerminalReady: dtr, requestToSend: rts });
    } catch (error) {
      return this.portError(id) || ERROR_GEN_FAILURE;
    }
    entry.dtr = dtr;
    entry.rts = rts;
    return 0;
  }

  // Settles when the browser has taken the bytes (its write's promise).
  async write(id, bytes) {
    const entry = this.ports.get(id);
    if (!entry) return ERROR_INVALID_HANDLE;
    if (this.portError(id) !== 0) return this.portError(id);
    let writer;
    try {
      writer = entry.port.writable.getWriter();
      await writer.write(bytes);
    } catch (error) {
      if (this.portError(id) === 0) this.lose(entry);
      return this.portError(id);
    } finally {
      if (writer) writer.releaseLock();
    }
    return 0;
  }

  // { error, bytes }: `count` bytes, or what the queue holds at the deadline
  // (timeoutMs from now; null for none) or at the first bytes when
  // firstBytesEnough. A line error not yet taken ends it when endOnLineError.
  async read(id, count, { timeoutMs = null, firstBytesEnough = false, endOnLineError = false } = {}) {
    const entry = this.ports.get(id);
    if (!entry) return { error: ERROR_INVALID_HANDLE, bytes: NOTHING };
    const deadline = timeoutMs === null ? null : this.clock.now() + timeoutMs;
    for (;;) {
      const error = this.portError(id);
      if (error !== 0) return { error, bytes: NOTHING };
      if (endOnLineError && entry.lineErrors !== 0) return { error: ERROR_OPERATION_ABORTED, bytes: NOTHING };
      if (entry.queued >= count || (firstBytesEnough && entry.queued > 0)) return { error: 0, bytes: take(entry, count) };
      const left = deadline === null ? null : deadline - this.clock.now();
      if (left !== null && left <= 0) return { error: 0, bytes: take(entry, count) };
      await this.change(entry, left);
    }
  }

  queued(id) {
    const entry = this.ports.get(id);
    return entry ? entry.queued : 0;
  }

  takeLineErrors(id) {
    const entry = this.ports.get(id);
    if (!entry) return 0;
    const errors = entry.lineErrors;
    entry.lineErrors = 0;
    return errors;
  }

  lineErrorsWaiting(id) {
    const entry = this.ports.get(id);
    return entry ? entry.lineErrors !== 0 : false;
  }

  portError(id) {
    const entry = this.ports.get(id);
    if (!entry) return ERROR_INVALID_HANDLE;
    if (entry.state === "ended") return ERROR_OPERATION_ABORTED;
    if (entry.state === "gone") return ERROR_GEN_FAILURE;
    return 0;
  }

  // Drops both signals and closes the port, whatever its state.
  async close(id) {
    const entry = this.ports.get(id);
    if (!entry) return;
    await this.shut(entry);
    this.ports.delete(id);
  }

  now() {
    return this.clock.now();
  }

  sleep(ms) {
    return new Promise((resolve) => this.clock.after(ms, resolve));
  }

  cancelRequested() {
    return this.cancelled || this.ended;
  }

  // The page's cancel: the work stops at its next check.
  cancel() {
    this.cancelled = true;
  }

  // The page is going away: every port's signals dropped and the port closed
  // at once; every call from now on fails with ERROR_OPERATION_ABORTED.
  endAll() {
    this.ended = true;
    const shutting = [];
    for (const entry of this.ports.values()) {
      entry.state = "ended";
      wake(entry);
      shutting.push(this.shut(entry));
    }
    return Promise.all(shutting);
  }

  // ---- inside ----

  // The reader: runs until the port closes or is lost; a line error is noted
  // and reading goes on with the new readable that the browser makes.
  async pump(entry) {
    while (entry.state === "open" && !entry.stopping && entry.port.readable) {
      let reader;
      try {
        reader = entry.port.readable.getReader();
      } catch (error) {
        break;
      }
      entry.reader = reader;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          if (value && value.length > 0) queueBytes(entry, value);
        }
      } catch (error) {
        const bit = LINE_ERRORS[error && error.name];
        if (bit === undefined) this.lose(entry);
        else noteLineError(entry, bit);
      } finally {
        // This reader's own: no other code sets it meanwhile.
        // eslint-disable-next-line require-atomic-updates
        entry.reader = null;
        reader.releaseLock();
      }
    }
    if (entry.state === "open" && !entry.stopping && !entry.port.readable) this.lose(entry);
  }

  async stopReading(entry) {
    entry.stopping = true;
    if (entry.reader) await entry.reader.cancel().catch(() => {});
    await entry.pumping;
    // Only the one who set it clears it.
    // eslint-disable-next-line require-atomic-updates
    entry.stopping = false;
  }

  shut(entry) {
    if (!entry.closing) {
      entry.closing = (async () => {
        await entry.port.setSignals({ dataTerminalReady: false, requestToSend: false }).catch(() => {});
        await this.stopReading(entry);
        await entry.port.close().catch(() => {});
      })();
    }
    return entry.closing;
  }

  lose(entry) {
    if (entry.state === "open") entry.state = "gone";
    wake(entry);
  }

  // Settles at the next byte, error or change of state, or after `ms`.
  change(entry, ms) {
    return new Promise((resolve) => {
      let cancelTimer = null;
      const done = () => {
        entry.waiters.delete(done);
        if (cancelTimer) cancelTimer();
        resolve();
      };
      entry.waiters.add(done);
      if (ms !== null) cancelTimer = this.clock.after(ms, done);
    });
  }
}

function queueBytes(entry, bytes) {
  entry.chunks.push(bytes);
  entry.queued += bytes.length;
  wake(entry);
}

function noteLineError(entry, bit) {
  entry.lineErrors |= bit;
  wake(entry);
}

function wake(entry) {
  for (const waiter of [...entry.waiters]) waiter();
}

// Up to `count` bytes off the front of the queue.
function take(entry, count) {
  const size = Math.min(count, entry.queued);
  const bytes = new Uint8Array(size);
  let filled = 0;
  while (filled < size) {
    const chunk = entry.chunks[0];
    const part = Math.min(chunk.length, size - filled);
    bytes.set(chunk.subarray(0, part), filled);
    filled += part;
    if (part === chunk.length) entry.chunks.shift();
    else entry.chunks[0] = chunk.subarray(part);
  }
  entry.queued -= size;
  return bytes;
}

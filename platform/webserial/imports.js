// The imports that platform/webserial/BrowserSerialApi.cpp calls, in
// Emscripten's library form (linked with --js-library). Each hands its call to
// the port side that the worker gave the module as Module.webSerial (a
// SerialPorts of serial-ports.js); those that wait suspend the WebAssembly
// until their promise settles (Asyncify.handleAsync). Memory is read before
// and written after the wait, through the views of that moment (the heap may
// have grown meanwhile).
/* global mergeInto, LibraryManager, Asyncify, Module, HEAPU8, HEAPU32, UTF8ToString */
"use strict";

mergeInto(LibraryManager.library, {
  WebSerialOpen: function (name, baudRate, dataBits, parity, stopBits, bufferSize, errorOut) {
    const portName = UTF8ToString(name);
    return Asyncify.handleAsync(async () => {
      const opened = await Module.webSerial.open(portName, { baudRate, dataBits, parity, stopBits, bufferSize });
      HEAPU32[errorOut >> 2] = opened.error;
      return opened.port;
    });
  },
  WebSerialReopen: function (port, baudRate, dataBits, parity, stopBits, bufferSize) {
    return Asyncify.handleAsync(() => Module.webSerial.reopen(port, { baudRate, dataBits, parity, stopBits, bufferSize }));
  },
  WebSerialSetSignals: function (port, dtr, rts) {
    return Asyncify.handleAsync(() => Module.webSerial.setSignals(port, dtr !== 0, rts !== 0));
  },
  WebSerialWrite: function (port, data, count) {
    const bytes = HEAPU8.slice(data, data + count);
    return Asyncify.handleAsync(() => Module.webSerial.write(port, bytes));
  },
  WebSerialRead: function (port, data, count, timeoutMs, firstBytesEnough, endOnLineError, gotOut) {
    return Asyncify.handleAsync(async () => {
      const read = await Module.webSerial.read(port, count, {
        timeoutMs: timeoutMs < 0 ? null : timeoutMs,
        firstBytesEnough: firstBytesEnough !== 0,
        endOnLineError: endOnLineError !== 0,
      });
      HEAPU8.set(read.bytes, data);
      HEAPU32[gotOut >> 2] = read.bytes.length;
      return read.error;
    });
  },
  WebSerialClose: function (port) {
    return Asyncify.handleAsync(() => Module.webSerial.close(port));
  },
  WebSerialSleep: function (milliseconds) {
    return Asyncify.handleAsync(() => Module.webSerial.sleep(milliseconds));
  },
  WebSerialQueued: function (port) {
    return Module.webSerial.queued(port);
  },
  WebSerialTakeLineErrors: function (port) {
    return Module.webSerial.takeLineErrors(port);
  },
  WebSerialLineErrorsWaiting: function (port) {
    return Module.webSerial.lineErrorsWaiting(port) ? 1 : 0;
  },
  WebSerialPortError: function (port) {
    return Module.webSerial.portError(port);
  },
  WebSerialNow: function () {
    return Module.webSerial.now();
  },
  WebSerialCancelRequested: function () {
    return Module.webSerial.cancelRequested() ? 1 : 0;
  },
});

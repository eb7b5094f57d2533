// The worker of the test page: the device layer in WebAssembly on the port
// side of platform/webserial/, driven by the page's messages; its events are
// those of --progress=json. With ?bridge=URL&ports=N the test's stand-in
// takes the place of navigator.serial before anything uses it.
import createProbe from "./webserial_identify_probe.js";
import { SerialPorts } from "./serial-ports.js";
import { installStandIn } from "./stand-in-serial.js";

const params = new URL(self.location.href).searchParams;
if (params.get("bridge")) {
  const count = Number(params.get("ports"));
  installStandIn(self.navigator, params.get("bridge"), count, count);
}
const serial = new SerialPorts(self.navigator.serial);
const loading = createProbe({
  webSerial: serial,
  print: (text) => self.postMessage({ type: "console", text }),
  printErr: (text) => self.postMessage({ type: "console", text }),
});
// One identification at a time: the module can be suspended in one call only.
let identifying = Promise.resolve();

async function identify(port) {
  const module = await loading;
  await module.ccall("IdentifyProbe", "number", ["string"], [port], { async: true });
  self.postMessage({ type: "idle" });
}

self.onmessage = async (message) => {
  const request = message.data;
  if (request.type === "ports") {
    self.postMessage({ type: "ports", ports: await serial.list() });
  } else if (request.type === "identify") {
    identifying = identifying.then(() => identify(request.port));
  } else if (request.type === "cancel") {
    serial.cancel();
  } else if (request.type === "end") {
    serial.endAll();
  }
};
self.postMessage({ type: "ready" });

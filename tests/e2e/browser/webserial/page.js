// The test page: a port per granted port, its identification run in the
// worker, the events shown as they come. With ?bridge=URL&ports=N (the
// test's), the stand-in takes the place of navigator.serial, here and in the
// worker.
import { installStandIn } from "./stand-in-serial.js";

const params = new URL(location.href).searchParams;
if (params.get("bridge")) installStandIn(navigator, params.get("bridge"), Number(params.get("ports")));

const worker = new Worker(`probe-worker.js${location.search}`, { type: "module" });
const state = document.getElementById("state");
const list = document.getElementById("ports");
const views = new Map();
let running = null;

function view(name) {
  if (!views.has(name)) {
    const box = document.createElement("div");
    box.className = "port";
    box.dataset.port = name;
    const title = document.createElement("h2");
    title.textContent = name;
    const button = document.createElement("button");
    button.textContent = "Identify";
    button.className = "identify";
    button.addEventListener("click", () => {
      if (running) return;
      running = name;
      box.dataset.outcome = "";
      events.textContent = "";
      identity.textContent = "";
      worker.postMessage({ type: "identify", port: name });
    });
    const identity = document.createElement("div");
    identity.className = "identity";
    const events = document.createElement("ol");
    events.className = "events";
    box.append(title, button, identity, events);
    list.append(box);
    views.set(name, { box, identity, events });
  }
  return views.get(name);
}

worker.onmessage = (message) => {
  const data = message.data;
  if (data.type === "ready") {
    state.textContent = "ready";
    worker.postMessage({ type: "ports" });
  } else if (data.type === "ports") {
    for (const port of data.ports) view(port.name);
  } else if (data.type === "event" && running) {
    const v = view(running);
    const item = document.createElement("li");
    item.textContent = JSON.stringify(data.event);
    v.events.append(item);
    if (data.event.event === "done") {
      const id = data.event.result;
      v.identity.textContent = `${id.interface}, model ${id.model_code}`;
      v.box.dataset.outcome = "done";
      v.box.dataset.result = JSON.stringify(id);
    } else if (data.event.event === "failed") {
      v.identity.textContent = data.event.error.message;
      v.box.dataset.outcome = "failed";
    }
  } else if (data.type === "idle") {
    running = null;
  }
};

document.getElementById("choose").addEventListener("click", async () => {
  await navigator.serial.requestPort();
  worker.postMessage({ type: "ports" });
});

// The tab closing ends the work as a terminating signal does: every port's
// signals dropped and the port closed.
addEventListener("pagehide", () => worker.postMessage({ type: "end" }));

// The page's way to the jobs: here over HTTP to `vantrel-tool serve` on this
// machine. This module is the only one that knows it talks HTTP (the token,
// fetch, the event stream, the addresses); the rest of the page uses the
// functions below, and another module that gives the same ones (jobs run in a
// Web Worker over Web Serial, say) can take its place.
//
//   connect(listener)     Starts: the port list, kept up to date, and every
//                         job's events. Calls, whenever there is news:
//     listener.problem(text)   what keeps the page from working, in words for
//                              the banner ('' once it is over)
//     listener.ports(list)     the ports, each {path, by_id_path, usb_vendor,
//                              usb_product, manufacturer, product,
//                              friendly_name, serial_number, driver, given}
//     listener.portsNote(text) why the list shown may be stale
//     listener.restart()       every job's events come again from the first:
//                              forget the jobs known so far
//     listener.event(event)    one job's event as `--progress=json` prints it,
//                              with the job's `job_id`, `job` (its kind) and
//                              `port`; the last is `done` (with `result`) or
//                              `failed` (with `error`: {kind, message, ...})
//   startJob(request)     Starts a job: {kind, port, ...its options}, a backup
//                         to compare or put back as `backup` (the file's bytes,
//                         a Uint8Array). Resolves to {ok: true, job: {id, kind,
//                         port}} or {ok: false, message}.
//   cancelJob(id)         Asks the job to stop (its events say when it has).
//   show(bytes)           Reads a backup file: {ok: true, shown} with the
//                         header's fields (as `show --json` gives them), or
//                         {ok: false, message} saying what is wrong with it.
//   backupFile(id)        The file a finished backup made: {name, blob}, or null.
//   newBackupFile(id)     The same, but only the first time any page asks
//                         (null afterwards): the browser saves it once.
//
// Every request to /api/ carries this run's token, which the address in the
// file that serve prints holds after "#token=" (a fragment: the browser never
// sends it anywhere by itself). One event stream brings every job's events;
// the port list is read again every few seconds.

const TOKEN_HEADER = 'X-Vantrel-Token';
const PORTS_EVERY_MS = 3000;
const RECONNECT_MS = 2000;
const NO_TOKEN = 'This page needs the address with this run\'s token: open the file that vantrel-tool serve printed';
const STOPPED = 'vantrel-tool serve has stopped. Start it again and open the file it prints.';

// The token: from the address, kept for this tab so that a reload finds it.
const token = (() => {
  const match = /(?:^#|&)token=([0-9a-f]{32})(?:&|$)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem('vantrel-token', match[1]);
    return match[1];
  }
  return sessionStorage.getItem('vantrel-token') || '';
})();

let listener = null;

async function request(method, path, body, type = 'application/json') {
  const options = { method, headers: { [TOKEN_HEADER]: token }, cache: 'no-store' };
  if (body !== undefined) {
    options.headers['Content-Type'] = type;
    options.body = type === 'application/json' ? JSON.stringify(body) : body;
  }
  const response = await fetch(path, options);
  if (response.status === 401 && listener) {
    listener.problem(`${NO_TOKEN} (or start vantrel-tool serve again and open the new one).`);
  }
  return response;
}

async function requestJson(method, path, body, type) {
  const response = await request(method, path, body, type);
  let json = null;
  try {
    json = await response.json();
  } catch (e) {
    json = null;
  }
  return { ok: response.ok, status: response.status, json };
}

function refusal(reply) {
  return (reply.json && reply.json.error && reply.json.error.message) || `refused (${reply.status})`;
}

function jobPath(id, action = '') {
  return `/api/jobs/${encodeURIComponent(id)}${action ? `/${action}` : ''}`;
}

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function readPorts() {
  let reply;
  try {
    reply = await requestJson('GET', '/api/ports');
  } catch (e) {
    listener.portsNote('the server does not answer');
    return;
  }
  if (reply.ok && reply.json) listener.ports(reply.json.ports);
}

// The server sends every job's events from the first on each connection; when
// the connection breaks the page says so and connects again.
async function streamEvents() {
  let up = false;
  for (;;) {
    try {
      const response = await request('GET', '/api/events');
      if (response.status === 401) return;
      if (!response.ok || !response.body) throw new Error(String(response.status));
      listener.restart();
      up = true;
      listener.problem('');
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          if (data) listener.event(JSON.parse(data));
        }
      }
    } catch (e) {
      // The server went away, or the connection broke: said, and tried again.
    }
    if (up) {
      listener.problem(STOPPED);
      up = false;
    }
    await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
  }
}

export function connect(newListener) {
  listener = newListener;
  if (!token) {
    listener.problem(`${NO_TOKEN}.`);
    return;
  }
  readPorts();
  setInterval(readPorts, PORTS_EVERY_MS);
  streamEvents();
}

export async function startJob(job) {
  const body = job.backup instanceof Uint8Array ? { ...job, backup: base64(job.backup) } : job;
  const reply = await requestJson('POST', '/api/jobs', body);
  return reply.ok ? { ok: true, job: reply.json.job } : { ok: false, message: refusal(reply) };
}

export async function cancelJob(id) {
  await request('POST', jobPath(id, 'cancel'));
}

export async function show(bytes) {
  const reply = await requestJson('POST', '/api/show', bytes, 'application/octet-stream');
  return reply.ok ? { ok: true, shown: reply.json } : { ok: false, message: refusal(reply) };
}

export async function backupFile(id) {
  const response = await request('GET', jobPath(id, 'file'));
  if (!response.ok) return null;
  const name = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
  return { name: name ? name[1] : `backup-${id}.vantrel`, blob: await response.blob() };
}

// Once for this tab (a reload does not save it again), and not at all when a
// page opened before this one saved it already.
export async function newBackupFile(id) {
  const key = `vantrel-downloaded-${token}-${id}`;
  if (sessionStorage.getItem(key)) return null;
  sessionStorage.setItem(key, '1');
  const reply = await requestJson('GET', jobPath(id));
  if (!reply.ok || !reply.json.job.file || reply.json.job.file.downloads > 0) return null;
  return backupFile(id);
}

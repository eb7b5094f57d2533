// The page of `vantrel-tool serve`. Every request to /api/ carries this run's
// token, which the address in the file that serve prints holds after
// "#token=" (a fragment: the browser never sends it anywhere by itself). One event stream brings every
// job's events; the port list is read again every few seconds.
'use strict';

const TOKEN_HEADER = 'X-Vantrel-Token';
const PORTS_EVERY_MS = 3000;
const INTERFACE_NAMES = { d: 'D9 or D6', c2v2: 'Cobra2 or Vyper2' };
const INTERFACE_TYPES = { d: 'D-type', c2v2: 'C2/V2-type' };
const IDENTITY_KEYS = [
  'identity_byte_1', 'identity_byte_2', 'identity_byte_3', 'identity_byte_4',
  'identity_word_1', 'identity_word_2', 'identity_word_3', 'identity_word_4', 'identity_word_5',
];

const $ = (selector, root = document) => root.querySelector(selector);

// The token: from the address, kept for this tab so that a reload finds it.
const token = (() => {
  const match = /(?:^#|&)token=([0-9a-f]{32})(?:&|$)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem('vantrel-token', match[1]);
    return match[1];
  }
  return sessionStorage.getItem('vantrel-token') || '';
})();

const state = {
  ports: new Map(),     // path -> {info, card}
  jobs: new Map(),      // job id -> job (kind, port, state, events so far)
  opened: null,         // {name, bytes, fields}
  backups: [],          // {identity, name, made}: backups made (true) or opened (false) in this page
  streamUp: false,
};

// ---------------------------------------------------------------- requests

function banner(text) {
  const element = $('#banner');
  element.textContent = text;
  element.hidden = !text;
}

async function api(method, path, body, type = 'application/json') {
  const options = { method, headers: { [TOKEN_HEADER]: token }, cache: 'no-store' };
  if (body !== undefined) {
    options.headers['Content-Type'] = type;
    options.body = type === 'application/json' ? JSON.stringify(body) : body;
  }
  const response = await fetch(path, options);
  if (response.status === 401) {
    banner('This page needs the address with this run\'s token: open the file that vantrel-tool serve printed ' +
           '(or start vantrel-tool serve again and open the new one).');
  }
  return response;
}

async function apiJson(method, path, body, type) {
  const response = await api(method, path, body, type);
  let json = null;
  try {
    json = await response.json();
  } catch (e) {
    json = null;
  }
  return { ok: response.ok, status: response.status, json };
}

function errorText(json, fallback) {
  return (json && json.error && json.error.message) || fallback;
}

// ---------------------------------------------------------------- ports

function describePort(info) {
  const parts = [];
  if (info.usb_vendor !== null && info.usb_product !== null) {
    const hex = (n) => n.toString(16).padStart(4, '0');
    parts.push(`USB ${hex(info.usb_vendor)}:${hex(info.usb_product)}`);
  }
  for (const key of ['manufacturer', 'product', 'friendly_name']) if (info[key]) parts.push(info[key]);
  if (info.serial_number) parts.push(`serial ${info.serial_number}`);
  if (info.driver) parts.push(`driver ${info.driver}`);
  if (info.by_id_path) parts.push(info.by_id_path);
  if (info.given) parts.push('given on the command line');
  return parts.join(', ');
}

function makeCard(path) {
  const card = $('#port-card').content.firstElementChild.cloneNode(true);
  $('.port-path', card).textContent = path;
  $('.identify', card).addEventListener('click', () => startJob(path, { kind: 'identify' }));
  $('.backup', card).addEventListener('click', () => startJob(path, { kind: 'backup' }));
  $('.verify', card).addEventListener('click', () => {
    if (state.opened) startJob(path, { kind: 'verify', backup: base64(state.opened.bytes) });
  });
  $('.cancel', card).addEventListener('click', () => cancelJob(path));
  $('.restore-open', card).addEventListener('click', () => {
    // First the plan alone (a dry run reads the memory and writes nothing).
    const identity = identifiedOn(path);
    if (state.opened && identity) {
      startJob(path, { kind: 'restore', dry_run: true, backup: base64(state.opened.bytes), identity });
    }
  });
  setupReset(path, card);
  setupRestore(path, card);
  return card;
}

async function refreshPorts() {
  let reply;
  try {
    reply = await apiJson('GET', '/api/ports');
  } catch (e) {
    $('#ports-note').textContent = 'the server does not answer';
    return;
  }
  if (!reply.ok || !reply.json) return;
  $('#ports-note').textContent = '';
  const seen = new Set();
  const list = $('#ports');
  for (const info of reply.json.ports) {
    seen.add(info.path);
    let entry = state.ports.get(info.path);
    if (!entry) {
      entry = { info, card: makeCard(info.path) };
      state.ports.set(info.path, entry);
      list.append(entry.card);
    }
    entry.info = info;
    $('.port-info', entry.card).textContent = describePort(info);
  }
  // A port that went away keeps its card while a job of it is still shown as running.
  for (const [path, entry] of state.ports) {
    if (!seen.has(path) && !runningJobOn(path)) {
      entry.card.remove();
      state.ports.delete(path);
    }
  }
  $('#no-ports').hidden = state.ports.size !== 0;
  for (const path of state.ports.keys()) drawPort(path);
}

function runningJobOn(port) {
  let found = null;
  for (const job of state.jobs.values()) if (job.port === port && job.state === 'running') found = job;
  return found;
}

function latestJobOn(port) {
  let found = null;
  for (const job of state.jobs.values()) if (job.port === port) found = job;
  return found;
}

// ---------------------------------------------------------------- jobs

async function startJob(port, request) {
  const entry = state.ports.get(port);
  const status = entry && $('.status', entry.card);
  const reply = await apiJson('POST', '/api/jobs', { ...request, port });
  if (!reply.ok) {
    if (status) {
      status.className = 'status bad';
      status.textContent = errorText(reply.json, `refused (${reply.status})`);
    }
    return;
  }
  noteJob(reply.json.job);
  drawPort(port);
}

async function cancelJob(port) {
  const job = runningJobOn(port);
  if (job) await api('POST', `/api/jobs/${encodeURIComponent(job.id)}/cancel`);
}

function noteJob(described) {
  let job = state.jobs.get(described.id);
  if (!job) {
    job = { id: described.id, kind: described.kind, port: described.port, state: 'running', events: [] };
    state.jobs.set(job.id, job);
  }
  return job;
}

function onEvent(event) {
  const id = event.job_id;
  if (id === undefined) return;
  let job = state.jobs.get(id);
  if (!job) {
    job = { id, kind: event.job, port: event.port, state: 'running', events: [] };
    state.jobs.set(id, job);
  }
  job.events.push(event);
  if (event.event === 'done') {
    job.state = 'done';
    job.result = event.result || {};
  } else if (event.event === 'failed') {
    job.error = event.error || {};
    job.state = job.error.kind === 'cancelled' ? 'cancelled' : 'failed';
  }
  if (event.event === 'done' && job.kind === 'backup') {
    const found = lastOf(job, 'found');
    if (found && found.identity) {
      state.backups.push({ identity: found.identity, name: (job.result && job.result.file) || 'the backup', made: true });
    }
    offerDownload(job);
  }
  if (!state.ports.has(job.port)) {
    const card = makeCard(job.port);
    state.ports.set(job.port, { info: { path: job.port }, card });
    $('#ports').append(card);
    $('#no-ports').hidden = true;
  }
  drawPort(job.port);
}

// The browser saves a finished backup once, under its default name; the link
// stays for another copy while the server keeps the file (ten minutes).
async function offerDownload(job) {
  const key = `vantrel-downloaded-${token}-${job.id}`;
  if (sessionStorage.getItem(key)) return;
  sessionStorage.setItem(key, '1');
  // A page opened after the backup ended saves it only if no page did.
  const reply = await apiJson('GET', `/api/jobs/${encodeURIComponent(job.id)}`);
  if (!reply.ok || !reply.json.job.file || reply.json.job.file.downloads > 0) return;
  await download(job);
}

async function download(job) {
  const response = await api('GET', `/api/jobs/${encodeURIComponent(job.id)}/file`);
  if (!response.ok) return;
  const name = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name ? name[1] : `backup-${job.id}.vantrel`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function lastOf(job, name) {
  for (let i = job.events.length - 1; i >= 0; --i) if (job.events[i].event === name) return job.events[i];
  return null;
}

function time(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} left`;
}

function statusOf(job) {
  const verb = { identify: 'Identifying', backup: 'Backing up', verify: 'Verifying', restore: 'Restoring',
                 reset: 'Resetting' }[job.kind] || job.kind;
  if (job.state === 'cancelled') return { text: 'Cancelled; the port is put back, no file is left.', tone: '' };
  if (refusedAsAnother(job)) {
    return { text: 'The computer on the cable is not the one identified. Identify it again.', tone: 'bad' };
  }
  if (job.state === 'failed') return { text: job.error.message || 'failed', tone: 'bad' };
  if (job.state === 'done') {
    if (job.kind === 'identify') return { text: `Found: ${foundName(job)}.`, tone: 'good' };
    if (job.kind === 'backup') return { text: 'Backed up: the file is saved to your downloads.', tone: 'good' };
    if (job.kind === 'verify') {
      const n = differenceCount(job.result);
      return n === 0 ? { text: 'Identical to the backup.', tone: 'good' }
                     : { text: `${n} ${n === 1 ? 'byte differs' : 'bytes differ'} from the backup.`, tone: 'bad' };
    }
    if (job.kind === 'restore') {
      const r = job.result;
      if (r.result === 'already-identical') return { text: 'Already identical to the backup: nothing to write.', tone: 'good' };
      if (r.result === 'dry-run') {
        return { text: `${r.differing_bytes} bytes differ; ${r.writes.length} writes (${r.bytes_to_write} bytes) ` +
                       'would put the backup back.', tone: '' };
      }
      return { text: `Restored: ${r.blocks_written} blocks written and read back equal.`, tone: 'good' };
    }
    if (job.kind === 'reset') return { text: 'Reset: the dive computer answered and was reset.', tone: 'good' };
    return { text: 'Done.', tone: 'good' };
  }
  const last = job.events[job.events.length - 1];
  if (!last) return { text: `${verb}…`, tone: '' };
  if (last.event === 'searching') return { text: `${verb}: looking for a ${INTERFACE_TYPES[last.interface]} interface…`, tone: '' };
  if (last.event === 'attempt') {
    return { text: `${verb}: ${INTERFACE_TYPES[last.interface]} interface, attempt ${last.attempt} of ${last.of}`, tone: '' };
  }
  if (last.event === 'found') return { text: `${verb}: found a ${INTERFACE_NAMES[last.interface]}`, tone: '' };
  if (last.event === 'retry') return { text: `${verb}: read again at 0x${hex(last.address, 4)} (${last.reason})`, tone: '' };
  if (last.event === 'line') return { text: last.text, tone: '' };
  return { text: `${verb}…`, tone: '' };
}

function foundName(job) {
  const found = lastOf(job, 'found');
  if (found) return INTERFACE_NAMES[found.interface] || found.interface;
  const result = job.result || {};
  return result.interface || 'a dive computer';
}

function differenceCount(result) {
  if (!result) return 0;
  if (typeof result.differing === 'number') return result.differing;
  return result.identical === false ? 1 : 0;
}

// The addresses of a list of {address, length} (or {address, count}).
function addressesOf(ranges) {
  const set = new Set();
  for (const r of ranges || []) for (let a = r.address; a < r.address + (r.length ?? r.count); ++a) set.add(a);
  return set;
}

function hex(value, digits) {
  return Number(value).toString(16).toUpperCase().padStart(digits, '0');
}

function fillFields(list, pairs) {
  list.replaceChildren();
  for (const [name, value] of pairs) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
  }
}

function identityPairs(identity) {
  const pairs = [];
  for (const key of IDENTITY_KEYS) {
    if (identity[key] === undefined) continue;
    const digits = key.startsWith('identity_byte') ? 2 : 4;
    pairs.push([key.replace(/_/g, ' '), `0x${hex(identity[key], digits)} (${identity[key]})`]);
  }
  return pairs;
}

function drawPort(path) {
  const entry = state.ports.get(path);
  if (!entry) return;
  const card = entry.card;
  const job = latestJobOn(path);
  const running = job && job.state === 'running';
  const identified = identifiedOn(path);
  for (const selector of ['.identify', '.backup']) $(selector, card).disabled = !!running;
  if (running) for (const panel of card.querySelectorAll('.confirm')) panel.hidden = true;
  const verify = $('.verify', card);
  verify.disabled = !!running || !state.opened;
  verify.title = state.opened ? `Compare the computer with ${state.opened.name}` : 'Open a backup first';
  // A reset or a restore goes only to the computer this card identified.
  const reset = $('.reset-open', card);
  reset.disabled = !!running || !identified;
  reset.title = identified ? 'Reset the dive computer identified here' : 'Identify the computer first';
  const restore = $('.restore-open', card);
  restore.disabled = !!running || !state.opened || !identified;
  restore.title = !identified ? 'Identify the computer first'
    : state.opened ? `See what would be written to put back ${state.opened.name}` : 'Open a backup first';
  $('.identify-first', card).hidden = !!(running || identified || (job && refusedAsAnother(job)));
  $('.cancel', card).hidden = !running;

  const status = $('.status', card);
  const progressBox = $('.progress', card);
  const identity = $('.identity', card);
  const outcome = $('.outcome', card);
  if (!job) {
    status.textContent = '';
    progressBox.hidden = true;
    identity.hidden = true;
    outcome.hidden = true;
    return;
  }
  const { text, tone } = statusOf(job);
  status.textContent = text;
  status.className = `status ${tone}`;

  const progress = lastOf(job, 'progress');
  progressBox.hidden = !progress || job.state !== 'running';
  if (progress) {
    const bar = $('progress', progressBox);
    bar.max = progress.total;
    bar.value = progress.done;
    const percent = progress.total ? Math.floor((100 * progress.done) / progress.total) : 0;
    const phase = progress.phase === 'write' ? 'written' : progress.phase === 'read' ? 'read' : '';
    $('.progress-text', progressBox).textContent =
      `${percent}%  ${progress.done.toLocaleString()} of ${progress.total.toLocaleString()} bytes ${phase}  ` +
      time(progress.seconds_left);
  }

  const found = lastOf(job, 'found');
  if (found && found.identity) {
    fillFields(identity, [['interface', `${INTERFACE_TYPES[found.interface]} (${INTERFACE_NAMES[found.interface]})`],
                          ...identityPairs(found.identity)]);
    identity.hidden = false;
  } else {
    identity.hidden = true;
  }

  const lines = $('.lines', card);
  lines.replaceChildren();
  lines.hidden = job.kind !== 'reset';
  if (job.kind === 'reset') {
    for (const event of job.events) {
      if (event.event !== 'line') continue;
      const item = document.createElement('li');
      item.textContent = event.text;
      lines.append(item);
    }
  }

  outcome.replaceChildren();
  outcome.hidden = true;
  if (job.state === 'done' && job.kind === 'backup') {
    const link = document.createElement('button');
    link.type = 'button';
    link.className = 'secondary';
    link.textContent = 'Download the backup again';
    link.addEventListener('click', () => download(job));
    outcome.append(link);
    outcome.hidden = false;
  }
  if (job.state === 'done' && job.kind === 'verify') showDifferences(outcome, job);
  if (job.state === 'done' && job.kind === 'restore') showPlan(card, outcome, job);
}

function table(headings, rows) {
  const element = document.createElement('table');
  const head = element.createTHead().insertRow();
  for (const name of headings) {
    const th = document.createElement('th');
    th.textContent = name;
    head.append(th);
  }
  const body = element.createTBody();
  for (const cells of rows) {
    const row = body.insertRow();
    for (const cell of cells) row.insertCell().textContent = cell;
  }
  return element;
}

function rangeText(r) {
  const length = r.length ?? r.count;
  return length === 1 ? `0x${hex(r.address, 4)}` : `0x${hex(r.address, 4)}–0x${hex(r.address + length - 1, 4)}`;
}

// The differing bytes, listed (the first 200 runs) and marked on the picture.
function showDifferences(box, job) {
  const ranges = job.result.differences || [];
  if (ranges.length === 0) return;
  box.append(table(['addresses', 'backup', 'computer'],
                   ranges.slice(0, 200).map((r) => [rangeText(r), r.backup, r.device])));
  box.hidden = false;
  if (state.opened && !job.pictured) {
    job.pictured = true;
    showOnPicture(addressesOf(ranges), new Set(), `the bytes that differ from ${state.opened.name}`);
  }
}

// A restore's plan: the differing ranges and the writes, on the picture too,
// and the question before anything is written.
function showPlan(card, box, job) {
  const r = job.result;
  if (r.result !== 'dry-run') return;
  box.append(table(['write at', 'bytes'], r.writes.slice(0, 200).map((w) => [rangeText(w), String(w.count)])));
  box.hidden = false;
  if (state.opened && !job.pictured) {
    job.pictured = true;
    showOnPicture(addressesOf(r.differences), addressesOf(r.writes), 'what a restore would write');
  }
  const panel = $('.restore-confirm', card);
  if (panel.dataset.planOf !== job.id) {
    panel.dataset.planOf = job.id;
    $('.restore-why', card).textContent =
      `${r.differing_bytes} bytes in ${r.differences.length} ranges differ from ${state.opened ? state.opened.name : 'the backup'}. ` +
      `${r.writes.length} writes of ${r.bytes_to_write} bytes in all put them back, each read back and compared.`;
    $('.restore-word', card).value = '';
    $('.restore-go', card).disabled = true;
    panel.hidden = false;
    // The typed word, never the button that writes, unless the user is busy elsewhere.
    if (document.activeElement === document.body || card.contains(document.activeElement)) {
      $('.restore-word', card).focus();
    }
  }
}

// Escape closes a confirmation, as its way out does, and the focus goes back
// to the button that opened it.
function closeOnEscape(panel, opener) {
  const close = () => {
    panel.hidden = true;
    opener.focus();
  };
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    close();
  });
  return close;
}

function setupRestore(port, card) {
  const panel = $('.restore-confirm', card);
  const word = $('.restore-word', card);
  const go = $('.restore-go', card);
  const close = closeOnEscape(panel, $('.restore-open', card));
  word.addEventListener('input', () => {
    go.disabled = word.value.trim().toLowerCase() !== 'restore';
  });
  $('.restore-keep', card).addEventListener('click', close);
  go.addEventListener('click', () => {
    panel.hidden = true;
    // The computer the plan was made for: the writes go to it alone.
    const plan = state.jobs.get(panel.dataset.planOf);
    const found = plan && lastOf(plan, 'found');
    if (state.opened && found && found.identity) {
      startJob(port, { kind: 'restore', confirm: 'restore', backup: base64(state.opened.bytes),
                       identity: identityOnly(found.identity) });
    }
  });
}

// ---------------------------------------------------------------- reset

// An identity as identify gives it, its members alone (a "found" event's
// carries the port too): what a reset or a restore names as approved.
function identityOnly(identity) {
  const only = { interface: identity.interface, model_code: identity.model_code };
  for (const key of IDENTITY_KEYS) only[key] = identity[key];
  return only;
}

// A reset or restore that the job refused because the computer on the cable
// is not the one it was sent for (an identity-mismatch that names no backup
// file: those name the backup that is of another computer).
function refusedAsAnother(job) {
  return job.state === 'failed' && job.error.kind === 'identity-mismatch' && !job.error.file &&
         (job.kind === 'reset' || job.kind === 'restore');
}

// The computer this card identified: the identity that the latest job on the
// port found. None once a job found no computer there, or was refused because
// another is on the cable: it is identified again before a reset or restore.
function identifiedOn(port) {
  let identity = null;
  for (const job of state.jobs.values()) {
    if (job.port !== port) continue;
    const found = lastOf(job, 'found');
    if (refusedAsAnother(job) || (job.state === 'failed' && job.error.kind === 'no-dive-computer')) {
      identity = null;
    } else if (found && found.identity) {
      identity = identityOnly(found.identity);
    }
  }
  return identity;
}

function sameComputer(a, b) {
  return a.interface === b.interface && a.model_code === b.model_code &&
         IDENTITY_KEYS.every((key) => a[key] === b[key]);
}

// A backup of the computer with this identity, made or opened in this page.
function backupOf(identity) {
  return state.backups.find((b) => sameComputer(b.identity, identity)) || null;
}

// A reset is not undone: it needs a backup of this computer, or the user's
// word that there is none and that they mean it. "This computer" is the one
// the card identified; the reset names it, and the job resets no other.
function setupReset(port, card) {
  const panel = $('.confirm', card);
  const box = $('.no-backup', card);
  const word = $('.word', card);
  const go = $('.reset-go', card);
  const opener = $('.reset-open', card);
  const close = closeOnEscape(panel, opener);
  let judged = null;  // the identity the question was asked for
  const judge = () => {
    go.disabled = !judged || !(backupOf(judged) || (box.checked && word.value.trim().toLowerCase() === 'reset'));
  };
  opener.addEventListener('click', () => {
    judged = identifiedOn(port);
    if (!judged) return;
    const backup = backupOf(judged);
    $('.confirm-why', card).textContent = backup
      ? `${backup.made ? 'This computer was backed up in this page' : 'A backup of this computer is open in this page'} ` +
        `(${backup.name}). A reset cannot be undone; it goes to this computer alone.`
      : 'No backup of this computer was made or opened in this page (back it up first, or open its backup). ' +
        'A reset cannot be undone; it goes to this computer alone.';
    $('.confirm-unbacked', card).hidden = !!backup;
    box.checked = false;
    word.value = '';
    panel.hidden = false;
    judge();
    // Never the red button: Enter then keeps the computer as it is.
    (backup ? $('.reset-keep', card) : box).focus();
  });
  box.addEventListener('change', judge);
  word.addEventListener('input', judge);
  $('.reset-keep', card).addEventListener('click', close);
  go.addEventListener('click', () => {
    panel.hidden = true;
    if (judged) startJob(port, { kind: 'reset', confirm: 'reset', identity: judged });
  });
}

// ---------------------------------------------------------------- events

async function streamEvents() {
  for (;;) {
    try {
      const response = await api('GET', '/api/events');
      if (response.status === 401) return;
      if (!response.ok || !response.body) throw new Error(String(response.status));
      // Every job's events come again from the start: the jobs are rebuilt.
      state.jobs.clear();
      state.streamUp = true;
      banner('');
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
          if (data) onEvent(JSON.parse(data));
        }
      }
    } catch (e) {
      // The server went away, or the connection broke: said, and tried again.
    }
    if (state.streamUp) {
      banner('vantrel-tool serve has stopped. Start it again and open the file it prints.');
      state.streamUp = false;
    }
    await new Promise((resolve) => setTimeout(resolve, 2000));
  }
}

// ---------------------------------------------------------------- backups

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function openBackup(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  $('#opened').hidden = false;
  $('#opened-name').textContent = file.name;
  const problem = $('#opened-problem');
  const figure = $('#opened-figure');
  const fields = $('#opened-fields');
  if (bytes.length > 64 * 1024) {
    problem.textContent = `${file.name} is too large to be a backup (${bytes.length.toLocaleString()} bytes).`;
    problem.hidden = false;
    fields.replaceChildren();
    figure.hidden = true;
    return;
  }
  const reply = await apiJson('POST', '/api/show', bytes, 'application/octet-stream');
  if (!reply.ok) {
    state.opened = null;
    problem.textContent = `${file.name}: ${errorText(reply.json, `refused (${reply.status})`)}`;
    problem.hidden = false;
    fields.replaceChildren();
    figure.hidden = true;
  } else {
    const shown = reply.json;
    state.opened = { name: file.name, bytes, fields: shown };
    state.backups.push({ identity: shown, name: file.name, made: false });
    problem.hidden = true;
    fillFields(fields, [
      ['interface', shown.interface],
      ['model code', String(shown.model_code)],
      ...identityPairs(shown),
      ['memory size', `${shown.memory_size.toLocaleString()} bytes`],
      ['memory CRC-32', `0x${hex(shown.memory_crc32, 8)} (checked)`],
      ['backed up', shown.time],
      ['checks', 'magic, version, header size and CRC, type, sizes and memory CRC: all sound'],
    ]);
    figure.hidden = false;
    picture.covered = new Set();
    drawMemory(bytes.subarray(64), new Set());
  }
  // A plan was made for the backup open before: it is not this one's.
  for (const panel of document.querySelectorAll('.restore-confirm')) panel.hidden = true;
  for (const path of state.ports.keys()) drawPort(path);
}

// The memory as a picture: one cell per byte, 256 to a row, coloured by value
// (0x00 black, 0xFF white, the rest by hue); marked bytes stand out in red on a
// dimmed picture. Pointing at a cell, or moving over it with the arrow keys,
// says its address and value.
const picture = { memory: null, marked: new Set(), covered: new Set(), cursor: 0 };

// Marks bytes of the opened backup's picture: `marked` red, `covered` (written
// but equal) orange, the rest dimmed; `what` says what is marked.
function showOnPicture(marked, covered, what) {
  picture.covered = covered;
  drawMemory(state.opened.bytes.subarray(64), marked);
  $('#opened-cell').textContent = `Marked: ${what} (${marked.size.toLocaleString()} bytes).`;
}

function colour(value) {
  if (value === 0x00) return [17, 17, 17];
  if (value === 0xff) return [244, 244, 244];
  const h = (value / 255) * 300;
  const c = 0.55;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const [r, g, b] = h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : [x, 0, c];
  return [r, g, b].map((v) => Math.round((v + 0.2) * 255));
}

function drawMemory(memory, marked) {
  picture.memory = memory;
  picture.marked = marked;
  const canvas = $('#opened-picture');
  const rows = Math.ceil(memory.length / 256);
  canvas.width = 256;
  canvas.height = rows;
  const context = canvas.getContext('2d');
  const image = context.createImageData(256, rows);
  for (let a = 0; a < memory.length; ++a) {
    let [r, g, b] = colour(memory[a]);
    if (marked.has(a)) [r, g, b] = [230, 0, 40];
    else if (picture.covered.has(a)) [r, g, b] = [255, 160, 0];
    else if (marked.size) [r, g, b] = [r / 3 + 80, g / 3 + 80, b / 3 + 80];
    image.data.set([r, g, b, 255], a * 4);
  }
  context.putImageData(image, 0, 0);
  drawCursor();
}

function drawCursor() {
  const canvas = $('#opened-picture');
  if (!picture.memory || document.activeElement !== canvas) return;
  const context = canvas.getContext('2d');
  context.strokeStyle = '#ffcc00';
  context.lineWidth = 1;
  context.strokeRect((picture.cursor % 256) - 1.5, Math.floor(picture.cursor / 256) - 1.5, 4, 4);
}

function tellCell(address) {
  if (!picture.memory || address < 0 || address >= picture.memory.length) return;
  const value = picture.memory[address];
  const mark = picture.marked.has(address) ? ' (differs)' : picture.covered.has(address) ? ' (written, equal)' : '';
  $('#opened-cell').textContent = `address 0x${hex(address, 4)}: 0x${hex(value, 2)} (${value})${mark}`;
}

function setupPicture() {
  const canvas = $('#opened-picture');
  canvas.addEventListener('mousemove', (e) => {
    if (!picture.memory) return;
    const box = canvas.getBoundingClientRect();
    const x = Math.floor(((e.clientX - box.left) / box.width) * canvas.width);
    const y = Math.floor(((e.clientY - box.top) / box.height) * canvas.height);
    tellCell(y * 256 + x);
  });
  canvas.addEventListener('keydown', (e) => {
    if (!picture.memory) return;
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -256, ArrowDown: 256, PageUp: -4096, PageDown: 4096 };
    let next = picture.cursor;
    if (e.key in moves) next += moves[e.key];
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = picture.memory.length - 1;
    else return;
    e.preventDefault();
    picture.cursor = Math.min(picture.memory.length - 1, Math.max(0, next));
    drawMemory(picture.memory, picture.marked);
    tellCell(picture.cursor);
  });
  canvas.addEventListener('focus', () => {
    drawMemory(picture.memory || new Uint8Array(0), picture.marked);
    tellCell(picture.cursor);
  });
  canvas.addEventListener('blur', () => picture.memory && drawMemory(picture.memory, picture.marked));
}

function setupOpening() {
  $('#file').addEventListener('change', (e) => e.target.files[0] && openBackup(e.target.files[0]));
  const drop = $('#drop');
  for (const name of ['dragenter', 'dragover']) {
    drop.addEventListener(name, (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
  }
  for (const name of ['dragleave', 'drop']) drop.addEventListener(name, () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer.files[0]) openBackup(e.dataTransfer.files[0]);
  });
}

// ---------------------------------------------------------------- start

function start() {
  setupOpening();
  setupPicture();
  if (!token) {
    banner('This page needs the address with this run\'s token: open the file that vantrel-tool serve printed.');
    return;
  }
  refreshPorts();
  setInterval(refreshPorts, PORTS_EVERY_MS);
  streamEvents();
}

start();

// The page's state: one object, changed only through the functions below, and
// render(), which makes the page match it. Each change asks for a render (one
// for any number of changes in a row); the page's parts draw themselves from
// the state, each in the render function that app.js gives renderWith().

export const IDENTITY_KEYS = [
  'identity_byte_1', 'identity_byte_2', 'identity_byte_3', 'identity_byte_4',
  'identity_word_1', 'identity_word_2', 'identity_word_3', 'identity_word_4', 'identity_word_5',
];

export const state = {
  banner: '',          // what keeps the page from working, or ''
  portsNote: '',       // why the port list may be stale, or ''
  portsListed: false,  // whether the ports were listed yet
  // path -> {path, info, refusal, reset, restore, planShown}: the ports listed
  // (`info` as listed last), and those a job ran on since (`info` null unless
  // listed); `reset` and `restore` are the questions open on the port's card,
  // `planShown` the restore plan last asked about there.
  ports: new Map(),
  jobs: new Map(),     // job id -> {id, kind, port, state, events, result, error}
  file: null,          // the file last chosen: {name, problem} (problem: null or why it was refused)
  opened: null,        // the backup open: {name, bytes, shown} (shown: its header's fields)
  backups: [],         // {identity, name, made}: backups made (true) or opened (false) in this page
  // The memory picture: the bytes marked as differing, those written but equal,
  // the cursor's address and what the caption says (null: its first words).
  picture: { marked: new Set(), covered: new Set(), cursor: 0, caption: null },
  focus: null,         // {port, target, gently}: where the next render puts the focus
};

// ---------------------------------------------------------------- render

let parts = [];
let pending = false;

export function renderWith(...renderers) {
  parts = renderers;
  changed();
}

export function render() {
  pending = false;
  for (const part of parts) part(state);
}

function changed() {
  if (pending) return;
  pending = true;
  queueMicrotask(render);
}

// ---------------------------------------------------------------- queries

export function lastOf(job, name) {
  for (let i = job.events.length - 1; i >= 0; --i) if (job.events[i].event === name) return job.events[i];
  return null;
}

export function runningJobOn(port) {
  let found = null;
  for (const job of state.jobs.values()) if (job.port === port && job.state === 'running') found = job;
  return found;
}

export function latestJobOn(port) {
  let found = null;
  for (const job of state.jobs.values()) if (job.port === port) found = job;
  return found;
}

// An identity as identify gives it, its members alone (a "found" event's
// carries the port too): what a reset or a restore names as approved.
export function identityOnly(identity) {
  const only = { interface: identity.interface, model_code: identity.model_code };
  for (const key of IDENTITY_KEYS) only[key] = identity[key];
  return only;
}

function sameComputer(a, b) {
  return a.interface === b.interface && a.model_code === b.model_code &&
         IDENTITY_KEYS.every((key) => a[key] === b[key]);
}

// A reset or restore that the job refused because the computer on the cable
// is not the one it was sent for (an identity-mismatch that names no backup
// file: those name the backup that is of another computer).
export function refusedAsAnother(job) {
  return job.state === 'failed' && job.error.kind === 'identity-mismatch' && !job.error.file &&
         (job.kind === 'reset' || job.kind === 'restore');
}

// The computer this card identified: the identity that the latest job on the
// port found. None once a job found no computer there, or was refused because
// another is on the cable: it is identified again before a reset or restore.
export function identifiedOn(port) {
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

// A backup of the computer with this identity, made or opened in this page.
export function backupOf(identity) {
  return state.backups.find((b) => sameComputer(b.identity, identity)) || null;
}

// The addresses of a list of {address, length} (or {address, count}).
function addressesOf(ranges) {
  const set = new Set();
  for (const r of ranges || []) for (let a = r.address; a < r.address + (r.length ?? r.count); ++a) set.add(a);
  return set;
}

// ---------------------------------------------------------------- changes

export function setBanner(text) {
  state.banner = text;
  changed();
}

export function setPortsNote(text) {
  state.portsNote = text;
  changed();
}

function portEntry(path, info) {
  let port = state.ports.get(path);
  if (!port) {
    port = { path, info, refusal: '', reset: null, restore: null, planShown: null };
    state.ports.set(path, port);
  }
  return port;
}

// The ports listed now. A port that went away stays while a job of it is
// still shown as running.
export function setPorts(list) {
  state.portsListed = true;
  state.portsNote = '';
  const seen = new Set();
  for (const info of list) {
    seen.add(info.path);
    portEntry(info.path, info).info = info;
  }
  for (const path of state.ports.keys()) {
    if (!seen.has(path) && !runningJobOn(path)) state.ports.delete(path);
  }
  changed();
}

export function refuseJob(path, message) {
  const port = state.ports.get(path);
  if (port) port.refusal = message;
  changed();
}

// A job started from this page, before its first event comes.
export function noteJob(described) {
  if (!state.jobs.has(described.id)) {
    state.jobs.set(described.id,
                   { id: described.id, kind: described.kind, port: described.port, state: 'running', events: [] });
  }
  jobChanged(state.jobs.get(described.id));
  return state.jobs.get(described.id);
}

// Every job's events come again from the first: the jobs are rebuilt.
export function forgetJobs() {
  state.jobs.clear();
  changed();
}

// One event of a job; the job it belongs to.
export function noteEvent(event) {
  const id = event.job_id;
  if (id === undefined) return null;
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
  }
  jobChanged(job);
  return job;
}

// What a job's news changes beside the job: its port's card (a port that is
// not listed gets one), the questions there, and the picture.
function jobChanged(job) {
  const port = portEntry(job.port, null);
  port.refusal = '';
  if (latestJobOn(job.port) !== job) {
    changed();
    return;
  }
  if (job.state === 'running') {
    port.reset = null;
    port.restore = null;
  }
  if (job.state === 'done' && !job.pictured && state.opened) {
    const r = job.result;
    if (job.kind === 'verify' && (r.differences || []).length > 0) {
      job.pictured = true;
      markPicture(addressesOf(r.differences), new Set(), `the bytes that differ from ${state.opened.name}`);
    } else if (job.kind === 'restore' && r.result === 'dry-run') {
      job.pictured = true;
      markPicture(addressesOf(r.differences), addressesOf(r.writes), 'what a restore would write');
    }
  }
  if (job.state === 'done' && job.kind === 'restore' && job.result.result === 'dry-run') askRestore(port, job);
  changed();
}

// A restore's plan asks before anything is written, once per plan.
function askRestore(port, plan) {
  if (port.planShown === plan.id) return;
  port.planShown = plan.id;
  const r = plan.result;
  port.restore = {
    plan: plan.id,
    word: '',
    why: `${r.differing_bytes} bytes in ${r.differences.length} ranges differ from ` +
         `${state.opened ? state.opened.name : 'the backup'}. ${r.writes.length} writes of ${r.bytes_to_write} ` +
         'bytes in all put them back, each read back and compared.',
  };
  // The typed word, never the button that writes, unless the user is busy elsewhere.
  state.focus = { port: port.path, target: 'restore-word', gently: true };
}

// A reset is not undone: it needs a backup of this computer, or the user's
// word that there is none and that they mean it. "This computer" is the one
// the card identified; the reset names it, and the job resets no other.
export function askReset(path) {
  const port = state.ports.get(path);
  const identity = identifiedOn(path);
  if (!port || !identity) return;
  const backup = backupOf(identity);
  port.reset = { identity, backup, noBackup: false, word: '' };
  // Never the red button: Enter then keeps the computer as it is.
  state.focus = { port: path, target: backup ? 'reset-keep' : 'no-backup' };
  changed();
}

// What was typed or ticked in a question of the port's card.
export function answer(path, question, values) {
  const asked = state.ports.get(path)?.[question];
  if (!asked) return;
  Object.assign(asked, values);
  changed();
}

// A question closed; `focus`, when given, the card's element that gets the focus.
export function closeQuestion(path, question, focus) {
  const port = state.ports.get(path);
  if (!port) return;
  port[question] = null;
  if (focus) state.focus = { port: path, target: focus };
  changed();
}

export function focusDone() {
  state.focus = null;
}

// A file chosen to open: refused (`problem`), or opened with the fields that
// its header holds. A plan made for the backup open before is not this one's.
export function chooseFile(name, bytes, problem, shown) {
  state.file = { name, problem };
  state.opened = problem ? null : { name, bytes, shown };
  if (!problem) {
    state.backups.push({ identity: shown, name, made: false });
    state.picture.marked = new Set();
    state.picture.covered = new Set();
  }
  for (const port of state.ports.values()) port.restore = null;
  changed();
}

// Marks bytes of the open backup's picture: `marked` red, `covered` (written
// but equal) orange, the rest dimmed; `what` says what is marked.
function markPicture(marked, covered, what) {
  state.picture.marked = marked;
  state.picture.covered = covered;
  state.picture.caption = `Marked: ${what} (${marked.size.toLocaleString()} bytes).`;
}

// The picture's cursor (where the keyboard moves from) and what its caption says.
export function setPicture(cursor, caption) {
  state.picture.cursor = cursor;
  state.picture.caption = caption;
  changed();
}

// The ports, each a card: its actions, the job on it (status, progress, the
// computer found, the reset's lines, the result), and the connection's banner
// above them.
import { saveBackup } from './backups.js';
import { renderQuestions, setupQuestions } from './confirm.js';
import { $, fillFields, hex, identityPairs, rangeText, table } from './dom.js';
import {
  focusDone, identifiedOn, lastOf, latestJobOn, noteJob, refuseJob, refusedAsAnother, runningJobOn, state,
} from './state.js';

const INTERFACE_NAMES = { d: 'D9 or D6', c2v2: 'Cobra2 or Vyper2' };
const INTERFACE_TYPES = { d: 'D-type', c2v2: 'C2/V2-type' };
const VERBS = { identify: 'Identifying', backup: 'Backing up', verify: 'Verifying', restore: 'Restoring',
                reset: 'Resetting' };
const LISTED = 200;  // rows of a result's table

let api = null;
const cards = new Map();  // path -> the card's element

async function startJob(port, request) {
  const reply = await api.startJob({ ...request, port });
  if (reply.ok) noteJob(reply.job);
  else refuseJob(port, reply.message);
}

function describePort(info) {
  const parts = [];
  if (info.usb_vendor !== null && info.usb_product !== null) {
    const id = (n) => n.toString(16).padStart(4, '0');
    parts.push(`USB ${id(info.usb_vendor)}:${id(info.usb_product)}`);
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
    if (state.opened) startJob(path, { kind: 'verify', backup: state.opened.bytes });
  });
  $('.cancel', card).addEventListener('click', () => {
    const job = runningJobOn(path);
    if (job) api.cancelJob(job.id);
  });
  $('.restore-open', card).addEventListener('click', () => {
    // First the plan alone (a dry run reads the memory and writes nothing).
    const identity = identifiedOn(path);
    if (state.opened && identity) {
      startJob(path, { kind: 'restore', dry_run: true, backup: state.opened.bytes, identity });
    }
  });
  setupQuestions(path, card, startJob);
  return card;
}

function time(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} left`;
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

function statusOf(job) {
  const verb = VERBS[job.kind] || job.kind;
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

// The result below the status: the backup's file offered again, the
// differing bytes listed (the first 200 runs), a restore's writes; made again
// only when the job ends or another takes its place.
function renderOutcome(outcome, job) {
  const key = job ? `${job.id} ${job.state}` : '';
  if (outcome.dataset.of === key) return;
  outcome.dataset.of = key;
  outcome.replaceChildren();
  outcome.hidden = true;
  if (!job || job.state !== 'done') return;
  const r = job.result;
  if (job.kind === 'backup') {
    const again = document.createElement('button');
    again.type = 'button';
    again.className = 'secondary';
    again.textContent = 'Download the backup again';
    again.addEventListener('click', () => saveBackup(job));
    outcome.append(again);
  } else if (job.kind === 'verify' && (r.differences || []).length > 0) {
    outcome.append(table(['addresses', 'backup', 'computer'],
                         r.differences.slice(0, LISTED).map((d) => [rangeText(d), d.backup, d.device])));
  } else if (job.kind === 'restore' && r.result === 'dry-run') {
    outcome.append(table(['write at', 'bytes'], r.writes.slice(0, LISTED).map((w) => [rangeText(w), String(w.count)])));
  } else {
    return;
  }
  outcome.hidden = false;
}

// The reset tool's own lines, as a reset job prints them.
function renderLines(lines, job) {
  const shown = job && job.kind === 'reset' ? job.events.filter((e) => e.event === 'line') : [];
  lines.hidden = !(job && job.kind === 'reset');
  const key = job ? `${job.id} ${shown.length}` : '';
  if (lines.dataset.of === key) return;
  lines.dataset.of = key;
  lines.replaceChildren(...shown.map((event) => {
    const item = document.createElement('li');
    item.textContent = event.text;
    return item;
  }));
}

function renderCard(port, card, s) {
  const path = port.path;
  const job = latestJobOn(path);
  const running = job && job.state === 'running';
  const identified = identifiedOn(path);
  $('.port-info', card).textContent = port.info ? describePort(port.info) : '';
  for (const selector of ['.identify', '.backup']) $(selector, card).disabled = !!running;
  const verify = $('.verify', card);
  verify.disabled = !!running || !s.opened;
  verify.title = s.opened ? `Compare the computer with ${s.opened.name}` : 'Open a backup first';
  // A reset or a restore goes only to the computer this card identified.
  const reset = $('.reset-open', card);
  reset.disabled = !!running || !identified;
  reset.title = identified ? 'Reset the dive computer identified here' : 'Identify the computer first';
  const restore = $('.restore-open', card);
  restore.disabled = !!running || !s.opened || !identified;
  restore.title = !identified ? 'Identify the computer first'
    : s.opened ? `See what would be written to put back ${s.opened.name}` : 'Open a backup first';
  $('.identify-first', card).hidden = !!(running || identified || (job && refusedAsAnother(job)));
  $('.cancel', card).hidden = !running;
  renderQuestions(port, card);

  const status = $('.status', card);
  const { text, tone } = port.refusal ? { text: port.refusal, tone: 'bad' } : job ? statusOf(job) : { text: '', tone: '' };
  status.textContent = text;
  status.className = `status ${tone}`;

  const progressBox = $('.progress', card);
  const progress = job && lastOf(job, 'progress');
  progressBox.hidden = !progress || !running;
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

  const identity = $('.identity', card);
  const found = job && lastOf(job, 'found');
  identity.hidden = !(found && found.identity);
  if (!identity.hidden) {
    fillFields(identity, [['interface', `${INTERFACE_TYPES[found.interface]} (${INTERFACE_NAMES[found.interface]})`],
                          ...identityPairs(found.identity)]);
  }
  renderLines($('.lines', card), job);
  renderOutcome($('.outcome', card), job);
}

// The focus where a change asked for it: gently means only when the user is
// not busy elsewhere on the page.
function renderFocus(s) {
  if (!s.focus) return;
  const { port, target, gently } = s.focus;
  focusDone();
  const card = cards.get(port);
  const element = card && $(`.${target}`, card);
  if (!element) return;
  if (gently && !(document.activeElement === document.body || card.contains(document.activeElement))) return;
  element.focus();
}

export function renderPorts(s) {
  const banner = $('#banner');
  banner.textContent = s.banner;
  banner.hidden = !s.banner;
  $('#ports-note').textContent = s.portsNote;
  const list = $('#ports');
  for (const [path, card] of cards) {
    if (!s.ports.has(path)) {
      card.remove();
      cards.delete(path);
    }
  }
  let at = list.firstElementChild;
  for (const [path, port] of s.ports) {
    let card = cards.get(path);
    if (!card) {
      card = makeCard(path);
      cards.set(path, card);
    }
    if (card === at) at = at.nextElementSibling;
    else list.insertBefore(card, at);
    renderCard(port, card, s);
  }
  $('#no-ports').hidden = !s.portsListed || s.ports.size !== 0;
  renderFocus(s);
}

export function setupPorts(theApi) {
  api = theApi;
}

// Backups: a file opened in the page (checked by the API, its header's fields
// shown), and the files that backups made here are saved as.
import { $, fillFields, hex, identityPairs } from './dom.js';
import { chooseFile } from './state.js';

const LARGEST = 64 * 1024;

let api = null;

async function open(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.length > LARGEST) {
    chooseFile(file.name, bytes, `${file.name} is too large to be a backup (${bytes.length.toLocaleString()} bytes).`);
    return;
  }
  const reply = await api.show(bytes);
  if (reply.ok) chooseFile(file.name, bytes, null, reply.shown);
  else chooseFile(file.name, bytes, `${file.name}: ${reply.message}`);
}

// The browser saves a file it is given as a download, under the file's name.
function save({ name, blob }) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A finished backup's file, saved again.
export async function saveBackup(job) {
  const file = await api.backupFile(job.id);
  if (file) save(file);
}

// A finished backup's file, saved once under its default name (the card
// offers it again while the server keeps it); a page opened after the
// backup ended saves it only if no page did.
async function offerBackup(job) {
  const file = await api.newBackupFile(job.id);
  if (file) save(file);
}

// What a job's event means for the backups: a finished backup's file is saved.
export function backupNews(job, event) {
  if (job && event.event === 'done' && job.kind === 'backup') offerBackup(job);
}

export function renderBackups(s) {
  $('#opened').hidden = !s.file;
  if (!s.file) return;
  $('#opened-name').textContent = s.file.name;
  const problem = $('#opened-problem');
  problem.textContent = s.file.problem || '';
  problem.hidden = !s.file.problem;
  const fields = $('#opened-fields');
  if (!s.opened) {
    fillFields(fields, []);
    return;
  }
  const shown = s.opened.shown;
  fillFields(fields, [
    ['interface', shown.interface],
    ['model code', String(shown.model_code)],
    ...identityPairs(shown),
    ['memory size', `${shown.memory_size.toLocaleString()} bytes`],
    ['memory CRC-32', `0x${hex(shown.memory_crc32, 8)} (checked)`],
    ['backed up', shown.time],
    ['checks', 'magic, version, header size and CRC, type, sizes and memory CRC: all sound'],
  ]);
}

export function setupBackups(theApi) {
  api = theApi;
  $('#file').addEventListener('change', (e) => e.target.files[0] && open(e.target.files[0]));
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
    if (e.dataTransfer.files[0]) open(e.dataTransfer.files[0]);
  });
}

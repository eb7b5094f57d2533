// The questions before a computer is changed for good, on its port's card: a
// reset (which needs a backup of the computer identified there, or the user's
// tick and typed word), and a restore's plan (which needs the typed word).
import { $ } from './dom.js';
import { answer, askReset, backupOf, closeQuestion, lastOf, identityOnly, state } from './state.js';

const typed = (input) => input.value.trim().toLowerCase();

// Escape closes a question, as its way out does, and the focus goes back to
// the button that opened it.
function closeOnEscape(panel, close) {
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    close();
  });
}

// The card's questions answer to the user; `start(path, request)` starts a job.
export function setupQuestions(path, card, start) {
  const reset = $('.confirm', card);
  const closeReset = () => closeQuestion(path, 'reset', 'reset-open');
  closeOnEscape(reset, closeReset);
  $('.reset-open', card).addEventListener('click', () => askReset(path));
  $('.no-backup', card).addEventListener('change', (e) => answer(path, 'reset', { noBackup: e.target.checked }));
  $('.word', card).addEventListener('input', (e) => answer(path, 'reset', { word: typed(e.target) }));
  $('.reset-keep', card).addEventListener('click', closeReset);
  $('.reset-go', card).addEventListener('click', () => {
    const asked = state.ports.get(path).reset;
    closeQuestion(path, 'reset');
    if (asked) start(path, { kind: 'reset', confirm: 'reset', identity: asked.identity });
  });

  const restore = $('.restore-confirm', card);
  const closeRestore = () => closeQuestion(path, 'restore', 'restore-open');
  closeOnEscape(restore, closeRestore);
  $('.restore-word', card).addEventListener('input', (e) => answer(path, 'restore', { word: typed(e.target) }));
  $('.restore-keep', card).addEventListener('click', closeRestore);
  $('.restore-go', card).addEventListener('click', () => {
    const asked = state.ports.get(path).restore;
    closeQuestion(path, 'restore');
    // The computer the plan was made for: the writes go to it alone.
    const plan = asked && state.jobs.get(asked.plan);
    const found = plan && lastOf(plan, 'found');
    if (state.opened && found && found.identity) {
      start(path, { kind: 'restore', confirm: 'restore', backup: state.opened.bytes,
                    identity: identityOnly(found.identity) });
    }
  });
}

export function renderQuestions(port, card) {
  const reset = port.reset;
  $('.confirm', card).hidden = !reset;
  if (reset) {
    const backup = reset.backup;
    $('.confirm-why', card).textContent = backup
      ? `${backup.made ? 'This computer was backed up in this page' : 'A backup of this computer is open in this page'} ` +
        `(${backup.name}). A reset cannot be undone; it goes to this computer alone.`
      : 'No backup of this computer was made or opened in this page (back it up first, or open its backup). ' +
        'A reset cannot be undone; it goes to this computer alone.';
    $('.confirm-unbacked', card).hidden = !!backup;
    $('.no-backup', card).checked = reset.noBackup;
    const word = $('.word', card);
    if (typed(word) !== reset.word) word.value = reset.word;
    $('.reset-go', card).disabled = !(backupOf(reset.identity) || (reset.noBackup && reset.word === 'reset'));
  }
  const restore = port.restore;
  $('.restore-confirm', card).hidden = !restore;
  if (restore) {
    $('.restore-why', card).textContent = restore.why;
    const word = $('.restore-word', card);
    if (typed(word) !== restore.word) word.value = restore.word;
    $('.restore-go', card).disabled = restore.word !== 'restore';
  }
}

// Qorval log page (administrators): the tail of the system's own main log, refreshed on request,
// and clearing it after a confirmation. The text is set as text.
import { call } from './api.js';
import { byId, clearMessage, showNear, whileBusy } from './dom.js';
import { confirmDialog, startPage } from './admin.js';

const text = byId('log-text');
const errorBox = byId('log-error');
const okBox = byId('log-ok');
const refreshButton = byId('log-refresh');
const clearButton = byId('log-clear');

async function show() {
  clearMessage(errorBox);
  try {
    const tail = String(await call('Log', 'ShowLog') ?? '');
    text.textContent = tail.replace(/^Last 8KB\n/, '') || 'The log is empty.';
    text.scrollTop = text.scrollHeight;
  } catch (err) {
    showNear(errorBox, `The log could not be read. ${err.message}`);
  }
}

async function clear(event) {
  clearMessage(okBox);
  const yes = await confirmDialog({ title: 'Clear the log?', confirmLabel: 'Clear log', opener: event.currentTarget,
    text: 'Every line of Qorval.log is removed; one line recording who cleared it stays.' });
  if (!yes) return;
  await whileBusy(clearButton, async () => {
    try {
      await call('Log', 'ClearLog', {}, { errorTarget: errorBox });
      showNear(okBox, 'The log was cleared.');
      await show();
    } catch { /* shown beside the buttons */ }
  }, 'Clearing…');
}

function start() {
  if (!startPage()) {
    byId('page-error').textContent = 'Only administrators can read and clear the Qorval log.';
    return;
  }
  refreshButton.addEventListener('click', () => whileBusy(refreshButton, show));
  clearButton.addEventListener('click', clear);
  show();
}

start();

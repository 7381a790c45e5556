// Qorval log page (administrators): the end of the system's own main log (8 KB, or more on
// request), filtered by text and by kind of line as the user types, downloaded as a file, and
// cleared after a confirmation. The text is set as text.
//
// A line is an error line ("[tag] [time] [T: …] … ErrCode:… ErrMsg:…") or a message line
// ("[tag] [time] Msg:…"); a line that does not start with "[" continues the one before it. The
// file is shown as it is: a zero byte, which a text would otherwise hide, is shown as "␀".
import { call, download } from './api.js';
import { byId, h, clearMessage, showNear, whileBusy } from './dom.js';
import { confirmDialog, startPage } from './admin.js';

const text = byId('log-text');
const errorBox = byId('log-error');
const okBox = byId('log-ok');
const refreshButton = byId('log-refresh');
const downloadButton = byId('log-download');
const clearButton = byId('log-clear');
const findInput = byId('log-find');
const levelSelect = byId('log-level');
const windowSelect = byId('log-window');
const countText = byId('log-count');

let entries = [];

/** The mark a zero byte of the log is shown as. */
export const ZERO_MARK = '\u2400';

/** The log's text as entries { text, level } ("error", "message" or "" for other lines). */
export function logEntries(tail) {
  const out = [];
  for (const line of String(tail).split('\n')) {
    if (line === '') continue;
    if (!line.startsWith('[') && out.length) {
      out[out.length - 1].text += `\n${line}`;
      continue;
    }
    const level = / ErrCode:-?\d+ ErrMsg:/.test(line) ? 'error' : /^\[[^\]]*\] \[[^\]]*\] Msg:/.test(line) ? 'message' : '';
    out.push({ text: line, level });
  }
  return out;
}

function draw() {
  const needle = findInput.value.trim().toLowerCase();
  const level = levelSelect.value;
  const shown = entries.filter((e) => (!level || e.level === level) && (!needle || e.text.toLowerCase().includes(needle)));
  const filtered = Boolean(needle || level);
  if (!entries.length) {
    text.replaceChildren(h('span', { class: 'muted', text: 'The log is empty.' }));
  } else if (!shown.length) {
    text.replaceChildren(h('span', { class: 'muted', text: 'No line matches — change the text or the kind of line, or read more of the log.' }));
  } else {
    text.replaceChildren(...shown.map((e) => h('span', { class: `log-line${e.level ? ` log-${e.level}` : ''}`, text: `${e.text}\n` })));
  }
  const size = windowSelect.options[windowSelect.selectedIndex].text.replace(/^Last /, '');
  countText.textContent = filtered
    ? `${shown.length} of ${entries.length} lines of the last ${size} match.`
    : `${entries.length} line${entries.length === 1 ? '' : 's'} (the last ${size} of the log).`;
  text.scrollTop = text.scrollHeight;
}

async function show() {
  clearMessage(errorBox);
  try {
    const size = windowSelect.value;
    const tail = String(await call('Log', 'ShowLog', size === '8' ? {} : { size }) ?? '');
    entries = logEntries(tail.replace(/^Last \d+KB\n/, '').replaceAll('\u0000', ZERO_MARK));
    draw();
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

async function save() {
  clearMessage(okBox);
  clearMessage(errorBox);
  await whileBusy(downloadButton, async () => {
    try {
      const name = await download('Log', 'DownloadLog', {}, { errorTarget: errorBox });
      showNear(okBox, `The log was saved as ${name}.`);
    } catch { /* shown beside the buttons */ }
  }, 'Downloading…');
}

function start() {
  if (!startPage()) {
    byId('page-error').textContent = 'Only administrators can read and clear the Qorval log.';
    return;
  }
  refreshButton.addEventListener('click', () => whileBusy(refreshButton, show));
  downloadButton.addEventListener('click', save);
  clearButton.addEventListener('click', clear);
  findInput.addEventListener('input', draw);
  levelSelect.addEventListener('change', draw);
  windowSelect.addEventListener('change', () => whileBusy(refreshButton, show));
  byId('log-filter').addEventListener('submit', (event) => event.preventDefault());
  show();
}

start();

// Script file page: the counter manager's script "js/init.js" read and saved. The server
// compiles and runs a new text before it keeps it; its message is shown beside Save. Saving
// needs every permission; other users read the text only.
import { call, NO_PERMISSION } from './api.js';
import { byId, clearMessage, whileBusy, showNear, setFieldError, clearFieldErrors } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';

const FILE = 'js/init.js';
const NO_CHANGE = 'Saving the script needs every permission. An administrator can do it.';
const form = byId('script-form');
const text = byId('script-text');
const error = byId('script-error');
const ok = byId('script-ok');
const save = byId('script-save');
let loaded = '';

function clearAll() {
  clearMessage(error);
  clearMessage(ok);
  clearFieldErrors(form);
}

async function load() {
  clearAll();
  const reply = await call('CountersEdit', 'EditFile', { filename: FILE }, { errorTarget: error });
  loaded = typeof reply === 'string' ? reply : '';
  text.value = loaded;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearAll();
  if (!text.value.trim()) {
    setFieldError(text, 'The script cannot be empty: every counter needs its helpers.');
    text.focus();
    return;
  }
  if (text.value === loaded) {
    showNear(ok, 'Nothing to save: the script is unchanged.');
    return;
  }
  try {
    await whileBusy(save, () => call('CountersEdit', 'SaveFile', { openedfile: FILE, editorcontent: text.value }), 'Checking…');
  } catch (e) {
    const engine = e && e.envelope && typeof e.envelope.Error === 'string' ? e.envelope.Error : '';
    const message = engine
      ? `The script was not saved: it does not run. ${engine}`
      : (e && e.message && e.message !== '0' ? e.message : NO_PERMISSION);
    showNear(error, message);
    return;
  }
  loaded = text.value;
  showNear(ok, 'The script was saved; the next evaluation of every server runs it.');
});

byId('script-reload').addEventListener('click', () => load().catch(() => {}));

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'admin' });
  if (!flag('IsAdmin')) {
    save.disabled = true;
    save.title = NO_CHANGE;
  }
  load().catch(() => {});
}

start();

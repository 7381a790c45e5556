// The running version and the update notice, from the server's VersionMgr.
//
// Loaded as a module by a page, it fills every element marked `data-version-line` with
// "Version <n>" (the sign-in page has one); "Version" needs no session, so nothing here sends
// a signed-out page anywhere. `showUpdateNotice` is for signed-in pages: it asks for an update
// (an automatic check, which the server skips when automatic checks are switched off) and
// shows the notice with its dismiss button. Everything stays hidden when the server does not
// answer with a version.
import { call, firstRecord } from './api.js';

/** The server's version record, or null when it has none to give. */
export async function fetchVersion() {
  try {
    const record = firstRecord(await call('VersionMgr', 'Version'));
    return record && typeof record.Version === 'string' && record.Version !== '' ? record : null;
  } catch {
    return null;
  }
}

/** Shows "Version <n>" in the element; it stays hidden without an answer. */
export async function showVersionLine(element, record = undefined) {
  const version = record === undefined ? await fetchVersion() : record;
  if (!element || !version) return;
  element.textContent = `Version ${version.Version}`;
  element.hidden = false;
}

/**
 * Signed-in pages: asks whether a newer version exists and, when one does, shows it in `text`,
 * reveals `notice` and lets `dismiss` hide it for good (the server remembers the dismissal).
 */
export async function showUpdateNotice({ notice, text, dismiss }) {
  if (!notice || !text) return;
  let update;
  try {
    update = firstRecord(await call('VersionMgr', 'CheckForUpdates', { IsAutoCheck: '1' }));
  } catch {
    return;
  }
  if (!update || update.Upgrade !== '1' || typeof update.Version !== 'string' || update.Version === '') return;
  text.textContent = `Qorval ${update.Version} is available`;
  notice.hidden = false;
  if (!dismiss) return;
  dismiss.addEventListener('click', async () => {
    notice.hidden = true;
    try {
      await call('VersionMgr', 'DismissUpdate');
    } catch {
      // Shown again at the next check.
    }
  }, { once: true });
}

const lines = document.querySelectorAll('[data-version-line]');
if (lines.length) {
  fetchVersion().then((record) => {
    for (const line of lines) showVersionLine(line, record);
  });
}

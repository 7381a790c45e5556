// What the pages that run a long server task share (the audit-log reader, the query analyzer):
// a task key of the browser's own, the server's progress shown in a progress bar, and the
// status poll while the task runs. Also byte sizes as the pages print them.

/** A new task key: prefix and 16 random hexadecimal digits. */
export function newTaskKey(prefix) {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return `${prefix}${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/** A byte count as "512 B", "1.5 MiB". */
export function formatBytes(value) {
  const n = Number(value) || 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return `${i ? v.toFixed(1) : v} ${units[i]}`;
}

/**
 * Shows a task's status ({ Total, Processed, ProgressMsg }) in { box, bar, text }. steps maps the
 * server's progress words to the page's; measured(word, done, total) is the text while the
 * total is known, counted(word, done) while it is not.
 */
export function showTaskProgress(parts, status, steps, measured, counted) {
  parts.box.hidden = false;
  const total = Number(status && status.Total) || 0;
  const done = Number(status && status.Processed) || 0;
  const word = (status && status.ProgressMsg) || 'INITIALIZING...';
  const text = steps[word] || word;
  if (total > 0) {
    parts.bar.max = total;
    parts.bar.value = Math.min(done, total);
    parts.text.textContent = measured(text, Math.min(done, total), total);
  } else {
    parts.bar.removeAttribute('value');
    parts.text.textContent = counted(text, done);
  }
}

/**
 * Asks the object's "ShowStatus" for the task every ms while running() holds and hands the first
 * status row to show. A failed ask is tried again at the next tick: the task's own answer
 * reports failures. Returns a function that stops the polling.
 */
export function pollTaskStatus(call, object, params, ms, running, show) {
  let timer = null;
  const tick = () => {
    timer = setTimeout(async () => {
      if (!running()) return;
      try {
        const reply = await call(object, 'ShowStatus', params);
        if (running() && Array.isArray(reply) && reply[0]) show(reply[0]);
      } catch {
        // asked again at the next tick
      }
      if (running()) tick();
    }, ms);
  };
  tick();
  return () => clearTimeout(timer);
}

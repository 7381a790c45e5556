// Figures that refresh by themselves: a chooser of the interval (off, 5 s, 15 s, 1 min, 5 min),
// whose choice this browser keeps per page, and a timer that asks again only while the page is
// seen: never while the browser tab is hidden (document.visibilityState) nor while the shell
// shows another tab. A page whose turn came while it was unseen refreshes as soon as it is seen
// again. Also the "last …" time ranges the chart and history pages offer beside a custom range.
import { h } from './dom.js';
import { VIEW_SHOWN } from './embed.js';

export const INTERVALS = Object.freeze([
  { seconds: 0, label: 'Off' },
  { seconds: 5, label: '5 s' },
  { seconds: 15, label: '15 s' },
  { seconds: 60, label: '1 min' },
  { seconds: 300, label: '5 min' },
]);

export const RANGES = Object.freeze([
  { seconds: 300, label: 'Last 5 minutes' },
  { seconds: 900, label: 'Last 15 minutes' },
  { seconds: 3600, label: 'Last hour' },
  { seconds: 21600, label: 'Last 6 hours' },
  { seconds: 86400, label: 'Last 24 hours' },
  { seconds: 604800, label: 'Last 7 days' },
]);

/** An interval in words: "5 s", "1 min", "2 h". */
export function intervalText(seconds) {
  if (seconds % 3600 === 0) return `${seconds / 3600} h`;
  if (seconds % 60 === 0) return `${seconds / 60} min`;
  return `${seconds} s`;
}

/** Fills a range chooser with the "last …" ranges and, when asked, "Between…" (value "custom"). */
export function fillRanges(select, { selected = 3600, custom = true } = {}) {
  select.replaceChildren(...RANGES.map((r) => h('option', { value: String(r.seconds), text: r.label })),
    custom ? h('option', { value: 'custom', text: 'Between…' }) : null);
  select.value = String(selected);
}

/**
 * Drives run() from the interval chooser select. page: the name the choice is kept under;
 * seen(): whether the page is in view besides the browser tab (by default: select is in the
 * document). Returns { restart() (start the count again, after a refresh by hand), seconds(),
 * setSeconds(n) (choose an interval, one not offered is added) }.
 */
export function autoRefresh({ select, page, defaultSeconds, run, seen = () => select.isConnected }) {
  const key = `qorval.refresh.${page}`;
  const option = (seconds) => h('option', { value: String(seconds), text: seconds ? intervalText(seconds) : 'Off' });
  select.replaceChildren(...INTERVALS.map((i) => option(i.seconds)));
  let kept = null;
  try { kept = localStorage.getItem(key); } catch { /* storage refused: the default */ }
  const start = kept !== null && /^\d+$/.test(kept) ? Number(kept) : defaultSeconds;
  let timer = null;
  let missed = false;

  const visible = () => document.visibilityState === 'visible' && seen();
  const schedule = () => {
    clearTimeout(timer);
    timer = null;
    const seconds = Number(select.value);
    if (seconds > 0) timer = setTimeout(turn, seconds * 1000);
  };
  async function turn() {
    timer = null;
    if (!visible()) {
      missed = true;
      return;
    }
    missed = false;
    try {
      await run();
    } catch {
      // The page shows its own failure; the next turn tries again.
    } finally {
      if (!timer) schedule();
    }
  }
  const wake = () => {
    if (missed && visible() && Number(select.value) > 0) turn();
  };
  const setSeconds = (seconds) => {
    if (![...select.options].some((o) => o.value === String(seconds))) {
      select.append(option(seconds));
    }
    select.value = String(seconds);
    schedule();
  };
  select.addEventListener('change', () => {
    try { localStorage.setItem(key, select.value); } catch { /* kept for this page only */ }
    missed = false;
    schedule();
  });
  document.addEventListener('visibilitychange', wake);
  document.addEventListener(VIEW_SHOWN, wake);
  setSeconds(start);
  return { restart: schedule, seconds: () => Number(select.value), setSeconds };
}

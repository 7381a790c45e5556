// Shared pieces of the history and configuration-change pages: the server chooser fed by the
// top bar, the time texts and the reading of the server's HTML message fragments as text.

import { parseBare } from './dom.js';
import { fillServerChoice, selectedServer } from './topbar.js';

/** The text of a message the server sends with HTML line breaks and links (never inserted as HTML). */
export function plainText(message) {
  const text = String(message || '').replace(/<br\s*\/?>/gi, ' ');
  return (parseBare(text).textContent || '').replace(/\s+/g, ' ').trim();
}

/** Fills a page's server chooser, keeping the choice (or taking the address's or the top bar's server). */
export function fillServerSelect(select, names) {
  const wanted = select.value || new URLSearchParams(window.location.hash.replace(/^#/, '')).get('server') || selectedServer();
  fillServerChoice(select, names);
  if (!select.value && names.includes(wanted)) select.value = wanted;
}

/** Unix seconds as a local date and time ("2026-12-13 14:05:00"). */
export function timeText(seconds) {
  const d = new Date(Number(seconds) * 1000);
  const p = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** The Unix seconds of a datetime-local input's value; NaN when empty or invalid. */
export function secondsOf(input) {
  return input.value ? Math.floor(new Date(input.value).getTime() / 1000) : NaN;
}

// Values with their units: the unit a counter names (YAxisUnit, stored as a quoted text) read as
// text, and a number shown with it ("45%", "3.4k/s", "35 ms", "8 threads"). Used by every page
// that shows a counter's value, with or without a chart.

/** A number from a value text of the server; null for "(n/a)", empty or anything not numeric. */
export function toNumber(value) {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  if (text === '' || text === '(n/a)') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** A unit text as stored ("\"per second\"" or "per second"). */
export function unitText(value) {
  if (typeof value !== 'string') return '';
  const text = value.trim();
  if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) {
    try { return String(JSON.parse(text)); } catch { return text; }
  }
  return text;
}

// Units written right after the number ("45%", "3.4k/s"); every other unit follows a blank
// ("35 ms", "12 threads"). A count is a bare number.
export const UNIT_SUFFIX = { '%': '%', 'per second': '/s', 'per minute': '/min', 'per hour': '/h', count: '' };

/** Whether a unit is written in the short form of the suffix table. */
export function isShortUnit(unit) {
  return Object.prototype.hasOwnProperty.call(UNIT_SUFFIX, unitText(unit));
}

/** A number text with its unit: "45%", "3.4k/s", "12/min", "35 ms", "8 threads"; the text alone without a unit. */
export function withUnit(text, unit) {
  const name = unitText(unit);
  if (!name) return text;
  if (isShortUnit(name)) return `${text}${UNIT_SUFFIX[name]}`;
  // One of a counted thing is singular ("1 thread", "1 wait").
  const one = String(text).trim() === '1' && /^[a-z]{3,}s$/.test(name);
  return `${text} ${one ? name.slice(0, -1) : name}`;
}

/** A number of bytes in binary multiples ("512 B", "1.5 KiB", "3.2 GiB"). */
export function bytesText(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let value = Number(n);
  let i = 0;
  while (Math.abs(value) >= 1024 && i < units.length - 1) { value /= 1024; i += 1; }
  const digits = i === 0 || Math.abs(value) >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[i]}`;
}

// A figure the server does not have reads "(n/a)". The shipped counters give "NULL" for a
// replica's lag while its replication does not run (Seconds_Behind_Master NULL): a lag says why.
export const REPLICATION_STOPPED = '(n/a) — replication stopped';

/**
 * A value of the server with its unit when it is a number ("45.2" -> "45.2%"); other texts ("Yes",
 * "(n/a)") as they are; "NULL" as "(n/a)", for a counter named as a replication lag with why.
 */
export function valueWithUnit(value, unit, name = '') {
  const text = String(value ?? '').trim();
  if (text.toUpperCase() === 'NULL') return /lag|behind/i.test(String(name ?? '')) ? REPLICATION_STOPPED : '(n/a)';
  const n = toNumber(text);
  if (n === null) return text;
  return unitText(unit) === 'bytes' ? bytesText(n) : withUnit(text, unit);
}

/**
 * A threshold rule as read: one quoted figure ("75") reads as the figure with the counter's unit
 * ("75%"), like the value it is compared with. A list-valued check (accounts, plugins, error
 * lines) alerts when its value is anything but "None": its rule reads as words, "any account
 * listed", the thing named from the counter's name ("Accounts without password"). Any other rule
 * as it stands.
 */
export function ruleText(rule, unit, counterName = '') {
  const text = String(rule ?? '').trim();
  const quoted = /^"([^"\\]*)"$/.exec(text);
  const figure = quoted ? quoted[1] : text;
  if (figure === 'None') return listedWords(counterName);
  return valueWithUnit(figure, unit);
}

function listedWords(counterName) {
  const plural = String(counterName).toLowerCase().split(/\s+/)
    .find((w) => /^[a-z][a-z-]{2,}s$/.test(w) && !w.endsWith('ss'));
  if (!plural) return 'anything but "None"';
  const one = plural.endsWith('ies') ? `${plural.slice(0, -3)}y` : plural.slice(0, -1);
  return `any ${one} listed`;
}

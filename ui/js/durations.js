// Durations as every page shows them (the query analyzer, the profiler, the overview): seconds
// from the server, a number or its text, with a unit and the precision the figure needs.
//
// - A figure that is not 0 never reads 0: below a microsecond it reads "< 1 µs".
// - Three significant digits from microseconds to a minute ("12.5 µs", "3.84 ms", "490 ms",
//   "1.6 s", "59.9 s"), then minutes and seconds ("4 min 31 s"), hours and minutes, days and hours.
// - A source that counts whole seconds (the process list as it was stored before its runs were
//   timed: the Time a statement showed when it was last seen) gives totals and longest runs in
//   whole seconds, and 0 there means seen running for less than a second: it reads "< 1 s". An
//   average of such a source is its total over its count and keeps the digits it needs ("1.6 s",
//   "0.5 s"), so that count times average gives the total shown. A figure of that source with a
//   fraction is a timed run and reads as any other ("600 ms").
// - An estimate (the process list of a server without MariaDB's TIME_MS) is marked "≈ 2.5 s".
// - An empty or non-numeric value, or "(n/a)", reads "(n/a)".
import { toNumber } from './units.js';

/** The note shown where the figures come from a source that counts whole seconds. */
export const WHOLE_SECONDS_NOTE = 'Times sniffed from the process list are whole seconds: each run counts the Time ' +
  'the process list showed when the run was last seen at the sniffing interval, so a run shorter than a second ' +
  'counts as "< 1 s" and a 2.5 s run may count 2 s.';

/** The mark of an estimated figure. */
export const ESTIMATE_MARK = '≈';

/**
 * The note under figures sniffed from the process list: measured on MariaDB (TIME_MS), estimated
 * (marked) elsewhere.
 */
export function processListNote(estimated) {
  return estimated
    ? `${ESTIMATE_MARK} marks estimates: this server's process list gives whole seconds, so each run counts from when ` +
      'it was first seen to when it was last seen (at least the Time it showed) plus half the sniffing interval. ' +
      'A run shorter than the sniffing interval may not be seen at all.'
    : 'Times of the process list are measured from MariaDB\'s TIME_MS: each run counts from its start to its end, ' +
      'which its connection tells when it goes idle; a run whose connection closed or ran another statement ' +
      'before the next sniff counts to the middle of that span. A run shorter than the sniffing interval may not ' +
      'be seen at all.';
}

// A number with at most three significant digits, without trailing zeros ("3.84", "490", "0.5").
function digits(n) {
  return Number(n.toPrecision(3));
}

// Whole seconds as minutes and seconds, hours and minutes, or days and hours.
function longText(seconds) {
  const s = Math.round(seconds);
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

/**
 * Seconds as a duration: "0 s", "< 1 µs", "12.5 µs", "3.84 ms", "1.6 s", "4 min 31 s", "2 h 5 min".
 * With whole (the figure counts whole seconds seen running): 0 and anything below a second that
 * is not an average read "< 1 s"; an average (average: true) keeps its digits ("0.5 s").
 */
export function durationText(value, { whole = false, average = false, estimate = false } = {}) {
  const n = toNumber(value);
  if (n === null) return '(n/a)';
  if (estimate) return `${ESTIMATE_MARK} ${durationText(value, { whole, average })}`;
  if (n < 0) return `-${durationText(-n, { whole, average })}`;
  if (whole && (average || Number.isInteger(n))) {
    if (n === 0 || (n < 1 && !average)) return '< 1 s';
    const s = digits(n);
    return s < 60 ? `${s} s` : longText(n);
  }
  if (n === 0) return '0 s';
  const us = digits(n * 1e6);
  if (us < 1) return '< 1 µs';
  if (us < 1000) return `${us} µs`;
  const ms = digits(n * 1e3);
  if (ms < 1000) return `${ms} ms`;
  const s = digits(n);
  if (s < 60) return `${s} s`;
  return longText(n);
}

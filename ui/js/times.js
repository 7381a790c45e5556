// Times on the pages: every time is shown in the browser's time zone, and where a time is a text
// (a list cell, a message, a table heading) the zone is named after it ("2026-12-13 14:05:00
// UTC+05:30"), the way the service names it in its own messages.

const pad = (v) => String(v).padStart(2, '0');

/** The browser's zone at a moment (Unix seconds; now when left out): "UTC", "UTC+05:30", "UTC-04:00". */
export function zoneName(seconds) {
  const at = seconds === undefined ? new Date() : new Date(Number(seconds) * 1000);
  const offset = -at.getTimezoneOffset();
  if (!Number.isFinite(offset) || offset === 0) return 'UTC';
  const abs = Math.abs(offset);
  return `UTC${offset > 0 ? '+' : '-'}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const clockOf = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

/** Unix seconds as a local date and time without the zone ("2026-12-13 14:05:00"). */
export function localTimeText(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return `${dayOf(d)} ${clockOf(d)}`;
}

/**
 * The labels of a time axis (ticks in Unix seconds, incr the seconds between them): the clock
 * ("14:05", "14:05:30" below a minute), the date under the first label and wherever the day
 * changes ("14:00\n2026-12-13"); ticks a day or more apart are dates alone.
 */
export function axisTimeTexts(ticks, incr) {
  let day = '';
  return ticks.map((t) => {
    if (t === null || t === undefined) return null;
    const d = new Date(Number(t) * 1000);
    const date = dayOf(d);
    if (incr >= 86400) return date;
    const clock = clockOf(d);
    const shown = incr < 60 ? clock : clock.slice(0, 5);
    const text = date !== day ? `${shown}\n${date}` : shown;
    day = date;
    return text;
  });
}

/** The message beside a time field whose text is not a time in the pages' form. */
export const TIME_FORM_TEXT = 'Write the time as 2026-12-13 14:05:00.';

/**
 * The Unix seconds of a local time typed as "2026-12-13 14:05:00" (the seconds, and the minutes
 * with them, may be left out; a "T" may stand for the blank); NaN for any other text.
 */
export function parseLocalTime(text) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[ T]+(\d{1,2})(?::(\d{2}))?(?::(\d{2}))?)?\s*$/.exec(String(text ?? ''));
  if (!m) return NaN;
  const [year, month, day, hour, minute, second] = m.slice(1).map((v) => Number(v || 0));
  // A date the calendar does not have (2026-02-30, 25:00) is refused, not rolled over; the check
  // is made on the calendar alone, so a local time a daylight-saving change skips is taken (as
  // the clock reads it after the change), not refused.
  const c = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  if (c.getUTCFullYear() !== year || c.getUTCMonth() !== month - 1 || c.getUTCDate() !== day || c.getUTCHours() !== hour
    || c.getUTCMinutes() !== minute || c.getUTCSeconds() !== second) return NaN;
  return Math.floor(new Date(year, month - 1, day, hour, minute, second).getTime() / 1000);
}

/** Unix seconds as a local date and time with its zone ("2026-12-13 14:05:00 UTC+05:30"); '' for no time. */
export function zonedTimeText(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '';
  return `${localTimeText(n)} ${zoneName(n)}`;
}

/** How long ago a time was ("just now", "5 minutes ago", "3 hours ago", "2 days ago"). */
export function agoText(seconds, now = Date.now() / 1000) {
  let value = Math.max(0, Math.floor(now - Number(seconds)));
  if (value < 10) return 'just now';
  const steps = [[60, 'second'], [60, 'minute'], [24, 'hour'], [7, 'day'], [4.35, 'week'], [12, 'month'], [Infinity, 'year']];
  for (const [limit, unit] of steps) {
    if (value < limit) {
      const n = Math.floor(value);
      return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
    }
    value /= limit;
  }
  return '';
}

/** A time with its zone and how long ago it was ("2026-12-13 14:05:00 UTC (5 minutes ago)"). */
export function zonedTimeAgo(seconds, now) {
  const text = zonedTimeText(seconds);
  return text ? `${text} (${agoText(seconds, now)})` : '';
}

/** The browser's zone by its IANA name ("Asia/Kolkata"), or '' where the browser names none. */
export function zoneId() {
  try {
    return String(Intl.DateTimeFormat().resolvedOptions().timeZone || '');
  } catch {
    return '';
  }
}

/**
 * A range's two typed time fields: their labels name the browser's zone ("From (UTC+01:00)"),
 * and with fill, fields left empty get the last hour, written as every time on the pages is.
 */
export function zonedRangeFields(fromInput, toInput, { fill = false } = {}) {
  for (const [input, text] of [[fromInput, 'From'], [toInput, 'To']]) {
    const label = document.querySelector(`label[for="${input.id}"]`);
    if (label) label.textContent = `${text} (${zoneName()})`;
  }
  if (!fill || fromInput.value || toInput.value) return;
  const now = Math.floor(Date.now() / 1000);
  fromInput.value = localTimeText(now - 3600);
  toInput.value = localTimeText(now);
}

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

/** Unix seconds as a local date and time without the zone ("2026-12-13 14:05:00"). */
export function localTimeText(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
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

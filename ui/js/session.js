// What the browser keeps of a login: the flags of the Login reply, kept in sessionStorage
// (one tab, gone when the tab closes). The server's session cookie is httponly and is never
// read here; the server alone decides whether a session is valid. Also the server's rule for a
// password a user sets, checked on the page before sending.
//
// Each flag is stored under the name the Login reply gives it ("HasMointors" is spelled so by
// the server), with its text value ("0"/"1", or a number for AssignedRoleId).

/** The tab and permission flags the pages look at. */
export const FLAG_NAMES = Object.freeze([
  'HasMointors', 'HasRealtime', 'HasQueryAnalyzer', 'HasProcesslist', 'HasCharts',
  'HasServerConfig', 'HasReplication', 'HasServers', 'HasAuditLog', 'IsAdmin',
]);

const USER_KEY = 'UserName';
const LOGIN_KEY = 'LoginTime';
const NAME_RE = /^[A-Za-z][A-Za-z0-9_]{0,63}$/;

/**
 * Keeps an accepted Login reply: every member of its record (the flags, the permission bits,
 * the onboarding flags) except AuthSuccess, plus the user name.
 */
export function saveLogin(userName, record) {
  sessionStorage.clear();
  for (const [name, value] of Object.entries(record || {})) {
    if (name === 'AuthSuccess' || !NAME_RE.test(name)) continue;
    if (typeof value !== 'string' && typeof value !== 'number') continue;
    sessionStorage.setItem(name, String(value));
  }
  sessionStorage.setItem(USER_KEY, userName);
  sessionStorage.setItem(LOGIN_KEY, String(Date.now()));
}

/** True when this tab holds the flags of a login. */
export function hasLogin() {
  return sessionStorage.getItem(LOGIN_KEY) !== null;
}

/** True when the stored flag is set ("1", or any non-zero number). */
export function flag(name) {
  const value = sessionStorage.getItem(name);
  return value !== null && value.trim() !== '' && Number(value) !== 0 && !Number.isNaN(Number(value));
}

/** The raw stored text of a login member, or null. */
export function loginValue(name) {
  return sessionStorage.getItem(name);
}

export function userName() {
  return sessionStorage.getItem(USER_KEY) || '';
}

/** Forgets the login (logout, or the server sent the browser to the login page). */
export function clearLogin() {
  sessionStorage.clear();
}

/** The message of the server's one rule for every password a user sets. */
export const PASSWORD_RULE = 'Password should contain a number, a special character and be without spaces with minimum length of 5 characters.';

/** The rule in the words of the password fields' hint. */
export const PASSWORD_HINT = 'At least 5 characters, with a letter, a digit and a special character; no spaces.';

/**
 * A refused password, beside its field: the hint's words (the server's own text above leaves the
 * letter out, though the server asks for one too).
 */
export const PASSWORD_REFUSAL = `This password is not accepted. ${PASSWORD_HINT}`;

/**
 * The rule's message when password breaks it, else '': as the server counts, more than four
 * bytes (UTF-8), at least one ASCII letter, one ASCII digit and one other character, no space.
 */
export function passwordProblem(password) {
  const text = String(password);
  const ok = new TextEncoder().encode(text).length > 4 && !text.includes(' ') &&
    /[A-Za-z]/.test(text) && /[0-9]/.test(text) && /[^A-Za-z0-9]/.test(text);
  return ok ? '' : PASSWORD_REFUSAL;
}

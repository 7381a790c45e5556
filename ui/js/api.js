// The one place that talks to the server. No page builds its own request.
//
// Every web-object call is a POST form ("application/x-www-form-urlencoded") carrying
// `_object` and `_action` and the action's parameters, sent to the path "/api". Posting to a
// path other than "/" matters: for a refused session the server then answers with the
// "REDIRECT" envelope instead of a bare 302, so the page learns about it.
//
// The reply envelope written by the server's handler base is one of
//   {"STATUS": "SUCCESS", "RESPONSE": <value>, "ExtendedResponse": [{"last_notification_change_ts" : "<secs>"}]}
//   {"STATUS": "FAILURE", "RESPONSE": <value>}
//   {"STATUS": "REDIRECT", "RESPONSE": "mlogin.html", "ExtendedResponse": [...]}
// where <value> is a JSON text (an array of records, most of the time) or a JSON string.
//
//   SUCCESS   call() resolves with the RESPONSE value.
//   FAILURE   call() rejects with an ApiError whose message is the server's text; with the
//             option errorTarget the message is also shown in that element, where the user acted.
//   REDIRECT  the browser goes to the named page; call() never settles.
//
// Any other status word (the handler base sends the web object's own word) counts as success.

import { showMessage, clearMessage } from './dom.js';
import { clearLogin } from './session.js';

export const ENDPOINT = 'api';
const LOGIN_PAGE = 'mlogin.html';
const WAIT_PAGE = 'mmigrationwaiter.html';
const DEFAULT_TIMEOUT_MS = 120000;
/** The text of a FAILURE that carries no message. */
export const NO_PERMISSION = 'You do not have permission to do this.';

/** A call the server refused ("FAILURE") or that did not reach it. */
export class ApiError extends Error {
  constructor(message, { status = 'FAILURE', response = null, kind = 'failure', envelope = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;      // the envelope's status word
    this.response = response;  // the envelope's RESPONSE value, when there was one
    this.envelope = envelope;  // the whole envelope, for members an action sends beside RESPONSE
    this.kind = kind;          // "failure" (the server said no), "network", "reply" (unreadable)
  }
}

/** Fired on `events` as "notificationchange" (detail: the new timestamp text) when it moves. */
export const events = new EventTarget();
let lastNotificationChangeTs = null;

/** The last "last_notification_change_ts" the server sent (decimal seconds as text), or null. */
export function getLastNotificationChangeTs() {
  return lastNotificationChangeTs;
}

/**
 * Parses a reply envelope. Returns { status, response, extended } or throws ApiError (kind
 * "reply"). An empty RESPONSE member (a JSON body left empty by a failed action) reads as null.
 */
export function parseEnvelope(text) {
  let envelope;
  try {
    envelope = JSON.parse(text);
  } catch {
    try {
      envelope = JSON.parse(text.replace(/("RESPONSE"\s*:\s*)(?=[,}])/, '$1null'));
    } catch {
      throw new ApiError('The server sent a reply this page cannot read.', { kind: 'reply' });
    }
  }
  if (!envelope || typeof envelope !== 'object' || typeof envelope.STATUS !== 'string') {
    throw new ApiError('The server sent a reply this page cannot read.', { kind: 'reply' });
  }
  return {
    status: envelope.STATUS,
    response: envelope.RESPONSE === undefined ? null : envelope.RESPONSE,
    extended: envelope.ExtendedResponse,
    envelope,
  };
}

/**
 * The message a FAILURE reply carries: a plain text, or the first record's message member; an
 * empty reply is a refusal.
 */
export function failureMessage(response) {
  if (typeof response === 'string' && response.trim() !== '') return response.trim();
  // The server refuses an action the user's rights do not allow with an empty body.
  if (response === null || response === undefined || typeof response === 'string' ||
      (Array.isArray(response) && response.length === 0)) return NO_PERMISSION;
  const record = Array.isArray(response) ? response[0] : response;
  if (record && typeof record === 'object') {
    for (const key of ['ErrorMsg', 'ResponseMsg', 'Error', 'Message', 'message']) {
      if (typeof record[key] === 'string' && record[key].trim() !== '') return record[key].trim();
    }
  }
  return 'The request failed.';
}

function noteExtended(extended) {
  if (!Array.isArray(extended)) return;
  for (const item of extended) {
    const ts = item && item.last_notification_change_ts;
    if (typeof ts === 'string' && ts !== lastNotificationChangeTs) {
      const first = lastNotificationChangeTs === null;
      lastNotificationChangeTs = ts;
      if (!first) events.dispatchEvent(new CustomEvent('notificationchange', { detail: ts }));
    }
  }
}

/** A page name the server may send us to: a plain relative ".html" name on this server. */
function safePage(page) {
  return typeof page === 'string' && /^[A-Za-z0-9_\-]+(\/[A-Za-z0-9_\-]+)*\.html$/.test(page) ? page : LOGIN_PAGE;
}

let leaving = false;

/**
 * Sends the browser to a page of this server; the returned promise never settles. Once the page
 * is being left, later calls (a poll answered "to the login page" while a logout leaves too) do
 * not start a second navigation that would cancel the first.
 */
export function goTo(page) {
  const target = safePage(page);
  if (target.toLowerCase() === LOGIN_PAGE) clearLogin();
  if (!leaving) {
    leaving = true;
    window.location.replace(new URL(target, document.baseURI).href);
  }
  return new Promise(() => {});
}

/**
 * Calls a web object. params: further form fields (strings; numbers are turned into text; an
 * array repeats its field once per value).
 * options.errorTarget: element that shows the FAILURE message (cleared when the call starts).
 * options.timeoutMs: give up after this long (default 120 s).
 * options.withStatus: resolve with { status, response } (the status word in upper case), for the
 * actions that answer "WARNING".
 */
export async function call(object, action, params = {}, options = {}) {
  const { errorTarget = null, timeoutMs = DEFAULT_TIMEOUT_MS, withStatus = false } = options;
  if (errorTarget) clearMessage(errorTarget);
  try {
    return await send(object, action, params, timeoutMs, withStatus);
  } catch (err) {
    if (errorTarget) showMessage(errorTarget, err.message);
    throw err;
  }
}

async function send(object, action, params, timeoutMs, withStatus) {
  const { reply, body } = await post(object, action, params, timeoutMs, false);
  return answer(reply, body, withStatus);
}

/** The POST of a call; the body as text, or as a Blob when asBlob is set. */
async function post(object, action, params, timeoutMs, asBlob) {
  const form = new URLSearchParams();
  form.append('_object', object);
  form.append('_action', action);
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    // An array is sent as the field repeated, one value each ("_server" of a chart of servers).
    for (const one of Array.isArray(value) ? value : [value]) form.append(key, String(one));
  }

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let reply;
  let text;
  try {
    reply = await fetch(new URL(ENDPOINT, document.baseURI), {
      method: 'POST',
      body: form,
      credentials: 'same-origin',
      cache: 'no-store',
      signal: controller.signal,
    });
    text = asBlob ? await reply.blob() : await reply.text();
  } catch {
    throw new ApiError(controller.signal.aborted
      ? 'The server did not answer in time.'
      : 'The server could not be reached.', { kind: 'network' });
  } finally {
    clearTimeout(timer);
  }
  return { reply, body: text };
}

/** The value of a reply envelope, after the checks of the reply itself. */
function answer(reply, text, withStatus = false) {
  // While the service is still starting, every call is sent on to the waiting page.
  if (reply.redirected && new URL(reply.url).pathname.toLowerCase().endsWith('/' + WAIT_PAGE)) {
    return goTo(WAIT_PAGE);
  }
  if (reply.status === 503) {
    throw new ApiError('The server is busy. Try again in a moment.', { kind: 'network' });
  }
  if (!reply.ok) {
    throw new ApiError(`The server answered ${reply.status}.`, { kind: 'reply' });
  }

  const { status, response, extended, envelope } = parseEnvelope(text);
  noteExtended(extended);
  const word = status.toUpperCase();
  if (word === 'REDIRECT') return goTo(response);
  if (word === 'FAILURE') throw new ApiError(failureMessage(response), { status, response, envelope });
  return withStatus ? { status: word, response } : response;
}

/**
 * Like call, but answers the whole envelope as an object: for the actions that send members of
 * their own beside RESPONSE (the graph colours).
 */
export async function callEnvelope(object, action, params = {}, options = {}) {
  const { timeoutMs = DEFAULT_TIMEOUT_MS } = options;
  const { reply, body } = await post(object, action, params, timeoutMs, false);
  answer(reply, body);
  return JSON.parse(body);
}

/** The file name of a Content-Disposition header: its "filename*" (UTF-8) or "filename". */
export function attachmentName(header) {
  if (!header || !/^\s*attachment/i.test(header)) return null;
  const extended = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch { /* fall back to the plain name */ }
  }
  const plain = /filename\s*=\s*"([^"]*)"/i.exec(header);
  return plain ? plain[1] : 'download';
}

/**
 * Calls a web object that answers with a file (a download): the browser saves the file under
 * the name the server gives. A refusal arrives as a reply envelope and rejects as call() does;
 * options as for call(). Resolves with the file name.
 */
export async function download(object, action, params = {}, options = {}) {
  const { errorTarget = null, timeoutMs = DEFAULT_TIMEOUT_MS } = options;
  if (errorTarget) clearMessage(errorTarget);
  try {
    const { reply, body } = await post(object, action, params, timeoutMs, true);
    const name = attachmentName(reply.headers.get('Content-Disposition'));
    if (name === null) return await answer(reply, await body.text());
    const url = URL.createObjectURL(body);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return name;
  } catch (err) {
    if (errorTarget) showMessage(errorTarget, err.message);
    throw err;
  }
}

/** The first record of an array reply, or null. */
export function firstRecord(response) {
  return Array.isArray(response) && response[0] && typeof response[0] === 'object' ? response[0] : null;
}

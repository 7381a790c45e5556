// Small DOM helpers shared by the pages.
//
// Everything that may hold text from the server goes in as text (textContent or text nodes),
// never as HTML.

/**
 * Creates an element. attrs: plain attributes, plus "class", "text" (textContent),
 * "hidden" (boolean), "style" (declarations, set through the style object) and "on<event>"
 * handlers. Children: nodes or strings (added as text).
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'hidden') el.hidden = Boolean(value);
    // Through the style object: the pages' policy refuses style attributes.
    else if (key === 'style') el.style.cssText = String(value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
}

/**
 * The body of a detached document parsed from markup the server sent, for reading its text and
 * its tags. Every tag loses its attributes before the text is parsed, so nothing in it can load,
 * run or be styled, and the page's policy has nothing to refuse.
 */
export function parseBare(html) {
  const text = String(html ?? '').replace(/<(\/?[a-zA-Z][^\s/>]*)[^>]*>/g, '<$1>');
  return new DOMParser().parseFromString(`<!doctype html><body>${text}`, 'text/html').body;
}

/** The element with this id; throws when the page lacks it (a page fault, not a user error). */
export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el;
}

/** Shows a message in a message element (e.g. the error line of a form). */
export function showMessage(el, text) {
  el.textContent = text;
  el.hidden = false;
  delete el.dataset.readFailure;
}

/** Hides and empties a message element. */
export function clearMessage(el) {
  el.textContent = '';
  el.hidden = true;
  delete el.dataset.readFailure;
}

/**
 * Marks the message el shows as a failed read of the page's own refresh: the next read that
 * works ends it (clearReadFailure), while what an action of the user showed there stays until
 * the user's next step. Any later message takes the mark away.
 */
export function markReadFailure(el) {
  el.dataset.readFailure = '1';
}

/** Clears el when it shows a failed read marked by markReadFailure; any other message stays. */
export function clearReadFailure(el) {
  if (el.dataset.readFailure) clearMessage(el);
}

/**
 * Runs work for a button: the button is disabled (so the action cannot be sent twice) and, when
 * verb is given ("Testing…") or the work takes longer than 300 ms, shows a spinner and the verb.
 * A second call while the first runs does nothing and resolves undefined.
 */
export async function whileBusy(button, work, verb = '') {
  if (button.getAttribute('aria-busy') === 'true') return undefined;
  const original = [...button.childNodes];
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  const showSpinner = () => {
    button.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }),
      verb || original.map((n) => n.textContent).join(''));
  };
  const timer = verb ? null : setTimeout(showSpinner, 300);
  if (verb) showSpinner();
  try {
    return await work();
  } finally {
    clearTimeout(timer);
    button.replaceChildren(...original);
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

/** Shows a message element and brings it into view. */
export function showNear(el, text) {
  showMessage(el, text);
  el.scrollIntoView({ block: 'nearest' });
}

// ---------- checks before sending ----------

/** Marks a field as wrong with a message beside it and moves the focus there. */
export function setFieldError(input, text) {
  const field = input.closest('.field') || input.parentElement;
  let note = field.querySelector(':scope > .field-error');
  if (!note) {
    note = h('span', { class: 'field-error', role: 'alert', id: `${input.id || 'f'}-error` });
    field.append(note);
  }
  note.textContent = text;
  input.setAttribute('aria-invalid', 'true');
  input.setAttribute('aria-describedby', note.id);
  input.focus();
  input.scrollIntoView({ block: 'nearest' });
}

/** Removes the message beside a field when it is the given text. */
export function clearFieldNote(input, text) {
  const field = input.closest('.field') || input.parentElement;
  const note = field && field.querySelector(':scope > .field-error');
  if (!note || note.textContent !== text) return;
  note.remove();
  input.removeAttribute('aria-invalid');
  input.removeAttribute('aria-describedby');
}

/** Removes every field message under root. */
export function clearFieldErrors(root) {
  for (const note of root.querySelectorAll('.field-error')) note.remove();
  for (const input of root.querySelectorAll('[aria-invalid="true"]')) {
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
  }
}

/**
 * Runs checks in order, each [input, message or ''] or [input, () => message or ''] (skipped
 * when the input is hidden); the first failure is shown beside its field. True when all pass.
 */
export function checkFields(root, checks) {
  clearFieldErrors(root);
  for (const [input, rule] of checks) {
    if (!input || input.closest('[hidden]')) continue;
    const message = typeof rule === 'function' ? rule(input.value) : rule;
    if (message) {
      setFieldError(input, message);
      return false;
    }
  }
  return true;
}

/** The message for a required text, or ''. */
export function required(value, text) {
  return String(value).trim() === '' ? text : '';
}

/** The message for a whole number outside min..max, or ''. */
export function wholeNumberIn(value, min, max, text) {
  const t = String(value).trim();
  return /^\d+$/.test(t) && Number(t) >= min && Number(t) <= max ? '' : text;
}

// ---------- sortable tables ----------

/**
 * The header cells of a sortable table, one per column ({ key, label, num }): each holds a
 * button that calls onSort(key).
 */
export function sortHeads(columns, onSort) {
  return columns.map((c) => {
    const button = h('button', { type: 'button', class: 'sort', text: c.label });
    button.addEventListener('click', () => onSort(c.key));
    return h('th', { scope: 'col', class: c.num ? 'num' : null, 'data-key': c.key, 'aria-sort': 'none' }, button);
  });
}

/** Marks the sorted column in a header row made by sortHeads (dir above 0: ascending). */
export function markSorted(row, key, dir) {
  for (const th of row.cells) {
    if (th.dataset.key) th.setAttribute('aria-sort', th.dataset.key === key ? (dir > 0 ? 'ascending' : 'descending') : 'none');
  }
}

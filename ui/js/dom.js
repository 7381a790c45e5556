// Small DOM helpers shared by the pages.
//
// Everything that may hold text from the server goes in as text (textContent or text nodes),
// never as HTML.

/**
 * Creates an element. attrs: plain attributes, plus "class", "text" (textContent),
 * "hidden" (boolean) and "on<event>" handlers. Children: nodes or strings (added as text).
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'hidden') el.hidden = Boolean(value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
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
}

/** Hides and empties a message element. */
export function clearMessage(el) {
  el.textContent = '';
  el.hidden = true;
}

/** Disables a button while a promise runs; returns the promise's result. */
export async function whileBusy(button, work) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

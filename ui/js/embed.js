// Pages shown inside a tab of the shell. A page's own HTML (what its <main> holds) is read once
// and its script imported once; the page is then kept: a tab that shows it again moves the same
// elements back in, so the page keeps its choices and its script runs as it does on its own
// address. The stylesheets a page names beyond the shell's are added to the shell. A page that is
// taken out of view stays in memory; its timers see that it is no longer in the document.
import { h } from './dom.js';

/** Fired on the document whenever a kept page is shown again (detail: the page name). */
export const VIEW_SHOWN = 'qv-viewshown';

const pages = new Map();  // page name -> { root, ready }

function addStylesheets(doc) {
  const have = new Set([...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')));
  for (const link of doc.querySelectorAll('link[rel="stylesheet"]')) {
    const href = link.getAttribute('href');
    if (href && !have.has(href)) document.head.append(h('link', { rel: 'stylesheet', href }));
  }
}

async function fill(name, root, load) {
  const reply = await fetch(`${name}.html`, { credentials: 'same-origin' });
  if (!reply.ok) throw new Error(`the page answered ${reply.status}`);
  const doc = new DOMParser().parseFromString(await reply.text(), 'text/html');
  const main = doc.querySelector('main');
  if (!main) throw new Error('the page has no content');
  addStylesheets(doc);
  for (const cls of main.classList) if (cls !== 'content') root.classList.add(cls);
  // Our own page's markup: moved in as it stands (a parsed document runs no script).
  root.append(...[...main.childNodes].map((node) => document.adoptNode(node)));
  // The page's script finds its elements in the document now.
  await load();
}

/**
 * Shows the page `name` ("mmonitors") in container, reading it the first time; load imports the
 * page's script. Resolves once the page's script has run.
 */
export function showPage(container, name, load) {
  let entry = pages.get(name);
  if (entry) {
    container.append(entry.root);
    document.dispatchEvent(new CustomEvent(VIEW_SHOWN, { detail: name }));
    return entry.ready;
  }
  const root = h('div', { class: 'embedded-page', 'data-page': name });
  container.append(root);
  entry = { root, ready: null };
  pages.set(name, entry);
  entry.ready = fill(name, root, load).catch((err) => {
    pages.delete(name);
    root.replaceChildren(h('p', { class: 'form-error panel-message', role: 'alert',
      text: `This view could not be loaded (${err.message}). Reload the page to try again.` }));
  });
  return entry.ready;
}

/**
 * The other pages of a tab as a row of small links above its content: cards are
 * { href, title, text } (text shown on hover).
 */
export function tabMenu(label, cards) {
  return h('nav', { class: 'tab-menu', 'aria-label': label },
    ...cards.map((c) => h('a', { class: 'admin-card', href: c.href, title: c.text || null },
      h('strong', { text: c.title }))));
}

/**
 * A tab's view: its menu, then the page chosen for the server in the top bar (or for all
 * servers). Returns the element holding the page.
 */
export function tabView(container, menu) {
  const host = h('div', { class: 'tab-page' });
  container.append(menu, host);
  return host;
}

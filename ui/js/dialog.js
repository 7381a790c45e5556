// Modal form dialogs built on <dialog>.
import { h, showMessage, clearMessage, whileBusy, setFieldError, clearFieldErrors } from './dom.js';

/**
 * Opens a modal dialog with a form.
 *   title        heading text
 *   fields       [{ name, label, type = 'text', autocomplete, hint }]
 *   submitLabel  text of the primary button
 *   validate     optional (values) => message or '' (checked before onSubmit); a message that
 *                belongs to one field is { field: name, message } and is shown beside it
 *   opener       the control that opened it (default: the focused element); focus returns there
 *   onSubmit     async (values, { errorTarget, fieldError }) => text to show as done, or nothing
 *                to close. A thrown error leaves the dialog open; its message belongs in
 *                errorTarget (api.call with { errorTarget } puts it there), or beside a field
 *                with fieldError(name, message).
 * Returns the dialog element (removed from the page when it closes).
 */
export function formDialog({ title, fields, submitLabel = 'Save', validate = null, onSubmit, opener = document.activeElement }) {
  const inputs = {};
  const errorLine = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const doneLine = h('p', { class: 'form-ok', role: 'status', hidden: true });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary', text: submitLabel });
  const cancel = h('button', { type: 'button', class: 'btn', text: 'Cancel' });

  const rows = fields.map((field, index) => {
    const id = `dlg-${field.name}-${index}`;
    const input = h('input', {
      id, name: field.name, type: field.type || 'text',
      autocomplete: field.autocomplete || 'off',
    });
    inputs[field.name] = input;
    return h('div', { class: 'field' },
      h('label', { for: id, text: field.label }),
      input,
      field.hint ? h('span', { class: 'hint', text: field.hint }) : null);
  });

  const form = h('form', { method: 'dialog', novalidate: true },
    h('h2', { text: title }),
    ...rows, errorLine, doneLine,
    h('div', { class: 'dialog-actions' }, cancel, submit));
  const dialog = h('dialog', { class: 'dialog' }, form);

  const values = () => Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.value]));

  cancel.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    dialog.remove();
    returnFocus(opener);
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearMessage(errorLine);
    clearMessage(doneLine);
    clearFieldErrors(form);
    const current = values();
    const problem = validate ? validate(current) : '';
    if (problem && typeof problem === 'object' && inputs[problem.field]) {
      setFieldError(inputs[problem.field], problem.message);
      return;
    }
    if (problem) {
      showMessage(errorLine, problem);
      errorLine.scrollIntoView({ block: 'nearest' });
      return;
    }
    let atField = false;
    const fieldError = (name, message) => {
      if (!inputs[name]) return;
      atField = true;
      setFieldError(inputs[name], message);
    };
    let done;
    try {
      done = await whileBusy(submit, () => onSubmit(current, { errorTarget: errorLine, fieldError }));
    } catch (err) {
      if (errorLine.hidden && !atField) showMessage(errorLine, err && err.message ? err.message : 'The request failed.');
      return;
    }
    if (typeof done === 'string' && done.trim() !== '') {
      showMessage(doneLine, done.trim());
      for (const input of Object.values(inputs)) input.disabled = true;
      submit.hidden = true;
      cancel.textContent = 'Close';
      cancel.focus();
    } else {
      dialog.close();
    }
  });

  document.body.append(dialog);
  dialog.showModal();
  const first = Object.values(inputs)[0];
  if (first) first.focus();
  return dialog;
}

/** Puts the focus back on the control that opened a dialog, when it is still on the page. */
export function returnFocus(opener) {
  if (opener && opener instanceof HTMLElement && opener.isConnected && opener !== document.body) opener.focus();
}

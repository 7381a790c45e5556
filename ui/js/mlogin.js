// Sign-in page: posts "username" and "password" to Login/"Login" and, when the server accepts
// them, keeps the reply's flags for the session and opens the main page.
import { call, firstRecord } from './api.js';
import { byId, showMessage, clearMessage, whileBusy } from './dom.js';
import { saveLogin } from './session.js';

const form = byId('login-form');
const userField = byId('username');
const passwordField = byId('password');
const errorLine = byId('login-error');
const submit = byId('login-submit');

function markInvalid(field, invalid) {
  if (invalid) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(errorLine);
  markInvalid(passwordField, false);
  if (passwordField.value === '') {
    markInvalid(passwordField, true);
    showMessage(errorLine, 'Enter your password.');
    passwordField.focus();
    return;
  }
  // An empty user name signs in the administrator.
  const userName = userField.value.trim();
  let record;
  try {
    record = firstRecord(await whileBusy(submit, () => call('Login', 'Login',
      { username: userName, password: passwordField.value }, { errorTarget: errorLine })));
  } catch {
    // The server's message is shown by call(); let the user try again.
    passwordField.value = '';
    passwordField.focus();
    return;
  }
  if (!record || record.AuthSuccess !== 'true') {
    showMessage(errorLine, 'The server did not accept the sign-in.');
    return;
  }
  saveLogin(userName === '' ? 'admin' : userName, record);
  window.location.assign('mindex.html');
});

// Servers page: the server list, the add, edit and duplicate form with direct, TLS and SSH-tunnel
// connections, the connection tests and delete. Server texts are shown as text; the tests'
// "<br/>" line breaks become separate lines.
import { call, firstRecord } from './api.js';
import { byId, h, showMessage, clearMessage, whileBusy } from './dom.js';
import { hasLogin, userName } from './session.js';
import { textField, selectField, checkbox, rowButton, confirmDialog } from './admin.js';

const MASK = 'xxxxxxxxx';
const listError = byId('servers-error');
const listOk = byId('servers-ok');
let servers = [];

function lines(text) {
  const parts = String(text ?? '').split(/<br\s*\/?>/i);
  const out = [];
  parts.forEach((part, i) => { if (i) out.push(h('br')); out.push(document.createTextNode(part)); });
  return out;
}

function showLines(el, text, ok) {
  el.replaceChildren(...lines(text));
  el.className = ok ? 'form-ok' : 'form-error';
  el.hidden = false;
}

async function loadServers() {
  const reply = await call('ConnectionMgr', 'GetSelectedServerDetails', {}, { errorTarget: listError });
  servers = Array.isArray(reply) ? reply : [];
  const body = byId('servers-table').tBodies[0];
  body.replaceChildren(...servers.map((s) => h('tr', { 'data-server': s.Name },
    h('td', {}, h('strong', { text: s.Name })),
    h('td', { text: s.Host }),
    h('td', { class: 'num', text: s.Port }),
    h('td', { text: s.Tags }),
    h('td', { text: s.IsCapture === '1' ? `Every ${Math.round(Number(s.CaptureInterval) / 60)} min` : 'No' }),
    h('td', { class: 'row-actions' },
      rowButton('Edit', () => openForm(s, 'Edit'), `Edit ${s.Name}`),
      rowButton('Duplicate', () => openForm(s, 'Duplicate'), `Duplicate ${s.Name}`),
      rowButton('Delete', () => deleteServer(s.Name), `Delete ${s.Name}`)))));
  if (!servers.length) body.append(h('tr', {}, h('td', { colspan: '6', class: 'muted', text: 'No servers yet.' })));
}

async function deleteServer(name) {
  const yes = await confirmDialog({ title: 'Delete server', text: `Delete ${name} and all its collected data?` });
  if (!yes) return;
  clearMessage(listOk);
  const reply = await call('ConnectionMgr', 'Delete', { name, server_name: name }, { errorTarget: listError })
    .catch(() => null);
  if (reply !== null) showMessage(listOk, String(reply));
  await loadServers();
}

function textArea(label) {
  const id = `ta-${label.replace(/\W+/g, '-')}`;
  const input = h('textarea', { id, rows: '4', spellcheck: 'false' });
  return { row: h('div', { class: 'field' }, h('label', { for: id, text: label }), input), input };
}

function openForm(record, action) {
  const panel = byId('server-form-panel');
  const form = byId('server-form');
  const editing = action === 'Edit';
  byId('server-form-title').textContent = editing ? `Edit ${record.Name}` : action === 'Duplicate' ? 'Duplicate server' : 'Add server';
  const f = {
    name: textField('Name'), host: textField('Host'), port: textField('Port'), user: textField('User'),
    password: textField('Password', { type: 'password' }),
    type: selectField('Connection', [{ value: '0', label: 'Direct' }, { value: '2', label: 'TLS' }, { value: '1', label: 'SSH tunnel' }]),
    ca: textArea('CA certificate'),
    sshHost: textField('SSH host'), sshPort: textField('SSH port'), sshUser: textField('SSH user'),
    sshAuth: selectField('SSH login', [{ value: '2', label: 'Password' }, { value: '1', label: 'Private key' }]),
    sshPassword: textField('SSH password', { type: 'password' }),
    sshKey: textArea('SSH private key'), sshPassphrase: textField('Key passphrase', { type: 'password' }),
    os: checkbox('Collect host figures over SSH (Linux)'),
    interval: textField('Collection interval (minutes)'),
    tags: textField('Tags', { hint: 'Separated by blanks' }),
  };
  const r = record || {};
  f.name.input.value = action === 'Duplicate' ? `${r.Name}-copy` : (r.Name || '');
  f.host.input.value = r.Host || '127.0.0.1';
  f.port.input.value = r.Port || '3306';
  f.user.input.value = r.UserName || '';
  f.password.input.value = record ? MASK : '';
  f.type.input.value = r.ConnectionType || '0';
  f.ca.input.value = r['CA-Certificate'] || '';
  f.sshHost.input.value = r.HostTunnel || '';
  f.sshPort.input.value = r.PortTunnel && r.PortTunnel !== '0' ? r.PortTunnel : '22';
  f.sshUser.input.value = r.UserNameTunnel || '';
  f.sshAuth.input.value = r.AuthtypeTunnel === '1' ? '1' : '2';
  f.sshPassword.input.value = record ? MASK : '';
  f.sshKey.input.value = r.PrivateKeyTunnel || '';
  f.sshPassphrase.input.value = r.PassphraseTunnel || '';
  f.os.input.checked = r.IsSSH === '1';
  f.interval.input.value = r.CaptureInterval ? String(Math.max(1, Math.round(Number(r.CaptureInterval) / 60))) : '5';
  f.tags.input.value = r.Tags || '';
  const typed = { password: !record, ssh: !record, ca: !record };
  f.password.input.addEventListener('input', () => { typed.password = true; });
  f.sshPassword.input.addEventListener('input', () => { typed.ssh = true; });
  f.ca.input.addEventListener('input', () => { typed.ca = true; });
  const tls = h('fieldset', { class: 'group' }, h('legend', { text: 'TLS' }), f.ca.row);
  const ssh = h('fieldset', { class: 'group' }, h('legend', { text: 'SSH' }), f.sshHost.row, f.sshPort.row, f.sshUser.row,
    f.sshAuth.row, f.sshPassword.row, f.sshKey.row, f.sshPassphrase.row);
  const sync = () => {
    tls.hidden = f.type.input.value !== '2';
    ssh.hidden = f.type.input.value !== '1' && !f.os.input.checked;
  };
  f.type.input.addEventListener('change', sync);
  f.os.input.addEventListener('change', sync);
  sync();
  const result = h('p', { id: 'server-form-result', role: 'status' });
  result.hidden = true;

  const params = () => {
    const tunnelType = f.type.input.value === '1';
    const p = {
      name: f.name.input.value.trim(), host: f.host.input.value.trim(), port: f.port.input.value.trim(),
      username: f.user.input.value, password: f.password.input.value,
      connection_type: f.type.input.value, mysql_connect_timeout: '30',
      sql_password_unmasked: typed.password ? '1' : '0', ismysqlpwdchanged: typed.password ? '1' : '0',
      ssh_password_unmasked: typed.ssh ? '1' : '0', istunnelpwdchanged: typed.ssh ? '1' : '0',
      issystempwdchanged: typed.ssh ? '1' : '0', sql_cert_unmasked: typed.ca ? '1' : '0',
      ca_certificate: f.ca.input.value, use_ssl_auth: '0',
      host_tunnel: f.sshHost.input.value.trim(), port_tunnel: f.sshPort.input.value.trim(),
      username_tunnel: f.sshUser.input.value.trim(), authtype_tunnel: f.sshAuth.input.value,
      password_tunnel: f.sshPassword.input.value, privatekey_tunnel: f.sshKey.input.value,
      passphrase_tunnel: f.sshPassphrase.input.value, tunnel_connect_timeout: '30',
      same_as_tunnel: '1', ssh_system: f.os.input.checked ? '1' : '0', server_os: f.os.input.checked ? 'linux' : '',
      captureenabled: '1', collection_time: f.interval.input.value.trim() || '5', collection_unit: 'Minute(s)',
      purging_limit: '30', purging_unit: 'Day(s)', query_capture_interval: '1', query_capture_unit: 'Minute(s)',
      tags: f.tags.input.value.trim(), action_type: editing ? 'Edit' : 'Create', realtime_mode: '1',
      slowquerylogdestination: 'FILE', generalquerylogdestination: 'FILE', sniffmode: '1',
    };
    if (!tunnelType && f.os.input.checked) p.host_tunnel = p.host_tunnel || p.host;
    if (editing || action === 'Duplicate') p.name_old = record.Name;
    return p;
  };

  const test = (label, action) => {
    const button = h('button', { type: 'button', class: 'btn', text: label });
    button.addEventListener('click', () => whileBusy(button, async () => {
      result.hidden = true;
      try {
        const reply = await call('ConnectionMgr', action, params());
        const record = firstRecord(reply) || reply;
        const text = typeof record === 'string' ? record
          : [record.StatusMsg, record.MySQLVersionString ? `Version: ${record.MySQLVersionString}` : ''].filter(Boolean).join('<br/>');
        showLines(result, text, true);
      } catch (e) {
        showLines(result, e.message, false);
        const fingerprint = action === 'TestSystemConnection' && /SHA256:[A-Za-z0-9+/=]+/.exec(e.message || '');
        if (fingerprint) result.append(h('br'), acceptButton(fingerprint[0]));
      }
    }));
    return button;
  };
  // A changed SSH host key: accepted only for the fingerprint the user was shown.
  const acceptButton = (fingerprint) => {
    const button = h('button', { type: 'button', class: 'btn', text: 'Accept new host key' });
    button.addEventListener('click', () => whileBusy(button, async () => {
      try {
        const reply = await call('ConnectionMgr', 'AcceptHostKey', { ...params(), fingerprint });
        showLines(result, String(reply), true);
      } catch (e) {
        showLines(result, e.message, false);
      }
    }));
    return button;
  };
  const save = h('button', { type: 'submit', class: 'btn btn-primary', text: editing ? 'Save changes' : 'Add server' });
  const cancel = h('button', { type: 'button', class: 'btn', text: 'Cancel' });
  cancel.addEventListener('click', () => { panel.hidden = true; });
  form.replaceChildren(f.name.row, f.host.row, f.port.row, f.user.row, f.password.row, f.type.row, tls, f.os.row, ssh,
    f.interval.row, f.tags.row, result,
    h('div', { class: 'form-actions' }, test('Test MySQL connection', 'TestMySQLConnection'),
      test('Test system connection', 'TestSystemConnection'), cancel, save));
  form.onsubmit = (event) => {
    event.preventDefault();
    whileBusy(save, async () => {
      result.hidden = true;
      try {
        const reply = await call('ConnectionMgr', editing ? 'Edit' : action === 'Duplicate' ? 'Duplicate' : 'Create', params());
        panel.hidden = true;
        showMessage(listOk, String(reply || (editing ? `Connection ${params().name} was successfully edited` : '')));
        await loadServers();
      } catch (e) {
        showLines(result, e.message || 'The server was not saved. Please check Qorval.log for details.', false);
      }
    });
  };
  panel.hidden = false;
  f.name.input.focus();
}

if (!hasLogin()) {
  window.location.replace('mlogin.html');
} else {
  byId('user-name').textContent = userName();
  byId('add-server').addEventListener('click', () => openForm(null, 'Create'));
  loadServers().catch(() => {});
}

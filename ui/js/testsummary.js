// The first line of a failed connection test in a DBA's words. The server's own text (the client
// library's) is shown under it as it was sent; this line only names what happened and where.
/**
 * The first line of a failed test in a DBA's words; the server's own text goes under "Details".
 * p: the form's parameters; kind: "mysql" or "ssh".
 */
export function summarize(raw, p, kind) {
  const text = String(raw ?? '');
  const sshHost = p.host_tunnel || p.host;
  const sshWhere = `${sshHost}:${p.port_tunnel}`;
  const host = kind === 'ssh' ? sshHost : p.host;
  const where = kind === 'ssh' ? sshWhere : `${p.host}:${p.port}`;
  const timeout = kind === 'ssh' ? p.tunnel_connect_timeout : p.mysql_connect_timeout;
  const viaSsh = kind === 'ssh' || /\b(ssh|sftp)/i.test(text);
  let m;
  if ((m = /Access denied for user '([^']*)'/i.exec(text))) return `Access denied for user '${m[1]}'`;
  if (/SHA256:/.test(text)) return `The SSH host key of ${sshWhere} is not the one accepted before`;
  if (viaSsh && /auth|password|publickey|denied/i.test(text)) return `SSH login failed for user '${p.username_tunnel}'`;
  if (/ssh_options_set|SshConnect/i.test(text)) return `The SSH connection to ${sshWhere} could not be set up: check the SSH host, port and user`;
  if (/system error: 110\b|\(110\)|timed out|timeout/i.test(text)) return `Could not reach ${where}: connection timed out after ${timeout} s`;
  if (/system error: 111\b|\(111\)|refused/i.test(text)) return `Could not reach ${where}: connection refused (nothing listens on that port)`;
  if (/Unknown (MySQL |server )?host|Name or service not known|could not resolve/i.test(text)) return `Could not find the host ${host}: the name does not resolve`;
  if (/SSL|TLS|certificate/i.test(text)) return `The TLS connection to ${where} failed: check the CA certificate`;
  return kind === 'ssh' ? 'The system connection test failed' : 'The MySQL connection test failed';
}

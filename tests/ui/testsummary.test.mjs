// The first line of a failed connection test (no browser): each kind of client-library text is
// named in a DBA's words, with the address that was tried.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { summarize } from '../../ui/js/testsummary.js';

const FORM = {
  host: '127.0.0.1', port: '3307', mysql_connect_timeout: '30',
  host_tunnel: '10.0.0.5', port_tunnel: '2222', username_tunnel: 'ops', tunnel_connect_timeout: '20',
};

test('connection test summaries', () => {
  const cases = [
    ['mysql', "Failed to connect to MySQL: Access denied for user 'mon'@'localhost' (using password: YES)", "Access denied for user 'mon'"],
    ['mysql', "Failed to connect to MySQL: Lost connection to server at 'handshake: reading initial communication packet', system error: 110",
      'Could not reach 127.0.0.1:3307: connection timed out after 30 s'],
    ['mysql', "Failed to connect to MySQL: Can't connect to server on '127.0.0.1' (111)",
      'Could not reach 127.0.0.1:3307: connection refused (nothing listens on that port)'],
    ['mysql', "Failed to connect to MySQL: Unknown server host 'db.invalid' (-2)", 'Could not find the host 127.0.0.1: the name does not resolve'],
    ['mysql', 'Failed to connect to MySQL: SSL connection error: certificate verify failed',
      'The TLS connection to 127.0.0.1:3307 failed: check the CA certificate'],
    // Through the tunnel, the SSH part is named by the SSH address.
    ['mysql', 'SshConnect: 10.0.0.5 Invalid argument in ssh_options_set',
      'The SSH connection to 10.0.0.5:2222 could not be set up: check the SSH host, port and user'],
    ['mysql', 'Failed to connect to SSH: Access denied. Authentication that can continue: publickey', "SSH login failed for user 'ops'"],
    ['ssh', 'Failed to connect to SFTP: Authentication failed (password)', "SSH login failed for user 'ops'"],
    ['ssh', 'Failed to connect to SFTP: SshConnect: authentication failed for qvtest_pw', "SSH login failed for user 'ops'"],
    ['ssh', 'Failed to connect to SFTP: connection timed out', 'Could not reach 10.0.0.5:2222: connection timed out after 20 s'],
    ['ssh', 'The host key changed: SHA256:AbCdEf0123=', 'The SSH host key of 10.0.0.5:2222 is not the one accepted before'],
    ['mysql', 'Failed to connect to MySQL: something else', 'The MySQL connection test failed'],
    ['ssh', '', 'The system connection test failed'],
  ];
  for (const [kind, raw, line] of cases) assert.equal(summarize(raw, FORM, kind), line, raw);
});

// The shared script's reading of the reply envelope, over the byte forms the handler base
// writes (no browser needed: the parsing functions touch no page state).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseEnvelope, failureMessage, ApiError } from '../../ui/js/api.js';

const TS = '[{"last_notification_change_ts" : "1700000000"}]';

test('envelope forms', () => {
  const cases = [
    // [reply text, status, response]
    [`{"STATUS": "SUCCESS", "RESPONSE": [{"Version":"8.9.7"}], "ExtendedResponse": ${TS}}`, 'SUCCESS', [{ Version: '8.9.7' }]],
    [`{"STATUS": "SUCCESS", "RESPONSE": "Saved successfully! ", "ExtendedResponse": ${TS}}`, 'SUCCESS', 'Saved successfully! '],
    ['{"STATUS": "FAILURE", "RESPONSE": "Unable to reset password!"}', 'FAILURE', 'Unable to reset password!'],
    [`{"STATUS": "REDIRECT", "RESPONSE": "mlogin.html", "ExtendedResponse": ${TS}}`, 'REDIRECT', 'mlogin.html'],
    ['{"STATUS": "SUCCESS", "RESPONSE": [{"a":"1"}]}', 'SUCCESS', [{ a: '1' }]],  // QorvalAPI: two members
    // a JSON action that wrote nothing leaves RESPONSE without a value
    [`{"STATUS": "SUCCESS", "RESPONSE": , "ExtendedResponse": ${TS}}`, 'SUCCESS', null],
    ['{"STATUS": "FAILURE", "RESPONSE": }', 'FAILURE', null],
    // escaped quote and line feed in a plain message
    ['{"STATUS": "FAILURE", "RESPONSE": "say \\"no\\"\\nnow"}', 'FAILURE', 'say "no"\nnow'],
  ];
  for (const [text, status, response] of cases) {
    const got = parseEnvelope(text);
    assert.equal(got.status, status, text);
    assert.deepEqual(got.response, response, text);
  }
  assert.deepEqual(parseEnvelope(`{"STATUS": "SUCCESS", "RESPONSE": [], "ExtendedResponse": ${TS}}`).extended,
    [{ last_notification_change_ts: '1700000000' }]);
});

test('replies that are no envelope', () => {
  for (const text of ['Unable to locate Object Factory', '', '<html></html>', '[1,2]', '{"RESPONSE": "x"}']) {
    assert.throws(() => parseEnvelope(text), (err) => err instanceof ApiError && err.kind === 'reply', JSON.stringify(text));
  }
});

test('failure messages', () => {
  const cases = [
    ['Unable to reset password!', 'Unable to reset password!'],
    [[{ ErrorMsg: 'Authentication failed: Invalid username or password!', AuthSuccess: 'false' }],
      'Authentication failed: Invalid username or password!'],
    [[{ ResponseCode: '-1', ResponseMsg: 'Permission denied!' }], 'Permission denied!'],
    [[{ Error: 'ReferenceError: x is not defined, Counter: cpu' }], 'ReferenceError: x is not defined, Counter: cpu'],
    [null, 'You do not have permission to do this.'],
    [[], 'You do not have permission to do this.'],
    ['  ', 'You do not have permission to do this.'],
    [[{ ResponseCode: '-1' }], 'The request failed.'],
  ];
  for (const [response, message] of cases) assert.equal(failureMessage(response), message);
});

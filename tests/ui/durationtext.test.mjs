// The one duration formatter of the analyzer, profiler and overview pages (no browser): no figure
// that is not 0 reads 0, three significant digits with the unit the figure needs, whole-second
// sources read "< 1 s" below a second, and an average keeps the digits its total over its count
// needs (Count x Avg gives the Total shown).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { durationText, processListNote, ESTIMATE_MARK } from '../../ui/js/durations.js';

test('durations as the pages show them', () => {
  const cases = [
    // [value, options, text]
    ['0', {}, '0 s'],
    ['3.00e-07', {}, '< 1 µs'],
    [0.0000004, {}, '< 1 µs'],
    [0.0000012, {}, '1.2 µs'],
    ['0.000222', {}, '222 µs'],
    [0.0009996, {}, '1 ms'],
    ['0.003834', {}, '3.83 ms'],
    ['0.490300', {}, '490 ms'],
    [0.9996, {}, '1 s'],
    ['3.320417', {}, '3.32 s'],
    [12.54, {}, '12.5 s'],
    [59.96, {}, '1 min 0 s'],
    [271, {}, '4 min 31 s'],
    [7500, {}, '2 h 5 min'],
    [190800, {}, '2 d 5 h'],
    ['', {}, '(n/a)'],
    ['(n/a)', {}, '(n/a)'],
    [null, {}, '(n/a)'],
    // Whole seconds seen in the process list: seen running under a second is not 0.
    ['0', { whole: true }, '< 1 s'],
    ['0', { whole: true, average: true }, '< 1 s'],
    ['8', { whole: true }, '8 s'],
    [8 / 5, { whole: true, average: true }, '1.6 s'],
    [1 / 2, { whole: true, average: true }, '0.5 s'],
    [125, { whole: true }, '2 min 5 s'],
    // A timed run of that source (MariaDB's TIME_MS) keeps its fraction: not "< 1 s" nor "2 s".
    [0.5, { whole: true }, '500 ms'],
    ['0.612345', { whole: true }, '612 ms'],
    ['2.513000', { whole: true }, '2.51 s'],
    // Estimates (a process list without TIME_MS) are marked; a missing figure is not.
    ['2.5', { whole: true, estimate: true }, '≈ 2.5 s'],
    [0, { whole: true, estimate: true }, '≈ < 1 s'],
    [12.5 / 5, { whole: true, average: true, estimate: true }, '≈ 2.5 s'],
    ['', { estimate: true }, '(n/a)'],
  ];
  for (const [value, options, text] of cases) {
    assert.equal(durationText(value, options), text, `${JSON.stringify(value)} ${JSON.stringify(options)}`);
  }
});

test('the process list note says whether its times are measured or estimated', () => {
  assert.match(processListNote(false), /TIME_MS/);
  assert.ok(!processListNote(false).includes(ESTIMATE_MARK));
  assert.ok(processListNote(true).startsWith(`${ESTIMATE_MARK} marks estimates`));
  assert.match(processListNote(true), /half the sniffing interval/);
});

// Run first in every counter evaluation context: the four result arrays the object statements
// push into, SortCounters, and the helpers the shipped counter expressions use.
//
// ES5 only. Metric leaves are strings; every helper converts before arithmetic, and a missing
// or non-numeric input gives "(n/a)" as a value and "None" as an alert condition, never a
// script error.

var _ALL_COUNTERS = [];
var _DASHBOARD_MYSQL_COUNTERS = [];
var _DASHBOARD_SYSTEM_COUNTERS = [];
var _REALTIME_COUNTERS = [];

var QV_NA = "(n/a)";

// The value of a monitor that does not apply (a setting turned it off), with why:
// "(n/a) — <why>". An open alert of the monitor then ends with a notice that names why; a
// plain "(n/a)" (a figure that cannot be read now) holds the alert open instead.
function QvNotApplicable(why) {
    return QV_NA + " \u2014 " + String(why);
}

// True for "(n/a)", alone or with why it does not apply.
function _QvIsNA(v) {
    return v === QV_NA || v.indexOf(QV_NA + " \u2014 ") === 0;
}

function _QvBySequence(a, b) {
    var ga = +a.GSeq, gb = +b.GSeq;
    if (ga !== gb) return ga < gb ? -1 : 1;
    var ca = +a.CSeq, cb = +b.CSeq;
    if (ca !== cb) return ca < cb ? -1 : 1;
    return 0;
}

// Orders each result array by group sequence, then counter sequence.
function SortCounters() {
    _ALL_COUNTERS.sort(_QvBySequence);
    _DASHBOARD_MYSQL_COUNTERS.sort(_QvBySequence);
    _DASHBOARD_SYSTEM_COUNTERS.sort(_QvBySequence);
    _REALTIME_COUNTERS.sort(_QvBySequence);
}

// A leaf text as a number; NaN for anything that is not a plain decimal number.
function QvNumber(text) {
    if (text === undefined || text === null) return NaN;
    var s = String(text).trim();
    if (s === "") return NaN;
    return Number(s);
}

// A number as a value text with at most two decimals; "(n/a)" when it is not finite.
function QvFormat(n) {
    if (typeof n !== "number" || !isFinite(n)) return QV_NA;
    return String(Math.round(n * 100) / 100);
}

// Runs compute and gives its result as a value text: numbers formatted, texts as they are,
// "(n/a)" for a missing result or a failure (a metric or a whole node that is not there).
function QvValue(compute) {
    var v;
    try {
        v = compute();
    } catch (e) {
        return QV_NA;
    }
    if (typeof v === "number") return QvFormat(v);
    if (v === undefined || v === null || v === "") return QV_NA;
    return String(v);
}

// part in per cent of whole; NaN unless whole is positive.
function QvPercent(part, whole) {
    var p = QvNumber(part), w = QvNumber(whole);
    if (!(w > 0)) return NaN;
    return p * 100 / w;
}

// A difference per second of elapsed time; NaN unless time passed.
function QvPerSecond(delta, seconds) {
    var d = QvNumber(delta), s = QvNumber(seconds);
    if (!(s > 0)) return NaN;
    return d / s;
}

function QvPerMinute(delta, seconds) {
    return QvPerSecond(delta, seconds) * 60;
}

// Busy CPU time in per cent of the time counted, from the differences of the CPU counters.
function QvCpuBusy(user, nice, system, idle, iowait, hi, si) {
    var busy = QvNumber(user) + QvNumber(nice) + QvNumber(system) + QvNumber(hi) + QvNumber(si);
    var total = busy + QvNumber(idle) + QvNumber(iowait);
    if (!(total > 0)) return NaN;
    return busy * 100 / total;
}

// The alert level of an element from its Value and its Warning and Critical thresholds:
// direction 1 alerts at or above them, -1 at or below them.
function _QvLevel(element, direction) {
    if (!element) return "None";
    var v = QvNumber(element.Value);
    if (isNaN(v)) return "None";
    var c = QvNumber(element.Critical), w = QvNumber(element.Warning);
    if (direction > 0) {
        if (!isNaN(c) && v >= c) return "Critical";
        if (!isNaN(w) && v >= w) return "Warning";
    } else {
        if (!isNaN(c) && v <= c) return "Critical";
        if (!isNaN(w) && v <= w) return "Warning";
    }
    return "None";
}

// Alert conditions, called with the element as this.
function QvAlertAbove() {
    return _QvLevel(this, 1);
}

function QvAlertBelow() {
    return _QvLevel(this, -1);
}

// Critical at or above Critical, Warning strictly above Warning (a Warning of "0" alerts on any
// occurrence).
function QvAlertOver() {
    if (!this) return "None";
    var v = QvNumber(this.Value), c = QvNumber(this.Critical), w = QvNumber(this.Warning);
    if (isNaN(v)) return "None";
    if (!isNaN(c) && v >= c) return "Critical";
    if (!isNaN(w) && v > w) return "Warning";
    return "None";
}

// Strictly below the thresholds.
function QvAlertUnder() {
    if (!this) return "None";
    var v = QvNumber(this.Value), c = QvNumber(this.Critical), w = QvNumber(this.Warning);
    if (isNaN(v)) return "None";
    if (!isNaN(c) && v < c) return "Critical";
    if (!isNaN(w) && v < w) return "Warning";
    return "None";
}

function _QvText(value) {
    return value === undefined || value === null ? "" : String(value);
}

// Text values: the level whose threshold text the value equals.
function QvAlertEquals() {
    if (!this) return "None";
    var v = _QvText(this.Value);
    if (v === "" || _QvIsNA(v)) return "None";
    if (this.Critical !== undefined && v === _QvText(this.Critical)) return "Critical";
    if (this.Warning !== undefined && v === _QvText(this.Warning)) return "Warning";
    return "None";
}

// Text values: the level whose threshold text (the healthy value) the value differs from.
function QvAlertDiffers() {
    if (!this) return "None";
    var v = _QvText(this.Value);
    if (v === "" || _QvIsNA(v)) return "None";
    if (this.Critical !== undefined && v !== _QvText(this.Critical)) return "Critical";
    if (this.Warning !== undefined && v !== _QvText(this.Warning)) return "Warning";
    return "None";
}

function QvAlertIfNo() {
    return this && String(this.Value) === "No" ? "Critical" : "None";
}

function QvAlertNone() {
    return "None";
}

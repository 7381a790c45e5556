// Parsers of Linux /proc files read from a monitored host. Each takes the file's text and
// fills a caller-supplied array with the fields the system collector stores, as text in the
// units the file uses; a field the file lacks is "-1". The text is consumed (it is empty
// afterwards). Keys are matched without regard to case; of equal keys the last one counts.
#pragma once

#include "src/qxstring.h"

// "/proc/uptime": out[0] seconds since boot, out[1] idle seconds ("%lf %lf"); a field that does
// not convert is left as it was. Returns 1.
int ParseTwoDoubles(qxString& text, double out[2]);

// "/proc/stat": out[0..9] the fields of the "cpu" line in order (user, nice, system, idle,
// iowait, irq, softirq, steal, guest, guest_nice; slots the line does not fill keep their
// text), out[10] the number of consecutive per-processor lines cpu0, cpu1, ... Returns 1, or
// 0 (out unchanged) when there is no "cpu" line.
int ParseProcStat(qxString& text, qxString out[11]);

// "/proc/meminfo": MemTotal, MemFree, Buffers, Cached, MemAvailable, SwapTotal, SwapFree,
// SwapCached (kB, the unit dropped). Returns 1.
int ParseProcMeminfo(qxString& text, qxString out[8]);

// "/proc/vmstat": out[0] pgpgin, out[1] pgpgout. Returns 1.
int ParseProcVmstat(qxString& text, qxString out[2]);

// "/proc/version": out[0] the first word ("Linux"), out[1] the kernel release (the third word)
// up to its first "-" ("5.15.0" of "5.15.0-91-generic"). Returns 1.
int ParseNameAndVersion(qxString& text, qxString out[2]);

// "/proc/loadavg": the 1-, 5- and 15-minute load averages. Returns 1.
int ParseThreeFields(qxString& text, qxString out[3]);

// "/proc/<pid>/status": out[0] VmRSS, out[1] VmSize (kB, the unit dropped). Returns 1.
int ParseProcStatus(qxString& text, qxString out[2]);

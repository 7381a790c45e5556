// Start-up and shut-down trace: every step of the process's fixed orders reports
// itself here. Nothing listens in the running server; tests install a recorder to
// check the orders.
#pragma once

using qxTraceHook = void (*)(const char* step);

// Installs the recorder (null removes it). Install it before the traced code runs.
void qxSetTraceHook(qxTraceHook hook);
// Reports one step to the recorder, if one is installed.
void qxTrace(const char* step);

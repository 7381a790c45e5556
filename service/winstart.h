// The program's entry: builds the process-wide objects in their fixed order, reads the
// command line, performs the one action and tears everything down again.
#pragma once

// The body of main; returns the process exit code (0, or 1 when an option was refused, the
// action failed or could not be prepared).
int QorvalMain(int argc, char** argv);

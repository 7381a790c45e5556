// The program's entry: builds the process-wide objects in their fixed order, reads the
// command line, performs the one action and tears everything down again.
#pragma once

// The body of main; returns the process exit code (0, or 1 when an option was refused, the
// action failed or could not be prepared, or 2 for an argument that is no option: the usage
// then goes to standard error and nothing is started; "-h"/"--help" print it and return 0).
int QorvalMain(int argc, char** argv);

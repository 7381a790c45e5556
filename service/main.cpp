/*
 * Passes the command line to QorvalMain, whose result becomes the exit status.
 */
#include "service/winstart.h"

int main(int argc, char** argv) { return QorvalMain(argc, argv); }

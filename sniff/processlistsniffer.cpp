// ProcessListSniffer: the process-list sniffer.
#include "sniff/processlistsniffer.h"

ProcessListSniffer::ProcessListSniffer() : Sniffer("ProcessListSniffer") {}

int ProcessListSniffer::RunCycle() { return RecordCycle(); }

// ProxySniffer: the MySQL Proxy sniffer.
#include "sniff/proxysniffer.h"

ProxySniffer::ProxySniffer() : Sniffer("ProxySniffer") {}

int ProxySniffer::RunCycle() { return RecordCycle(); }

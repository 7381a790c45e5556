// PerformanceSchemaSniffer: the performance_schema sniffer.
#include "sniff/performanceschemasniffer.h"

PerformanceSchemaSniffer::PerformanceSchemaSniffer() : Sniffer("PerformanceSchemaSniffer") {}

int PerformanceSchemaSniffer::RunCycle() { return RecordCycle(); }

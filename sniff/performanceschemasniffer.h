// PerformanceSchemaSniffer: the performance_schema sniffer. Its rounds are not built yet: Sniff answers what
// Sniffer::SetCycleResultForTest set (0 unless set) and records the call.
#pragma once

#include "sniff/sniffer.h"

class PerformanceSchemaSniffer : public Sniffer {
public:
    PerformanceSchemaSniffer() = default;
    int Sniff() override { return RecordCycle(); }
    int CreateNotifyTable() override { return 0; }
    int CreateLastQueryInfoTable() override { return 0; }
    int PopulateLastQueryInfoTable() override { return 0; }
    int DeleteFromLastQueryInfoTable(qxSQLite*) override { return 0; }
};

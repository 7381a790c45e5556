// PerformanceSchemaSniffer: the performance_schema sniffer (records its cycles for now; see sniffer.h).
#pragma once

#include "sniff/sniffer.h"

class PerformanceSchemaSniffer : public Sniffer {
public:
    PerformanceSchemaSniffer();
    int RunCycle() override;
};

// ProcessListSniffer: the process-list sniffer (records its cycles for now; see sniffer.h).
#pragma once

#include "sniff/sniffer.h"

class ProcessListSniffer : public Sniffer {
public:
    ProcessListSniffer();
    int RunCycle() override;
};

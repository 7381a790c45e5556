// ProxySniffer: the MySQL Proxy sniffer (records its cycles for now; see sniffer.h).
#pragma once

#include "sniff/sniffer.h"

class ProxySniffer : public Sniffer {
public:
    ProxySniffer();
    int RunCycle() override;
};

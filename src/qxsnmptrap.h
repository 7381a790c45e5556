// SNMP traps. For now only the process's end of the SNMP library exists.
#pragma once

class qxSnmpTrapMgr {
public:
    // Ends the SNMP library at the process's end. Nothing has started it yet.
    static void Shutdown();
};

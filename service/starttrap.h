// The trap that tells the SNMP manager the server is starting (run step after the channel
// settings are loaded).
#pragma once

class ConfigMgr;

// Reloads the SNMP settings; when SNMP notification and status traps are both on, sends one
// trap (specific 2) with two OCTET STRING variables: "Ulmira is starting." and
// " running on <host> (<address>). ". 1 when a trap went out, 0 when none was due, -1 when the
// send failed (logged by the trap manager).
int SendStartTrap(ConfigMgr& cfg);

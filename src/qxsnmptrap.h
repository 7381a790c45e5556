// SNMP traps: qxSnmpSession describes one destination (peer "host:port", community, version)
// and collects traps, each an ordered list of variables; qxSnmpTrapMgr, one per process,
// builds the SNMPv1 Trap-PDU or SNMPv2c SNMPv2-Trap-PDU of the session's current trap and
// sends it with Net-SNMP.
//
// Net-SNMP is initialised without configuration files, persistent state or MIBs. It is built
// without its own locking, so every call into it is made under one process-wide mutex, and
// sessions use its single-session interface (snmp_sess_*): several threads may send at once,
// each with its own qxSnmpSession.
//
// Senders: construct a session, Configure, NewTrap, AddVariable for each variable in order,
// qxSnmpTrapMgr::GetInstance()->Send(...); -1 is a failed notification; ClearTraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/qxstring.h"

class qxLogger;
struct snmp_session;

// The enterprise number under which the system's notifications live (1.3.6.1.4.1.E).
// 32473 is the number RFC 5612 reserves for documentation, kept until one is registered.
constexpr uint32_t kQorvalEnterpriseNumber = 32473;
// The enterprise identifier the senders pass: 1.3.6.1.4.1.E.1.
extern const uint32_t kQorvalTrapEnterprise[8];
constexpr size_t kQorvalTrapEnterpriseLength = 8;

// ASN.1 tags of the variable types.
constexpr int kSnmpTypeInteger = 2;
constexpr int kSnmpTypeOctetString = 4;
constexpr int kSnmpTypeGauge32 = 66;

class qxSnmpSession {
public:
    qxSnmpSession();
    ~qxSnmpSession();
    qxSnmpSession(const qxSnmpSession&) = delete;
    qxSnmpSession& operator=(const qxSnmpSession&) = delete;

    // New session settings: no community, no peer, SNMPv1, retries 0, a callback that only
    // returns 1. FreeSession closes an open session and releases the settings and all traps.
    void InitSession();
    void FreeSession();

    // peer = "host:port" (an IPv6 address in brackets), community, version 1 = SNMPv1,
    // anything else SNMPv2c.
    void Configure(const char* host, int port, const char* community, int version);

    // 0, or -1 without settings.
    int SetPeerName(const char* peer);
    int SetPeerName(const qxString& peer) { return SetPeerName(peer.GetText()); }
    int SetCommunity(const char* community);
    int SetCommunity(const qxString& community) { return SetCommunity(community.GetText()); }
    int SetRetries(int retries);
    // Net-SNMP's callback type: int (*)(int, struct snmp_session*, int, struct snmp_pdu*, void*).
    int SetCallback(void* callback);
    // 1 gives SNMPv1, anything else SNMPv2c.
    void SetVersion(int version);

    void GetPeerName(qxString& out) const;
    void GetCommunity(qxString& out) const;
    int GetCommunityLength() const;
    int GetRetries() const;
    int GetSnmpError() const;
    // "SNMPv1", "SNMPv2c", "SNMPv2u", "SNMPv3", "SNMPv2p" or "SNMPv2*".
    void GetVersionName(qxString& out) const;
    int IsValid() const;
    int HasCommunity() const;
    int HasPeer() const;

    // Appends an empty trap and makes it the current one.
    void NewTrap();
    // Appends a variable to the current trap (a trap is started when there is none): types 2
    // and 66 take a pointer to an int, kept as its "%d" text; type 4 a C text. The identifier
    // is copied. 1 when added, 0 for another type or a null value or identifier.
    int AddVariable(const uint32_t* oid, size_t length, int type, const void* value);
    int CurrentTrapHasVariables() const;
    void FirstTrap() { m_current = 0; }
    void NextTrap() {
        if (m_current < m_traps.size()) ++m_current;
    }
    int IsTrapEnd() const { return m_current >= m_traps.size(); }
    size_t GetTrapCount() const { return m_traps.size(); }
    void ClearTraps();

    // Opens the session for sending: needs a community and a peer; reuses an open session.
    // Net-SNMP's single-session handle, or null with the error text set.
    void* Open();
    // Closes the session when it is open.
    void Close();
    const char* GetErrorText() const { return m_error.GetText(); }

private:
    friend class qxSnmpTrapMgr;
    struct Variable {
        std::vector<uint32_t> oid;
        std::string value;
        int type;
    };
    using Trap = std::vector<Variable>;

    Trap* CurrentTrap();
    // Open and Close for a caller that holds the library lock.
    void* OpenLocked();
    void CloseLocked();

    std::vector<Trap> m_traps;
    size_t m_current = 0;
    snmp_session* m_session = nullptr;
    int m_hasSession = 0;
    void* m_opened = nullptr;  // Net-SNMP's single-session handle while open
    qxString m_error;
};

class qxSnmpTrapMgr {
public:
    // The process-wide manager, made on first use (initialises Net-SNMP).
    static qxSnmpTrapMgr* GetInstance();
    // Ends Net-SNMP and deletes the manager; the next GetInstance makes a new one. Called by
    // the stop routine; nothing may send at the same time.
    static void Shutdown();

    void SetLogger(qxLogger* logger);
    void SetServerName(const char* name);
    // Null when empty.
    const char* GetServerName() const;

    // SendTrap with the agent address resolved from host.
    int Send(qxSnmpSession& session, const uint32_t* enterprise, size_t length, int specific, const char* host);
    // Builds and sends the session's current trap; agentAddress is an IPv4 address in network
    // order (used by SNMPv1). The positive request number on success, -1 when the session
    // cannot be opened or the send fails, 0 when the SNMPv2c PDU cannot be built. Once the
    // PDU is built the current trap's variables are released.
    int SendTrap(qxSnmpSession& session, const uint32_t* enterprise, size_t length, int specific,
                 uint32_t agentAddress);
    // IPv4 address of host (network order): its dotted form, else the first address it
    // resolves to; else one error line and the local host's address.
    uint32_t ResolveHostAddr(const char* host);

    // The SNMPv2c trap identifier for a specific trap number: 1.3.6.1.4.1.E.1.2.2 for 2,
    // 1.3.6.1.4.1.E.1.1.28 otherwise. Returns the length written to out (room for 10).
    static size_t TrapOid(int specific, uint32_t* out);

private:
    qxSnmpTrapMgr();
    ~qxSnmpTrapMgr();
    void LogLine(int line, const char* message);

    qxLogger* m_logger = nullptr;
    qxString m_serverName;
};

// SNMP traps over Net-SNMP.
#include "src/qxsnmptrap.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/qxtrace.h"
#include "src/qxlogger.h"

// With eight identifiers here, TrapOid appends two more for the SNMPv2c trap identifier, so its
// buffers need room for ten.
const uint32_t kQorvalTrapEnterprise[8] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1};

namespace {

const char kSource[] = "src\\qxsnmptrap";
const char kAppName[] = "Qorval";
const char kInvalidSession[] = "Invalid SNMP session! Check the target host/port.";

// Net-SNMP is built without its own locking: every call into it holds this lock.
std::mutex& LibraryLock() {
    // A function-local static is made on first use, so start-up order does not matter. The mutex
    // is not recursive: code that already holds it must call OpenLocked and CloseLocked, not Open
    // and Close.
    static std::mutex lock;
    return lock;
}

// Guards g_instance. GetInstance and Shutdown take it first and LibraryLock inside it; taking the
// two in the opposite order elsewhere could deadlock.
std::mutex g_instanceLock;
qxSnmpTrapMgr* g_instance = nullptr;

int AlwaysOne(int, netsnmp_session*, int, netsnmp_pdu*, void*) { return 1; }

// sysUpTime.0 and snmpTrapOID.0.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
// Its value in the PDU names the trap, since an SNMPv2c trap has no enterprise and specific number
// fields of its own.
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// Copies element by element because Net-SNMP's oid type can be wider than 32 bits, so a uint32_t
// array cannot simply be cast. A length of 0 gives an empty vector.
std::vector<oid> ToOid(const uint32_t* ids, size_t length) {
    return std::vector<oid>(ids, ids + length);
}

}  // namespace

// ------------------------------------------------------------------ qxSnmpSession

qxSnmpSession::qxSnmpSession() { InitSession(); }

qxSnmpSession::~qxSnmpSession() { FreeSession(); }

// Calling this on a session already set up frees it first, which also drops its collected traps.
// When calloc fails, m_session stays null, the int setters return -1 and IsValid gives 0.
void qxSnmpSession::InitSession() {
    if (m_hasSession) FreeSession();
    m_session = static_cast<snmp_session*>(calloc(1, sizeof(netsnmp_session)));
    if (!m_session) return;
    {
        std::lock_guard<std::mutex> lock(LibraryLock());
        snmp_sess_init(m_session);
    }
    // From here on community and peername are either null or heap blocks owned by this class,
    // which is what lets the setters and FreeSession pass them to free without a check.
    m_session->community = nullptr;
    m_session->community_len = 0;
    m_session->peername = nullptr;
    m_session->version = SNMP_VERSION_1;
    m_session->retries = 0;
    m_session->callback = &AlwaysOne;
    m_session->callback_magic = nullptr;
    m_hasSession = 1;
}

// Closes the handle before the settings go, since m_opened would otherwise be left without an
// owner. Repeated calls do nothing more, and InitSession makes the object usable again.
void qxSnmpSession::FreeSession() {
    Close();
    if (m_session) {
        free(m_session->community);
        free(m_session->peername);
        free(m_session);
        m_session = nullptr;
    }
    m_hasSession = 0;
    ClearTraps();
}

// With port 162, "nms" becomes "nms:162". A host holding a colon is taken for a bare IPv6 address
// and gets brackets and the udp6: prefix; one that already starts with a bracket gets just the
// prefix. The host must therefore not carry a port itself.
void qxSnmpSession::Configure(const char* host, int port, const char* community, int version) {
    const char* h = host ? host : "";
    qxString peer;
    if (strchr(h, ':') && h[0] != '[')
        peer.Sprintf("udp6:[%s]:%d", h, port);
    else if (h[0] == '[')
        peer.Sprintf("udp6:%s:%d", h, port);
    else
        peer.Sprintf("%s:%d", h, port);
    SetPeerName(peer);
    SetCommunity(community ? community : "");
    SetVersion(version);
}

// Stores a private copy. A handle that is already open is not affected, because OpenLocked returns
// it without looking at the peer again.
int qxSnmpSession::SetPeerName(const char* peer) {
    if (!m_session) return -1;
    free(m_session->peername);
    m_session->peername = strdup(peer ? peer : "");
    return 0;
}

// Null is stored as an empty community, which HasCommunity counts as none, so such a session
// cannot be opened.
int qxSnmpSession::SetCommunity(const char* community) {
    if (!m_session) return -1;
    const size_t length = community ? strlen(community) : 0;
    free(m_session->community);
    // One byte more than the length, for the terminator; community_len leaves it out because
    // GetCommunity copies by length.
    m_session->community = static_cast<u_char*>(malloc(length + 1));
    if (!m_session->community) {
        m_session->community_len = 0;
        return -1;
    }
    if (length) memcpy(m_session->community, community, length);
    m_session->community[length] = '\0';
    m_session->community_len = length;
    return 0;
}

int qxSnmpSession::SetRetries(int retries) {
    if (!m_session) return -1;
    m_session->retries = retries;
    return 0;
}

int qxSnmpSession::SetCallback(void* callback) {
    if (!m_session) return -1;
    m_session->callback = reinterpret_cast<netsnmp_callback>(callback);
    return 0;
}

// The argument is a human version number, the field a Net-SNMP constant: 1 is stored as 0 and 2 as
// 1, the values GetVersionName switches on.
void qxSnmpSession::SetVersion(int version) {
    if (m_session) m_session->version = version == 1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
}

void qxSnmpSession::GetPeerName(qxString& out) const {
    out.SetAs(m_session && m_session->peername ? m_session->peername : "");
}

void qxSnmpSession::GetCommunity(qxString& out) const {
    if (m_session && m_session->community)
        out.SetAs(reinterpret_cast<const char*>(m_session->community), static_cast<int>(m_session->community_len));
    else
        out.Clear();
}

int qxSnmpSession::GetCommunityLength() const {
    return m_session ? static_cast<int>(m_session->community_len) : -1;
}

int qxSnmpSession::GetRetries() const { return m_session ? m_session->retries : -1; }

// OpenLocked sets this field to 0 before each new attempt to open, so an older error does not
// survive into the next one.
int qxSnmpSession::GetSnmpError() const { return m_session ? m_session->s_snmp_errno : -1; }

// More than a label: SendTrap compares the result with "SNMPv1" to choose the PDU format. An
// unlisted version leaves the text empty and is therefore sent in the SNMPv2c format.
void qxSnmpSession::GetVersionName(qxString& out) const {
    out.Clear();
    if (!m_session) return;
    switch (m_session->version) {
    case 0: out.SetAs("SNMPv1"); break;
    case 1: out.SetAs("SNMPv2c"); break;
    case 2: out.SetAs("SNMPv2u"); break;
    case 3: out.SetAs("SNMPv3"); break;
    case 129: out.SetAs("SNMPv2p"); break;
    case 130: out.SetAs("SNMPv2*"); break;
    default: break;
    }
}

int qxSnmpSession::HasCommunity() const { return m_session && m_session->community && m_session->community_len > 0; }

int qxSnmpSession::HasPeer() const { return m_session && m_session->peername && m_session->peername[0]; }

// The gate that OpenLocked applies before it touches the network.
int qxSnmpSession::IsValid() const { return HasCommunity() && HasPeer(); }

void qxSnmpSession::NewTrap() {
    m_traps.emplace_back();
    m_current = m_traps.size() - 1;
}

// Points into m_traps, so NewTrap and ClearTraps can invalidate it. Null when there are no traps
// or NextTrap has moved past the last one.
qxSnmpSession::Trap* qxSnmpSession::CurrentTrap() {
    return m_current < m_traps.size() ? &m_traps[m_current] : nullptr;
}

// Numbers are kept as decimal text and turned back into numbers by SendTrap for SNMPv1. The value
// must match the type: a pointer to int for 2 and 66, a terminated text for 4.
int qxSnmpSession::AddVariable(const uint32_t* oid, size_t length, int type, const void* value) {
    if (!oid || length == 0 || !value) return 0;
    Variable v;
    v.oid.assign(oid, oid + length);
    v.type = type;
    if (type == kSnmpTypeInteger || type == kSnmpTypeGauge32)
        v.value = std::to_string(*static_cast<const int*>(value));
    else if (type == kSnmpTypeOctetString)
        v.value = static_cast<const char*>(value);
    else
        return 0;
    // Reached only once the variable is accepted, so a refused type does not start an empty trap.
    // If NextTrap ran past the end, the variable goes into a new trap at the end of the list.
    if (!CurrentTrap()) NewTrap();
    CurrentTrap()->push_back(std::move(v));
    return 1;
}

int qxSnmpSession::CurrentTrapHasVariables() const {
    return m_current < m_traps.size() && !m_traps[m_current].empty();
}

// SendTrap empties the variables of the trap it sent but leaves the trap in the list; this removes
// the entries themselves.
void qxSnmpSession::ClearTraps() {
    m_traps.clear();
    m_current = 0;
}

void* qxSnmpSession::Open() {
    std::lock_guard<std::mutex> lock(LibraryLock());
    return OpenLocked();
}

void qxSnmpSession::Close() {
    // Tested before locking, so freeing a session that was never opened does not wait for another
    // thread's send.
    if (!m_opened) return;
    std::lock_guard<std::mutex> lock(LibraryLock());
    CloseLocked();
}

// The caller holds LibraryLock. Validity is checked before reuse, so an open handle is not
// returned once the peer or community has been emptied.
void* qxSnmpSession::OpenLocked() {
    m_error.Clear();
    if (!IsValid()) {
        m_error.SetAs(kInvalidSession);
        return nullptr;
    }
    if (m_opened) return m_opened;
    // Cleared so that a non-zero value below belongs to this attempt; if it is still 0, for
    // instance when no transport was made, the general text is used.
    m_session->s_snmp_errno = 0;
    netsnmp_transport* transport = netsnmp_transport_open_client(kAppName, m_session->peername);
    void* opened = transport ? snmp_sess_add(m_session, transport, nullptr, nullptr) : nullptr;
    if (!opened) {
        if (m_session->s_snmp_errno)
            m_error.SetAs(snmp_api_errstring(m_session->s_snmp_errno));
        else
            m_error.SetAs(kInvalidSession);
        return nullptr;
    }
    m_opened = opened;
    return m_opened;
}

void qxSnmpSession::CloseLocked() {
    if (!m_opened) return;
    snmp_sess_close(m_opened);
    m_opened = nullptr;
}

// ------------------------------------------------------------------ qxSnmpTrapMgr

qxSnmpTrapMgr::qxSnmpTrapMgr() {
    // GetInstance already holds g_instanceLock at this point, which fixes the order of the two
    // locks.
    std::lock_guard<std::mutex> lock(LibraryLock());
    // No configuration files, no persistent state and no MIB modules: traps are built from
    // numeric identifiers only.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    // These options have to be in place before init_snmp, which would otherwise act on the
    // defaults.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_set_mib_directory("");
    char noMibs[] = "mibs :";
    netsnmp_config_remember(noMibs);
    init_snmp(kAppName);
}

qxSnmpTrapMgr::~qxSnmpTrapMgr() {}

// The test and the creation share one lock, so two first callers cannot make two managers.
qxSnmpTrapMgr* qxSnmpTrapMgr::GetInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) g_instance = new qxSnmpTrapMgr();
    return g_instance;
}

// Without an instance the library was not initialised here, so nothing is shut down. A manager
// made afterwards starts without logger and server name; both must be set again.
void qxSnmpTrapMgr::Shutdown() {
    qxTrace("qxSnmpTrapMgr::Shutdown");
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) return;
    {
        std::lock_guard<std::mutex> lock(LibraryLock());
        snmp_shutdown(kAppName);
    }
    delete g_instance;
    g_instance = nullptr;
}

// The logger is borrowed: it is not deleted here and must outlive its use by this manager.
void qxSnmpTrapMgr::SetLogger(qxLogger* logger) { m_logger = logger; }

void qxSnmpTrapMgr::SetServerName(const char* name) { m_serverName.SetAs(name ? name : ""); }

const char* qxSnmpTrapMgr::GetServerName() const {
    return m_serverName.GetLength() ? m_serverName.GetText() : nullptr;
}

// Without a logger the line is dropped. SendTrap releases LibraryLock before calling this, so
// writing the log does not hold up other senders.
void qxSnmpTrapMgr::LogLine(int line, const char* message) {
    if (m_logger) m_logger->Log(kSource, line, -2, message, GetServerName());
}

// Eight enterprise identifiers plus two: 2 ends in .2.2, every other number in .1.28, and the
// result is 10 either way.
size_t qxSnmpTrapMgr::TrapOid(int specific, uint32_t* out) {
    size_t n = 0;
    for (uint32_t id : kQorvalTrapEnterprise) out[n++] = id;
    if (specific == 2) {
        out[n++] = 2;
        out[n++] = 2;
    } else {
        out[n++] = 1;
        out[n++] = 28;
    }
    return n;
}

// Null or empty text skips the lookup and ends in the logged fallback. A name lookup can block,
// which is why it runs without LibraryLock; just get_myaddr, a library call, needs it.
uint32_t qxSnmpTrapMgr::ResolveHostAddr(const char* host) {
    const char* h = host ? host : "";
    in_addr address;
    if (inet_pton(AF_INET, h, &address) == 1) return address.s_addr;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (*h && getaddrinfo(h, nullptr, &hints, &found) == 0 && found) {
        const uint32_t result = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
        return result;
    }
    if (found) freeaddrinfo(found);
    qxString message;
    message.Sprintf("qxSnmpTrapMgr::ResolveHostAddr - Unable to resolve %s.", h);
    LogLine(__LINE__, message.GetText());
    std::lock_guard<std::mutex> lock(LibraryLock());
    return static_cast<uint32_t>(get_myaddr());
}

// Resolves the host for either version although only the SNMPv1 branch uses the address, so a host
// that cannot be resolved logs a line and the trap is still attempted.
int qxSnmpTrapMgr::Send(qxSnmpSession& session, const uint32_t* enterprise, size_t length, int specific,
                        const char* host) {
    return SendTrap(session, enterprise, length, specific, ResolveHostAddr(host));
}

// Builds the PDU, empties the trap, then opens, sends and closes under one hold of LibraryLock.
// The PDU belongs to this method until snmp_sess_send accepts it, so each earlier exit after its
// creation frees it.
int qxSnmpTrapMgr::SendTrap(qxSnmpSession& session, const uint32_t* enterprise, size_t length, int specific,
                            uint32_t agentAddress) {
    qxString community, version;
    session.GetCommunity(community);
    session.GetVersionName(version);
    const int v1 = version.Compare("SNMPv1") == 0;
    const std::vector<oid> enterpriseOid = ToOid(enterprise, enterprise ? length : 0);
    qxSnmpSession::Trap* trap = session.CurrentTrap();

    std::unique_lock<std::mutex> lock(LibraryLock());
    netsnmp_pdu* pdu = snmp_pdu_create(v1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2);
    if (!pdu) {
        lock.unlock();
        LogLine(__LINE__, "SendTrap: Unable to send trap");
        return v1 ? -1 : 0;
    }
    // Allocated with malloc because the PDU owns the text and the library releases it with the
    // rest of the PDU.
    pdu->community = static_cast<u_char*>(malloc(community.GetLength() + 1));
    if (pdu->community) {
        memcpy(pdu->community, community.GetText(), community.GetLength() + 1);
        pdu->community_len = community.GetLength();
    }
    if (!enterpriseOid.empty()) {
        pdu->enterprise = snmp_duplicate_objid(enterpriseOid.data(), enterpriseOid.size());
        pdu->enterprise_length = pdu->enterprise ? enterpriseOid.size() : 0;
    }
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = specific;
    // Hundredths of a second, read once so that the PDU's time field and sysUpTime.0 agree.
    const long uptime = get_uptime();
    pdu->time = uptime;

    if (!v1) {
        // RFC 3416: sysUpTime.0 and snmpTrapOID.0 come first.
        const u_long ticks = static_cast<u_long>(uptime);
        if (!snmp_pdu_add_variable(pdu, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &ticks, sizeof ticks)) {
            snmp_free_pdu(pdu);
            lock.unlock();
            LogLine(__LINE__, "SendTrap: Failed to add sysUptime variable into SNMP v2c PDU");
            return 0;
        }
        uint32_t trapId[16];
        // TrapOid fills trapId while the arguments are evaluated, and ToOid reads the array only
        // afterwards. The value's size is passed in bytes: ten identifiers of 8 bytes make 80.
        const std::vector<oid> trapOid = ToOid(trapId, TrapOid(specific, trapId));
        if (!snmp_pdu_add_variable(pdu, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, trapOid.data(),
                                   trapOid.size() * sizeof(oid))) {
            snmp_free_pdu(pdu);
            lock.unlock();
            LogLine(__LINE__, "SendTrap: Failed to add snmpTrapOID variable into SNMP v2c PDU");
            return 0;
        }
        if (trap) {
            // Each value goes out as its stored text whatever its type, so the integer 5 is sent
            // as the string "5". A failure here gives up the whole trap and leaves its variables
            // in the session.
            for (const qxSnmpSession::Variable& v : *trap) {
                const std::vector<oid> name = ToOid(v.oid.data(), v.oid.size());
                if (!snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, v.value.data(),
                                           v.value.size())) {
                    snmp_free_pdu(pdu);
                    lock.unlock();
                    LogLine(__LINE__, "SendTrap: Failed to add variable into SNMP v2c PDU");
                    return 0;
                }
            }
        }
    } else {
        // The address is already in network order, so its four bytes are copied without
        // conversion.
        memcpy(pdu->agent_addr, &agentAddress, sizeof agentAddress);
        if (trap) {
            for (const qxSnmpSession::Variable& v : *trap) {
                const std::vector<oid> name = ToOid(v.oid.data(), v.oid.size());
                netsnmp_variable_list* added = nullptr;
                if (v.type == kSnmpTypeInteger) {
                    // The library expects a long for this type, not an int, hence the wider
                    // variable and its size.
                    const long value = std::strtol(v.value.c_str(), nullptr, 10);
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value, sizeof value);
                } else if (v.type == kSnmpTypeGauge32) {
                    // A gauge stored from the int -1 has the text "-1"; strtoul wraps it and the
                    // mask keeps 4294967295, the same 32 bits read as unsigned.
                    const u_long value = static_cast<u_long>(std::strtoul(v.value.c_str(), nullptr, 10)) & 0xffffffffUL;
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_GAUGE, &value, sizeof value);
                } else {
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, v.value.data(),
                                                  v.value.size());
                }
                // Unlike the SNMPv2c branch, a variable that cannot be added is logged and left
                // out while the rest still go. Dropping the lock meanwhile is possible because the
                // PDU is known to this call alone.
                if (!added) {
                    lock.unlock();
                    LogLine(__LINE__, "SendTrap: Failed to add variable into SNMP v1 PDU");
                    lock.lock();
                }
            }
        }
    }
    // Done before the session is opened, so the variables are gone even if opening or sending
    // fails; a retry has to add them again.
    if (trap) trap->clear();

    // Open would take LibraryLock a second time and deadlock.
    if (!session.OpenLocked()) {
        snmp_free_pdu(pdu);
        lock.unlock();
        LogLine(__LINE__, session.GetErrorText());
        return -1;
    }
    int result = snmp_sess_send(session.m_opened, pdu);
    // 0 means the library did not take the PDU, so it is freed here; after any other result it
    // must not be touched.
    if (result == 0) {
        snmp_free_pdu(pdu);
        result = -1;
    }
    // Closing after each send makes the next one open with the peer, community and version then
    // set.
    session.CloseLocked();
    lock.unlock();
    if (result == -1) LogLine(__LINE__, "SendTrap: Unable to send trap");
    return result;
}

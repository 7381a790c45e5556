// SNMP traps: the session's settings and trap list, the PDUs on the wire (read back from a
// UDP socket of the test), delivery to snmptrapd, refusals without community or peer, the
// agent address fallback, many threads at once, and the library's restart after Shutdown.
#include "src/qxsnmptrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/qxlogger.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ while clang answers through __has_feature, so both ways are
// asked. The macro makes SendsAgainAfterShutdown skip itself.
#define QV_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECKS 1
#endif
#endif

// Net-SNMP's local-address helper, the fallback for an agent host that does not resolve.
extern "C" in_addr_t get_myaddr(void);

namespace {

using qvtest::Peer;

// Written out separately from kQorvalTrapEnterprise, in the form OidText produces, leading dot
// included. A change to that array therefore fails the comparisons below.
const char kEnterprise[] = ".1.3.6.1.4.1.32473.1";

// Appends the tail to the enterprise prefix: Oid({1, 2}) comes back from the wire as kEnterprise
// followed by ".1.2".
std::vector<uint32_t> Oid(std::initializer_list<uint32_t> tail) {
    std::vector<uint32_t> oid(kQorvalTrapEnterprise, kQorvalTrapEnterprise + kQorvalTrapEnterpriseLength);
    oid.insert(oid.end(), tail);
    return oid;
}

// A failed ASSERT here returns from this helper only; the calling test runs on and fails later on
// the absent binding.
void AddText(qxSnmpSession& session, const std::vector<uint32_t>& oid, const std::string& text) {
    ASSERT_EQ(1, session.AddVariable(oid.data(), oid.size(), kSnmpTypeOctetString, text.c_str()));
}

// ------------------------------------------------------------------ reading a PDU back

struct Tlv {
    // Stays -1 until an element is read, a value no tag byte (0 to 255) can give.
    int tag = -1;
    std::string value;
};

// Reads one BER element at pos and moves pos behind it. Nested elements are read by calling it
// again on the value with a fresh position. After a false return pos may already stand past the
// header, so callers give up instead of trying again.
bool ReadTlv(const std::string& data, size_t& pos, Tlv* out) {
    if (pos + 2 > data.size()) return false;
    out->tag = static_cast<unsigned char>(data[pos++]);
    size_t length = static_cast<unsigned char>(data[pos++]);
    // With the high bit set, the low seven bits count the length bytes that follow, highest first:
    // 82 01 2C means two bytes and a length of 0x012C, 300.
    if (length & 0x80) {
        const size_t bytes = length & 0x7f;
        // A count of zero is BER's indefinite form, which is refused here. The cap of four keeps
        // the shifted length within 32 bits.
        if (bytes == 0 || bytes > 4 || pos + bytes > data.size()) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(data[pos++]);
    }
    // Must come before substr, which would silently shorten the value of a truncated datagram
    // instead of failing.
    if (pos + length > data.size()) return false;
    out->value = data.substr(pos, length);
    pos += length;
    return true;
}

// The first byte packs two numbers as 40 * a + b, so 0x2B (43) becomes ".1.3". The rest are
// base-128 groups, decoded in the loop. The division suits ids starting with 0 or 1, and those
// starting with 2 while the second number is below 40.
std::string OidText(const std::string& v) {
    if (v.empty()) return "";
    std::string out = "." + std::to_string(static_cast<unsigned char>(v[0]) / 40) + "." +
                      std::to_string(static_cast<unsigned char>(v[0]) % 40);
    unsigned long id = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        // Seven bits per byte, and a set high bit means more follow. The bytes 81 FD 59 give 1,
        // then 253, then 253 * 128 + 89 = 32473.
        id = (id << 7) | (c & 0x7f);
        if (!(c & 0x80)) {
            out += "." + std::to_string(id);
            id = 0;
        }
    }
    return out;
}

// Decodes big-endian two's complement of whatever length was sent. Starting from all ones when the
// top bit is set extends the sign: F9 gives -7, while 01 2C starts from zero and gives 300. An
// empty value gives 0.
long IntegerValue(const std::string& v) {
    uint64_t n = v.empty() || !(static_cast<unsigned char>(v[0]) & 0x80) ? 0 : ~uint64_t{0};
    for (unsigned char c : v) n = (n << 8) | c;
    return static_cast<long>(static_cast<int64_t>(n));
}

// The tag and value stay raw; the caller picks OidText, IntegerValue or a plain comparison by the
// type it expects.
struct Binding {
    std::string oid;
    int tag;
    std::string value;
};

// Filled by Decode. The fields marked SNMPv1, with generic and specific, keep their defaults for
// any other PDU.
struct DecodedTrap {
    // The number on the wire: 0 for SNMPv1 and 1 for SNMPv2c, not the 1 and 2 that the session
    // takes.
    long version = -1;
    std::string community;
    int pduTag = -1;
    std::string enterprise;  // SNMPv1
    std::string agent;       // SNMPv1, dotted
    long generic = -1, specific = -1;
    std::vector<Binding> bindings;
};

// Unwraps the message from the outside in: version, community, PDU, then the list of bindings. It
// stops at the first element that does not fit, possibly leaving the result half filled. The "" of
// a timed-out Receive fails at the first read, so a test that asserts on Decode covers the missing
// datagram too.
bool Decode(const std::string& datagram, DecodedTrap* t) {
    size_t pos = 0;
    Tlv message, field;
    if (!ReadTlv(datagram, pos, &message) || message.tag != 0x30) return false;
    size_t p = 0;
    if (!ReadTlv(message.value, p, &field) || field.tag != 0x02) return false;
    t->version = IntegerValue(field.value);
    if (!ReadTlv(message.value, p, &field) || field.tag != 0x04) return false;
    t->community = field.value;
    Tlv pdu;
    if (!ReadTlv(message.value, p, &pdu)) return false;
    t->pduTag = pdu.tag;
    size_t q = 0;
    // 0xA4 is the SNMPv1 trap, which has a header of its own: enterprise, agent address, generic,
    // specific and time ticks. Other PDUs start with three integers.
    if (pdu.tag == 0xA4) {
        if (!ReadTlv(pdu.value, q, &field) || field.tag != 0x06) return false;
        t->enterprise = OidText(field.value);
        // The size check protects inet_ntop below, which reads exactly four bytes in network
        // order.
        if (!ReadTlv(pdu.value, q, &field) || field.tag != 0x40 || field.value.size() != 4) return false;
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, field.value.data(), dotted, sizeof dotted);
        t->agent = dotted;
        if (!ReadTlv(pdu.value, q, &field)) return false;
        t->generic = IntegerValue(field.value);
        if (!ReadTlv(pdu.value, q, &field)) return false;
        t->specific = IntegerValue(field.value);
        if (!ReadTlv(pdu.value, q, &field) || field.tag != 0x43) return false;
    } else {
        for (int i = 0; i < 3; ++i)  // request id, error status, error index
            if (!ReadTlv(pdu.value, q, &field)) return false;
    }
    Tlv list;
    if (!ReadTlv(pdu.value, q, &list) || list.tag != 0x30) return false;
    size_t r = 0;
    Tlv binding;
    // Runs until the list's bytes are used up, so a trap without variables gives no bindings and
    // still succeeds.
    while (r < list.value.size()) {
        if (!ReadTlv(list.value, r, &binding) || binding.tag != 0x30) return false;
        size_t s = 0;
        Tlv name, value;
        if (!ReadTlv(binding.value, s, &name) || !ReadTlv(binding.value, s, &value)) return false;
        t->bindings.push_back({OidText(name.value), value.tag, value.value});
    }
    return true;
}

// A UDP socket of the test on 127.0.0.1 that counts what reaches it.
class UdpListener {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reports
    // which. If bind or getsockname fails, Port() stays 0.
    explicit UdpListener(int receiveBuffer = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        // A larger buffer holds a burst while the reader lags behind; the kernel may cap the size.
        // With 0 the system default stays.
        if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~UdpListener() { close(m_fd); }
    int Port() const { return m_port; }
    // The next datagram, or "" when none comes within the wait.
    std::string Receive(int waitMs = 10000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return "";
        // Larger than the biggest UDP payload, so recv cannot cut a datagram short.
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        // Counts datagrams as they are read here; those still queued in the socket are not
        // included.
        ++m_count;
        return std::string(buffer, static_cast<size_t>(n));
    }
    int Count() const { return m_count; }

private:
    int m_fd = -1;
    int m_port = 0;
    int m_count = 0;
};

// ------------------------------------------------------------------ snmptrapd's trap file

// The line of the trap file that holds the text as a STRING value, and the line before it.
bool FindTrapLine(const std::string& marker, std::string* line, std::string* previous) {
    const std::string all = qvtest::ReadFile(Peer("SNMPTRAP_FILE"));
    // The quotes on both sides make the marker match a whole value, not the start of a longer one.
    const size_t at = all.find("STRING: \"" + marker + "\"");
    if (at == std::string::npos) return false;
    const size_t begin = all.rfind('\n', at) + 1;  // npos + 1 == 0
    *line = all.substr(begin, all.find('\n', at) - begin);
    if (previous) {
        // The newline at begin - 1 ends the previous line, so the search for that line's start
        // begins one character earlier. For "ab\ncd" begin is 3, prevBegin is 0 and the length 3 -
        // 1 - 0 gives "ab".
        const size_t prevBegin = begin >= 2 ? all.rfind('\n', begin - 2) + 1 : 0;
        *previous = begin ? all.substr(prevBegin, begin - 1 - prevBegin) : "";
    }
    return true;
}

// Gives each test its own log file, but the trap manager comes from GetInstance and outlives the
// test, so what a test sets on it must be taken back in TearDown.
class SnmpTrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log.SetPath((m_dir.path + "/snmp.log").c_str());
        m_mgr = qxSnmpTrapMgr::GetInstance();
        // m_log dies with the fixture, so the manager must be detached from it before then.
        m_mgr->SetLogger(&m_log);
    }
    void TearDown() override {
        // Asks for the instance again instead of using m_mgr, because a test may have called
        // Shutdown in between; null is allowed for.
        if (qxSnmpTrapMgr* mgr = qxSnmpTrapMgr::GetInstance()) {
            mgr->SetLogger(nullptr);
            // PeerThatCannotBeOpened sets a name, which would otherwise show up in the log lines
            // of later tests.
            mgr->SetServerName("");
        }
    }
    std::string LogText() const { return qvtest::ReadFile(m_dir.path + "/snmp.log"); }
    // The search resumes one character after each hit, so overlapping matches would count
    // separately.
    static int Count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }
    // Sends the session's trap under the common enterprise. The tests expect a positive result
    // when it went out and -1 when it did not.
    int Send(qxSnmpSession& session, int specific = 1, const char* agent = "127.0.0.1") {
        return m_mgr->Send(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, specific, agent);
    }

    // Declared before m_log and therefore destroyed after it, so the directory outlives the logger
    // that writes into it.
    qvtest::TempDir m_dir{"qv-snmp"};
    qxLogger m_log{"Qorval"};
    qxSnmpTrapMgr* m_mgr = nullptr;
};

// Uses no fixture: nothing is sent, so neither the manager nor a log is needed.
TEST(SnmpSession, SettingsAndTrapList) {
    qxSnmpSession s;
    qxString text;
    s.GetVersionName(text);
    EXPECT_STREQ("SNMPv1", text.GetText());
    EXPECT_EQ(0, s.GetRetries());
    EXPECT_EQ(0, s.IsValid());
    // Version 0 gives SNMPv2c. The step to SNMPv1 just before it shows that 0 really sets the
    // version and does not merely leave the former one.
    for (const auto& c : {std::make_pair(2, "SNMPv2c"), std::make_pair(1, "SNMPv1"), std::make_pair(0, "SNMPv2c")}) {
        s.SetVersion(c.first);
        s.GetVersionName(text);
        EXPECT_STREQ(c.second, text.GetText()) << c.first;
    }
    s.Configure("db1.example", 1162, "pub", 1);
    s.GetPeerName(text);
    EXPECT_STREQ("db1.example:1162", text.GetText());
    s.GetCommunity(text);
    EXPECT_STREQ("pub", text.GetText());
    EXPECT_EQ(3, s.GetCommunityLength());
    EXPECT_EQ(1, s.IsValid());
    // An IPv6 host is put in brackets behind "udp6:", since its own colons would run into the
    // port. The empty community leaves a session that has a peer but is not valid.
    s.Configure("::1", 162, "", 2);
    s.GetPeerName(text);
    EXPECT_STREQ("udp6:[::1]:162", text.GetText());
    EXPECT_EQ(1, s.HasPeer());
    EXPECT_EQ(0, s.HasCommunity());
    EXPECT_EQ(0, s.IsValid());

    // Asked before any trap exists, the answer is 0, the same as for a new trap without variables.
    EXPECT_EQ(0, s.CurrentTrapHasVariables());
    s.NewTrap();
    EXPECT_EQ(0, s.CurrentTrapHasVariables());
    const std::vector<uint32_t> oid = Oid({1});
    const int number = -42;
    EXPECT_EQ(1, s.AddVariable(oid.data(), oid.size(), kSnmpTypeInteger, &number));
    // Both this type and a null value are refused, and neither refusal disturbs the integer added
    // before them.
    EXPECT_EQ(0, s.AddVariable(oid.data(), oid.size(), 6, "1.3.6"));
    EXPECT_EQ(0, s.AddVariable(oid.data(), oid.size(), kSnmpTypeOctetString, nullptr));
    EXPECT_EQ(1, s.CurrentTrapHasVariables());
    s.NewTrap();
    EXPECT_EQ(0, s.CurrentTrapHasVariables());
    // NewTrap ran twice, so the walk finds two traps although the second is empty.
    int walked = 0;
    for (s.FirstTrap(); !s.IsTrapEnd(); s.NextTrap()) ++walked;
    EXPECT_EQ(2, walked);
    s.ClearTraps();
    EXPECT_EQ(0u, s.GetTrapCount());
    // Clearing also leaves the walk at its end, without a call to FirstTrap.
    EXPECT_EQ(1, s.IsTrapEnd());
}

// Each case sends one trap from a session of its own and reads one datagram back, so no case sees
// the leavings of another.
TEST_F(SnmpTrapTest, PdusOnTheWire) {
    UdpListener udp;
    ASSERT_NE(0, udp.Port());
    const std::vector<uint32_t> first = Oid({1, 1}), second = Oid({1, 2});
    struct Case {
        int version;
        int specific;
        bool variables;
    };
    for (const Case& c : {Case{1, 1, true}, Case{1, 1, false}, Case{2, 1, true}, Case{2, 2, true}, Case{2, 1, false}}) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " specific " + std::to_string(c.specific) +
                     (c.variables ? " with variables" : " without variables"));
        qxSnmpSession session;
        session.Configure("127.0.0.1", udp.Port(), "wire-test", c.version);
        session.NewTrap();
        if (c.variables) {
            AddText(session, first, "first value");
            AddText(session, second, "second value");
        }
        EXPECT_GT(Send(session, c.specific, "10.0.0.5"), 0) << LogText();
        // After Send the current trap reports no variables, so they have to be added anew for a
        // further trap.
        EXPECT_EQ(0, session.CurrentTrapHasVariables());
        DecodedTrap t;
        ASSERT_TRUE(Decode(udp.Receive(), &t));
        EXPECT_EQ("wire-test", t.community);
        std::vector<Binding> expected;
        if (c.version == 1) {
            EXPECT_EQ(0, t.version);
            EXPECT_EQ(0xA4, t.pduTag);
            EXPECT_EQ(kEnterprise, t.enterprise);
            EXPECT_EQ("10.0.0.5", t.agent);
            // Generic 6 means enterprise specific: the trap's real number is in the specific
            // field.
            EXPECT_EQ(6, t.generic);
            EXPECT_EQ(c.specific, t.specific);
        } else {
            EXPECT_EQ(1, t.version);
            EXPECT_EQ(0xA7, t.pduTag);
            // An ASSERT, because the next lines index the first two bindings.
            ASSERT_GE(t.bindings.size(), 2u);
            EXPECT_EQ(".1.3.6.1.2.1.1.3.0", t.bindings[0].oid);
            EXPECT_EQ(0x43, t.bindings[0].tag);
            // SNMPv2c has no trap header, so the uptime and the trap's identity travel as the
            // first two bindings, in this order.
            EXPECT_EQ(".1.3.6.1.6.3.1.1.4.1.0", t.bindings[1].oid);
            EXPECT_EQ(0x06, t.bindings[1].tag);
            // The specific number selects the trap's id: 2 gives enterprise.2.2 and 1 gives
            // enterprise.1.28.
            EXPECT_EQ(std::string(kEnterprise) + (c.specific == 2 ? ".2.2" : ".1.28"), OidText(t.bindings[1].value));
            // Both are checked above, and the uptime cannot be known beforehand, so they are
            // copied as found. The comparison below then covers the variables and, through the
            // size, anything extra.
            expected = {t.bindings[0], t.bindings[1]};
        }
        if (c.variables) {
            expected.push_back({std::string(kEnterprise) + ".1.1", 0x04, "first value"});
            expected.push_back({std::string(kEnterprise) + ".1.2", 0x04, "second value"});
        }
        ASSERT_EQ(expected.size(), t.bindings.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(expected[i].oid, t.bindings[i].oid) << i;
            EXPECT_EQ(expected[i].tag, t.bindings[i].tag) << i;
            EXPECT_EQ(expected[i].value, t.bindings[i].value) << i;
        }
    }
    EXPECT_EQ("", LogText());
}

// The value argument for both types is a pointer to int. On the wire only the tag tells them
// apart, 0x02 for the integer and 0x42 for the gauge.
TEST_F(SnmpTrapTest, SnmpV1IntegerAndGaugeKeepTheirTypes) {
    UdpListener udp;
    qxSnmpSession session;
    session.Configure("127.0.0.1", udp.Port(), "public", 1);
    session.NewTrap();
    const std::vector<uint32_t> a = Oid({1, 1}), b = Oid({1, 2});
    const int negative = -7, gauge = 300;
    session.AddVariable(a.data(), a.size(), kSnmpTypeInteger, &negative);
    session.AddVariable(b.data(), b.size(), kSnmpTypeGauge32, &gauge);
    ASSERT_GT(Send(session), 0) << LogText();
    DecodedTrap t;
    ASSERT_TRUE(Decode(udp.Receive(), &t));
    ASSERT_EQ(2u, t.bindings.size());
    EXPECT_EQ(0x02, t.bindings[0].tag);
    EXPECT_EQ(-7, IntegerValue(t.bindings[0].value));
    EXPECT_EQ(0x42, t.bindings[1].tag);
    EXPECT_EQ(300, IntegerValue(t.bindings[1].value));
}

TEST_F(SnmpTrapTest, TrapsReachSnmptrapd) {
    QV_REQUIRE_PEER("snmptrap");
    const int port = qvtest::PeerPort("SNMPTRAP_PORT");
    struct Case {
        int version;
        int specific;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{2, 2}}) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " specific " + std::to_string(c.specific));
        // The trap file belongs to the daemon and is not emptied here, so fresh names keep lines
        // of earlier cases and runs from matching.
        const std::string a = qvtest::UniqueName("qv-trap-a"), b = qvtest::UniqueName("qv-trap-b");
        qxSnmpSession session;
        session.Configure("127.0.0.1", port, Peer("SNMPTRAP_COMMUNITY").c_str(), c.version);
        session.NewTrap();
        AddText(session, Oid({1, 1}), a);
        AddText(session, Oid({1, 2}), b);
        ASSERT_GT(Send(session, c.specific), 0) << LogText();
        std::string line, previous;
        // The daemon writes its file in its own time, so the search is repeated until the line
        // appears.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return FindTrapLine(a, &line, &previous); })) << a;
        const std::string vars = std::string(kEnterprise) + ".1.1 = STRING: \"" + a + "\"\t" + kEnterprise +
                                 ".1.2 = STRING: \"" + b + "\"";
        // For SNMPv1 snmptrapd writes a header line and puts the variables on the next, which is
        // why FindTrapLine returns the line before as well. For SNMPv2c all bindings share one
        // line.
        if (c.version == 1) {
            EXPECT_EQ("\t" + vars, line);
            // Position 0 means that the line starts with this text; the uptime after it varies.
            EXPECT_EQ(0u, previous.find(std::string("\t") + kEnterprise + " Enterprise Specific Trap (1) Uptime:"))
                << previous;
        } else {
            EXPECT_EQ(0u, line.find(".1.3.6.1.2.1.1.3.0 = Timeticks: ")) << line;
            const std::string trapOid = std::string(kEnterprise) + (c.specific == 2 ? ".2.2" : ".1.28");
            EXPECT_NE(std::string::npos, line.find("\t.1.3.6.1.6.3.1.1.4.1.0 = OID: " + trapOid + "\t" + vars)) << line;
        }
    }
}

TEST_F(SnmpTrapTest, NothingIsSentWithoutCommunityOrPeer) {
    UdpListener udp;
    const std::string port = std::to_string(udp.Port());
    {
        qxSnmpSession session;
        session.Configure("127.0.0.1", udp.Port(), "", 2);
        session.NewTrap();
        AddText(session, Oid({1, 1}), "never sent");
        EXPECT_EQ(-1, Send(session));
    }
    {
        // The opposite case: a community but no Configure, hence no peer.
        qxSnmpSession session;
        session.SetCommunity("public");
        session.SetVersion(2);
        session.NewTrap();
        EXPECT_EQ(-1, Send(session));
    }
    // One line for each refusal; the log is this test's own, so the count is exact.
    EXPECT_EQ(2, Count(LogText(), "Invalid SNMP session! Check the target host/port.")) << LogText();
    // The next datagram to arrive is the one that was allowed out.
    qxSnmpSession session;
    session.Configure("127.0.0.1", udp.Port(), "allowed", 2);
    session.NewTrap();
    ASSERT_GT(Send(session), 0);
    DecodedTrap t;
    ASSERT_TRUE(Decode(udp.Receive(), &t));
    EXPECT_EQ("allowed", t.community);
    EXPECT_EQ(1, udp.Count());
}

// This session has both a peer and a community, so the failure comes only when the peer's address
// is opened. The log must carry that error and the server name set beforehand.
TEST_F(SnmpTrapTest, PeerThatCannotBeOpened) {
    m_mgr->SetServerName("db1");
    qxSnmpSession session;
    session.Configure("no such host!", 162, "public", 2);
    session.NewTrap();
    EXPECT_EQ(-1, Send(session));
    const std::string log = LogText();
    EXPECT_EQ(1, Count(log, "ErrCode:-2")) << log;
    EXPECT_EQ(1, Count(log, "[Server: db1] src\\qxsnmptrap(")) << log;
    EXPECT_NE(std::string::npos, log.find("Invalid SNMP session! Check the target host/port.")) << log;
}

TEST_F(SnmpTrapTest, AgentHostThatDoesNotResolveGivesTheLocalAddress) {
    // Not a valid host name: the resolver refuses it without asking a name server.
    const char* bad = "qorval unresolvable!";
    in_addr local;
    // Already in network byte order, like the results of ResolveHostAddr and inet_pton, so the
    // values compare without conversion.
    local.s_addr = get_myaddr();
    EXPECT_EQ(local.s_addr, m_mgr->ResolveHostAddr(bad));
    EXPECT_EQ(1, Count(LogText(), "qxSnmpTrapMgr::ResolveHostAddr - Unable to resolve qorval unresolvable!."));
    in_addr fixed;
    inet_pton(AF_INET, "10.0.0.5", &fixed);
    EXPECT_EQ(fixed.s_addr, m_mgr->ResolveHostAddr("10.0.0.5"));
    inet_pton(AF_INET, "127.0.0.1", &fixed);
    EXPECT_EQ(fixed.s_addr, m_mgr->ResolveHostAddr("localhost"));

    // The trap still goes out, with the local address.
    UdpListener udp;
    qxSnmpSession session;
    // Version 1, because only that PDU carries the agent address in its header.
    session.Configure("127.0.0.1", udp.Port(), "public", 1);
    session.NewTrap();
    ASSERT_GT(Send(session, 1, bad), 0);
    DecodedTrap t;
    ASSERT_TRUE(Decode(udp.Receive(), &t));
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local, dotted, sizeof dotted);
    EXPECT_EQ(dotted, t.agent);
    // Send resolves the agent itself and logs the second line; the two lookups that succeeded in
    // between added none.
    EXPECT_EQ(2, Count(LogText(), "Unable to resolve"));
}

// Every trap of 8 threads x 100 arrives whole. The test's own socket reads them (snmptrapd
// drops datagrams under such a burst; that is the receiver's limit, not the sender's).
TEST_F(SnmpTrapTest, ManyThreadsSendAtOnce) {
    // Asks for 4 MiB of receive buffer, as eight senders can outrun the single reader.
    UdpListener udp(4 << 20);
    ASSERT_NE(0, udp.Port());
    const int kThreads = 8, kTraps = 100;
    // The texts look like "3-17", thread and number, so 800 distinct ones are due and a repeated
    // datagram cannot stand in for a lost one. Only the reader touches this set and malformed
    // until it is joined, so they need no lock.
    std::set<std::string> received;
    int malformed = 0;
    std::thread reader([&] {
        // Ends at 800 distinct texts or after ten seconds of silence, so a lost trap fails the
        // test instead of hanging it.
        while (static_cast<int>(received.size()) < kThreads * kTraps) {
            const std::string datagram = udp.Receive(10000);
            if (datagram.empty()) return;
            DecodedTrap t;
            if (!Decode(datagram, &t) || t.bindings.empty() || t.community != "many")
                ++malformed;
            else
                received.insert(t.bindings.back().value);
        }
    });
    std::vector<std::thread> threads;
    // Every thread writes only its own element, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kTraps; ++n) {
                qxSnmpSession session;
                // Odd numbers go out as SNMPv1 and even ones as SNMPv2c, which mixes both kinds
                // within each thread.
                session.Configure("127.0.0.1", udp.Port(), "many", n % 2 ? 1 : 2);
                session.NewTrap();
                const std::vector<uint32_t> oid = Oid({1, 1});
                const std::string text = std::to_string(i) + "-" + std::to_string(n);
                session.AddVariable(oid.data(), oid.size(), kSnmpTypeOctetString, text.c_str());
                if (Send(session) <= 0) ++failures[i];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    reader.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(0, failures[i]) << "thread " << i;
    EXPECT_EQ(0, malformed);
    EXPECT_EQ(static_cast<size_t>(kThreads * kTraps), received.size());
    EXPECT_EQ("", LogText());
}

TEST_F(SnmpTrapTest, SendsAgainAfterShutdown) {
#ifdef QV_LEAK_CHECKS
    // Net-SNMP loses the table of its first initialisation (4.8 KB) when init_snmp runs again
    // after snmp_shutdown; the server never does that, its stop routine ends the process.
    GTEST_SKIP() << "Net-SNMP's own leak on a second initialisation";
#endif
    UdpListener udp;
    qxSnmpTrapMgr::Shutdown();
    qxSnmpTrapMgr::Shutdown();  // a second call finds nothing to end
    // Send goes through m_mgr, so the instance is fetched again after the shutdown.
    m_mgr = qxSnmpTrapMgr::GetInstance();
    ASSERT_NE(nullptr, m_mgr);
    qxSnmpSession session;
    session.Configure("127.0.0.1", udp.Port(), "again", 2);
    session.NewTrap();
    ASSERT_GT(Send(session), 0);
    DecodedTrap t;
    ASSERT_TRUE(Decode(udp.Receive(), &t));
    EXPECT_EQ("again", t.community);
}

}  // namespace

// qxSftp against OpenSSH's SFTP server on the test peer.
#include "src/qxsftp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "src/qxlogger.h"
#include "src/qxprocparsers.h"
#include "src/qxsshsession.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using qvtest::Peer;

// Connects once per test and records how far it got, leaving the verdict to REQUIRE_SFTP in the
// test body. Members are destroyed in reverse order, so sftp_ goes before the session and the
// logger it points to.
class SftpTest : public ::testing::Test {
protected:
    // Failures are not asserted here, only kept in the two flags. SftpStart is tried only on a
    // connected session, so a connection failure is reported as such and not as an SFTP error.
    void SetUp() override {
        logger_.SetPath(logDir_.File("test.log").c_str());
        if (!qvtest::PeerProblem("ssh").empty()) return;  // the test body skips
        connected_ = qvssh::ConnectKeyUser(session_) == 1;
        if (connected_) started_ = sftp_.SftpStart() == 1;
    }
    std::string Log() const { return qvtest::ReadFile(logDir_.File("test.log")); }
    std::string Text(const qxString& s) const { return std::string(s.GetText(), s.GetLength()); }

    // Declared first, so it is in place before session_ exists and outlives it; the connection's
    // host key is recorded in this scope's file.
    qvssh::KnownHostsScope knownHosts_;
    qvssh::TempDir logDir_;
    qxLogger logger_{"Test"};
    qxSshSession session_;
    // Holds pointers to the two members above and must stay declared after them. The last argument
    // is the name that shows up in log lines as "[Server: sftp-peer]".
    qxSftp sftp_{&session_, &logger_, "sftp-peer"};
    bool connected_ = false;
    bool started_ = false;
};

// A macro and not a function, because skipping and ASSERT return from the function they stand in;
// inside a helper they would leave just the helper and the test would run on.
#define REQUIRE_SFTP()                                              \
    QV_REQUIRE_PEER("ssh");                                         \
    ASSERT_TRUE(connected_) << session_.GetErrorText();             \
    ASSERT_TRUE(started_) << sftp_.GetErrorText()

// A loose check: digits and dots in any arrangement pass, even "1.2.3", while an empty string, a
// sign or a letter fails. That is enough to catch a field that was missed or cut at the wrong
// place.
bool IsNumber(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    return true;
}

// The /proc files the system collector reads, parsed from SFTP and from the local disk: the
// stable fields agree, the others are numbers.
TEST_F(SftpTest, ProcFilesReadRemotelyMatchTheLocalOnes) {
    REQUIRE_SFTP();
    // Indexing with a new path creates an empty entry that is filled directly. References into a
    // std::map stay valid as more entries are added.
    std::map<std::string, qxString> remote;
    for (const char* path : {"/proc/uptime", "/proc/stat", "/proc/meminfo", "/proc/version", "/proc/loadavg",
                             "/proc/vmstat", "/proc/self/status"}) {
        SCOPED_TRACE(path);
        // Files under /proc report a size of 0 although they have content, so the read has to
        // continue to the end of the file and cannot rely on the reported size.
        ASSERT_EQ(sftp_.GetFileAsString(path, remote[path]), 1) << sftp_.GetErrorText();
        EXPECT_GT(remote[path].GetLength(), 0u);
    }
    auto local = [](const char* path, qxString& out) { out.SetAs(qvtest::ReadFile(path).c_str()); };

    // Starting at -1 makes a value that the parser left unset fail the checks below.
    double uptime[2] = {-1, -1};
    EXPECT_EQ(ParseTwoDoubles(remote["/proc/uptime"], uptime), 1);
    EXPECT_GT(uptime[0], 0);
    EXPECT_GE(uptime[1], 0);

    qxString statR[11], statL[11], text;
    ASSERT_EQ(ParseProcStat(remote["/proc/stat"], statR), 1);
    local("/proc/stat", text);
    ASSERT_EQ(ParseProcStat(text, statL), 1);
    // Local and remote text are read at different moments, so only a value that stays put can be
    // compared. This and the memory totals below also require the server to run on the same
    // machine as the test.
    EXPECT_STREQ(statR[10].GetText(), statL[10].GetText());
    EXPECT_GT(statR[10].ToInt(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(IsNumber(statR[i].GetText())) << i << ": " << statR[i].GetText();

    qxString memR[8], memL[8];
    ParseProcMeminfo(remote["/proc/meminfo"], memR);
    local("/proc/meminfo", text);
    ParseProcMeminfo(text, memL);
    EXPECT_STREQ(memR[0].GetText(), memL[0].GetText());  // MemTotal
    EXPECT_STREQ(memR[5].GetText(), memL[5].GetText());  // SwapTotal
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsNumber(memR[i].GetText())) << i << ": " << memR[i].GetText();

    qxString verR[2], verL[2];
    ParseNameAndVersion(remote["/proc/version"], verR);
    local("/proc/version", text);
    ParseNameAndVersion(text, verL);
    EXPECT_STREQ(verR[0].GetText(), "Linux");
    EXPECT_STREQ(verR[1].GetText(), verL[1].GetText());
    // A release such as 5.15.0-91-generic must not come out whole; the part from the hyphen on is
    // not kept.
    EXPECT_EQ(std::string(verR[1].GetText()).find('-'), std::string::npos);

    qxString load[3];
    ParseThreeFields(remote["/proc/loadavg"], load);
    for (const qxString& l : load) EXPECT_TRUE(IsNumber(l.GetText())) << l.GetText();

    qxString vm[2];
    ParseProcVmstat(remote["/proc/vmstat"], vm);
    for (const qxString& v : vm) EXPECT_TRUE(IsNumber(v.GetText())) << v.GetText();

    // Over SFTP, /proc/self is the server's own process and not this test, so there is nothing
    // local to compare with.
    qxString status[2];
    ParseProcStatus(remote["/proc/self/status"], status);
    for (const qxString& s : status) EXPECT_TRUE(IsNumber(s.GetText())) << s.GetText();
}

TEST_F(SftpTest, WholeFileReads) {
    REQUIRE_SFTP();
    qxString out;
    ASSERT_EQ(sftp_.GetFileAsString(Peer("SSH_SFTP_FILE").c_str(), out), 1) << sftp_.GetErrorText();
    // The configured content lacks the newline that ends the file.
    EXPECT_EQ(Text(out), Peer("SSH_SFTP_CONTENT") + "\n");

    // A missing file: 0, and the message names the path and the access mode.
    const std::string missing = Peer("SSH_SFTP_DIR") + "/no-such-file";
    EXPECT_EQ(sftp_.GetFileAsString(missing.c_str(), out), 0);
    const std::string expected = "SftpFileOpen: Could not open file '" + missing + "' in '0' access mode: ";
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason for
    // the failure follows and is left open. The '0' is the value of O_RDONLY.
    EXPECT_EQ(std::string(sftp_.GetErrorText()).rfind(expected, 0), 0u) << sftp_.GetErrorText();
    EXPECT_NE(Log().find("[Server: sftp-peer] src\\qxsftp("), std::string::npos);
    EXPECT_NE(Log().find(expected), std::string::npos);

    qvssh::SftpDir dir("whole");
    // The file is written locally and then opened through the server under the same path, so both
    // must see the same file system.
    const std::string data = qvssh::Pattern(100 * 1024);
    const std::string file = dir.Write("100k.bin", data);

    // A limit stops after the piece that reaches it; the piece is kept whole.
    ASSERT_EQ(sftp_.SftpFileOpen(file.c_str(), O_RDONLY), 1);
    // Data arrives in pieces of 65536 bytes, so a limit of 10 still returns a full piece. A caller
    // cannot use the limit to size a buffer.
    EXPECT_EQ(sftp_.SftpRead(out, 10), 65536);
    EXPECT_EQ(Text(out), data.substr(0, 65536));
    sftp_.CloseFile();

    // Whole-file reads are capped: a file up to the cap reads, a longer one fails.
    sftp_.SetMaxFileSize(100 * 1024);
    ASSERT_EQ(sftp_.GetFileAsString(file.c_str(), out), 1);
    EXPECT_EQ(Text(out), data);
    // The cap is inclusive: 102400 bytes pass under a cap of 102400 and fail under 102399. The
    // failure leaves the output empty, not cut off at the cap.
    sftp_.SetMaxFileSize(100 * 1024 - 1);
    EXPECT_EQ(sftp_.GetFileAsString(file.c_str(), out), 0);
    EXPECT_EQ(out.GetLength(), 0u);
    EXPECT_NE(std::string(sftp_.GetErrorText()).find("is larger than 102399 bytes"), std::string::npos)
        << sftp_.GetErrorText();
    // Zero does not mean unlimited, it brings back the default cap.
    sftp_.SetMaxFileSize(0);
    EXPECT_EQ(sftp_.GetMaxFileSize(), qxSftp::DefaultMaxFileSize);

    // Without a started SFTP session.
    qxSftp idle(&session_, &logger_, nullptr);
    EXPECT_EQ(idle.GetFileAsString(file.c_str(), out), 0);
    EXPECT_STREQ(idle.GetErrorText(), "GetFileAsString: SFTP session invalid");
}

TEST_F(SftpTest, ReadAsyncLimitsAndPosition) {
    REQUIRE_SFTP();
    qvssh::SftpDir dir("async");
    const std::string data = qvssh::Pattern(2 * 1024 * 1024 + 123);
    const std::string file = dir.Write("2m.bin", data);
    ASSERT_EQ(sftp_.SftpFileOpen(file.c_str(), O_RDONLY), 1);

    qxString out;
    out.SetAs("keep");
    // Each request covers up to 65536 bytes: 25 of them make 1638400, so one byte more needs a
    // 26th and the whole call is refused.
    EXPECT_EQ(sftp_.ReadAsync(out, 1638401), -1);  // 26 requests: refused, nothing read
    EXPECT_EQ(sftp_.ReadAsync(out, 0), 0);
    EXPECT_EQ(sftp_.ReadAsync(out, -5), 0);
    // Neither the refused call nor those asking for nothing may touch the output or move the
    // position.
    EXPECT_STREQ(out.GetText(), "keep");
    EXPECT_EQ(sftp_.Tell(), 0);

    out.Clear();
    EXPECT_EQ(sftp_.ReadAsync(out, 1638400), 1638400);  // 25 requests of 64 KiB
    EXPECT_EQ(Text(out), data.substr(0, 1638400));
    EXPECT_EQ(sftp_.Tell(), 1638400);
    // Appends; at the end of the file the count is short and the position stays right.
    EXPECT_EQ(sftp_.ReadAsync(out, 1000000), static_cast<int>(data.size() - 1638400));
    EXPECT_EQ(Text(out), data);
    // The position must follow the bytes received, not those requested. Of the 1000000 asked for
    // only 458875 were left, so advancing by the request would end up beyond the end of the file.
    EXPECT_EQ(sftp_.Tell(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(sftp_.ReadAsync(out, 196608), 0);

    // The log readers' loop: three requests per call from a position.
    ASSERT_EQ(sftp_.Seek64(1000), 0);
    // From offset 1000 there are 2096275 bytes left: ten full calls of 196608 and one of 130195,
    // if no read falls short, then a 0 that ends the loop.
    std::string loop;
    for (;;) {
        qxString piece;
        const int n = sftp_.ReadAsync(piece, 196608);
        // A negative result leaves the test here; without this check an error would never meet the
        // n == 0 exit.
        ASSERT_GE(n, 0);
        if (n == 0) break;
        loop.append(piece.GetText(), piece.GetLength());
    }
    EXPECT_EQ(loop, data.substr(1000));
    // Moves back after the end was reached, which must not leave the file stuck at its end.
    ASSERT_EQ(sftp_.Seek(5), 0);
    out.Clear();
    EXPECT_EQ(sftp_.ReadAsync(out, 3), 3);
    EXPECT_EQ(Text(out), data.substr(5, 3));
    sftp_.CloseFile();
    // With no file open both calls report -1, so a closed file differs from the end of a file,
    // which gives 0.
    EXPECT_EQ(sftp_.ReadAsync(out, 3), SSH_ERROR);
    EXPECT_EQ(sftp_.Tell(), -1);
}

// The slow-log readers' way of reading what was appended since the last look.
TEST_F(SftpTest, GrowthOfAnAppendedFileIsReadFromTheOldSize) {
    REQUIRE_SFTP();
    qvssh::SftpDir dir("growth");
    dir.Write("slow.log", "# first entry\nSELECT 1;\n");
    const std::string file = dir.Path() + "/slow.log";

    ASSERT_EQ(sftp_.SftpFileOpen(file.c_str(), O_RDONLY), 1);
    sftp_attributes attr = sftp_.FStat();
    ASSERT_NE(attr, nullptr);
    // The attributes belong to the caller and must be freed with sftp_attributes_free, so the size
    // is copied out first.
    const uint64_t oldSize = attr->size;
    sftp_attributes_free(attr);
    EXPECT_EQ(oldSize, 24u);
    sftp_.CloseFile();

    dir.Append("slow.log", "# second entry\nSELECT 2;\n");
    // The file is opened anew after the append, as the readers do between looks; only the old size
    // is carried over.
    ASSERT_EQ(sftp_.SftpFileOpen(file.c_str(), O_RDONLY), 1);
    attr = sftp_.FStat();
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->size, oldSize + 25);
    sftp_attributes_free(attr);
    // The cast narrows the offset to 32 bits, so this way of seeking suits sizes below 4 GiB.
    ASSERT_EQ(sftp_.Seek(static_cast<uint32_t>(oldSize)), 0);
    qxString out;
    // A limit of 0 means reading to the end of the file, unlike ReadAsync, where 0 reads nothing.
    EXPECT_EQ(sftp_.SftpRead(out, 0), 25);
    EXPECT_EQ(Text(out), "# second entry\nSELECT 2;\n");
    sftp_.CloseFile();
    EXPECT_EQ(sftp_.FStat(), nullptr);

    // Stat works by path and needs no open file, whereas FStat has just returned null after
    // CloseFile.
    attr = sftp_.Stat(file.c_str());
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->size, oldSize + 25);
    sftp_attributes_free(attr);
    EXPECT_EQ(sftp_.Stat((dir.Path() + "/missing").c_str()), nullptr);
}

TEST_F(SftpTest, DirectoryListing) {
    REQUIRE_SFTP();
    qvssh::SftpDir dir("listing");
    dir.Write("a.log", "1");
    dir.Write("b.log", "22");
    // Longer than 65535 bytes, so a size squeezed into 16 bits would show up as 4464.
    dir.Write("c.log", std::string(70000, 'c'));

    qxString name;
    EXPECT_EQ(sftp_.ReadDir(name), 0);  // nothing open
    EXPECT_EQ(sftp_.DirEof(), 0);
    ASSERT_EQ(sftp_.SftpOpenDir(dir.Path().c_str()), 1) << sftp_.GetErrorText();
    std::map<std::string, int64_t> entries;
    for (;;) {
        const int64_t size = sftp_.ReadDir(name);
        // Only -1 marks the end. 0 is the size of an empty file but also the answer when no
        // directory is open, so a loop like this one never ends unless SftpOpenDir succeeded
        // first.
        if (size == -1) break;
        entries[name.GetText()] = size;
    }
    EXPECT_EQ(sftp_.DirEof(), 1);
    EXPECT_EQ(sftp_.ReadDir(name), -1);  // stays at the end
    sftp_.CloseDir();
    EXPECT_EQ(sftp_.ReadDir(name), 0);
    EXPECT_EQ(entries["a.log"], 1);
    EXPECT_EQ(entries["b.log"], 2);
    EXPECT_EQ(entries["c.log"], 70000);
    // The entry for the directory itself is passed on, so callers that want only files have to
    // filter it out.
    EXPECT_EQ(entries.count("."), 1u);

    EXPECT_EQ(sftp_.SftpOpenDir((dir.Path() + "/missing").c_str()), 0);
    EXPECT_EQ(std::string(sftp_.GetErrorText()).rfind("SftpOpenDir: SFTP open failed, error : ", 0), 0u)
        << sftp_.GetErrorText();

    qxSftp idle(&session_);
    EXPECT_EQ(idle.SftpOpenDir(dir.Path().c_str()), 0);
    EXPECT_STREQ(idle.GetErrorText(), "");  // no message without an SFTP session
}

TEST_F(SftpTest, StopStartAndSessionLifetime) {
    REQUIRE_SFTP();
    ASSERT_EQ(sftp_.SftpFileOpen(Peer("SSH_SFTP_FILE").c_str(), O_RDONLY), 1);
    // A file is still open at this point, so Stop has to deal with that handle as well as with the
    // SFTP session. The same object must then be able to start again.
    sftp_.Stop();
    EXPECT_EQ(sftp_.GetSftpSession(), nullptr);
    ASSERT_EQ(sftp_.SftpStart(), 1);
    qxString out;
    EXPECT_EQ(sftp_.GetFileAsString(Peer("SSH_SFTP_FILE").c_str(), out), 1);

    // The session ends first: the SFTP object lets go of its handles and is safe to use.
    qxSshSession* other = new qxSshSession;
    ASSERT_EQ(qvssh::ConnectKeyUser(*other), 1) << other->GetErrorText();
    qxSftp sftp(other);
    ASSERT_EQ(sftp.SftpStart(), 1) << sftp.GetErrorText();
    ASSERT_EQ(sftp.SftpFileOpen(Peer("SSH_SFTP_FILE").c_str(), O_RDONLY), 1);
    delete other;
    // The session's end must have cleared this pointer. Otherwise the read below, and later the
    // destructor of sftp, would use handles that died with the session.
    EXPECT_EQ(sftp.GetSftpSession(), nullptr);
    EXPECT_EQ(sftp.GetFileAsString(Peer("SSH_SFTP_FILE").c_str(), out), 0);

    qxSshSession unconnected;
    qxSftp none(&unconnected, &logger_, nullptr);
    EXPECT_EQ(none.SftpStart(), 0);
    EXPECT_EQ(std::string(none.GetErrorText()).rfind("SftpStart: SFTP creation error -- ", 0), 0u);
}

// The server's host key is replaced (the second sshd, given new keys by tools/testenv/ssh-rehost):
// SFTP, which worked before, cannot start, because the session under it is refused with a
// message naming host, port and the key the server now presents; known_hosts is left as it was.
TEST_F(SftpTest, ReplacedHostKeyRefusesSftp) {
    // Only the peer is required here, not the fixture's own SFTP session: this test makes its own
    // sessions to the second server and takes just the log and the known_hosts file from the
    // fixture.
    QV_REQUIRE_PEER("ssh");
    const int port = qvssh::RehostPort();
    if (!port) GTEST_SKIP() << "peers.env has no SSH_REHOST (the second sshd); run tools/testenv/start";
    // Held to the end of the test, so that no other holder can replace the server's keys between
    // the two connections.
    qvssh::RehostLock lock;
    ASSERT_TRUE(lock.Held()) << "cannot lock " << Peer("SSH_REHOST_LOCK");
    // The form in which known_hosts records a host on a port other than 22.
    const std::string hostPort = "[127.0.0.1]:" + std::to_string(port);
    const std::string file = Peer("SSH_SFTP_FILE");

    std::string oldPrint;
    {
        // Lives in an inner block so that the first connection is closed before the keys change.
        // It is also the one that puts the server's key into known_hosts.
        qxSshSession session(&logger_, "rehost");
        ASSERT_EQ(qvssh::ConnectKeyUser(session, port), 1) << session.GetErrorText();
        oldPrint = session.GetHostKeyFingerprint();
        qxSftp sftp(&session, &logger_, "rehost");
        ASSERT_EQ(sftp.SftpStart(), 1) << sftp.GetErrorText();
        qxString out;
        ASSERT_EQ(sftp.GetFileAsString(file.c_str(), out), 1) << sftp.GetErrorText();
        EXPECT_EQ(Text(out), Peer("SSH_SFTP_CONTENT") + "\n");
    }
    const std::string kept = qvtest::ReadFile(knownHosts_.File());
    // The space after the port keeps a longer port number with the same leading digits from
    // matching.
    ASSERT_NE(kept.find(hostPort + " "), std::string::npos) << kept;

    std::string error;
    ASSERT_TRUE(qvssh::Rehost(&error)) << error;
    const std::string edPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_ED25519_PUB"));
    const std::string rsaPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_RSA_PUB"));
    // If a new key equalled the old one, the refusal below would prove nothing. Both types are
    // checked because the test does not fix which one the server will present.
    ASSERT_NE(edPrint, oldPrint);
    ASSERT_NE(rsaPrint, oldPrint);

    qxSshSession session(&logger_, "rehost");
    EXPECT_EQ(qvssh::ConnectKeyUser(session, port), 0);
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(session.HostKeyRefused(), 1);
    const std::string message = session.GetErrorText();
    EXPECT_EQ(message.rfind("SshConnect: Host key verification failed -- ", 0), 0u) << message;
    EXPECT_NE(message.find("host 127.0.0.1, port " + std::to_string(port)), std::string::npos) << message;
    const std::string shown = session.GetHostKeyFingerprint();
    EXPECT_TRUE(shown == edPrint || shown == rsaPrint) << shown;
    EXPECT_NE(message.find(shown), std::string::npos) << message;
    // Naming the old fingerprint would mislead an administrator who compares the message with the
    // server's present key.
    EXPECT_EQ(message.find(oldPrint), std::string::npos) << message;
    EXPECT_NE(Log().find(message), std::string::npos);

    qxSftp sftp(&session, &logger_, "rehost");
    EXPECT_EQ(sftp.SftpStart(), 0);
    EXPECT_EQ(sftp.GetSftpSession(), nullptr);
    EXPECT_EQ(std::string(sftp.GetErrorText()).rfind("SftpStart: SFTP creation error -- ", 0), 0u)
        << sftp.GetErrorText();
    qxString out;
    EXPECT_EQ(sftp.GetFileAsString(file.c_str(), out), 0);
    EXPECT_EQ(out.GetLength(), 0u);
    // The file must be identical byte for byte: the refused key is neither added nor put in place
    // of the old one, so the next attempt is refused as well.
    EXPECT_EQ(qvtest::ReadFile(knownHosts_.File()), kept);
}

}  // namespace

// qxSshChannel against the OpenSSH test peer: remote commands, bounded reads, forwarding.
#include "src/qxsshchannel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "src/qxlogger.h"
#include "src/qxsshsession.h"
#include "src/qxthread.h"
#include "src/qxutil.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using qvtest::Peer;

class SshChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.SetPath(logDir_.File("test.log").c_str());
        if (!qvtest::PeerProblem("ssh").empty()) return;  // the test body skips
        connected_ = qvssh::ConnectKeyUser(session_) == 1;
    }
    std::string Log() const { return qvtest::ReadFile(logDir_.File("test.log")); }

    // Runs a command the way the collectors do; returns ReadAll's result.
    int Run(qxSshChannel& channel, const std::string& command, std::string& out) {
        qxString text;
        if (!channel.Reopen() || !channel.ChannelRequestExec(command.c_str())) return -100;
        const int n = channel.ReadAll(text);
        out.assign(text.GetText(), text.GetLength());
        return n;
    }

    qvssh::KnownHostsScope knownHosts_;
    qvssh::TempDir logDir_;
    qxLogger logger_{"Test"};
    qxSshSession session_;
    bool connected_ = false;
};

TEST_F(SshChannelTest, RunsCommandsOneAfterAnother) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, &logger_, "peer");
    std::string out;
    EXPECT_EQ(Run(channel, "echo ok", out), 3);
    EXPECT_EQ(out, "ok\n");

    // The connection test's clock check.
    ASSERT_GT(Run(channel, "date +%s", out), 0);
    const long remote = std::strtol(out.c_str(), nullptr, 10);
    EXPECT_LE(std::labs(remote - static_cast<long>(std::time(nullptr))), 2L) << out;

    // More output than one window, and standard error that nobody reads, do not hold it up.
    EXPECT_EQ(Run(channel, "head -c 3000000 /dev/zero | tr '\\000' x", out), 3000000);
    EXPECT_EQ(out, std::string(3000000, 'x'));
    EXPECT_EQ(Run(channel, "head -c 4000000 /dev/zero >&2; echo done", out), 5);
    EXPECT_EQ(out, "done\n");
    // A command that fails still gives its output and an empty one gives 0.
    EXPECT_EQ(Run(channel, "echo partial; exit 3", out), 8);
    EXPECT_EQ(Run(channel, "true", out), 0);
    EXPECT_EQ(out, "");
}

// Standard error comes back apart from the output when asked for, at most the limit given, and
// still never holds the command up.
TEST_F(SshChannelTest, KeepsTheBeginningOfStandardError) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, &logger_, "peer");
    struct {
        const char* command;
        int limit;
        const char* out;
        std::string err;
    } cases[] = {
        {"echo 'This account is currently not available.' >&2; exit 1", 4096, "",
         "This account is currently not available.\n"},
        {"echo out; echo err >&2", 4096, "out\n", "err\n"},
        {"head -c 3000000 /dev/zero | tr '\\000' y >&2; echo done", 100, "done\n", std::string(100, 'y')},
        {"echo only-out", 4096, "only-out\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        qxString out, err;
        ASSERT_TRUE(channel.Reopen() && channel.ChannelRequestExec(c.command)) << channel.GetErrorText();
        EXPECT_EQ(channel.ReadAll(out, &err, c.limit), static_cast<int>(strlen(c.out)));
        EXPECT_EQ(std::string(out.GetText(), out.GetLength()), c.out);
        EXPECT_EQ(std::string(err.GetText(), err.GetLength()), c.err);
    }
}

TEST_F(SshChannelTest, QuotedArgumentsReachTheCommandUnchanged) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"$(touch /tmp/qv-never) `id` $HOME; | & > *", "'$(touch /tmp/qv-never) `id` $HOME; | & > *'"},
        {"'''", "''\\'''\\'''\\'''"},
    };
    qxSshChannel channel(&session_, nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qxString quoted;
        qxSshChannel::QuoteShellArgument(c.text, quoted);
        EXPECT_STREQ(quoted.GetText(), c.quoted);
        std::string out;
        EXPECT_EQ(Run(channel, std::string("printf %s ") + quoted.GetText(), out),
                  static_cast<int>(std::string(c.text).size()));
        EXPECT_EQ(out, c.text);
    }
}

// ReadAll never waits longer than its time-out, and gives up when the caller says stop.
TEST_F(SshChannelTest, ReadAllIsBounded) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, &logger_, "peer");
    channel.SetReadTimeout(2);
    EXPECT_EQ(channel.GetReadTimeout(), 2);
    std::string out;
    EXPECT_EQ(Run(channel, "echo partial; sleep 1000", out), -1);
    EXPECT_EQ(out, "partial\n");
    EXPECT_NE(std::string(channel.GetErrorText()).find("did not end within 2 seconds"), std::string::npos)
        << channel.GetErrorText();
    EXPECT_NE(Log().find("src\\qxsshchannel("), std::string::npos);

    qxEvent stop;
    channel.SetReadTimeout(600);
    channel.SetStopEvent(&stop);
    std::thread stopper([&stop] {
        SleepMilliseconds(300);
        stop.Signal();
    });
    EXPECT_EQ(Run(channel, "sleep 1000", out), -1);
    stopper.join();
    EXPECT_EQ(std::string(channel.GetErrorText()).rfind("ReadAll: Stopped", 0), 0u) << channel.GetErrorText();

    // The session is still usable afterwards.
    channel.SetStopEvent(nullptr);
    EXPECT_EQ(Run(channel, "echo again", out), 6);
}

TEST_F(SshChannelTest, WithoutChannel) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, &logger_, nullptr);
    qxString out;
    out.SetAs("old");
    EXPECT_EQ(channel.Read(out, 0), 0);
    EXPECT_STREQ(out.GetText(), "old");
    EXPECT_EQ(channel.Read(out, 10), -1);
    EXPECT_STREQ(out.GetText(), "");
    EXPECT_EQ(channel.Poll(), -1);
    EXPECT_EQ(channel.Write("x", 1), -1);
    EXPECT_EQ(channel.ChannelRequestExec("echo"), 0);
    EXPECT_STREQ(channel.GetErrorText(), "ChannelRequestExec: SSH channel not initialized");
    EXPECT_EQ(channel.ReadAll(out), -1);
    EXPECT_EQ(channel.IsEof(), 1);
    channel.Close();
    channel.SetServerName("named");
    EXPECT_STREQ(channel.GetServerName(), "named");
    channel.SetServerName("");
    EXPECT_EQ(channel.GetServerName(), nullptr);

    // On a session that is not connected nothing can be opened.
    qxSshSession unconnected;
    qxSshChannel orphan(&unconnected, nullptr, nullptr);
    EXPECT_EQ(orphan.SshChannelOpen(), 0);
    EXPECT_EQ(orphan.Reopen(), 0);
}

TEST_F(SshChannelTest, ReadPollAndWriteOnACommand) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, nullptr, nullptr);
    ASSERT_EQ(channel.Reopen(), 1);
    ASSERT_EQ(channel.ChannelRequestExec("cat"), 1);
    EXPECT_EQ(channel.Write("hello", 5), 5);
    qxString text;
    text.SetAs("hel");
    EXPECT_EQ(channel.Write(text, 3), 3);
    EXPECT_EQ(channel.Write(text, 4), -1);  // more than the text holds
    std::string got;
    while (got.size() < 8) {
        qxString piece;
        const int n = channel.Read(piece, 64);
        ASSERT_GT(n, 0);
        got.append(piece.GetText(), piece.GetLength());
    }
    EXPECT_EQ(got, "hellohel");
    EXPECT_EQ(channel.Poll(), 0);
    // A read waits no longer than the session's time-out and leaves the session usable.
    session_.SetTimeout(1);
    qxString piece;
    EXPECT_EQ(channel.Read(piece, 64), -1);
    EXPECT_STREQ(channel.GetErrorText(), "Read: Nothing arrived within 1 seconds");
    EXPECT_EQ(session_.TimedOut(), 0);
    session_.SetTimeout(20);
    EXPECT_EQ(channel.Write("!", 1), 1);
    EXPECT_EQ(channel.Read(piece, 64), 1);
    EXPECT_STREQ(piece.GetText(), "!");
    EXPECT_EQ(channel.IsEof(), 0);
    ASSERT_EQ(ssh_channel_send_eof(channel.GetChannel()), SSH_OK);
    EXPECT_EQ(channel.PollTimeout(5000), SSH_EOF);
    EXPECT_EQ(channel.IsEof(), 1);
    char buffer[16];
    EXPECT_EQ(channel.ReadNonblocking(buffer, sizeof buffer), SSH_EOF);
    qxString rest;
    EXPECT_EQ(channel.Read(rest, 16), 0);
}

TEST_F(SshChannelTest, Forwarding) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText();
    qxSshChannel channel(&session_, &logger_, "peer");
    // A forward to a port where nothing listens is refused by the server (or forwarding is
    // not allowed at all): either way the open fails with the forwarding message.
    EXPECT_EQ(channel.SshChannelForward("127.0.0.1", 1, "localhost", 0), 0);
    EXPECT_EQ(std::string(channel.GetErrorText()).rfind("SshChannelForward: Error while forwarding channel -- ", 0),
              0u)
        << channel.GetErrorText();
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_NE(Log().find("SshChannelForward: Error while forwarding channel"), std::string::npos);

    // A forward to the SSH server's own port reads its banner, when the peer allows forwarding.
    if (!channel.SshChannelForward("127.0.0.1", qvssh::Port(), "localhost", 0)) {
        GTEST_SKIP() << "the test sshd does not forward for this user: " << channel.GetErrorText();
    }
    std::string banner;
    char buffer[256];
    for (int i = 0; i < 100 && banner.find('\n') == std::string::npos; ++i) {
        if (channel.PollTimeout(100) < 0) break;
        const int n = channel.ReadNonblocking(buffer, sizeof buffer);
        if (n > 0) banner.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(banner.rfind("SSH-2.0-", 0), 0u) << banner;
    EXPECT_EQ(channel.Write("SSH-2.0-qv\r\n", 12), 12);
    channel.Close();
    EXPECT_FALSE(channel.IsOpen());
}

// Freeing the session first leaves the channel without a handle instead of a dangling one.
TEST_F(SshChannelTest, SessionGoesFirst) {
    QV_REQUIRE_PEER("ssh");
    qxSshSession* session = new qxSshSession;
    ASSERT_EQ(qvssh::ConnectKeyUser(*session), 1) << session->GetErrorText();
    qxSshChannel channel(session, nullptr, nullptr);
    ASSERT_EQ(channel.Reopen(), 1);
    ASSERT_EQ(channel.ChannelRequestExec("sleep 5"), 1);
    session->Disconnect();
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.Poll(), -1);
    delete session;
}

}  // namespace

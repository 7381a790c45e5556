// Process set-up and the stop-signal thread, inside the test process (which has no other
// thread when PrepareProcess runs).
#include "platform/qxplatform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<int> g_received;

void OnStop(int signo) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_received.push_back(signo);
    g_changed.notify_all();
}

bool WaitForSignals(size_t count) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, 10s, [&] { return g_received.size() >= count; });
}

class PlatformTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qxPlatform::PrepareProcess(); }
    void SetUp() override {
        std::lock_guard<std::mutex> guard(g_lock);
        g_received.clear();
    }
    void TearDown() override { qxPlatform::StopStopSignalThread(); }
};

TEST_F(PlatformTest, PrepareProcessSetsMaskSignalsAndSigpipe) {
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(077u, mask);

    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_TRUE(sigismember(&blocked, SIGTERM));
    EXPECT_TRUE(sigismember(&blocked, SIGINT));

    // A write to a pipe nobody reads fails instead of ending the process.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(-1, write(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(fds[1]);

    // A soft open-file limit below the hard one (a shell's usual 1,024) is raised to it.
    struct rlimit files = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
    const rlim_t hard = files.rlim_max;
    if (hard > 64) {
        files.rlim_cur = 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
        qxPlatform::PrepareProcess();
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
        EXPECT_EQ(hard, files.rlim_cur);
    }
}

TEST_F(PlatformTest, SignalThreadTurnsEachStopSignalIntoACall) {
    ASSERT_EQ(1, qxPlatform::StartStopSignalThread(OnStop));
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitForSignals(1));
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitForSignals(2));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ((std::vector<int>{SIGTERM, SIGINT}), g_received);
}

// Stopping the thread is no stop signal, and the thread can be started again.
TEST_F(PlatformTest, StoppedThreadCallsNothingAndRestarts) {
    ASSERT_EQ(1, qxPlatform::StartStopSignalThread(OnStop));
    qxPlatform::StopStopSignalThread();
    qxPlatform::StopStopSignalThread();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_TRUE(g_received.empty());
    }
    ASSERT_EQ(1, qxPlatform::StartStopSignalThread(OnStop));
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitForSignals(1));
}

}  // namespace

// The machine's own addresses: each a dotted IPv4 address outside 127.0.0.0/8, each once, and
// each one this machine can bind a socket to (bound only, nothing is sent).
TEST(PlatformAddresses, NonLoopbackAddressesAreThisMachinesOwn) {
    const std::vector<std::string> addresses = qxPlatform::GetNonLoopbackIPv4Addresses();
    std::set<std::string> seen;
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(seen.insert(address).second) << "listed twice";
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ASSERT_EQ(1, inet_pton(AF_INET, address.c_str(), &sa.sin_addr));
        EXPECT_NE(127u, ntohl(sa.sin_addr.s_addr) >> 24);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << strerror(errno);
        close(fd);
    }
}

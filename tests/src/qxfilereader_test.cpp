// The two file readers of the log readers: local and over SFTP, reading the same files.
#include "src/qxfilereader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "src/qxlogger.h"
#include "src/qxsftp.h"
#include "src/qxsshsession.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using qvtest::Peer;

// Reads with the log readers' buffer convention: size + 1 bytes.
int ReadSome(qxFileReader& reader, int size, std::string& out) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\x55');
    const int n = reader.Read(buffer.data(), size);
    out.assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

TEST(FileReaderDirectTest, AcceptsRegularFilesOnly) {
    qvssh::TempDir dir;
    const std::string file = dir.File("plain.log");
    ASSERT_TRUE(qvtest::WriteFileAtomic(file, "0123456789"));
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    FileReaderDirect reader;
    struct {
        std::string path;
        int accepted;
    } cases[] = {
        {file, 1}, {dir.Path(), 0}, {"/dev/null", 0}, {fifo, 0}, {dir.File("missing"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        qxString path;
        path.SetAs(c.path.c_str());
        EXPECT_EQ(reader.IsFile(path), c.accepted);
        EXPECT_EQ(reader.Open(path), c.accepted);  // a pipe without writer must not block here
        reader.Close();
    }

    qxString path;
    path.SetAs(file.c_str());
    ASSERT_EQ(reader.Open(path), 1);
    std::string got;
    EXPECT_EQ(ReadSome(reader, 4, got), 4);
    EXPECT_EQ(got, "0123");
    // The size leaves the position at the start.
    EXPECT_EQ(reader.GetSize(), 10);
    EXPECT_EQ(ReadSome(reader, 3, got), 3);
    EXPECT_EQ(got, "012");
    EXPECT_EQ(ReadSome(reader, 100, got), 7);
    EXPECT_EQ(ReadSome(reader, 100, got), 0);
    reader.Close();
    EXPECT_EQ(ReadSome(reader, 1, got), -1);
    EXPECT_EQ(reader.Seek(0, SEEK_SET), -1);
}

class FileReaderSftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.SetPath(logDir_.File("test.log").c_str());
        if (!qvtest::PeerProblem("ssh").empty()) return;
        connected_ = qvssh::ConnectKeyUser(session_) == 1 && sftp_.SftpStart() == 1;
        reader_.SetSftp(&sftp_);
    }
    std::string Log() const { return qvtest::ReadFile(logDir_.File("test.log")); }

    qvssh::KnownHostsScope knownHosts_;
    qvssh::TempDir logDir_;
    qxLogger logger_{"Test"};
    qxSshSession session_;
    qxSftp sftp_{&session_, &logger_, "sftp-peer"};
    FileReaderSFTP reader_{&logger_, "sftp-peer"};
    bool connected_ = false;
};

TEST_F(FileReaderSftpTest, RefusesDirectoriesWithoutOpeningThem) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText() << sftp_.GetErrorText();
    qvssh::SftpDir dir("reader-dir");
    qxString path;
    path.SetAs(dir.Path().c_str());
    EXPECT_EQ(reader_.IsFile(path), 0);
    EXPECT_EQ(reader_.Open(path), 0);
    EXPECT_EQ(sftp_.FStat(), nullptr);  // nothing was opened
    EXPECT_STREQ(sftp_.GetErrorText(), "");
    path.SetAs((dir.Path() + "/missing").c_str());
    EXPECT_EQ(reader_.Open(path), 0);
    path.SetAs(Peer("SSH_SFTP_FILE").c_str());
    EXPECT_EQ(reader_.IsFile(path), 1);
    EXPECT_EQ(reader_.Open(path), 1);
    EXPECT_EQ(reader_.GetSize(), static_cast<int64_t>(Peer("SSH_SFTP_CONTENT").size() + 1));
    reader_.Close();

    FileReaderSFTP unset;
    EXPECT_EQ(unset.Open(path), 0);
    EXPECT_EQ(unset.GetSize(), 0);
}

// Zero bytes are data: they come back byte for byte, with the count and a zero after them.
TEST_F(FileReaderSftpTest, ReadsZeroBytesAsData) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText() << sftp_.GetErrorText();
    qvssh::SftpDir dir("reader-nul");
    std::string data("a\0b\0\0c", 6);
    data += qvssh::Pattern(300000);
    qxString path;
    path.SetAs(dir.Write("nul.bin", data).c_str());
    ASSERT_EQ(reader_.Open(path), 1);

    std::vector<char> buffer(196609, '\x55');
    std::string got;
    for (;;) {
        const int n = reader_.Read(buffer.data(), 196608);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    // More than 25 requests at once is refused and logged.
    std::vector<char> big(1638402);
    EXPECT_EQ(reader_.Read(big.data(), 1638401), -1);
    EXPECT_NE(Log().find("src\\qxfilereader("), std::string::npos);
    EXPECT_NE(Log().find("ReadAsync: 1638401 bytes need more than 25 requests"), std::string::npos);
    reader_.Close();
}

// Both readers land on the same position for every origin and read the same bytes there.
TEST_F(FileReaderSftpTest, SeekAgreesWithTheLocalReader) {
    QV_REQUIRE_PEER("ssh");
    ASSERT_TRUE(connected_) << session_.GetErrorText() << sftp_.GetErrorText();
    qvssh::SftpDir dir("reader-seek");
    const std::string data = qvssh::Pattern(5000);
    qxString path;
    path.SetAs(dir.Write("seek.bin", data).c_str());

    FileReaderDirect local;
    ASSERT_EQ(local.Open(path), 1);
    ASSERT_EQ(reader_.Open(path), 1);
    EXPECT_EQ(local.GetSize(), 5000);
    EXPECT_EQ(reader_.GetSize(), 5000);

    struct {
        int64_t offset;
        int origin;
        int64_t expected;
    } steps[] = {
        {100, SEEK_SET, 100}, {50, SEEK_CUR, 158}, {-7, SEEK_END, 4993}, {-200, SEEK_CUR, 4800},
        {0, SEEK_END, 5000},  {-5000, SEEK_END, 0}, {10, SEEK_CUR, 18},  {-100, SEEK_CUR, -1},
    };
    // Each step reads 8 bytes after seeking, so SEEK_CUR continues from there.
    int64_t position = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + "/" + std::to_string(s.origin));
        const int64_t l = local.Seek(s.offset, s.origin);
        const int64_t r = reader_.Seek(s.offset, s.origin);
        EXPECT_EQ(l, s.expected);
        EXPECT_EQ(r, s.expected);
        if (s.expected < 0) continue;
        position = s.expected;
        std::string fromLocal, fromRemote;
        const int nl = ReadSome(local, 8, fromLocal);
        const int nr = ReadSome(reader_, 8, fromRemote);
        EXPECT_EQ(nl, nr);
        EXPECT_EQ(fromLocal, fromRemote);
        EXPECT_EQ(fromRemote, data.substr(static_cast<size_t>(position), 8));
    }
    EXPECT_EQ(reader_.Seek(0, 7), -1);
    local.Close();
    reader_.Close();
}

}  // namespace

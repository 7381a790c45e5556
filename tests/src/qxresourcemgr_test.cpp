/*
 * Packs small ui trees with the external qv_respack tool into SQLite files under /tmp and checks
 * what qxResourceMgr then serves from them. The fixture builds a new pack for each test and runs
 * the test twice, once straight on the database and once with a qxResourceCache loaded from the
 * same connection, so both routes must give the same answers. Writes made through one manager are
 * read back through another and finally as an HTTP reply. The plain tests after it cover the
 * process-wide cache, managers that open their own connection, and the packer's handling of name
 * clashes, several roots and bad arguments.
 */
#include "tests/common/buildpaths.h"
#include "src/qxresourcemgr.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "tests/src/loopback_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kPacker = std::string(QV_BINARY_DIR) + "/tools/qv_respack";

// A file that cannot be opened yields an empty string, so a missing log shows up as a failed
// search in the calling test.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of its statement, before utimes runs. Were it still
// open, the flush on closing would replace the chosen time with the current one.
void WriteFileAt(const std::string& path, const std::string& bytes, int64_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimes(path.c_str(), tv);
}

// Each argument is wrapped in single quotes for the shell, so it must not contain one itself. The
// result is the tool's exit status, or -1 if it did not exit normally; the tool's output is
// discarded.
int RunPacker(const std::vector<std::string>& args) {
    std::string cmd = "'" + kPacker + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// windowBits selects the format as zlib defines it: 15 expects a zlib stream, and 31 (15 + 16) a
// gzip one. The output is limited to 1 MiB, and anything short of a complete stream gives the
// marker text, which cannot equal a page.
std::string Inflate(const std::string& data, int windowBits) {
    z_stream zs{};
    inflateInit2(&zs, windowBits);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// The length is given because the bytes contain zeros: built from the pointer alone, the string
// would end after 7 of its 14 bytes.
const std::string kGif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
// The value is above 2147483647, so passing it through a signed 32-bit integer anywhere between
// file, row and reply would change it.
const int64_t kLateTime = 4102444800LL;  // 2100-01-01: beyond 32 bits

// 300 lines of 35 bytes make 10500 bytes of repetitive text, so both compressed forms come out
// smaller than the original.
std::string Page() {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "<div class=\"row\">login row " + std::to_string(i % 9) + "</div>\n";
    return s;
}

// A ui/ tree packed by the build tool into a fresh pack per test.
class ResourcePack : public testing::TestWithParam<bool> {
protected:
    // The order matters: the tree is written first, then packed, then opened, and the cache is
    // filled last from the open database. The fatal assertions stop the setup at the first step
    // that fails.
    void SetUp() override {
        char pattern[] = "/tmp/qxres_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_ui = m_dir + "/ui";
        m_pack = m_dir + "/Qorval.res";
        WriteFileAt(m_ui + "/mlogin.html", Page(), 1700000000);
        WriteFileAt(m_ui + "/js/init.js", "var x = 1;\n", kLateTime);
        WriteFileAt(m_ui + "/img/busy.gif", kGif, 1600000000);
        WriteFileAt(m_ui + "/css/qorval_new.css", "body{}", 1600000001);
        WriteFileAt(m_ui + "/js/helperfunctions.js", "", 1600000002);
        // Not packed: the CMake file, hidden entries, npm's tree, unserved extensions.
        WriteFileAt(m_ui + "/CMakeLists.txt", "# build", 1);
        WriteFileAt(m_ui + "/.hidden.js", "x", 1);
        WriteFileAt(m_ui + "/node_modules/dep/index.js", "x", 1);
        WriteFileAt(m_ui + "/package.json", "{}", 1);
        WriteFileAt(m_ui + "/src/notes.md", "x", 1);
        // The -d option makes the tool write a dependency file beside the pack, which BuilderRows
        // reads.
        ASSERT_EQ(RunPacker({"-d", m_dir + "/pack.d", m_pack, m_ui}), 0);
        m_log.SetPath((m_dir + "/Qorval.log").c_str());
        ASSERT_EQ(OpenSQLiteDB(m_pack.c_str(), m_db, nullptr, 1, nullptr, nullptr), 1);
        if (Cached()) {
            m_cache = std::make_shared<qxResourceCache>();
            ASSERT_EQ(m_cache->Load(m_db.m_db, &m_log), 1);
        }
    }
    // The database and the log are members and may still be open here; on POSIX systems their
    // files can be unlinked regardless.
    void TearDown() override { fs::remove_all(m_dir); }

    bool Cached() const { return GetParam(); }
    // Managers from one test share the same connection, log and cache. In the Direct run m_cache
    // is null.
    std::unique_ptr<qxResourceMgr> Mgr() {
        auto mgr = std::make_unique<qxResourceMgr>(m_db, &m_log);
        mgr->SetCache(m_cache);
        return mgr;
    }
    std::string Log() const { return Slurp(m_dir + "/Qorval.log"); }

    std::string m_dir, m_ui, m_pack;
    qxLogger m_log{"Qorval"};
    qxSQLiteDB m_db;
    std::shared_ptr<qxResourceCache> m_cache;
};

// Names are stored relative to the packed root, times come from the source files, and change_flag
// starts at 0. The empty script must still be a blob of length 0 and not a null.
TEST_P(ResourcePack, BuilderRows) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m_db.m_db,
                                 "SELECT res_name, length(res_content), res_lastwritetime, change_flag, "
                                 "typeof(res_content) FROM resources ORDER BY res_name",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "," +
                std::to_string(sqlite3_column_int(st, 1)) + "," + std::to_string(sqlite3_column_int64(st, 2)) +
                "," + std::to_string(sqlite3_column_int(st, 3)) + "," +
                reinterpret_cast<const char*>(sqlite3_column_text(st, 4)) + ";";
    }
    sqlite3_finalize(st);
    EXPECT_EQ(rows, "css/qorval_new.css,6,1600000001,0,blob;img/busy.gif,14,1600000000,0,blob;"
                    "js/helperfunctions.js,0,1600000002,0,blob;js/init.js,11,4102444800,0,blob;"
                    "mlogin.html," + std::to_string(Page().size()) + ",1700000000,0,blob;");
    // The dependency file names every packed file and the directories walked.
    std::string dep = Slurp(m_dir + "/pack.d");
    // The dependency text starts with the pack as the target of a make-style rule.
    EXPECT_EQ(dep.rfind(m_pack + ":", 0), 0u) << dep;
    EXPECT_NE(dep.find(m_ui + "/js/init.js"), std::string::npos);
    // The trailing blank and backslash single out the directory's own entry; a search for /js
    // alone would also be satisfied by /js/init.js.
    EXPECT_NE(dep.find(m_ui + "/js \\"), std::string::npos);
    EXPECT_EQ(dep.find("node_modules"), std::string::npos);
}

TEST_P(ResourcePack, ReadsIgnoreCase) {
    auto mgr = Mgr();
    int n = -1;
    const char* js = mgr->ReadFile("JS/Init.JS", &n);
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(js, "var x = 1;\n");
    const char* gif = mgr->ReadFile("img/busy.gif", &n);
    ASSERT_EQ(n, 14);
    EXPECT_EQ(std::string(gif, 14), kGif);
    // The terminator lies one past the reported 14 bytes, so text files can be used as C strings
    // while binary files rely on the length.
    EXPECT_EQ(gif[14], 0);  // zero-terminated
    // Missing: a non-null empty buffer.
    const char* none = mgr->ReadFile("nothere.html", &n);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(none, "");
    // ReadFile gives the same empty result for a missing file and an empty one. GetEntry tells
    // them apart: null for the missing name, an entry with no bytes for the empty script.
    EXPECT_EQ(mgr->GetEntry("nothere.html"), nullptr);
    auto empty = mgr->GetEntry("js/helperfunctions.js");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->bytes.size(), 0u);
}

// IsModifiedSince takes the client's time as decimal text and answers 1 only if the stored time is
// strictly later: 1699999999 against 1700000000 gives 1, and equal times give 0. The out-pointer
// for the stored time may be null.
TEST_P(ResourcePack, TimesAre64Bit) {
    auto mgr = Mgr();
    EXPECT_EQ(mgr->GetFileModificationTime("js/init.js"), kLateTime);
    EXPECT_EQ(mgr->GetFileModificationTime("MLOGIN.html"), 1700000000);
    EXPECT_EQ(mgr->GetFileModificationTime("nothere.html"), 0);
    int64_t stored = -1;
    EXPECT_EQ(mgr->IsModifiedSince("mlogin.html", "", &stored), 1);  // empty reads as 0
    EXPECT_EQ(stored, 1700000000);
    EXPECT_EQ(mgr->IsModifiedSince("mlogin.html", "1700000000", &stored), 0);
    EXPECT_EQ(mgr->IsModifiedSince("mlogin.html", "1699999999", nullptr), 1);
    EXPECT_EQ(mgr->IsModifiedSince("js/init.js", "4102444799", nullptr), 1);
    EXPECT_EQ(mgr->IsModifiedSince("js/init.js", "4102444800", nullptr), 0);
}

// Both copies are inflated and compared with the source, so a flag that is set without usable data
// fails. The gzip wrapper alone takes 18 bytes, which is why the 6-byte stylesheet has no
// compressed copy.
TEST_P(ResourcePack, EntriesCarryCompressedCopies) {
    auto mgr = Mgr();
    auto page = mgr->GetEntry("mlogin.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->name, "mlogin.html");
    EXPECT_EQ(page->mtime, 1700000000);
    ASSERT_TRUE(page->Compressed().hasGzip);
    ASSERT_TRUE(page->Compressed().hasDeflate);
    EXPECT_EQ(Inflate(page->Compressed().gzip, 31), Page());
    EXPECT_EQ(Inflate(page->Compressed().deflate, 15), Page());
    auto css = mgr->GetEntry("css/qorval_new.css");  // six bytes never shrink
    ASSERT_NE(css, nullptr);
    EXPECT_FALSE(css->Compressed().hasGzip);
    EXPECT_FALSE(css->Compressed().hasDeflate);
}

int64_t FixedClock() { return 1800000000; }

// In the Cached run the managers share one cache, so the write has to reach the cache as well as
// the row for the later reads to see it.
TEST_P(ResourcePack, WriteFileChangesTheNextETag) {
    auto mgr = Mgr();
    qxResourceMgr::SetClockForTest(FixedClock);
    qxString content("var x = 2; // edited\n");
    EXPECT_EQ(mgr->WriteFile("js/init.js", content), 1);
    // The clock is static and would leak into later tests. No fatal assertion stands between
    // setting and resetting it, so the reset runs even if the write fails.
    qxResourceMgr::SetClockForTest(nullptr);
    int n = 0;
    EXPECT_STREQ(mgr->ReadFile("js/init.js", &n), "var x = 2; // edited\n");
    EXPECT_EQ(mgr->GetFileModificationTime("js/init.js"), 1800000000);
    // A second object sees the write as well.
    auto other = Mgr();
    EXPECT_EQ(other->GetFileModificationTime("JS/INIT.JS"), 1800000000);
    // The row is marked as a user change.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(m_db.m_db, "SELECT change_flag, res_lastwritetime FROM resources WHERE res_name='js/init.js'",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int64(st, 1), 1800000000);
    sqlite3_finalize(st);

    // The static reply of the file now carries the new ETag.
    auto entry = other->GetEntry("js/init.js");
    ASSERT_NE(entry, nullptr);
    loopback::Exchange ex = loopback::Serve("GET /js/init.js HTTP/1.1\r\n\r\n", [&](qxHttpRequest& req, int) {
        req.SendFileResponse(*entry, GetMimeType(".js"), nullptr, 1);
    });
    std::string head, body;
    loopback::SplitReply(ex.reply, head, body);
    // The tag is the modification time, an underscore and the byte length, here 1800000000_21 for
    // the 21 bytes written.
    EXPECT_EQ(loopback::HeaderOf(head, "ETag"), "1800000000_" + std::to_string(content.GetLength()));
    EXPECT_EQ(body, content.GetText());
}

// Reads fold letter case but writes do not, so JS/init.js can be read under that spelling and yet
// not written. A refused write returns 0, logs the name and leaves the stored time alone.
TEST_P(ResourcePack, WriteFileOfUnknownNameIsRefused) {
    auto mgr = Mgr();
    EXPECT_EQ(mgr->WriteFile("nothere.js", qxString("x")), 0);
    // Writes compare the name exactly.
    EXPECT_EQ(mgr->WriteFile("JS/init.js", qxString("x")), 0);
    EXPECT_EQ(mgr->GetFileModificationTime("js/init.js"), kLateTime);
    std::string log = Log();
    EXPECT_NE(log.find("qxresourcemgr("), std::string::npos) << log;
    EXPECT_NE(log.find("ErrCode:-1 ErrMsg:WriteFile: Unable to locate resource nothere.js"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to locate resource JS/init.js"), std::string::npos);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(m_db.m_db, "SELECT count(*) FROM resources", -1, &st, nullptr);
    sqlite3_step(st);
    EXPECT_EQ(sqlite3_column_int(st, 0), 5);  // rows are never added
    sqlite3_finalize(st);
}

// Each thread has its own manager, but all of them share the connection and, in the Cached run,
// the cache. 4 threads with 100 reads each must give 400 results of the right length; a null or a
// wrong size lowers the count.
TEST_P(ResourcePack, ReadsFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto mgr = Mgr();
            for (int i = 0; i < 100; ++i) {
                int n = 0;
                const char* p = mgr->ReadFile(i % 2 ? "mlogin.html" : "js/init.js", &n);
                if (p && n == static_cast<int>(i % 2 ? Page().size() : 11)) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 400) << Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, ResourcePack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Cached" : "Direct"; });

// No SetCache call is made here: a manager built on a database with the same path finds the shared
// cache by itself.
TEST(ResourceMgr, SharedCacheIsPickedUpByPath) {
    char pattern[] = "/tmp/qxres_shared.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    WriteFileAt(dir + "/ui/mindex.html", "<html></html>", 1650000000);
    ASSERT_EQ(RunPacker({dir + "/Qorval.res", dir + "/ui"}), 0);
    {
        qxSQLiteDB db;
        ASSERT_EQ(OpenSQLiteDB((dir + "/Qorval.res").c_str(), db, nullptr, 1, nullptr, nullptr), 1);
        ASSERT_EQ(qxResourceMgr::LoadSharedCache(db, nullptr), 1);
        ASSERT_NE(qxResourceMgr::GetSharedCache(), nullptr);
        EXPECT_EQ(qxResourceMgr::GetSharedCache()->Count(), 1);
        // Remove the row behind the cache's back: a reader on the cache does not notice.
        char* err = nullptr;
        // The delete goes straight to SQLite, so the cache still holds the page while the table is
        // empty. That makes it visible which of the two answers a read.
        sqlite3_exec(db.m_db, "DELETE FROM resources", nullptr, nullptr, &err);
        {
            qxResourceMgr mgr(db, nullptr);
            int n = 0;
            EXPECT_STREQ(mgr.ReadFile("MINDEX.HTML", &n), "<html></html>");
        }
        // The cache is process-wide and has to be dropped before the direct manager is built,
        // which then sees the empty table. n starts at 5 there to prove that a miss writes the 0.
        qxResourceMgr::FreeSharedCache();
        EXPECT_EQ(qxResourceMgr::GetSharedCache(), nullptr);
        qxResourceMgr direct(db, nullptr);
        int n = 5;
        EXPECT_STREQ(direct.ReadFile("mindex.html", &n), "");
        EXPECT_EQ(n, 0);
    }
    fs::remove_all(dir);
}

// Inner blocks end each manager's life before the directory is removed. The three cases are a good
// pack, a path whose directory does not exist, and a database without the resources table.
TEST(ResourceMgr, OwnConnectionAndOpenFailure) {
    char pattern[] = "/tmp/qxres_open.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    qxLogger log("Qorval");
    log.SetPath((dir + "/Qorval.log").c_str());
    WriteFileAt(dir + "/ui/a.txt", "A", 1);
    ASSERT_EQ(RunPacker({dir + "/Qorval.res", dir + "/ui"}), 0);
    {
        qxResourceMgr mgr((dir + "/Qorval.res").c_str(), &log);
        ASSERT_EQ(mgr.Open(), 1);
        int n = 0;
        EXPECT_STREQ(mgr.ReadFile("A.TXT", &n), "A");
    }
    {
        std::string bad = dir + "/missing/dir/Qorval.res";
        qxResourceMgr mgr(bad.c_str(), &log);
        EXPECT_EQ(mgr.Open(), 0);
        EXPECT_NE(Slurp(dir + "/Qorval.log").find("ErrCode:-2 ErrMsg:Open: Unable to open database " + bad),
                  std::string::npos);
    }
    {
        // A database without the table: reads fail and are logged.
        qxResourceMgr mgr((dir + "/empty.db").c_str(), &log);
        // Open succeeds although nothing created empty.db beforehand, so its success does not
        // prove that the table exists.
        ASSERT_EQ(mgr.Open(), 1);
        int n = 0;
        // A statement that cannot be prepared gives null, unlike the empty buffer for a missing
        // name. The time and write calls return the same 0 as for an unknown name, so only the log
        // tells the two apart.
        EXPECT_EQ(mgr.ReadFile("a.txt", &n), nullptr);
        EXPECT_EQ(mgr.GetFileModificationTime("a.txt"), 0);
        EXPECT_EQ(mgr.WriteFile("a.txt", qxString("B")), 0);
        std::string text = Slurp(dir + "/Qorval.log");
        EXPECT_NE(text.find("ReadFile: Unable to prepare SQLite statement SELECT res_content FROM resources WHERE "
                            "lower(res_name) = lower(?)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("GetFileModificationTime: Unable to prepare SQLite statement"), std::string::npos);
        EXPECT_NE(text.find("WriteFile: Unable to prepare SQLite statement update resources"), std::string::npos);
    }
    fs::remove_all(dir);
}

// An empty tree still yields a pack with its table, which is why the read gives an empty buffer
// and not null.
TEST(ResourceBuilder, EmptyTreeCaseClashAndLaterRoots) {
    char pattern[] = "/tmp/qxres_builder.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    fs::create_directories(dir + "/empty");
    ASSERT_EQ(RunPacker({dir + "/empty.res", dir + "/empty"}), 0);
    {
        qxResourceMgr mgr((dir + "/empty.res").c_str(), nullptr);
        ASSERT_EQ(mgr.Open(), 1);
        int n = 1;
        EXPECT_STREQ(mgr.ReadFile("mlogin.html", &n), "");
        EXPECT_EQ(n, 0);
    }
    // Two names that differ only in letter case cannot both be served.
    WriteFileAt(dir + "/clash/A.js", "1", 1);
    WriteFileAt(dir + "/clash/a.js", "2", 1);
    // Reads ignore case, so A.js and a.js within one root would compete for the same request. The
    // tool refuses and leaves neither a pack nor its temporary file. The test needs a file system
    // that keeps the two names apart.
    EXPECT_NE(RunPacker({dir + "/clash.res", dir + "/clash"}), 0);
    EXPECT_FALSE(fs::exists(dir + "/clash.res"));
    EXPECT_FALSE(fs::exists(dir + "/clash.res.tmp"));
    // A later root replaces a file of the same name; -x skips a directory.
    WriteFileAt(dir + "/one/js/api.js", "first", 1);
    WriteFileAt(dir + "/one/src/x.js", "skipped", 1);
    WriteFileAt(dir + "/two/JS/API.js", "second", 2);
    // Across roots the same clash is an override: JS/API.js from the second root replaces
    // js/api.js from the first, even though the case differs. The skipped src directory then reads
    // as missing.
    ASSERT_EQ(RunPacker({"-x", "src", dir + "/both.res", dir + "/one", dir + "/two"}), 0);
    {
        qxResourceMgr mgr((dir + "/both.res").c_str(), nullptr);
        ASSERT_EQ(mgr.Open(), 1);
        int n = 0;
        EXPECT_STREQ(mgr.ReadFile("js/api.js", &n), "second");
        EXPECT_STREQ(mgr.ReadFile("src/x.js", &n), "");
    }
    EXPECT_NE(RunPacker({dir + "/x.res"}), 0);                   // usage
    EXPECT_NE(RunPacker({dir + "/x.res", dir + "/nothere"}), 0);  // missing root
    fs::remove_all(dir);
}

TEST(ResourceBuilder, TheBuildPacksTheUiTree) {
    // The default build lays out bin/qorval and res/Qorval.res side by side.
    const std::string pack = std::string(QV_BINARY_DIR) + "/res/Qorval.res";
    // Checking for the file first matters, because opening a missing database can succeed, as the
    // empty.db case shows, and would hide a pack that was never built.
    ASSERT_TRUE(fs::exists(pack)) << pack;
    qxResourceMgr mgr(pack.c_str(), nullptr);
    ASSERT_EQ(mgr.Open(), 1);
    int n = -1;
    // Null would mean the query could not be prepared, so a non-null result shows the table is
    // there whether or not the page was packed.
    EXPECT_NE(mgr.ReadFile("mlogin.html", &n), nullptr);  // present or not, the table is there
    EXPECT_GE(n, 0);
}

}  // namespace

// The own log viewer over HTTP: the tail of the main log and its truncation, for the
// administrator and refused to a user without the all-permissions right.
#include "querylog/log.h"

#include <iconv.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "src/qxlogger.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogViewer : public ::testing::Test {
protected:
    std::string LogPath() const { return g_MainLog->GetPath(); }
    // The RESPONSE text of an action.
    std::string Text(const std::string& session, const std::string& action) {
        const std::string envelope =
            t.As(session, action.find('=') == std::string::npos ? ActionForm("Log", action) : action);
        Json::Value v;
        std::string errors;
        std::istringstream in(envelope);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << envelope;
        m_status = v["STATUS"].asString();
        return v["RESPONSE"].asString();
    }

    AdminEnv t;
    std::string m_status;
};

TEST_F(LogViewer, ShowsTheTailAndClears) {
    ASSERT_TRUE(g_MainLog);
    g_MainLog->Msg("a short line with \"quotes\" and <tags>");
    std::string log = ReadAll(LogPath());
    ASSERT_LT(log.size(), 8192u);
    // A short log comes whole after the heading.
    EXPECT_EQ(Text(t.admin, "ShowLog"), "Last 8KB\n" + log);
    EXPECT_EQ(m_status, "SUCCESS");

    // A long one from the first line start within its last 8192 bytes.
    for (int i = 0; i < 400; ++i) g_MainLog->Msg(("line " + std::to_string(i) + std::string(20, 'x')).c_str());
    log = ReadAll(LogPath());
    ASSERT_GT(log.size(), 8192u);
    const std::string window = log.substr(log.size() - 8192);
    const std::string tail = window.substr(window.find("\n[") + 1);
    EXPECT_EQ(Text(t.admin, "ShowLog"), "Last 8KB\n" + tail);

    // Clearing leaves the line that says who cleared; the next tail shows the lines since.
    EXPECT_EQ(Text(t.admin, "ClearLog"), "");
    EXPECT_EQ(m_status, "SUCCESS");
    log = ReadAll(LogPath());
    EXPECT_NE(log.find("Msg:Log cleared by Qorval-user 'admin'\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("line 1"), std::string::npos);
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
    g_MainLog->Msg("after the clear");
    EXPECT_EQ(Text(t.admin, "ShowLog"), "Last 8KB\n" + ReadAll(LogPath()));

    // Any other action: the empty reply.
    EXPECT_EQ(Text(t.admin, "Tail"), "");
    EXPECT_EQ(m_status, "SUCCESS");
}

// The larger windows the page reads to search, and the whole log as a file.
TEST_F(LogViewer, LargerWindowsAndDownload) {
    ASSERT_TRUE(g_MainLog);
    EXPECT_EQ(Text(t.admin, "ClearLog"), "");
    for (int i = 0; i < 12000; ++i) g_MainLog->Msg(("row " + std::to_string(i) + std::string(20, 'y')).c_str());
    const std::string log = ReadAll(LogPath());
    ASSERT_GT(log.size(), 256u * 1024u);
    const std::string window = log.substr(log.size() - 256u * 1024u);
    const std::string tail = window.substr(window.find("\n[") + 1);
    EXPECT_EQ(Text(t.admin, ActionForm("Log", "ShowLog", {{"size", "256"}})), "Last 256KB\n" + tail);
    // A window larger than the log: the whole log.
    EXPECT_EQ(Text(t.admin, ActionForm("Log", "ShowLog", {{"size", "1024"}})), "Last 1024KB\n" + log);
    // No size: the 8 KB tail as before.
    EXPECT_EQ(Text(t.admin, ActionForm("Log", "ShowLog", {{"size", ""}})).rfind("Last 8KB\n", 0), 0u);
    for (const char* bad : {"0", "9", "-8", "100000", "x"}) {
        EXPECT_EQ(Text(t.admin, ActionForm("Log", "ShowLog", {{"size", bad}})), "The log window must be 8, 256, 1024 or 4096 KB.") << bad;
        EXPECT_EQ(m_status, "FAILURE") << bad;
    }

    const std::string reply = t.env.Post(ActionForm("Log", "DownloadLog"), "Cookie: " + t.admin + "\r\n");
    EXPECT_NE(reply.find("Content-Disposition: attachment; filename=\"Qorval.log\""), std::string::npos) << reply.substr(0, 400);
    EXPECT_NE(reply.find("Content-type: text/plain"), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(Body(reply), ReadAll(LogPath()));
}

// Zero bytes in the log (a file cut while another writer held a later offset leaves a run of
// them) are bytes like any other: every window shows them and the download carries the whole
// file, the zeros and everything after them.
TEST_F(LogViewer, ZeroBytesAreShownAndDownloadedWithEverythingAfterThem) {
    ASSERT_TRUE(g_MainLog);
    EXPECT_EQ(Text(t.admin, "ClearLog"), "");
    const std::string zeros(300u * 1024u, '\0');
    g_MainLog->AppendRaw(zeros.data(), zeros.size());
    for (int i = 0; i < 12000; ++i) g_MainLog->Msg(("row " + std::to_string(i) + std::string(20, 'y')).c_str());
    const std::string oneZero = std::string("[8.9.7] [x] Msg:a zero ") + '\0' + " inside\n";
    g_MainLog->AppendRaw(oneZero.data(), oneZero.size());
    g_MainLog->Msg("the last line");
    const std::string log = ReadAll(LogPath());
    ASSERT_GT(log.size(), 600u * 1024u);
    for (int kb : {8, 256, 1024}) {
        SCOPED_TRACE(kb);
        const std::string window = log.substr(log.size() - std::min<size_t>(log.size(), kb * 1024u));
        const std::string tail = log.size() > kb * 1024u ? window.substr(window.find("\n[") + 1) : log;
        const std::string shown = Text(t.admin, ActionForm("Log", "ShowLog", {{"size", std::to_string(kb)}}));
        EXPECT_EQ(shown.size(), std::string("Last " + std::to_string(kb) + "KB\n").size() + tail.size());
        EXPECT_TRUE(shown == "Last " + std::to_string(kb) + "KB\n" + tail);
        EXPECT_NE(shown.find("the last line"), std::string::npos);
        // The reply is JSON a browser reads: the zero byte escaped, never raw.
        const std::string envelope = t.As(t.admin, ActionForm("Log", "ShowLog", {{"size", std::to_string(kb)}}));
        EXPECT_EQ(envelope.find('\0'), std::string::npos);
        EXPECT_NE(envelope.find("a zero \\u0000 inside"), std::string::npos);
    }
    // The whole file, zeros and all.
    const std::string body = Body(t.env.Post(ActionForm("Log", "DownloadLog"), "Cookie: " + t.admin + "\r\n"));
    EXPECT_EQ(body.size(), log.size());
    EXPECT_TRUE(body == log);
}

// Whether text is well-formed UTF-8, as glibc's converter (a strict decoder) reads it.
bool StrictUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::string out(in.size() * 4 + 16, '\0');
    char* from = &in[0];
    char* to = &out[0];
    size_t left = in.size(), room = out.size();
    const bool ok = iconv(cd, &from, &left, &to, &room) != static_cast<size_t>(-1) && left == 0 &&
                    iconv(cd, nullptr, nullptr, &to, &room) != static_cast<size_t>(-1);
    iconv_close(cd);
    return ok;
}

// A log that holds bytes that are no UTF-8 (a text of another encoding, a line cut mid-character)
// is shown in replies that are valid UTF-8 and valid JSON: each such byte as the Latin-1
// character it stands for, well-formed characters as they are; the download keeps every byte.
TEST_F(LogViewer, BytesThatAreNoUtf8AreShownAsLatin1InValidJson) {
    ASSERT_TRUE(g_MainLog);
    struct Case {
        const char* what;
        std::string bytes;  // the end of the log
        std::string shown;  // what the window shows of them (UTF-8)
        bool raw = false;   // the reply carries the bytes themselves, unescaped
    } const cases[] = {
        {"a Latin-1 letter", "caf\xe9 au lait\n", "caf\xc3\xa9 au lait\n"},
        {"a lone continuation byte", "a\x80z\n", "a\xc2\x80z\n"},
        {"an overlong slash", "\xc0\xaf\n", "\xc3\x80\xc2\xaf\n"},
        {"an overlong three-byte form", "\xe0\x80\xaf\n", "\xc3\xa0\xc2\x80\xc2\xaf\n"},
        {"a surrogate", "\xed\xa0\x80\n", "\xc3\xad\xc2\xa0\xc2\x80\n"},
        {"above U+10FFFF", "\xf4\x90\x80\x80\n", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\n"},
        {"bytes no sequence begins with", "\xf5\xfe\xff\n", "\xc3\xb5\xc3\xbe\xc3\xbf\n"},
        {"a sequence cut by a plain byte", "\xe2\x82x\n", "\xc3\xa2\xc2\x82x\n"},
        {"a character cut by the end of the file", "euro \xe2\x82", "euro \xc3\xa2\xc2\x82"},
        {"well-formed characters stay", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\n",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\n", true},
        {"markup and controls as before", "<b>\x01\"\n", "<b>\x01\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Text(t.admin, "ClearLog"), "");
        // Written as they are (the logger ends everything it writes with a line feed of its own).
        std::ofstream(LogPath(), std::ios::app | std::ios::binary) << "[8.9.7] [x] Msg:" << c.bytes;
        const std::string log = ReadAll(LogPath());
        for (int kb : {8, 256}) {
            const std::string envelope = t.As(t.admin, ActionForm("Log", "ShowLog", {{"size", std::to_string(kb)}}));
            EXPECT_TRUE(StrictUtf8(envelope)) << kb;
            if (c.raw) EXPECT_NE(envelope.find(c.bytes.substr(0, c.bytes.size() - 1)), std::string::npos);
            const std::string shown = Text(t.admin, ActionForm("Log", "ShowLog", {{"size", std::to_string(kb)}}));
            EXPECT_EQ(m_status, "SUCCESS");
            ASSERT_GE(shown.size(), c.shown.size());
            EXPECT_TRUE(shown.compare(shown.size() - c.shown.size(), c.shown.size(), c.shown) == 0)
                << kb << ": " << shown.substr(shown.size() - c.shown.size());
            EXPECT_EQ(shown.rfind("Last " + std::to_string(kb) + "KB\n", 0), 0u);
        }
        const std::string body = Body(t.env.Post(ActionForm("Log", "DownloadLog"), "Cookie: " + t.admin + "\r\n"));
        EXPECT_TRUE(body == log);
        EXPECT_EQ(body.compare(body.size() - c.bytes.size(), c.bytes.size(), c.bytes), 0);
    }
}

TEST_F(LogViewer, NeedsTheAllPermissionsRight) {
    FixtureUser user{"operator", QuickHash("pw")};
    user.permissions = 31;
    const std::string session = t.SignIn(user, "pw", "127.0.0.71");
    ASSERT_FALSE(session.empty());
    g_MainLog->Msg("kept");
    const std::string before = ReadAll(LogPath());
    for (const char* action : {"ShowLog", "ClearLog", "DownloadLog"}) {
        EXPECT_EQ(Text(session, action), "Permission denied") << action;
        EXPECT_EQ(m_status, "FAILURE") << action;
    }
    EXPECT_EQ(ReadAll(LogPath()), before);
}

}  // namespace

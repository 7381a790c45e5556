// The counter tests' fixture: a private directory with its own main log, a CounterMgr
// instance started on a shipped file and a user file of the test's choosing, shipped files
// built from source trees by the build's own qv_countersdef, and small SQLite helpers.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxlogger.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace counterstest {

namespace fs = std::filesystem;
using Rows = collecttest::Rows;

inline std::string ShippedDef() { return std::string(QV_BINARY_DIR) + "/res/Counters.def"; }
inline std::string SourceTree() { return std::string(QV_SOURCE_DIR) + "/res/counters"; }
inline std::string InitScript() { return std::string(QV_SOURCE_DIR) + "/ui/js/init.js"; }
inline std::string FixtureDir() { return std::string(QV_SOURCE_DIR) + "/tests/counters/fixtures"; }

using collecttest::Query;
using collecttest::Value;

// Runs sql on path, creating the file when missing.
inline void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "") << " in " << sql.substr(0, 200);
    sqlite3_free(error);
    sqlite3_close(db);
}

inline std::string ReadText(const std::string& path) { return qvtest::ReadFile(path); }

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Copies the shipped source tree into dir.
inline void CopyTree(const std::string& dir) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(SourceTree()))
        fs::copy_file(entry.path(), fs::path(dir) / entry.path().filename(), fs::copy_options::overwrite_existing);
}

// Replaces the first occurrence of from in a file of a tree; fails the test when absent.
inline void Edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ReadText(path);
    size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at) << from << " in " << path;
    text.replace(at, from.size(), to);
    WriteText(path, text);
}

struct ToolResult {
    int exitCode = -1;
    std::string errors;
};

// Runs the build's qv_countersdef.
inline ToolResult RunBuilder(const std::string& sources, const std::string& init, const std::string& output) {
    std::string errorsPath = output + ".stderr";
    std::string command = "'" + std::string(QV_BINARY_DIR) + "/tools/qv_countersdef' '" + sources + "' '" + init +
                          "' '" + output + "' 2>'" + errorsPath + "'";
    int status = system(command.c_str());
    ToolResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.errors = ReadText(errorsPath);
    return result;
}

class CountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv_counterdefs_XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        m_log = new qxLogger("8.9.7");
        m_log->SetPath((m_dir / "Qorval.log").c_str());
        m_savedLog = g_MainLog;
        g_MainLog = m_log;
        m_user = (m_dir / "Counters.def").string();
    }
    void TearDown() override {
        CounterMgr::DestroyInstance();
        CounterMgr::SetFailSchemaStepForTest(nullptr);
        g_MainLog = m_savedLog;
        delete m_log;
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // A new manager on the shipped file and the test's user file, as one start of the program.
    CounterMgr* Start(const std::string& shipped = ShippedDef(), int expected = 1) {
        CounterMgr::DestroyInstance();
        CounterMgr* mgr = CounterMgr::CreateInstance();
        EXPECT_EQ(expected, mgr->Initialize(shipped.c_str(), m_user.c_str()));
        return mgr;
    }
    std::string Log() const { return ReadText((m_dir / "Qorval.log").string()); }
    void ClearLog() { WriteText((m_dir / "Qorval.log").string(), ""); }
    // Error lines of the log ("ErrCode:" lines).
    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line))
            if (line.find("ErrCode:") != std::string::npos) lines.push_back(line);
        return lines;
    }
    int Count(const std::string& text) const {
        std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Builds a shipped file from a source tree into the test directory.
    std::string BuildShipped(const std::string& tree, const std::string& name) {
        std::string out = (m_dir / name).string();
        ToolResult result = RunBuilder(tree, InitScript(), out);
        EXPECT_EQ(0, result.exitCode) << result.errors;
        return out;
    }

    fs::path m_dir;
    std::string m_user;
    qxLogger* m_log = nullptr;
    qxLogger* m_savedLog = nullptr;
};

}  // namespace counterstest

// The README as a newcomer follows it. Every shell command it shows runs here (the service's
// against stand-ins for systemctl and useradd, in private folders for /opt/qorval and
// /var/lib), every path it shows is where the program puts that file, its grants are enough
// for what the collector asks a MariaDB server, its settings are documented and read, and its
// list of documents is complete. A command or path the checks here do not know fails the
// first test, so nothing new in the README goes unchecked.
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "platform/qxservicecontrol.h"
#include "service/pathmgr.h"
#include "src/qxsecret.h"
#include "tests/common/buildpaths.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/service/qorval_run.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qvtest::AppDataDir;

// ---------- reading the README ----------

struct Block {
    std::string lang;
    std::vector<std::string> lines;  // without the fence's indentation; blank lines dropped
};

struct Readme {
    std::string text;
    std::vector<Block> blocks;
    std::vector<std::string> spans;  // `...` outside the blocks
};

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

const Readme& ReadReadme() {
    static const Readme readme = [] {
        Readme r;
        r.text = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/README.md");
        std::istringstream in(r.text);
        std::string line, prose;
        Block* open = nullptr;
        while (std::getline(in, line)) {
            const std::string t = Trim(line);
            if (t.rfind("```", 0) == 0) {
                if (open) {
                    open = nullptr;
                } else {
                    r.blocks.push_back({t.substr(3), {}});
                    open = &r.blocks.back();
                }
            } else if (open) {
                if (!t.empty()) open->lines.push_back(t);
            } else {
                prose += line + "\n";
            }
        }
        std::regex span("`([^`\n]+)`");
        for (std::sregex_iterator it(prose.begin(), prose.end(), span), end; it != end; ++it)
            r.spans.push_back((*it)[1].str());
        return r;
    }();
    return readme;
}

std::vector<std::string> Lines(const std::string& lang) {
    std::vector<std::string> out;
    for (const Block& b : ReadReadme().blocks)
        if (b.lang == lang) out.insert(out.end(), b.lines.begin(), b.lines.end());
    return out;
}

// The text of the section "## <title>" up to the next one.
std::string Section(const std::string& text, const std::string& title) {
    size_t at = text.find("\n## " + title + "\n");
    if (at == std::string::npos) return "";
    size_t end = text.find("\n## ", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Paths the README shows: spans and words of shell lines that hold a "/" (addresses aside).
std::set<std::string> ShownPaths() {
    std::set<std::string> paths;
    auto take = [&](const std::string& word) {
        if (word.find('/') != std::string::npos && word.find("://") == std::string::npos) paths.insert(word);
    };
    for (const std::string& span : ReadReadme().spans)
        if (span.find(' ') == std::string::npos) take(span);
    for (const std::string& line : Lines("sh")) {
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');  // an assignment's value
            take(eq == std::string::npos ? w : w.substr(eq + 1));
        }
    }
    return paths;
}

std::vector<std::string> PathsUnder(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& p : ShownPaths())
        if (p.rfind(prefix, 0) == 0) out.push_back(p);
    return out;
}

// The shell lines each flow below runs, as the README shows them.
const std::vector<std::string> kFirstStartLines = {
    "make run",
    "make test",
    "QORVAL_APPDATA=$PWD/var build/bin/qorval --set-admin-password",
};
const std::vector<std::string> kServiceLines = {
    "sudo install -D -m 0755 build/bin/qorval /opt/qorval/bin/qorval",
    "sudo install -D -m 0644 -t /opt/qorval/res build/res/Qorval.res build/res/Counters.def build/res/Udo.def",
    "sudo /opt/qorval/bin/qorval -c",
    "sudo cat /var/lib/Drevon/Qorval/initial-admin-password",
    "sudo journalctl -u qorval",
    "sudo systemctl stop qorval",
    "sudo -u qorval /opt/qorval/bin/qorval --set-admin-password",
    "sudo systemctl start qorval",
    "sudo /opt/qorval/bin/qorval -d",
};
// Where a shown path is checked: its beginning.
const char* const kPathPrefixes[] = {"docs/",     "tools/",  "var/Drevon/Qorval/", "$PWD/var", "build/",
                                     "/opt/qorval/", "/var/lib/Drevon/Qorval/", "/etc/systemd/system/",
                                     "/proc",     "/home",              "/root"};

// ---------- running commands ----------

struct Ran {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs the line with /bin/sh in dir, with the extra environment and standard input text.
Ran RunShell(const std::string& line, const std::string& dir, const std::vector<std::string>& env,
             const std::string& input = "") {
    // The input and output files stay out of dir, which may be the source tree.
    qvtest::TempDir streams("qv_readme_run");
    const std::string inFile = streams.path + "/stdin", outFile = streams.path + "/output";
    std::ofstream(inFile, std::ios::binary) << input;
    Ran ran;
    // "cd" sets $PWD, which the README's lines use.
    ran.exitCode = qvtest::RunToEnd({"/bin/sh", "-c", "cd \"$1\" && eval \"$2\"", "sh", dir, line}, env, inFile, outFile,
                                    "", 120s);
    ran.output = qvtest::ReadFile(outFile);
    return ran;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string IniPassword(const std::string& configDir) {
    std::smatch m;
    const std::string ini = qvtest::ReadFile(configDir + "/Qorval.ini");
    return std::regex_search(ini, m, std::regex("Password=([^\r\n]*)")) ? m[1].str() : std::string();
}

// A folder that stands for this checkout: "build" is the tree these tests were built in.
class Checkout {
public:
    Checkout() { fs::create_directory_symlink(QV_BINARY_DIR, m_dir.Path() + "/build"); }
    const std::string& Path() const { return m_dir.Path(); }

private:
    AppDataDir m_dir;
};

// Starts the program with the configuration folder of appData, waits for the line that says
// where to open it, fetches the sign-in page and stops it. Returns that line.
std::string StartOnce(const std::string& program, const std::vector<std::string>& args, const AppDataDir& appData,
                      const std::vector<std::string>& env, int port) {
    qvtest::QorvalProcess qorval(appData, args, env, qvtest::QorvalProcess::StderrMode::kInherit, program);
    std::string line;
    if (qvtest::WaitForText(qorval.StdoutPath(), "\n", 30s)) {
        const std::string out = qorval.Stdout();
        line = out.substr(0, out.find('\n'));
        const std::string reply = usertest::AfterStartUp(
            [&] { return usertest::ExchangeFrom(port, "127.0.0.1", "GET /mlogin.html HTTP/1.0\r\n\r\n"); });
        EXPECT_TRUE(std::regex_search(reply, std::regex("^HTTP/1\\.[01] 200 "))) << reply.substr(0, 200);
    }
    qorval.Signal(SIGTERM);
    EXPECT_TRUE(qorval.WaitExit(30s)) << "no stop within 30 s";
    return line;
}

// ---------- the checks ----------

// Every shell line is one the flows below run, every shown path has a place where it is
// checked, and the documents, settings and options named are real.
TEST(Readme, EveryCommandPathDocumentAndSettingIsKnown) {
    const Readme& readme = ReadReadme();
    ASSERT_FALSE(readme.text.empty());

    std::set<std::string> known(kFirstStartLines.begin(), kFirstStartLines.end());
    known.insert(kServiceLines.begin(), kServiceLines.end());
    std::set<std::string> shown;
    for (const std::string& line : Lines("sh")) {
        shown.insert(line);
        EXPECT_TRUE(known.count(line)) << "a command no test runs: " << line;
    }
    for (const std::string& line : known) EXPECT_TRUE(shown.count(line)) << "no longer in the README: " << line;
    for (const Block& b : readme.blocks)
        EXPECT_TRUE(b.lang == "sh" || b.lang == "sql" || b.lang == "text") << "a block nobody checks: " << b.lang;

    for (const std::string& path : ShownPaths()) {
        bool placed = false;
        for (const char* prefix : kPathPrefixes) placed = placed || path.rfind(prefix, 0) == 0;
        EXPECT_TRUE(placed) << "a path no test checks: " << path;
        if (path.rfind("docs/", 0) == 0 || path.rfind("tools/", 0) == 0) {
            EXPECT_TRUE(fs::is_regular_file(std::string(QV_SOURCE_DIR) + "/" + path)) << path;
        } else if (path.rfind("build/", 0) == 0) {
            EXPECT_TRUE(fs::exists(std::string(QV_BINARY_DIR) + "/" + path.substr(6))) << path;
        } else if (path == "/proc") {
            EXPECT_TRUE(fs::exists("/proc/self/stat"));
        }
    }

    // Documents: the README's list, the index in docs/ and the folder hold the same files.
    std::set<std::string> files, inReadme, inIndex;
    for (const auto& entry : fs::directory_iterator(std::string(QV_SOURCE_DIR) + "/docs")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".md" && name != "README.md") files.insert(name);
    }
    std::regex listed("^- `(?:docs/)?([a-z0-9-]+\\.md)`: \\S", std::regex::multiline);
    const std::string documents = Section(readme.text, "Documents");
    for (std::sregex_iterator it(documents.begin(), documents.end(), listed), end; it != end; ++it)
        inReadme.insert((*it)[1].str());
    const std::string index = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/docs/README.md");
    for (std::sregex_iterator it(index.begin(), index.end(), listed), end; it != end; ++it)
        inIndex.insert((*it)[1].str());
    EXPECT_EQ(files, inReadme);
    EXPECT_EQ(files, inIndex);

    // Settings: each one the README names is a row of docs/configuration.md and is read by the
    // program.
    std::string code;
    for (const char* folder : {"service", "src", "web", "registry", "collect"})
        for (const auto& entry : fs::directory_iterator(std::string(QV_SOURCE_DIR) + "/" + folder))
            if (entry.path().extension() == ".cpp") code += qvtest::ReadFile(entry.path().string());
    const std::string configuration = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/docs/configuration.md");
    std::set<std::string> keys;
    for (const std::string& span : readme.spans)
        if (std::regex_match(span, std::regex("[A-Z][A-Za-z]*(_[a-z]+)*"))) keys.insert(span);
    EXPECT_TRUE(keys.count("Listen_address") && keys.count("Port")) << "the settings were not found";
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(std::regex_search(configuration, std::regex("\\n\\| [^|]*\\b" + key + "\\b[^|]*\\|")))
            << "not a row of docs/configuration.md";
        EXPECT_TRUE(std::regex_search(code, std::regex("(ReadString\\(path, |ReadIniString\\(|ReadIniInt\\()\"" + key + "\"")))
            << "not read by the program";
    }

    // Options and make targets named in the text.
    qvtest::AppDataDir scratch;
    const Ran help = RunShell(std::string("'") + QV_QORVAL_BIN + "' -h", scratch.Path(), {});
    EXPECT_EQ(0, help.exitCode);
    for (const std::string& span : readme.spans) {
        if (span.rfind("qorval ", 0) == 0) {
            const std::string option = span.substr(7);
            EXPECT_NE(std::string::npos, help.output.find("  " + option)) << span;
        } else if (span.rfind("make ", 0) == 0) {
            const Ran dry = RunShell("make -n " + span.substr(5), QV_SOURCE_DIR, {});
            EXPECT_EQ(0, dry.exitCode) << span << "\n" << dry.output;
        }
    }
}

// "make run" and the first steps: the configuration under var/, the first start's line as
// the README prints it, the files named, and the password change.
TEST(Readme, FirstStartAsMakeRunDoesIt) {
    for (const std::string& line : kFirstStartLines) ASSERT_NE(std::string::npos, ReadReadme().text.find(line)) << line;

    // make run starts build/bin/qorval with its configuration under var/ of the checkout.
    const Ran dry = RunShell("make -n run", QV_SOURCE_DIR, {});
    ASSERT_EQ(0, dry.exitCode) << dry.output;
    EXPECT_NE(std::string::npos, dry.output.find("QORVAL_APPDATA=" + std::string(QV_SOURCE_DIR) + "/var ")) << dry.output;
    EXPECT_NE(std::string::npos, dry.output.find(" build/bin/qorval")) << dry.output;

    // The same start in a checkout of the test's own, on a free loopback port; "-l" makes the
    // raw logs the README names too.
    Checkout checkout;
    AppDataDir var;  // stands for <checkout>/var
    fs::create_directory_symlink(var.Path(), checkout.Path() + "/var");
    const std::string tree = checkout.Path();
    const int port = var.ListenOnFreePort();
    const std::string said = StartOnce(tree + "/build/bin/qorval", {"-l"}, var, {}, port);
    std::vector<std::string> printed = Lines("text");
    ASSERT_EQ(1u, printed.size());
    EXPECT_EQ(printed[0], Replace(Replace(said, var.Path(), "<tree>/var"), ":" + std::to_string(port) + "/", ":5555/"));

    for (const std::string& path : PathsUnder("var/Drevon/Qorval/"))
        EXPECT_TRUE(fs::exists(tree + "/" + path)) << path;
    for (const std::string& span : ReadReadme().spans)
        if (std::regex_match(span, std::regex("[A-Za-z_-]+\\.[a-z]+"))) {
            EXPECT_TRUE(fs::exists(var.ConfigDir() + "/" + span)) << span;
        }

    const Ran changed = RunShell(kFirstStartLines[2], tree, {}, "A new pass 1\n");
    EXPECT_EQ(0, changed.exitCode) << changed.output;
    EXPECT_EQ(1, VerifyPassword("A new pass 1", IniPassword(var.ConfigDir()).c_str()));
    EXPECT_FALSE(fs::exists(var.ConfigDir() + "/initial-admin-password"));
}

// The service: the program copied where the README puts it, installed with "-c", its first
// start as the unit runs it, the password read and changed, and the removal.
TEST(Readme, ServiceAsTheReadmeInstallsIt) {
    for (const std::string& line : kServiceLines) ASSERT_NE(std::string::npos, ReadReadme().text.find(line)) << line;

    // The README's /var/lib and /etc/systemd/system are the program's defaults.
    {
        qvtest::ScopedEnv appData, unitDir;
        appData.Set("QORVAL_APPDATA", "");
        unitDir.Set("QORVAL_SYSTEMD_UNIT_DIR", "");
        unsetenv("QORVAL_APPDATA");
        unsetenv("QORVAL_SYSTEMD_UNIT_DIR");
        qxString common;
        PathMgr::GetCommonAppDataDir(common);
        EXPECT_STREQ("/var/lib", common.GetText());
        for (const std::string& path : PathsUnder("/etc/systemd/system/"))
            EXPECT_EQ(qxServiceControl::GetUnitPath(), path);
    }

    Checkout checkout;
    AppDataDir opt, varLib;  // stand for /opt/qorval and /var/lib
    const std::string units = opt.Path() + "/units";
    fs::create_directories(units);
    const int port = varLib.ListenOnFreePort();
    const std::vector<std::string> env = {"QORVAL_APPDATA=" + varLib.Path(), "QORVAL_SYSTEMD_UNIT_DIR=" + units,
                                          "QORVAL_SYSTEMCTL=/bin/true", "QORVAL_USERADD=/bin/true"};
    auto local = [&](const std::string& line) {
        std::string out = line;
        for (const char* sudo : {"sudo -u qorval ", "sudo "})
            if (out.rfind(sudo, 0) == 0) out = out.substr(strlen(sudo));
        return Replace(Replace(out, "/opt/qorval", opt.Path() + "/opt/qorval"), "/var/lib/", varLib.Path() + "/");
    };
    auto run = [&](const std::string& line, const std::string& input = "") {
        SCOPED_TRACE(line);
        const Ran ran = RunShell(local(line), checkout.Path(), env, input);
        EXPECT_EQ(0, ran.exitCode) << ran.output;
        return ran;
    };

    run(kServiceLines[0]);
    run(kServiceLines[1]);
    for (const std::string& path : PathsUnder("/opt/qorval/")) EXPECT_TRUE(fs::exists(local(path))) << path;

    run(kServiceLines[2]);
    const std::string unit = qvtest::ReadFile(units + "/qorval.service");
    const std::string program = opt.Path() + "/opt/qorval/bin/qorval";
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"" + program + "\" -s\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nUser=qorval\n")) << unit;
    for (const char* kept : {"/home", "/root"})
        if (ReadReadme().text.find(std::string("`") + kept + "`") != std::string::npos) {
            EXPECT_NE(std::string::npos, unit.find("\nProtectHome=yes\n")) << unit;
        }
    // journalctl, systemctl: the unit they name is the one "-c" wrote.
    for (const std::string& line : kServiceLines)
        if (line.find("systemctl") != std::string::npos || line.find("journalctl") != std::string::npos) {
            EXPECT_EQ(" qorval", line.substr(line.rfind(' '))) << line;
        }

    // The first start as the unit runs it; its resource pack is the copied one.
    const std::string said = StartOnce(program, {"-s"}, varLib, {"NOTIFY_SOCKET="}, port);
    EXPECT_EQ("Open http://127.0.0.1:" + std::to_string(port) + "/ and sign in as admin with the password in " +
                  varLib.ConfigDir() + "/initial-admin-password",
              said);
    for (const std::string& path : PathsUnder("/var/lib/Drevon/Qorval/")) EXPECT_TRUE(fs::exists(local(path))) << path;

    const Ran shown = run(kServiceLines[3]);
    EXPECT_TRUE(std::regex_match(shown.output, std::regex("[A-Za-z0-9]{20}\n"))) << shown.output;
    run(kServiceLines[6], "Service pass 2\n");
    EXPECT_EQ(1, VerifyPassword("Service pass 2", IniPassword(varLib.ConfigDir()).c_str()));

    run(kServiceLines[8]);
    EXPECT_FALSE(fs::exists(units + "/qorval.service"));
    EXPECT_TRUE(fs::exists(varLib.ConfigDir() + "/Qorval.ini")) << "the files stay";
}

// The grants of the README on the MariaDB peer: the statements run, and the account they
// make may run every statement the collector sends and read what the analysis reads.
TEST(Readme, GrantsAreEnoughForTheCollector) {
    QV_REQUIRE_PEER("mariadb");
    const std::vector<std::string> sql = Lines("sql");
    ASSERT_FALSE(sql.empty());

    MYSQL* admin = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(admin, "127.0.0.1", qvtest::Peer("MARIADB_USER").c_str(),
                                   qvtest::Peer("MARIADB_PASSWORD").c_str(), nullptr,
                                   static_cast<unsigned>(qvtest::PeerPort("MARIADB_PORT")), nullptr, 0))
        << mysql_error(admin);
    const bool isMariaDB = std::string(mysql_get_server_info(admin)).find("MariaDB") != std::string::npos;
    const long version = static_cast<long>(mysql_get_server_version(admin));

    // One account per block of statements, each for this run only.
    std::string flavour;
    std::vector<std::pair<std::string, std::string>> accounts;  // flavour, user
    for (const std::string& line : sql) {
        if (line.rfind("-- ", 0) == 0) {
            flavour = line.substr(3);
            accounts.push_back({flavour, "qv_readme_" + std::to_string(getpid()) + "_" + std::to_string(accounts.size())});
            continue;
        }
        ASSERT_FALSE(accounts.empty()) << "a statement before its comment: " << line;
        std::string statement = Replace(line, "'qorval'@'192.0.2.10'", "'" + accounts.back().second + "'@'127.0.0.1'");
        statement = Replace(statement, "choose-a-password", "Readme-pw-1");
        std::string drop = "DROP USER IF EXISTS '" + accounts.back().second + "'@'127.0.0.1'";
        if (statement.rfind("CREATE USER", 0) == 0) mysql_query(admin, drop.c_str());
        EXPECT_EQ(0, mysql_query(admin, statement.c_str())) << statement << ": " << mysql_error(admin);
    }
    ASSERT_EQ(2u, accounts.size());

    for (const auto& [kind, user] : accounts) {
        SCOPED_TRACE(kind);
        if (kind == "MariaDB") {
            MYSQL* monitor = mysql_init(nullptr);
            ASSERT_TRUE(mysql_real_connect(monitor, "127.0.0.1", user.c_str(), "Readme-pw-1", nullptr,
                                           static_cast<unsigned>(qvtest::PeerPort("MARIADB_PORT")), nullptr, 0))
                << mysql_error(monitor);
            std::vector<std::string> statements;
            for (int k : {PopulateMySQL::kStatus, PopulateMySQL::kVariables, PopulateMySQL::kBinaryLogStatus,
                          PopulateMySQL::kInnodbStatus, PopulateMySQL::kInnodbSupport, PopulateMySQL::kPlugins})
                statements.push_back(PopulateMySQL::StatementText(k, 1, isMariaDB, version));
            for (int replication : {1, 2})
                statements.push_back(PopulateMySQL::StatementText(PopulateMySQL::kReplicaStatus, replication, isMariaDB, version));
            statements.push_back("SELECT COUNT(*) FROM performance_schema.events_statements_summary_by_digest");
            statements.push_back("SELECT COUNT(*) FROM mysql.slow_log");
            statements.push_back("SHOW COLUMNS FROM mysql.user");
            for (const std::string& statement : statements) {
                EXPECT_EQ(0, mysql_query(monitor, statement.c_str())) << statement << ": " << mysql_error(monitor);
                mysql_free_result(mysql_store_result(monitor));
            }
            // Other accounts' sessions are seen (the test's own administrator connection).
            const std::string others = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                                       qvtest::Peer("MARIADB_USER") + "'";
            ASSERT_EQ(0, mysql_query(monitor, others.c_str())) << mysql_error(monitor);
            MYSQL_RES* seen = mysql_store_result(monitor);
            MYSQL_ROW row = seen ? mysql_fetch_row(seen) : nullptr;
            EXPECT_TRUE(row && row[0] && atoi(row[0]) >= 1) << "other sessions are hidden";
            mysql_free_result(seen);
            mysql_close(monitor);
        }
        mysql_query(admin, ("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'").c_str());
    }
    mysql_close(admin);
}

}  // namespace

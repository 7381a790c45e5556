// The administrator password of the running program: the initial password written at the
// first start, a login with it, the write-back at the stop, and the command-line option that
// reads a new password from standard input.
#include "tests/common/buildpaths.h"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "src/qxsecret.h"
#include "tests/service/qorval_run.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace std::chrono_literals;
using qvtest::AppDataDir;
using qvtest::QorvalProcess;

// Runs the program with the options and standard input from inputFile; returns its exit code
// (-1 when it did not end within 60 s); its standard output and error go to outFile.
int RunWithInput(const AppDataDir& appData, const std::vector<std::string>& args, const std::string& inputFile,
                 const std::string& outFile) {
    // The program's own path goes first, as argument zero, and the options follow in the caller's
    // order.
    std::vector<std::string> argText{QV_QORVAL_BIN};
    argText.insert(argText.end(), args.begin(), args.end());
    // QORVAL_APPDATA points the run at the test's own directory, so it works on the same
    // Qorval.ini that the tests read and that a QorvalProcess started with the same AppDataDir
    // uses.
    return qvtest::RunToEnd(argText, {"QORVAL_APPDATA=" + appData.Path()}, inputFile, outFile);
}

// Gives the text after the first "Password=" up to the line end. Excluding \r as well as \n keeps
// a CRLF file from leaving a stray \r on the value. A missing key and an empty value both give "",
// so callers that need a stored password must check for that.
std::string IniPassword(const std::string& ini) {
    std::smatch m;
    return std::regex_search(ini, m, std::regex("Password=([^\r\n]*)")) ? m[1].str() : std::string();
}

TEST(AdminPassword, FirstStartWritesTheInitialPassword) {
    AppDataDir appData;
    // The port is fixed before the start because both the expected message and the login request
    // below need it.
    const int port = appData.ListenOnFreePort();
    const std::string file = appData.ConfigDir() + "/initial-admin-password";
    std::string password;
    {
        QorvalProcess qorval(appData, {});
        ASSERT_TRUE(qorval.Started());
        // The start message is awaited before the password file and the ini are read, since both
        // are written while the program starts.
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Qorval Started!", 30s)) << appData.ReadMainLog();
        EXPECT_EQ(0600u, qvtest::Mode(file));
        const std::string text = qvtest::ReadFile(file);
        // regex_match must cover the whole file: 20 letters or digits and one newline, 21 bytes.
        // The substr below then drops the newline.
        ASSERT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9]{20}\n"))) << text;
        password = text.substr(0, 20);
        const std::string said = "Open http://127.0.0.1:" + std::to_string(port) +
                                 "/ and sign in as admin with the password in " + file;
        // The newline added to the expected text makes the message end right after the file path,
        // so the password itself cannot follow on that line.
        EXPECT_TRUE(qvtest::WaitForText(qorval.StdoutPath(), said + "\n", 30s)) << qorval.Stdout();
        EXPECT_NE(std::string::npos, appData.ReadMainLog().find("Msg:" + said + "\n"));
        // The ini holds a derived value, not the password, so the check goes through
        // VerifyPassword instead of comparing strings.
        EXPECT_EQ(1, VerifyPassword(password.c_str(), IniPassword(qvtest::ReadFile(appData.ConfigDir() + "/Qorval.ini")).c_str()));

        // The password can stand in the form unescaped because the pattern above allows letters
        // and digits only.
        const std::string form = "_object=Login&_action=Login&username=admin&password=" + password;
        const std::string reply = usertest::ExchangeFrom(
            port, "127.0.0.1",
            "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
        EXPECT_TRUE(usertest::Accepted(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("Set-Cookie: SessionID="));

        // The write-back checked after this block happens during the stop, so the process must
        // have ended before the database is read.
        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(30s));
        EXPECT_EQ(0, qorval.ExitCode());
    }
    // The stop wrote the store back.
    EXPECT_EQ(std::vector<std::string>{"admin|"},
              usertest::Rows(appData.ConfigDir() + "/preferences.config", "SELECT username, password FROM user_details"));

    // A second start keeps the password (and the file) and names the address only.
    QorvalProcess again(appData, {});
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Qorval Started!", 30s));
    EXPECT_EQ(password + "\n", qvtest::ReadFile(file));
    // The newline straight after the slash tells this message from the first start's, where " and
    // sign in as admin" follows the slash.
    const std::string address = "Open http://127.0.0.1:" + std::to_string(port) + "/\n";
    EXPECT_TRUE(qvtest::WaitForText(again.StdoutPath(), address, 30s)) << again.Stdout();
    // Checked after the address line has arrived, so the output searched is not merely still
    // empty.
    EXPECT_EQ(std::string::npos, again.Stdout().find("password")) << again.Stdout();
    again.Signal(SIGTERM);
    ASSERT_TRUE(again.WaitExit(30s));
}

TEST(AdminPassword, OptionReadsThePasswordFromStandardInput) {
    AppDataDir appData;
    appData.ListenOnFreePort();
    const std::string iniPath = appData.ConfigDir() + "/Qorval.ini";
    {
        // Append mode keeps the settings already in the file, and binary mode writes \r\n as it
        // stands. The block closes the stream, so the line is on disk before the program reads it.
        std::ofstream ini(iniPath, std::ios::app | std::ios::binary);
        ini << "Custom_key=kept\r\n";
    }
    const std::string initial = appData.ConfigDir() + "/initial-admin-password";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next step.
    std::ofstream(initial) << "OldInitialPassword00\n";
    const std::string input = appData.Path() + "/input.txt", out = appData.Path() + "/out.txt";

    // A lone newline counts as an empty password: exit code 1, and the ini still has no password.
    std::ofstream(input) << "\n";
    EXPECT_EQ(1, RunWithInput(appData, {"--set-admin-password"}, input, out));
    EXPECT_NE(std::string::npos, qvtest::ReadFile(out).find("must not be empty")) << qvtest::ReadFile(out);
    EXPECT_EQ("", IniPassword(qvtest::ReadFile(iniPath)));

    // The input ends in \r\n, yet the check below verifies "N3w admin pass" without it: the line
    // ending is stripped while the inner spaces stay.
    std::ofstream(input) << "N3w admin pass\r\n";
    EXPECT_EQ(0, RunWithInput(appData, {"--set-admin-password"}, input, out)) << qvtest::ReadFile(out);
    const std::string ini = qvtest::ReadFile(iniPath);
    const std::string stored = IniPassword(ini);
    // Position 0 means that the stored value begins with this scheme and iteration count, not just
    // that it contains them.
    EXPECT_EQ(0u, stored.find("$pbkdf2-sha256$i=200000$")) << ini;
    EXPECT_EQ(1, VerifyPassword("N3w admin pass", stored.c_str()));
    // Setting the password must leave the other settings in place, both the unknown key and the
    // listen address.
    EXPECT_NE(std::string::npos, ini.find("Custom_key=kept")) << ini;
    EXPECT_NE(std::string::npos, ini.find("Listen_address=127.0.0.1")) << ini;
    // Only the first three characters are searched for, so even a partial echo fails the test.
    EXPECT_EQ(std::string::npos, qvtest::ReadFile(out).find("N3w")) << "the password is never echoed";
    EXPECT_EQ(0u, qvtest::Mode(initial)) << "the initial password no longer applies";
    EXPECT_EQ(0600u, qvtest::Mode(iniPath));
}

// While a server runs with the configuration directory the option refuses and says why: the
// running server would go on with the old password and sessions. Once it stopped, the same
// input changes the password.
TEST(AdminPassword, OptionRefusesWhileAServerRuns) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    const std::string iniPath = appData.ConfigDir() + "/Qorval.ini";
    const std::string input = appData.Path() + "/input.txt", out = appData.Path() + "/out.txt";
    std::ofstream(input) << "N3w admin pass\n";
    std::string before;
    {
        QorvalProcess qorval(appData, {});
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Qorval Started!", 30s)) << appData.ReadMainLog();
        before = IniPassword(qvtest::ReadFile(iniPath));
        // Without this check, two missing passwords would compare equal below and the "nothing was
        // changed" test would prove nothing.
        ASSERT_FALSE(before.empty());
        const std::string initial = qvtest::ReadFile(appData.ConfigDir() + "/initial-admin-password");

        EXPECT_EQ(1, RunWithInput(appData, {"--set-admin-password"}, input, out));
        const std::string said = qvtest::ReadFile(out);
        EXPECT_NE(std::string::npos, said.find("A Qorval server is running with the configuration directory " +
                                                appData.ConfigDir() + "; nothing was changed."))
            << said;
        EXPECT_EQ(before, IniPassword(qvtest::ReadFile(iniPath)));
        // EXPECT_TRUE on the comparison prints only the expression when it fails, not the contents
        // of the two files.
        EXPECT_TRUE(qvtest::ReadFile(appData.ConfigDir() + "/initial-admin-password") == initial);

        // The running server still takes the password it started with.
        const std::string form = "_object=Login&_action=Login&username=admin&password=" + initial.substr(0, 20);
        const std::string reply = usertest::ExchangeFrom(
            port, "127.0.0.1",
            "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
        EXPECT_TRUE(usertest::Accepted(reply)) << reply;

        qorval.Signal(SIGTERM);
        // The second run must wait for the server's exit, or it could still be refused.
        ASSERT_TRUE(qorval.WaitExit(30s));
    }
    EXPECT_EQ(0, RunWithInput(appData, {"--set-admin-password"}, input, out)) << qvtest::ReadFile(out);
    EXPECT_EQ(1, VerifyPassword("N3w admin pass", IniPassword(qvtest::ReadFile(iniPath)).c_str()));
}

}  // namespace

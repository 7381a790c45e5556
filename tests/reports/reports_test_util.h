// Helpers of the report web objects' tests: the administrator's session, servers listed with
// their data files, replies read back as text.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/web/user_test_util.h"

namespace reporttest {

using usertest::Fields;

inline std::string Form(const char* object, const std::string& action, Fields fields = {}) {
    return usertest::ActionForm(object, action, std::move(fields));
}

// The RESPONSE of a text reply as its text (the envelope's JSON string unquoted).
inline std::string Text(const std::string& envelope) {
    const std::string r = usertest::Response(envelope);
    if (r.size() < 2 || r.front() != '"') return r;
    std::string out;
    for (size_t i = 1; i + 1 < r.size(); ++i) {
        if (r[i] == '\\' && i + 6 < r.size() && r[i + 1] == 'u') {
            out += static_cast<char>(std::stoi(r.substr(i + 2, 4), nullptr, 16));
            i += 5;
        } else if (r[i] == '\\' && i + 2 < r.size()) {
            ++i;
            out += r[i] == 'n' ? '\n' : r[i] == 'r' ? '\r' : r[i] == 't' ? '\t' : r[i];
        } else {
            out += r[i];
        }
    }
    return out;
}

// Lists a server reaching MySQL directly on the loopback port with the given account; its
// directory path.
inline std::string AddServer(const std::string& name, int port, const std::string& user,
                       const std::string& password, int capture = 0, const std::string& tags = "",
                       const std::function<void(ConnectionDetails&)>& adjust = nullptr) {
    ConnectionDetails record;
    record.name.SetAs(name.c_str());
    record.tags.SetAs(tags.c_str());
    record.mysql.SetDirect();
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(port);
    record.mysql.SetUser(user.c_str());
    record.mysql.SetPassword(password.c_str());
    record.mysql.SetConnectTimeout(10);
    record.is_capture = capture;
    if (adjust) adjust(record);
    EXPECT_EQ(1, g_ConfigMgr->Add(record)) << name;
    ConnectionDetails listed;
    EXPECT_EQ(1, g_ConfigMgr->GetConnectionDetails(name.c_str(), listed));
    return listed.directoryPath.GetText();
}

// The counter manager evaluates with the build's script files (the test environment's pack
// holds none).
inline void UseBuildScriptFiles() {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    CounterMgr* mgr = CounterMgr::GetInstance();
    mgr->SetScriptFileForTest("js/helperfunctions.js",
                              read(std::string(QV_BINARY_DIR) + "/res/generated-ui/js/helperfunctions.js").c_str());
    mgr->SetScriptFileForTest("js/init.js", read(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
}

}  // namespace reporttest

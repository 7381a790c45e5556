// Shared by the ConnectionMgr tests: the user fixtures of the web tests and the form of a
// ConnectionMgr request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "registry/connectionmgr.h"
#include "tests/web/user_test_util.h"

namespace cmtest {

using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::Form;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;
using usertest::UserEnv;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The request body of a ConnectionMgr action with its fields.
inline std::string Servers(const std::string& action, Fields fields = {}) {
    fields.insert(fields.begin(), {{"_object", "ConnectionMgr"}, {"_action", action}});
    return Form(fields);
}

// The MySQL connection fields of the server form: a direct connection with a typed password.
inline Fields MySqlForm(const std::string& name, const std::string& port, const std::string& user,
                        const std::string& password) {
    return {{"name", name},
            {"host", "127.0.0.1"},
            {"port", port},
            {"username", user},
            {"password", password},
            {"sql_password_unmasked", "1"},
            {"ismysqlpwdchanged", "1"},
            {"connection_type", "0"},
            {"mysql_connect_timeout", "5"},
            {"tags", "web"}};
}

// Sets the first field of that name, or adds it.
inline void Set(Fields& form, const std::string& name, const std::string& value) {
    for (auto& field : form)
        if (field.first == name) {
            field.second = value;
            return;
        }
    form.push_back({name, value});
}

// Records the collection starts and stops the object asks for.
struct Collection {
    std::vector<std::string> calls;
    Collection() {
        ConnectionMgr::SetCollectionObserverForTest([this](const char* what, const char* name, int kind) {
            calls.push_back(std::string(what) + " " + name + (kind ? " " + std::to_string(kind) : ""));
        });
    }
    ~Collection() { ConnectionMgr::SetCollectionObserverForTest(nullptr); }
    std::vector<std::string> Take() { return std::move(calls); }
};

}  // namespace cmtest

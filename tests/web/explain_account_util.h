// The explain account of a listed server set as an administrator sets it: through the JSON
// interface ("editserver" with `_explainuser` and `_explainpassword`), signed with an access
// token of the administrator's own. Pages' tests use it before they explain stored statements.
#pragma once

#include <string>

#include "tests/web/user_test_util.h"

namespace usertest {

// "" when the interface answered that the server was edited, else its reply. An empty user
// removes the account (and its password).
inline std::string SetExplainAccount(AdminEnv& t, const std::string& server, const std::string& user,
                                     const std::string& password) {
    static int tokens = 0;
    const std::string added = Response(t.Admin(
        ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "explain " + std::to_string(++tokens)}})));
    if (added.size() != 45u) return "no access token: " + added;
    const std::string header = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    Fields fields = {{"_action", "editserver"}, {"_server", server}, {"_explainuser", user}};
    if (!password.empty()) fields.push_back({"_explainpassword", password});
    std::string form = "_object=QorvalAPI";
    for (const auto& field : fields) form += "&" + FormEscape(field.first) + "=" + FormEscape(field.second);
    const std::string reply = Body(t.env.Post(form, header));
    const std::string done = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Server '" + server + "' was edited successfully!\"}";
    return reply == done ? "" : reply;
}

}  // namespace usertest

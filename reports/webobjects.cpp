// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "reports/webobjects.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "reports/compareconfig.h"
#include "reports/dbmaintenance.h"
#include "reports/diskusageinfo.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/objectbase.h"
#include "web/usermgr.h"

int ShowAllFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int DiskUsageInfoFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return DiskUsageInfo::Create(request, passThrough, sessionKey);
}

int DbMaintenanceFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return DbMaintenance::Create(request, passThrough, sessionKey);
}

int TrendFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int CompareConfigFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CompareConfig::Create(request, passThrough, sessionKey);
}

int TrackConfigChangesFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int ReplicationFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int WayBackMachineFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

namespace {

// The value of a password field in a form-encoded POST body (never from the query string), as
// sent: URL-decoded, not trimmed. Empty when there is none.
void FormBodyPassword(qxHttpRequest* request, const char* field, qxString& out) {
    out.Clear();
    if (request->GetMethod() != qxHttpRequest::kPost) return;
    const qxString* type = request->GetHeader("Content-Type");
    if (!type || strncasecmp(type->GetText(), "application/x-www-form-urlencoded", 33) != 0) return;
    const std::string body(request->GetBody().GetText(), request->GetBody().GetLength());
    size_t from = 0;
    while (from <= body.size()) {
        size_t end = body.find('&', from);
        std::string piece = body.substr(from, end == std::string::npos ? std::string::npos : end - from);
        size_t eq = piece.find('=');
        qxString name;
        name.SetAs(piece.substr(0, eq).c_str());
        name.UnescapeURL();
        if (name.EqualsNoCase(field)) {
            out.SetAs(eq == std::string::npos ? "" : piece.substr(eq + 1).c_str());
            out.UnescapeURL();
            return;
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
}

// The password rule of the JSON interface's password change: more than 4 bytes, a letter, a
// digit and another character, no blank.
bool IsPasswordValid(const char* password) {
    if (strlen(password) <= 4) return false;
    bool letter = false, digit = false, special = false;
    for (const char* p = password; *p; ++p) {
        const char c = *p;
        if (c == ' ') return false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letter = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            special = true;
    }
    return letter && digit && special;
}

}  // namespace

// The JSON interface is not built yet. This stand-in authenticates the caller (the access token
// of the header "X-QORVAL-TOKEN", else "_user" and "_password" under the login lock-outs) and
// runs the one action "changepassword" (with a token only for the token's own user, the current
// password checked under the lock-outs of the user it names); other actions answer that they
// are not available.
int QorvalAPIFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ObjectBase object(request, passThrough);
    object.SetSessionId(sessionKey);
    qxString action, user;
    action.SetAs(*request->GetParam("_action"));
    user.SetAs(*request->GetParam("_user"));
    UserMgr users(request, passThrough);
    const bool changePassword = action.EqualsNoCase("changepassword");
    auto fail = [&object](const char* text) {
        object.m_status.SetAs("FAILURE");
        object.m_body.Add(text);
        return object.SendResponse();
    };
    const qxString* tokenHeader = request->GetHeader("X-QORVAL-TOKEN");
    // With a token, a missing "_user" names the token's own user.
    if (changePassword && user.GetLength() == 0 && !tokenHeader) return fail("Please specify _user");

    qxString tokenOwner;
    if (tokenHeader) {
        // The token alone decides; "_password" plays no part in it.
        qxString token;
        token.SetAs(*tokenHeader);
        token.Trim();
        if (!users.GetTokenOwner(token.GetText(), tokenOwner)) {
            qxLogError("qorvalapi", __LINE__, -1, nullptr, "User authentication failed: Invalid Token");
            return fail("Authentication failed: Invalid Token.");
        }
    } else {
        qxString password;
        FormBodyPassword(request, "_password", password);
        if (!users.AuthenticateUser(user.GetText(), password.GetText(), nullptr))
            return fail("Authentication failed; check your username/password.");
    }
    if (action.GetLength() == 0) return fail("Please specify _action");
    if (!changePassword) return fail("Not available yet.");

    object.SetContentType(ObjectBase::kTextPlain);
    object.m_status.SetAs("FAILURE");
    qxString current, fresh, message;
    FormBodyPassword(request, "_password", current);
    FormBodyPassword(request, "_newpassword", fresh);
    if (tokenHeader && user.GetLength() == 0) user.SetAs(tokenOwner);
    if (tokenHeader && !user.EqualsNoCase(tokenOwner.GetText())) {
        // A token changes only its own user's password.
        message.SetAs("An access token may change only the password of its own user.");
    } else if (!IsPasswordValid(fresh.GetText())) {
        message.SetAs("Password should contain a number, a special character and be without spaces with minimum "
                      "length of 5 characters.");
    } else if (users.ChangePassword(sessionKey.GetLength() ? &sessionKey : nullptr, current.GetText(),
                                    fresh.GetText(), &message, user.GetText())) {
        // (A wrong current password counts as a failed login of that user and address.)
        object.m_status.SetAs("SUCCESS");
        message.SetAs("Saved successfully!");
    } else if (message.GetLength() == 0) {
        message.SetAs("Unable to reset password!");
    }
    qxLogError("qorvalapi", __LINE__, -1, nullptr, "%s", message.GetText());
    object.m_body.Add(message);
    return object.SendResponse();
}

// User and AdminUser: the accounts of the web interface.
#include "web/user.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxldap.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "web/readguard.h"

namespace {

// Holds an account's rights, tag lists, external roles, page selections and login state behind
// m_lock, and checks passwords against a stored digest or through LDAP. Readers copy values out
// under a ReadGuard, while changes take a WriteGuard. Password checks, LDAP logins and the logging
// of revoked rights first copy what they need and let the lock go, so slow work does not block
// other requests. AdminUser shares all this but takes its password from the configuration manager
// and answers GrantAllPermissions with a log entry.
const char kSource[] = "user";

// Keeps empty pieces, so positions in two parallel lists stay aligned: "5;;7" gives "5", "" and
// "7". Empty text gives one empty piece.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(separator, from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

}  // namespace

// A strict order in which texts differing only in letter case are equivalent, so an ordered
// container using it holds one entry for "Ops" and "ops".
bool User::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

User::User() = default;

User::~User() = default;

// ---------- rights ----------

int User::HasBit(int bit) {
    ReadGuard guard(m_lock);
    // One matching bit is enough, and the admin bit brings no shortcut here, unlike in HasTab.
    return (m_permissions & bit) ? 1 : 0;
}

int User::HasTab(int bit) {
    ReadGuard guard(m_lock);
    return ((m_permissions & kAdminBit) || (m_tabs & bit)) ? 1 : 0;
}

int User::HasPermissions(int mask) {
    ReadGuard guard(m_lock);
    // Needs all bits of mask: permissions 0x05 fail mask 0x03 because 0x02 is missing, although
    // HasBit(0x03) would return 1. A zero mask passes.
    return (m_permissions & mask) == mask ? 1 : 0;
}

int User::HasServerAccess(const ConnectionDetails* server) {
    // A server without tags is open to every account, which needs no look at the user and
    // therefore no lock.
    if (!server || server->tags.GetLength() == 0) return 1;
    ReadGuard guard(m_lock);
    if (m_permissions & kAdminBit) return 1;
    // Without allowed tags no word can match, so the tags need not be split.
    if (m_allowedTags.Empty()) return 0;
    std::vector<std::string> words = SplitWords(server->tags.GetText());
    bool allowed = false;
    for (const std::string& word : words)
        if (m_allowedTags.ContainsNoCase(word.c_str())) allowed = true;
    // At least one word must be allowed. A tag text of blanks only has no words and ends here as
    // well.
    if (!allowed) return 0;
    // A single disallowed word outweighs the allowed ones: tags "prod eu" with "prod" allowed and
    // "EU" disallowed give 0.
    for (const std::string& word : words)
        if (m_disallowedTags.ContainsNoCase(word.c_str())) return 0;
    return 1;
}

int User::HasServerAccessByName(const char* server) {
    ConnectionDetails record;
    if (g_ConfigMgr && server) g_ConfigMgr->GetConnectionDetails(server, record);
    return HasServerAccess(&record);
}

int User::HasServerAccessByDir(const char* dirId) {
    ConnectionDetails record;
    if (g_ConfigMgr && dirId) g_ConfigMgr->GetConnectionDetailsByDir(dirId, record);
    return HasServerAccess(&record);
}

int User::CanEditServersWithTag(const char* tag) {
    ReadGuard guard(m_lock);
    if (m_permissions & kAdminBit) return 1;
    std::string trimmed = TrimText(tag ? tag : "");
    // 0x01 is the bit that GrantServerEdit sets and RevokeServerEdit clears.
    const int edit = (m_permissions & 0x01) ? 1 : 0;
    // Without a tag the edit right alone decides.
    if (trimmed.empty()) return edit;
    // The tag must be in the allowed list and absent from the disallowed one, and even then the
    // edit right is still needed.
    if (!m_allowedTags.ContainsNoCase(trimmed.c_str())) return 0;
    if (m_disallowedTags.ContainsNoCase(trimmed.c_str())) return 0;
    return edit;
}

// ---------- changes of rights ----------

void User::SetBits(int bits) {
    WriteGuard guard(m_lock);
    m_permissions |= bits;
}

void User::ClearBits(int bits, const char* logFormat) {
    // The name is copied in the locked block so that the log call below runs without the lock.
    qxString name;
    {
        WriteGuard guard(m_lock);
        m_permissions &= ~bits;
        name.SetAs(m_name);
    }
    // logFormat must hold exactly one %s, which takes the user name.
    qxLogError(kSource, __LINE__, -1, nullptr, logFormat, name.GetText());
}

void User::ClearTab(int bit) {
    WriteGuard guard(m_lock);
    m_tabs &= ~bit;
}

void User::GrantAdmin() { SetBits(kAdminBit); }
void User::GrantServerEdit() { SetBits(0x01); }
void User::GrantKillQuery() { SetBits(0x02); }
void User::GrantFlushStatus() { SetBits(0x04); }
void User::GrantCloseAlert() { SetBits(0x08); }
void User::GrantShowLiterals() { SetBits(0x10); }
void User::GrantAllPermissions() { SetBits(kPermissionBits); }
void User::RevokeServerEdit() { ClearBits(0x01, "RevokeServerEdit: User -- %s -- Revoked SERVER EDIT permission"); }
void User::RevokeKillQuery() { ClearBits(0x02, "RevokeKillQuery: User -- %s -- Revoked KILL QUERY permission"); }
void User::RevokeFlushStatus() { ClearBits(0x04, "RevokeFlushStatus: User -- %s -- Revoked FLUSH STATUS permission"); }
void User::RevokeCloseAlert() { ClearBits(0x08, "RevokeCloseAlert: User -- %s -- Revoked Close Alert permission"); }
void User::RevokeShowLiterals() { ClearBits(0x10, "RevokeShowLiterals: User -- %s -- Revoked Show Literals permission"); }
// Clears every bit, including the admin bit, not just those in kPermissionBits.
void User::RevokeAllPermissions() { ClearBits(~0, "RevokeAllPermissions: User -- %s -- Revoked ALL permissions"); }

void User::AddAllowedTags(const char* tags) {
    if (!tags) return;
    WriteGuard guard(m_lock);
    // Appends to what is there, and repeated words are kept. Replacing a list needs a Clear first,
    // as in TakeGroupRights.
    m_allowedTags.AddWords(tags);
}

void User::AddDisallowedTags(const char* tags) {
    if (!tags) return;
    WriteGuard guard(m_lock);
    m_disallowedTags.AddWords(tags);
}

// Pairs two lists by position: ids "5;7" with roles "ops,dev;qa" map ops and dev to 5 and qa to 7.
// Entries are added to the existing map, which is not emptied first.
void User::SetExternalRoleMap(const char* roleIds, const char* roles) {
    std::string ids = TrimText(roleIds ? roleIds : "");
    std::string groups = TrimText(roles ? roles : "");
    if (ids.empty() && groups.empty()) return;
    std::vector<std::string> idList = SplitAt(ids, ';');
    std::vector<std::string> groupList = SplitAt(groups, ';');
    WriteGuard guard(m_lock);
    for (size_t i = 0; i < idList.size(); ++i) {
        std::string id = TrimText(idList[i]);
        // An empty id, or one with no role group at its position, is skipped. Surplus role groups
        // are not visited at all.
        if (id.empty() || i >= groupList.size()) continue;
        for (const std::string& piece : SplitAt(TrimText(groupList[i]), ',')) {
            std::string role = TrimText(piece);
            // The role is the key, so a role listed again takes the later id.
            if (!role.empty()) m_externalRoles[role] = id;
        }
    }
}

// Adds one pair as given, without trimming or splitting. It is dropped only when both texts are
// empty; a null counts as empty.
void User::AddExternalRole(const char* roleId, const char* role) {
    std::string id = roleId ? roleId : "";
    std::string name = role ? role : "";
    if (id.empty() && name.empty()) return;
    WriteGuard guard(m_lock);
    m_externalRoles[name] = id;
}

void User::SetLdapAuth() {
    WriteGuard guard(m_lock);
    m_ldapAuth = 1;
}

void User::SetHasRole() {
    WriteGuard guard(m_lock);
    m_hasRole = 1;
}

void User::SetHasExternalRole() {
    WriteGuard guard(m_lock);
    m_hasExternalRole = 1;
}

void User::SetUserId(const char* id) {
    WriteGuard guard(m_lock);
    m_userId.SetAs(id ? id : "");
    // The number is kept beside the text so GetIdNumber can read it without m_lock. "42" gives 42,
    // an empty id gives kNoId, and text that does not start with a number gives 0 from atoi.
    m_idNumber.store(m_userId.GetLength() ? atoi(m_userId.GetText()) : kNoId, std::memory_order_release);
}

// The acquire load pairs with the release store in SetUserId.
int User::GetIdNumber() const { return m_idNumber.load(std::memory_order_acquire); }

void User::SetName(const char* name) {
    WriteGuard guard(m_lock);
    m_name.SetAs(name ? name : "");
}

void User::SetRoleId(int id) {
    WriteGuard guard(m_lock);
    m_roleId = id;
}

void User::SetPassword(const char* digest) {
    WriteGuard guard(m_lock);
    // Stored exactly as handed over; Authenticate later passes it to VerifyPassword as the stored
    // side.
    m_password.SetAs(digest ? digest : "");
}

// ---------- reads ----------

void User::GetName(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_name);
}

void User::GetUserId(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_userId);
}

void User::GetPassword(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_password);
}

void User::GetAuthType(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_authType);
}

int User::GetRoleId() {
    ReadGuard guard(m_lock);
    return m_roleId;
}

int User::GetHasRole() {
    ReadGuard guard(m_lock);
    return m_hasRole;
}

int User::GetHasExternalRole() {
    ReadGuard guard(m_lock);
    return m_hasExternalRole;
}

int User::IsTransient() {
    ReadGuard guard(m_lock);
    return m_transient;
}

int User::IsLdapAuth() {
    ReadGuard guard(m_lock);
    return m_ldapAuth;
}

int User::GetAddServerOnboarding() {
    ReadGuard guard(m_lock);
    return m_addServerOnboarding;
}

int User::GetMonitorGroupOnboarding() {
    ReadGuard guard(m_lock);
    return m_monitorGroupOnboarding;
}

void User::GetRow(UserRow& row) {
    // One guard spans the whole copy, so the row shows a single state of the account and not a mix
    // of two changes.
    ReadGuard guard(m_lock);
    row.userId = m_userId.GetText();
    row.name = m_name.GetText();
    row.password = m_password.GetText();
    row.dashboards = m_dashboards.GetText();
    row.authType = m_authType.GetText();
    row.ldapGroup = m_ldapGroup.GetText();
    row.ldapFilter = m_ldapFilter.GetText();
    row.externalRoleAttribute = m_externalRoleAttribute.GetText();
    // Reused for each list, as Join overwrites its whole content.
    qxString text;
    for (int i = 0; i < kPageTypes; ++i) {
        m_selected[i].Join(text);
        row.pageLists[i] = text.GetText();
    }
    m_allowedTags.Join(text);
    row.allowedTags = text.GetText();
    m_disallowedTags.Join(text);
    row.disallowedTags = text.GetText();
    row.externalRoles.clear();
    // The map runs from role to id, but the row takes (id, role). GetExternalRoles returns the
    // pairs the other way round.
    for (const auto& entry : m_externalRoles) row.externalRoles.emplace_back(entry.second, entry.first);
    row.permissions = m_permissions;
    row.tabs = m_tabs;
    row.ldapAuth = m_ldapAuth;
    row.hasRole = m_hasRole;
    row.roleId = m_roleId;
    row.hasExternalRole = m_hasExternalRole;
    row.transient = m_transient;
    row.selecterType = m_selecterType;
}

// ---------- password checks ----------

int User::CheckPassword(const char* userName, const char* stored, const char* password, int* needsUpgrade) {
    // Set to 0 first, so a caller's old value does not survive a failed check.
    if (needsUpgrade) *needsUpgrade = 0;
    if (VerifyPassword(password ? password : "", stored ? stored : "", needsUpgrade)) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "Authenticate: User -- %s -- Authentication failed; wrong password!",
               userName ? userName : "");
    // Failure is -2, which also counts as true in a condition, so callers must compare with 1. The
    // LDAP logins return 0 instead.
    return -2;
}

int User::Authenticate(const char* password, int* needsUpgrade) {
    qxString name, stored;
    {
        // Name and digest are copied together under one lock, and the verification then runs
        // without it.
        ReadGuard guard(m_lock);
        name.SetAs(m_name);
        stored.SetAs(m_password);
    }
    return CheckPassword(name.GetText(), stored.GetText(), password, needsUpgrade);
}

void User::GetLdapSettings(qxLdapSettings& out) {
    // Without a configuration manager the details keep their initial values and both timeouts fall
    // back to the defaults.
    LdapDetails details;
    if (g_ConfigMgr) g_ConfigMgr->GetLdapDetails(details);
    out.host.SetAs(details.ldap_host);
    out.port = details.ldap_port;
    out.mode = details.ldap_encryption;
    out.anonymousBinds = details.anonymous_binds;
    out.bindDn.SetAs(details.user_dn);
    out.bindPassword.SetAs(details.user_dn_password);
    out.compareMode = details.authentication_mode;
    out.passwordAttribute.SetAs(details.password_attribute_name);
    out.digestMechanism = details.password_digest_mechanism;
    out.userSearchBase.SetAs(details.user_search_base);
    out.userSearchAttribute.SetAs(details.user_search_attribute);
    out.searchEntireSubtree = details.search_entire_subtree;
    out.caCertificate.SetAs(details.ldap_cacertificate);
    out.logger = g_MainLog;
    out.networkTimeout = g_ConfigMgr ? g_ConfigMgr->ReadIniInt("Ldap_network_timeout", qxLdapSettings::DefaultNetworkTimeout)
                                     : static_cast<int>(qxLdapSettings::DefaultNetworkTimeout);
    out.operationTimeout = g_ConfigMgr
                               ? g_ConfigMgr->ReadIniInt("Ldap_operation_timeout", qxLdapSettings::DefaultOperationTimeout)
                               : static_cast<int>(qxLdapSettings::DefaultOperationTimeout);
}

int User::LdapLogin(const char* user, const char* password, int groupMode, const char* groupBase,
                    const char* groupFilter) {
    // Refused before any server is contacted: an LDAP simple bind with a name and an empty
    // password is an unauthenticated bind, which a server may accept without proving who the user
    // is.
    if (!password || !*password) return 0;
    qxLdapSettings settings;
    GetLdapSettings(settings);
    qxString name(user ? user : "");
    qxString typed(password);
    if (groupMode) {
        qxString base;
        // Only a null base falls back to the configured user search base; an empty text is passed
        // on as it is.
        base.SetAs(groupBase ? groupBase : settings.userSearchBase.GetText());
        qxLdap client(settings, base, qxString(groupFilter ? groupFilter : ""));
        return client.Login(name, typed, 1) ? 1 : 0;
    }
    qxLdap client(settings);
    return client.Login(name, typed, 0) ? 1 : 0;
}

int User::AuthenticateLdap(const char* password) {
    qxString name;
    {
        // A write lock, because the LDAP flag is set along with reading the name. The flag stays
        // set even when the login fails.
        WriteGuard guard(m_lock);
        m_ldapAuth = 1;
        name.SetAs(m_name);
    }
    return LdapLogin(name.GetText(), password, 0, nullptr, nullptr);
}

int User::AuthenticateLdapGroup(const char* user, const char* password, const char* groupBase,
                                const char* groupFilter) {
    // Takes and releases m_lock on its own, so the login below runs unlocked.
    SetLdapAuth();
    return LdapLogin(user, password, 1, groupBase, groupFilter);
}

// Tries the pairs in turn, each with a separate LDAP login whose filter is "attribute=role", and
// stops at the first success. With the pairs (ops, 5) and (qa, 7), a user who matches only qa
// costs two logins and gets roleId "7". When none matches, roleId is left alone.
int User::ExternalRoleLogin(const char* user, const char* password, const char* attribute,
                            const std::vector<std::pair<std::string, std::string>>& roles, qxString& roleId) {
    if (!password || !*password) return 0;
    for (const auto& role : roles) {
        qxString filter;
        filter.Sprintf("%s=", attribute ? attribute : "");
        filter.Add(role.first.c_str());
        if (LdapLogin(user, password, 1, nullptr, filter.GetText())) {
            roleId.SetAs(role.second.c_str());
            return 1;
        }
    }
    return 0;
}

int User::AuthenticateExternalRole(const char* user, const char* password, qxString& roleId) {
    qxString attribute;
    std::vector<std::pair<std::string, std::string>> roles;
    {
        WriteGuard guard(m_lock);
        m_ldapAuth = 1;
        attribute.SetAs(m_externalRoleAttribute);
        // Copied in the (role, id) order ExternalRoleLogin expects, so the lock is not held while
        // the servers answer.
        for (const auto& entry : m_externalRoles) roles.emplace_back(entry.first, entry.second);
    }
    return ExternalRoleLogin(user, password, attribute.GetText(), roles, roleId);
}

// ---------- lists ----------

void User::GetList(int kind, qxString& out, int pageType) {
    ReadGuard guard(m_lock);
    // Cleared first, so an unknown kind or a page type out of range yields an empty text.
    out.Clear();
    switch (kind) {
    case kListSelected:
        if (pageType >= 0 && pageType < kPageTypes) m_selected[pageType].Join(out);
        break;
    case kListAllowed: m_allowedTags.Join(out); break;
    case kListDisallowed: m_disallowedTags.Join(out); break;
    case kListExternalRoles:
        // One "id:role;" piece per role, such as "5:ops;7:qa;". This is not the pair of parallel
        // lists SetExternalRoleMap reads.
        for (const auto& entry : m_externalRoles) out.AddSprintf("%s:%s;", entry.second.c_str(), entry.first.c_str());
        break;
    default: break;
    }
}

std::vector<std::pair<std::string, std::string>> User::GetExternalRoles() {
    ReadGuard guard(m_lock);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : m_externalRoles) out.emplace_back(entry.first, entry.second);
    return out;
}

void User::AddSelectedServer(const char* server, int pageType) {
    if (!server || !*server || pageType < 0 || pageType >= kPageTypes) return;
    WriteGuard guard(m_lock);
    m_selected[pageType].Add(server);
    // Page type 1 is mirrored into the common page's list; ClearSelectedServers clears both to
    // match.
    if (pageType == 1) m_selected[kCommonPage].Add(server);
}

int User::IsServerSelected(const char* server, int pageType) {
    if (!server) return 0;
    ReadGuard guard(m_lock);
    // -1 asks whether the server is selected on any page.
    if (pageType == -1) {
        for (const TagList& list : m_selected)
            if (list.ContainsNoCase(server)) return 1;
        return 0;
    }
    if (pageType < 0 || pageType >= kPageTypes) return 0;
    return m_selected[pageType].ContainsNoCase(server);
}

void User::ClearSelectedServers(int pageType) {
    if (pageType < 0 || pageType >= kPageTypes) return;
    WriteGuard guard(m_lock);
    m_selected[pageType].Clear();
    // Empties the common list as a whole, including servers added to it directly.
    if (pageType == 1) m_selected[kCommonPage].Clear();
}

// ---------- login state and interface flags ----------

int User::IsLoggedIn() {
    ReadGuard guard(m_lock);
    return m_loggedIn;
}

void User::SetLoggedIn(int loggedIn) {
    WriteGuard guard(m_lock);
    m_loggedIn = loggedIn;
}

void User::IncrementFailedLogins() {
    WriteGuard guard(m_lock);
    ++m_failedLogins;
}

int User::GetFailedLogins() {
    ReadGuard guard(m_lock);
    return m_failedLogins;
}

void User::ResetFailedLogins() {
    WriteGuard guard(m_lock);
    m_failedLogins = 0;
    // The time goes with the counter, so GetLastFailedLoginTime gives an empty text after a reset,
    // not "0".
    m_lastFailedLogin.Clear();
}

void User::SetLastFailedLoginTime(int64_t seconds) {
    WriteGuard guard(m_lock);
    m_lastFailedLogin.Sprintf("%ld", static_cast<long>(seconds));
}

void User::GetLastFailedLoginTime(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_lastFailedLogin);
}

void User::SetDashboardsList(const char* list) {
    WriteGuard guard(m_lock);
    m_dashboards.SetAs(list ? list : "");
}

void User::GetDashboardsList(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_dashboards);
}

int User::GetSelecterType() {
    ReadGuard guard(m_lock);
    return m_selecterType;
}

int User::SetSelecterType(int type) {
    WriteGuard guard(m_lock);
    m_selecterType = type;
    return 1;
}

int User::GetSelecterPopupShown() {
    ReadGuard guard(m_lock);
    return m_selecterPopupShown;
}

int User::SetSelecterPopupShown(int shown) {
    WriteGuard guard(m_lock);
    m_selecterPopupShown = shown;
    return 1;
}

int User::GetOnboardingPopupShown() {
    ReadGuard guard(m_lock);
    return m_onboardingPopupShown;
}

int User::SetOnboardingPopupShown(int shown) {
    WriteGuard guard(m_lock);
    m_onboardingPopupShown = shown;
    return 1;
}

void User::SetAddServerOnboardingDone() {
    WriteGuard guard(m_lock);
    m_addServerOnboarding = 1;
}

void User::SetMonitorGroupOnboardingDone() {
    WriteGuard guard(m_lock);
    m_monitorGroupOnboarding = 1;
}

int User::IsKnownAddress(const char* address) {
    if (!address || !*address) return 0;
    ReadGuard guard(m_lock);
    // An exact comparison, unlike the caseless one used for tags and servers.
    return std::find(m_knownAddresses.begin(), m_knownAddresses.end(), address) != m_knownAddresses.end() ? 1 : 0;
}

// Keeps the addresses from least to most recently used and returns 1 only for a new one. With a,
// b, c stored, noting a returns 0 and leaves b, c, a.
int User::NoteSignInAddress(const char* address) {
    if (!address || !*address) return 0;
    WriteGuard guard(m_lock);
    auto known = std::find(m_knownAddresses.begin(), m_knownAddresses.end(), address);
    // Settled before the list changes, because erase and push_back can invalidate the iterator.
    const int added = known == m_knownAddresses.end() ? 1 : 0;
    if (!added) m_knownAddresses.erase(known);
    m_knownAddresses.push_back(address);
    // One call adds at most one address, so dropping the oldest at the front restores the limit.
    if (static_cast<int>(m_knownAddresses.size()) > kKnownAddresses) m_knownAddresses.erase(m_knownAddresses.begin());
    return added;
}

void User::GetKnownAddresses(std::string& out) {
    ReadGuard guard(m_lock);
    out.clear();
    for (const std::string& address : m_knownAddresses) {
        // Blank-separated, oldest first: the form and order SetKnownAddresses reads back.
        if (!out.empty()) out += ' ';
        out += address;
    }
}

void User::SetKnownAddresses(const char* text) {
    std::vector<std::string> addresses;
    for (const std::string& address : SplitWords(text)) {
        auto known = std::find(addresses.begin(), addresses.end(), address);
        // The last mention decides the position: "a b a" is stored as b, a.
        if (known != addresses.end()) addresses.erase(known);
        addresses.push_back(address);
    }
    // Cuts from the front, so the most recent kKnownAddresses entries remain.
    if (static_cast<int>(addresses.size()) > kKnownAddresses)
        addresses.erase(addresses.begin(), addresses.end() - kKnownAddresses);
    // The list is built before locking and only swapped in here. The old one is freed after the
    // guard has let go, since locals are destroyed in reverse order.
    WriteGuard guard(m_lock);
    m_knownAddresses.swap(addresses);
}

void User::TakeGroupRights(const char* allowedTags, const char* disallowedTags, int permissions, int tabs,
                           int hasRole, int roleId) {
    // All rights change under one lock, so no check sees new tags with old permissions.
    WriteGuard guard(m_lock);
    // AddWords only appends, so the list is emptied first. Null tags leave it empty.
    m_allowedTags.Clear();
    m_allowedTags.AddWords(allowedTags);
    m_disallowedTags.Clear();
    m_disallowedTags.AddWords(disallowedTags);
    // Replaces the bits and does not merge them: rights the account had before are lost unless
    // they are in permissions.
    m_permissions = permissions;
    m_tabs = tabs;
    m_hasRole = hasRole;
    m_roleId = roleId;
}

// ---------- AdminUser ----------

AdminUser::AdminUser() {
    m_name.SetAs("admin");
    // The argument is ignored by this override, which reads the password from g_ConfigMgr. That
    // manager has to be set before the account is constructed for the configured password to be
    // picked up.
    AdminUser::SetPassword(nullptr);
}

// Changes no bit; the attempt is only logged.
void AdminUser::GrantAllPermissions() {
    qxLogError(kSource, __LINE__, -1, nullptr,
               "GrantAllPermissions: Illegal operation -- Can't grant or revoke permissions for 'admin' user");
}

// Calling it again rereads the configured password, so it serves as a refresh after the
// configuration changed.
void AdminUser::SetPassword(const char*) {
    qxString password;
    // Fetched before m_lock is taken, so the account is not locked during the call into the
    // configuration manager.
    if (g_ConfigMgr) g_ConfigMgr->GetPassword(password);
    WriteGuard guard(m_lock);
    m_password.SetAs(password);
}

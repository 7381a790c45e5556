// Role: the rights of a role.
#include "web/role.h"

#include <strings.h>

#include <string>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "web/readguard.h"

// Decides what the holder of a role may do, see and edit, from two bit sets and two tag lists. The
// yes/no questions about rights come down to a bit test or a comparison of a server's tags with
// the lists, and a set admin flag answers them before anything is read. Reads take the role's
// shared lock and changes its exclusive one, so a role can be questioned by several threads while
// another fills it. The setters for tags add to what is there, which is why callers start from a
// fresh role.
Role::Role() = default;

Role::~Role() = default;

int Role::IsAdminName(const char* name) { return name && strcasecmp(name, "admin") == 0 ? 1 : 0; }

int Role::HasBit(int bit, int isAdmin) {
    if (isAdmin) return 1;
    ReadGuard guard(m_lock);
    return (m_permissions & bit) ? 1 : 0;
}

int Role::HasTab(int bit, int isAdmin) {
    if (isAdmin) return 1;
    ReadGuard guard(m_lock);
    return (m_tabs & bit) ? 1 : 0;
}

int Role::HasPermission(int mask, int isAdmin) {
    if (isAdmin) return 1;
    ReadGuard guard(m_lock);
    // The whole mask must be present: with permissions 1, mask 3 gives 1 & 3 = 1, which is not 3,
    // so the answer is 0.
    return (m_permissions & mask) == mask ? 1 : 0;
}

void Role::SetBits(int bits) {
    WriteGuard guard(m_lock);
    m_permissions |= bits;
}

void Role::ClearTab(int bit) {
    WriteGuard guard(m_lock);
    // Clears one page and leaves the others: 511 with bit 16 taken out becomes 495.
    m_tabs &= ~bit;
}

int Role::HasServerAccess(const ConnectionDetails* server, int isAdmin) {
    if (!server || server->tags.GetLength() == 0 || isAdmin) return 1;
    ReadGuard guard(m_lock);
    if (m_permissions & kAllPermissions) return 1;
    // Past this point the server has tags, so a role without allowed tags can match none of them.
    if (m_allowedTags.Empty()) return 0;
    std::vector<std::string> words = SplitWords(server->tags.GetText());
    for (const std::string& allowed : m_allowedTags.InKeyOrder()) {
        for (const std::string& word : words) {
            if (strcasecmp(word.c_str(), allowed.c_str()) != 0) continue;
            // One allowed tag is not enough: all the server's words are tested against the
            // disallowed list. With tags "prod db", "prod" allowed and "db" disallowed, the match
            // on "prod" leads here and "db" turns the answer into 0.
            for (const std::string& other : words)
                if (m_disallowedTags.ContainsNoCase(other.c_str())) return 0;
            return 1;
        }
    }
    return 0;
}

int Role::HasServerAccessByName(const char* server, int isAdmin) {
    if (isAdmin) return 1;
    ConnectionDetails record;
    if (g_ConfigMgr && server) g_ConfigMgr->GetConnectionDetails(server, record);
    return HasServerAccess(&record, 0);
}

int Role::CanEditServersWithTag(const char* tag, int isAdmin) {
    if (isAdmin) return 1;
    ReadGuard guard(m_lock);
    if (m_permissions & kAllPermissions) return 1;
    std::string trimmed = TrimText(tag ? tag : "");
    // Tested before the allowed list, so a role with the edit bit but no allowed tags can still
    // edit servers without a tag.
    if (trimmed.empty()) return (m_permissions & kServerEdit) ? 1 : 0;
    if (m_allowedTags.Empty()) return 0;
    if (!m_allowedTags.ContainsNoCase(trimmed.c_str())) return 0;
    if (m_disallowedTags.ContainsNoCase(trimmed.c_str())) return 0;
    return (m_permissions & kServerEdit) ? 1 : 0;
}

void Role::SetName(const char* name) {
    WriteGuard guard(m_lock);
    m_name.SetAs(name ? name : "");
}

void Role::SetDashboards(const char* dashboards) {
    WriteGuard guard(m_lock);
    m_dashboards.SetAs(dashboards ? dashboards : "");
}

void Role::SetAllowedTags(const char* tags) {
    if (!tags) return;
    WriteGuard guard(m_lock);
    m_allowedTags.AddWords(tags);
}

void Role::SetDisallowedTags(const char* tags) {
    if (!tags) return;
    WriteGuard guard(m_lock);
    m_disallowedTags.AddWords(tags);
}

void Role::GetName(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_name);
}

int Role::IsAdminRole() {
    ReadGuard guard(m_lock);
    return IsAdminName(m_name.GetText());
}

void Role::GetDashboards(qxString& out) {
    ReadGuard guard(m_lock);
    out.SetAs(m_dashboards);
}

void Role::GetAllowedTags(qxString& out) {
    ReadGuard guard(m_lock);
    m_allowedTags.Join(out);
}

void Role::GetDisallowedTags(qxString& out) {
    ReadGuard guard(m_lock);
    m_disallowedTags.Join(out);
}

int Role::GetPermissions() {
    ReadGuard guard(m_lock);
    return m_permissions;
}

int Role::GetTabs() {
    ReadGuard guard(m_lock);
    return m_tabs;
}

int Role::GetId() {
    ReadGuard guard(m_lock);
    return m_id;
}

// User: one account of the web interface as it lives in the user store of UserMgr: name,
// password (a PHC string, or the older 32-hex MD5 form until its next successful login), five
// action permissions and the all-permissions bit, nine tab rights, the tag rules that decide
// which servers it sees, the servers selected on each page, its role and LDAP settings, the
// lock-out counters of the login and a few interface flags.
//
// AdminUser is the built-in administrator "admin": every query answers yes, its rights cannot be
// changed and its password is the INI Password.
//
// Every operation takes the record's own lock (read for queries, write for changes). The store
// loader and UserMgr write the public plain fields directly while they own the record (at load,
// at creation, or under the store's write lock). Log lines use the source "user".
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "src/qxthread.h"
#include "web/taglist.h"

class ConnectionDetails;
struct qxLdapSettings;

// A user's persisted fields, copied out under its lock (for the writers of the user store).
struct UserRow {
    std::string userId;
    std::string name;
    std::string password;
    std::string dashboards;
    std::string authType;
    std::string ldapGroup;
    std::string ldapFilter;
    std::string externalRoleAttribute;
    std::string pageLists[6];     // page types 0..5, names joined by blanks
    std::string allowedTags;      // joined by blanks
    std::string disallowedTags;
    std::vector<std::pair<std::string, std::string>> externalRoles;  // (role id, external role)
    int permissions = 0;
    int tabs = 511;
    int ldapAuth = 0;
    int hasRole = 0;
    int roleId = 0;
    int hasExternalRole = 0;
    int transient = 0;
    int selecterType = 2;
};

class User {
public:
    enum { kPermissionBits = 0x1f, kAdminBit = 0x20, kAllTabs = 0x1ff };
    enum { kPageTypes = 6, kCommonPage = 5 };
    // GetList kinds.
    enum { kListSelected = 0, kListAllowed = 1, kListDisallowed = 2, kListExternalRoles = 3 };

    User();
    virtual ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // --- rights (AdminUser: always 1) ---
    virtual int HasServerEdit() { return HasBit(0x01); }
    virtual int HasKillQuery() { return HasBit(0x02); }
    virtual int HasFlushStatus() { return HasBit(0x04); }
    virtual int HasCloseAlert() { return HasBit(0x08); }
    virtual int HasShowLiterals() { return HasBit(0x10); }
    // 1 when every bit of mask is held (mask 0: always).
    virtual int HasPermissions(int mask);
    // Tabs: 1 with the admin bit, else the tab bit.
    virtual int HasMonitorsTab() { return HasTab(0x001); }
    virtual int HasRealtimeTab() { return HasTab(0x002); }
    virtual int HasQueryAnalyzerTab() { return HasTab(0x004); }
    virtual int HasReplicationTab() { return HasTab(0x040); }
    virtual int HasProcesslistTab() { return HasTab(0x008); }
    virtual int HasChartsTab() { return HasTab(0x010); }
    virtual int HasServerConfigTab() { return HasTab(0x020); }
    virtual int HasServersTab() { return HasTab(0x080); }
    virtual int HasAuditLogTab() { return HasTab(0x100); }
    // Server visibility by tags: no record or no tags: visible; else one tag allowed and none
    // disallowed. A name or directory id that is not listed gives an empty record, so 1.
    virtual int HasServerAccessByName(const char* server);
    virtual int HasServerAccess(const ConnectionDetails* server);
    virtual int HasServerAccessByDir(const char* dirId);
    virtual int CanEditServersWithTag(const char* tag);

    // --- changes of rights (AdminUser: refused and logged) ---
    virtual void GrantAdmin();
    virtual void GrantServerEdit();
    virtual void GrantKillQuery();
    virtual void GrantFlushStatus();
    virtual void GrantCloseAlert();
    virtual void GrantShowLiterals();
    virtual void GrantAllPermissions();
    virtual void RevokeServerEdit();
    virtual void RevokeKillQuery();
    virtual void RevokeFlushStatus();
    virtual void RevokeCloseAlert();
    virtual void RevokeShowLiterals();
    virtual void RevokeAllPermissions();
    virtual void RemoveMonitorsTab() { ClearTab(0x001); }
    virtual void RemoveRealtimeTab() { ClearTab(0x002); }
    virtual void RemoveQueryAnalyzerTab() { ClearTab(0x004); }
    virtual void RemoveReplicationTab() { ClearTab(0x040); }
    virtual void RemoveProcesslistTab() { ClearTab(0x008); }
    virtual void RemoveChartsTab() { ClearTab(0x010); }
    virtual void RemoveServerConfigTab() { ClearTab(0x020); }
    virtual void RemoveServersTab() { ClearTab(0x080); }
    virtual void RemoveAuditLogTab() { ClearTab(0x100); }
    // Appends every non-empty blank-separated word (null is ignored).
    virtual void AddAllowedTags(const char* tags);
    virtual void AddDisallowedTags(const char* tags);

    // External roles: ";"-separated role ids paired by position with ";"-separated groups of
    // ","-separated external roles; every role maps to its id (an equal role is replaced).
    void SetExternalRoleMap(const char* roleIds, const char* roles);
    void AddExternalRole(const char* roleId, const char* role);
    void SetLdapAuth();
    void SetHasRole();
    void SetHasExternalRole();
    void SetUserId(const char* id);
    virtual void SetName(const char* name);
    void SetRoleId(int id);
    // The stored password form (AdminUser: reloads the INI Password instead).
    virtual void SetPassword(const char* digest);

    // --- reads ---
    void GetName(qxString& out);
    void GetUserId(qxString& out);
    // The id as a number without taking the lock (kNoId while the user has none): for walks
    // of the whole store.
    enum { kNoId = -2147483647 - 1 };
    int GetIdNumber() const;
    void GetPassword(qxString& out);
    void GetAuthType(qxString& out);
    int GetRoleId();
    int GetHasRole();
    int GetHasExternalRole();
    int IsTransient();
    int IsLdapAuth();
    int GetAddServerOnboarding();
    int GetMonitorGroupOnboarding();
    // Copies the persisted fields.
    void GetRow(UserRow& row);

    // --- password checks ---
    // The own-password check: 1 when password matches the stored form, else logs the wrong
    // password line and gives -2. An empty password never matches, also an empty stored form.
    // *needsUpgrade (when given) says the stored form should be replaced by a new hash.
    int Authenticate(const char* password, int* needsUpgrade = nullptr);
    // The same check on a stored form copied out earlier (no lock of any record is held while
    // the hash is computed).
    static int CheckPassword(const char* userName, const char* stored, const char* password, int* needsUpgrade);
    // Directory logins with the configured LDAP settings (the LDAP auth flag is set first).
    int AuthenticateLdap(const char* password);
    int AuthenticateLdapGroup(const char* user, const char* password, const char* groupBase, const char* groupFilter);
    // Tries each pair of the external role map (role attribute "=" role, under the user search
    // base); the first the directory confirms gives its role id. 1 or 0.
    int AuthenticateExternalRole(const char* user, const char* password, qxString& roleId);
    // The external-role login on copied values: for each (external role, role id) in order, a
    // group login with the filter attribute "=" role under the user search base; the first the
    // directory confirms gives its role id.
    static int ExternalRoleLogin(const char* user, const char* password, const char* attribute,
                                 const std::vector<std::pair<std::string, std::string>>& roles, qxString& roleId);
    // The LDAP settings of the configuration as the directory client takes them: ldap_details
    // through ConfigMgr, the main log, and the INI keys Ldap_network_timeout (default 10) and
    // Ldap_operation_timeout (default 30).
    static void GetLdapSettings(qxLdapSettings& out);
    // One directory login of user with the configured settings; group mode with groupBase (null:
    // the user search base) and groupFilter when groupMode is 1. An empty password is refused
    // before any directory call.
    static int LdapLogin(const char* user, const char* password, int groupMode, const char* groupBase,
                         const char* groupFilter);

    // --- lists ---
    void GetList(int kind, qxString& out, int pageType);
    void GetSelectedServers(qxString& out, int pageType) { GetList(kListSelected, out, pageType); }
    void GetAllowedTags(qxString& out) { GetList(kListAllowed, out, 0); }
    void GetDisallowedTags(qxString& out) { GetList(kListDisallowed, out, 0); }
    void GetExternalRoleMap(qxString& out) { GetList(kListExternalRoles, out, 0); }
    // The external roles in key order as (external role, role id).
    std::vector<std::pair<std::string, std::string>> GetExternalRoles();
    // Page types 0..5 (1 also adds to 5); -1, empty names and other types are ignored.
    void AddSelectedServer(const char* server, int pageType);
    int IsServerSelected(const char* server, int pageType);
    void ClearSelectedServers(int pageType);

    // --- login state and interface flags ---
    int IsLoggedIn();
    void SetLoggedIn(int loggedIn);
    void IncrementFailedLogins();
    int GetFailedLogins();
    void ResetFailedLogins();
    void SetLastFailedLoginTime(int64_t seconds);
    void GetLastFailedLoginTime(qxString& out);
    void SetDashboardsList(const char* list);
    void GetDashboardsList(qxString& out);
    int GetSelecterType();
    int SetSelecterType(int type);
    int GetSelecterPopupShown();
    int SetSelecterPopupShown(int shown);
    int GetOnboardingPopupShown();
    int SetOnboardingPopupShown(int shown);
    void SetAddServerOnboardingDone();
    void SetMonitorGroupOnboardingDone();

    // --- the addresses the user signed in from ---
    // Kept apart from every failure count: only a successful sign-in adds one, and no failure of
    // any name removes one. At most kKnownAddresses, the latest last; the oldest goes first.
    static constexpr int kKnownAddresses = 32;
    int IsKnownAddress(const char* address);
    // A successful sign-in from the address: it becomes the latest. 1 when it was not known (the
    // list as stored changed), else 0. An empty address is not kept.
    int NoteSignInAddress(const char* address);
    // The addresses joined by blanks, oldest first (the stored form).
    void GetKnownAddresses(std::string& out);
    // Replaces the list from the stored form; of more than kKnownAddresses the last ones are kept.
    void SetKnownAddresses(const char* text);
    // Replaces the tag lists, permissions, tabs and role by a group's (the transient member of
    // a directory group at each login).
    void TakeGroupRights(const char* allowedTags, const char* disallowedTags, int permissions, int tabs,
                         int hasRole, int roleId);

    // --- plain fields (see the header comment) ---
    qxString m_userId;
    qxString m_name;
    qxString m_dashboards;
    qxString m_password;
    int m_permissions = 0;
    int m_tabs = kAllTabs;
    int m_loggedIn = 0;
    int m_selecterType = 2;
    int m_selecterPopupShown = 0;
    int m_onboardingPopupShown = 0;
    int m_ldapAuth = 0;
    int m_hasRole = 0;
    int m_hasExternalRole = 0;
    int m_roleId = 0;
    qxString m_externalRoleAttribute;
    qxString m_authType{"qorvalauth"};
    qxString m_ldapGroup;
    qxString m_ldapFilter;
    int m_transient = 0;
    int m_addServerOnboarding = 0;
    int m_monitorGroupOnboarding = 0;
    int m_failedLogins = 0;
    qxString m_lastFailedLogin;

protected:
    int HasBit(int bit);
    int HasTab(int bit);
    void ClearTab(int bit);
    void SetBits(int bits);
    void ClearBits(int bits, const char* logFormat);

    qxRWLock m_lock;
    TagList m_allowedTags;
    TagList m_disallowedTags;
    TagList m_selected[kPageTypes];
    std::atomic<int> m_idNumber{kNoId};
    std::vector<std::string> m_knownAddresses;

    // External role (compared without regard to case) -> role id text.
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, std::string, NoCaseLess> m_externalRoles;
};

class AdminUser : public User {
public:
    AdminUser();

    int HasServerEdit() override { return 1; }
    int HasKillQuery() override { return 1; }
    int HasFlushStatus() override { return 1; }
    int HasCloseAlert() override { return 1; }
    int HasShowLiterals() override { return 1; }
    int HasPermissions(int) override { return 1; }
    int HasMonitorsTab() override { return 1; }
    int HasRealtimeTab() override { return 1; }
    int HasQueryAnalyzerTab() override { return 1; }
    int HasReplicationTab() override { return 1; }
    int HasProcesslistTab() override { return 1; }
    int HasChartsTab() override { return 1; }
    int HasServerConfigTab() override { return 1; }
    int HasServersTab() override { return 1; }
    int HasAuditLogTab() override { return 1; }
    int HasServerAccessByName(const char*) override { return 1; }
    int HasServerAccess(const ConnectionDetails*) override { return 1; }
    int HasServerAccessByDir(const char*) override { return 1; }
    int CanEditServersWithTag(const char*) override { return 1; }

    void GrantAdmin() override { GrantAllPermissions(); }
    void GrantServerEdit() override { GrantAllPermissions(); }
    void GrantKillQuery() override { GrantAllPermissions(); }
    void GrantFlushStatus() override { GrantAllPermissions(); }
    void GrantCloseAlert() override { GrantAllPermissions(); }
    void GrantShowLiterals() override { GrantAllPermissions(); }
    void GrantAllPermissions() override;
    void RevokeServerEdit() override { GrantAllPermissions(); }
    void RevokeKillQuery() override { GrantAllPermissions(); }
    void RevokeFlushStatus() override { GrantAllPermissions(); }
    void RevokeCloseAlert() override { GrantAllPermissions(); }
    void RevokeShowLiterals() override { GrantAllPermissions(); }
    void RevokeAllPermissions() override { GrantAllPermissions(); }
    void RemoveMonitorsTab() override {}
    void RemoveRealtimeTab() override {}
    void RemoveQueryAnalyzerTab() override {}
    void RemoveReplicationTab() override {}
    void RemoveProcesslistTab() override {}
    void RemoveChartsTab() override {}
    void RemoveServerConfigTab() override {}
    void RemoveServersTab() override {}
    void RemoveAuditLogTab() override {}
    void AddAllowedTags(const char*) override {}
    void AddDisallowedTags(const char*) override {}
    void SetName(const char*) override {}
    // Ignores digest: reloads the INI Password.
    void SetPassword(const char* digest) override;
};

// Role: a named set of rights that users can be assigned to instead of rights of their own:
// five action permissions and the all-permissions bit, nine page ("tab") rights, allowed and
// disallowed server tags and the dashboards the role may see.
//
// Every query takes an admin flag last: callers pass 1 for a role whose name is "admin" (any
// letter case), and a set flag answers 1 at once. Queries take the role's read lock, changes
// its write lock. Roles live in the role store of RoleMgr (web/rolemgr.h); a role found there
// stays valid while the caller holds the store lock.
#pragma once

#include "src/qxstring.h"
#include "src/qxthread.h"
#include "web/taglist.h"

class ConnectionDetails;

class Role {
public:
    // Permission bits.
    enum { kServerEdit = 1, kKillQuery = 2, kFlushStatus = 4, kCloseAlert = 8, kShowLiterals = 16, kAllPermissions = 32 };
    // Page bits.
    enum {
        kMonitorsTab = 1, kRealtimeTab = 2, kQueryAnalyzerTab = 4, kProcesslistTab = 8, kChartsTab = 16,
        kServerConfigTab = 32, kReplicationTab = 64, kServersTab = 128, kAuditLogTab = 256, kAllTabs = 511
    };

    Role();
    ~Role();
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;

    // 1 when name equals "admin" without regard to case: the flag callers pass.
    static int IsAdminName(const char* name);

    int HasServerEdit(int isAdmin) { return HasBit(kServerEdit, isAdmin); }
    int HasKillQuery(int isAdmin) { return HasBit(kKillQuery, isAdmin); }
    int HasFlushStatus(int isAdmin) { return HasBit(kFlushStatus, isAdmin); }
    int HasCloseAlert(int isAdmin) { return HasBit(kCloseAlert, isAdmin); }
    int HasShowLiterals(int isAdmin) { return HasBit(kShowLiterals, isAdmin); }
    // 1 when every bit of mask is held (mask 0: always).
    int HasPermission(int mask, int isAdmin);
    int HasMonitorsTab(int isAdmin) { return HasTab(kMonitorsTab, isAdmin); }
    int HasRealtimeTab(int isAdmin) { return HasTab(kRealtimeTab, isAdmin); }
    int HasQueryAnalyzerTab(int isAdmin) { return HasTab(kQueryAnalyzerTab, isAdmin); }
    int HasProcesslistTab(int isAdmin) { return HasTab(kProcesslistTab, isAdmin); }
    int HasChartsTab(int isAdmin) { return HasTab(kChartsTab, isAdmin); }
    int HasServerConfigTab(int isAdmin) { return HasTab(kServerConfigTab, isAdmin); }
    int HasReplicationTab(int isAdmin) { return HasTab(kReplicationTab, isAdmin); }
    int HasServersTab(int isAdmin) { return HasTab(kServersTab, isAdmin); }
    int HasAuditLogTab(int isAdmin) { return HasTab(kAuditLogTab, isAdmin); }

    // A server without a record or without tags is visible; otherwise one of its tags must be
    // allowed and none disallowed. The all-permissions bit sees everything.
    int HasServerAccess(const ConnectionDetails* server, int isAdmin);
    // The server's record copied out of the server list; a name that is not listed gives an
    // empty record, and so 1.
    int HasServerAccessByName(const char* server, int isAdmin);
    // Whether servers carrying tag may be edited: an empty tag needs the edit bit; a tag must be
    // allowed, not disallowed, and the edit bit held.
    int CanEditServersWithTag(const char* tag, int isAdmin);

    void GrantAllPermissions() { SetBits(kAllPermissions); }
    void GrantServerEdit() { SetBits(kServerEdit); }
    void GrantKillQuery() { SetBits(kKillQuery); }
    void GrantFlushStatus() { SetBits(kFlushStatus); }
    void GrantCloseAlert() { SetBits(kCloseAlert); }
    void GrantShowLiterals() { SetBits(kShowLiterals); }
    void RevokeMonitorsTab() { ClearTab(kMonitorsTab); }
    void RevokeRealtimeTab() { ClearTab(kRealtimeTab); }
    void RevokeQueryAnalyzerTab() { ClearTab(kQueryAnalyzerTab); }
    void RevokeProcesslistTab() { ClearTab(kProcesslistTab); }
    void RevokeChartsTab() { ClearTab(kChartsTab); }
    void RevokeServerConfigTab() { ClearTab(kServerConfigTab); }
    void RevokeReplicationTab() { ClearTab(kReplicationTab); }
    void RevokeAuditLogTab() { ClearTab(kAuditLogTab); }

    void SetName(const char* name);
    void SetDashboards(const char* dashboards);
    // Appends the blank-separated tags of text (null does nothing).
    void SetAllowedTags(const char* tags);
    void SetDisallowedTags(const char* tags);

    void GetName(qxString& out);
    // 1 when the role's name is "admin" (any letter case).
    int IsAdminRole();
    void GetDashboards(qxString& out);
    void GetAllowedTags(qxString& out);
    void GetDisallowedTags(qxString& out);
    int GetPermissions();
    int GetTabs();
    int GetId();

    // Fields written directly by RoleMgr while it owns the role (before it is in the store).
    int m_permissions = 0;
    int m_tabs = kAllTabs;
    int m_id = 0;

private:
    int HasBit(int bit, int isAdmin);
    int HasTab(int bit, int isAdmin);
    void SetBits(int bits);
    void ClearTab(int bit);

    qxString m_name;
    qxString m_dashboards;
    qxRWLock m_lock;
    TagList m_allowedTags;
    TagList m_disallowedTags;
};

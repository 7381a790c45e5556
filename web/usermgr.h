// UserMgr: the user web object (route-table rows "Login" and "UserMgr") and the permission
// checker every other web object builds for its request.
//
// Process-wide it owns the user store: the map from user name (any letter case) to User
// (web/user.h), loaded from "preferences.config" by the first UserMgr of the process, with the
// built-in "admin" always present, and written back and freed at shut-down; and the count of
// live UserMgr objects that shut-down waits for.
//
// Built here: construction and destruction, the store's creation, persistence and release, the
// sixteen actions with the dispatch and its check (web/usermgr.cpp; login in usermgrlogin.cpp;
// user administration and the password change in usermgradmin.cpp; access tokens in
// usermgrtokens.cpp), the redirect to the login page, the permission checks web objects ask by
// session key and the JSON interface asks by user name (usermgrchecks.cpp), the per-user
// interface preferences (usermgrprefs.cpp), the initial administrator password and the password
// option of the command line.
//
// Changes of users reach "preferences.config" first, in one transaction; the store and the
// sessions change only after the commit.
//
// A UserMgr opens its own connection to "preferences.config" only when it needs one: to load
// the store the first time, or for an action that writes or queries. The checks answer from
// memory.
//
// Locks: the store lock ("UserMgrThdGuard") guards the map, each user its own fields; the store
// lock is taken before a user's lock and before the role store lock. Records are used only while
// the store lock is held; password hashing, directory checks and queries run outside it on
// copies. The object's database lock ("UsrMgrSliteGuard") guards its connection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxDictionary;
class qxHttpRequest;
class qxRWLock;
class qxSQLite;
class Role;
struct sqlite3_stmt;
class RoleMgr;
class User;

class UserMgr final : public ObjectBase {
public:
    // Permission bits of ValidateAction and the action table.
    enum { kServerEdit = 1, kKillQuery = 2, kFlushStatus = 4, kCloseAlert = 8, kShowLiterals = 16, kAllPermissions = 32 };
    // Page types of the selected-server lists.
    enum { kOverviewPage = 0, kDashboardPage = 1, kMonitorsPage = 2, kThreadsPage = 3, kCompareConfigPage = 4,
           kCommonPage = 5 };
    // Seconds a session cookie lives in the browser.
    static constexpr int kCookieMaxAge = 2592000;
    // The pref_master key of the addresses a user signed in from (blank-separated, oldest first).
    static constexpr const char* kKnownAddressesKey = "login_addresses";

    // One row of the action table: the name (looked up without regard to case), the permission
    // mask a session's user must hold (0: none) and the handler.
    struct UserActionEntry {
        const char* name;
        int mask;
        int (UserMgr::*handler)();
    };

    // request may be null (a checker that answers from memory). Increments the live count and
    // creates the stores on first use.
    UserMgr(qxHttpRequest* request, int passThrough);
    ~UserMgr();

    // --- the web object ---

    // The action of that name, or null.
    static const UserActionEntry* FindAction(const char* name);
    // Runs the entry's handler after its check: "Login" runs without a session; every other
    // action needs the session of the object's key (none: the login redirect), and a masked
    // action the mask through the user's role or, without a role, the user's own bits.
    int RunAction(const UserActionEntry& entry);
    // The action "Login": checks the user name and password, applies both lock-outs, creates
    // the session and its cookie and answers the rights the pages use. 1 when a reply was
    // written, 0 on an internal error.
    int ActionLogin();
    // The action "Logout": every "SessionID" piece of the Cookie header loses its session.
    int Logout();
    // "SetAddServerOnboarding" / "SetMonitorGroupOnboarding": the flag of the user "username"
    // in memory and its pref_master row. 1, or 0 for an unknown user (nothing written).
    int SetAddServerOnboarding();
    int SetMonitorGroupOnboarding();

    // --- user administration (the form of the users page; replies [{"ResponseCode":...}]) ---
    int CreateUser();
    int ActionEditUser();
    int DeleteUser();
    int CheckForName();
    int GetAllUserDetails();
    int GetUserDetails();
    int ActionGetAliasOfAdmin();
    int GetUserPermissionsFromRole();
    int GetDashboardsForUser();
    // Fills a new user from the form; oldName (when given) receives "_old_username". The
    // password is hashed from "password" when "_is_notchanged" is "off", else the stored form
    // of the user "_old_username" is kept. 1, or 0 with the refusal text in problem.
    int FillUserFromRequest(User& user, qxString* oldName, qxString& problem);
    // The password change of other web objects: the user named userName, or else the user of
    // the session; current must be its password, checked under both lock-outs (a wrong one
    // counts as a failed login of that user). Once changed, every other session of the user
    // ends; the session of sessionKey (when given) stays. 1 when changed, else 0 with the
    // reason in *message (when given; nothing for an unknown user).
    int ChangePassword(const qxString* sessionKey, const char* current, const char* fresh, qxString* message,
                       const char* userName);
    // The one rule for every password a form or the JSON interface sets: more than four bytes,
    // at least one ASCII letter, one ASCII digit and one other character, and no space. 1 when
    // password passes; kPasswordRule is the message of every refusal.
    static int IsPasswordValid(const char* password);
    static const char kPasswordRule[];

    // --- access tokens (actions and the JSON interface's check) ---
    int GetAccessTokens();
    int AddAccessToken();
    int DeleteAccessToken();
    // A new token for the user, its SHA-256 stored in access_tokens. 1 with the token, or 0.
    int AddTokenToDB(int userId, const char* description, qxString& token);
    // 32 lowercase hex digits from 16 random bytes (the arguments name its owner only). 1, or
    // 0 without randomness.
    static int GenerateToken(int userId, const char* description, qxString& token);
    // The JSON list of the user's tokens. 1, or 0 on a database failure (out holds "[").
    int GetAccessTokenListFromDB(int userId, qxString& out);
    int DeleteTokenFromDB(const char* tokenId);
    int DeleteTokenBasedOnUserId(int userId);
    // out = SHA-256 hex of the token. Always 1.
    static int HashToken(const char* token, qxString& out);
    // The owner of a stored digest; -1 for an unknown one, 0 on a database failure. Runs on the
    // process's one token-check connection (kept until the user store is freed).
    int VerifyHashedTokenAndGetUserId(const char* digest);
    // The user an access token (as the client sent it) belongs to: 1 with its name, else 0.
    int GetTokenOwner(const char* token, qxString& userName);
    static void CloseTokenReader();

    // --- interface preferences of the session's user ---
    // 0 (type) or -1 (flags) for an unknown session or user.
    int GetSelecterType(const qxString& sessionKey);
    int GetSelecterPopupShown(const qxString& sessionKey);
    int GetOnboardingPopupShown(const qxString& sessionKey);
    // Write pref_master first (one transaction), then the record. 1 when the session's user is
    // known, else 0.
    int SetSelecterType(const qxString& sessionKey, const qxString& type);
    int SetSelecterPopupShown(const qxString& sessionKey);
    int SetOnboardingPopupShown(const qxString& sessionKey);
    // pref_master writers on this object's connection. 1 or 0.
    int SaveSelecterType(int userId, int type);
    int DeleteFromPrefMasterDB(int userId, const char* key);
    int ReplacePrefMasterRow(int userId, const char* key, const char* value);
    int SaveAddServerOnboarding(const qxString& userIdText);
    int SaveMonitorGroupOnboarding(const qxString& userIdText);
    // The dispatcher's answer to a refused session: the redirect to "mlogin.html". Always 1.
    static int RedirectToLogin(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

    // --- checks by session key ("SessionID=<id>"): the user's role decides when it has one
    // (a role named "admin" allows everything), else the user's own record; an unknown session,
    // an unknown user or a deleted role give 0 ---
    int ValidateAction(const qxString& sessionKey, int mask);
    int HasServerAccessByName(const qxString& sessionKey, const char* server);
    int CanEditServersWithTag(const qxString& sessionKey, const char* tag);
    int HasServerAccess(const qxString& sessionKey, const ConnectionDetails* server);
    // Mask 32, or else mask 31.
    int HasAllPermissions(const qxString& sessionKey);
    // Whether the session's user, or its role, holds the page ("tab") right of that bit: 1
    // Monitors, 2 Real-time, 4 Query analyzer, 8 Process list, 16 Charts, 32 Server config, 64
    // Replication, 128 Servers, 256 Audit log. Any other bit gives 0.
    int HasTabAccess(const qxString& sessionKey, int tabBit);

    // --- the session user's selected servers ---
    int IsServerSelected(const qxString& sessionKey, const char* directoryId, int pageType);
    int ClearSelectedServers(const qxString& sessionKey, int pageType);
    // names ends with a null entry; names not in the server list are skipped; saves the user.
    int AddSelectedServers(const qxString& sessionKey, const char* const* names, int pageType);

    // --- checks by user name (the JSON interface) ---
    int HasTagAccessForList(const char* userName, const char* serverList, const char* tagList);
    // ValidateAction and HasServerAccess for a stored user's name (an authenticated caller
    // without a session).
    int ValidateActionForUser(const char* userName, int mask);
    int HasServerAccessForUser(const char* userName, const ConnectionDetails* server);
    // The Charts tab (dashboard 1) or the Monitors tab (0), through the user's role when it has
    // one; a refusal is written into the reply.
    int CheckUserTabPermission(const char* userName, const char* server, int dashboard);
    // The administrator's other name (pref_master key "admin"); "admin" when there is none.
    // 1, or 0 on a database error (out unchanged).
    int GetAliasOfAdmin(qxString& out);
    int GetUserIdByName(const char* userName);
    // The name of the role of the session's user: 1, or 0 when it has none (or it is gone).
    int GetSessionRoleName(const qxString& sessionKey, qxString& out);
    int GetUserNameById(int userId, qxString& out);
    // User name and password of the JSON interface under both lock-outs (the address is the
    // request's peer). An empty name means "admin"; an empty password is refused without
    // counting anywhere. 1 or 0.
    // acceptedName, when given, receives the name the user is stored under.
    int AuthenticateUser(const char* userName, const char* password, int* isAdministrator,
                         qxString* acceptedName = nullptr);
    // The lock-out for password checks outside the login (the password change): the seconds
    // left of the lock of the request's client address (which holds the user's failures from
    // there) or of the user's turn above its ceiling across addresses, or 0; and
    // the outcome of one check, which counts against the user and the address as a login does
    // (a failure one more, a pass clears the user's failures, at the address only its own).
    // Every check that PasswordLockRemaining let through (0) must end with RecordPasswordCheck.
    int PasswordLockRemaining(const char* userName);
    void RecordPasswordCheck(const char* userName, int passed);
    // Validation of the JSON interface's chart and monitor value requests; a failure writes and
    // sends the reply itself and gives 0.
    int GetChartValuesForUser();
    // "true" or "false".
    const char* IsDashboardEnabledForUser(const char* userName, const char* dashboard);
    static int IsDigits(const char* text);

    // --- persistence ("preferences.config") ---
    // Every user_details row into the store; the caller holds the store lock for writing.
    int LoadFromDB();
    int LoadExternalRoleMap(User& user);
    // The user's row and, for page types 0..4, the page's pref_master row; -1 the row only.
    // A user without an id gets one in the same transaction. 0 for transient users.
    int SaveToDB(User& user, int pageType);
    // Rewrites the row of oldName with the user (also under a new name) and replaces the
    // external role rows, in one transaction; a row that is missing is inserted (with a new id
    // when the user has none, taken after the commit). 1 or 0.
    int ReplaceInDB(const qxString& oldName, User& user);
    int DeleteFromDB(const qxString& name, User& user);
    int DeleteFromRoleMapTable(const qxString& name);
    // Replaces the user's external role rows (one transaction).
    int SaveExternalRoleMapToDB(User& user);
    int InsertIntoPrefMaster(int userId, const char* key, const qxString& value);
    // A new user: id, row, the two popup rows (popupRows 1) and its external roles in one
    // transaction; the user takes the id after the commit. 1 or 0.
    int CreateInDB(User& user, int popupRows);
    // A deleted user: row, pref_master rows, external roles and access tokens in one
    // transaction. 1 or 0.
    int DeleteUserRows(const qxString& name, const qxString& userId);
    // Shut-down rewrite of every user that is not transient, on a connection of its own.
    static int RebuildDB(qxDictionary& store);

    // --- process-wide ---

    // Shut-down: waits (bounded) until no UserMgr is alive, frees the role store, writes the
    // users back and frees the user store. Later calls do nothing.
    static void FreeUserStore();
    static int GetLiveHandlerCount();
    // At start, when the INI Password is empty: a random password, its hash into "Qorval.ini"
    // and the password into "initial-admin-password" (0600) in the configuration directory,
    // whose path goes to *madeFile (empty when nothing was made). 1 when nothing was needed or
    // it was done.
    static int EnsureInitialAdminPassword(std::string* madeFile = nullptr);
    // The command-line option: the administrator password read from standard input (one line)
    // is hashed into "Qorval.ini". Messages to the console. 0 when done, 1 on refusal or failure.
    static int SetAdminPasswordFromInput(FILE* input);

    // The clock of the lock-outs in Unix seconds (null: the real clock).
    static void SetClockForTest(int64_t (*clock)());
    // Runs fn on the store's user of that name under the store lock (read); 0 when there is no
    // such user (or no store).
    static int WithUserForTest(const char* name, const std::function<void(User&)>& fn);
    static int GetUserCountForTest();
    // 1 when this object opened its database connection.
    int HasOpenDatabaseForTest() const { return m_db != nullptr; }

private:
    struct Outcome;
    struct GroupCopy;

    void Init();
    static int64_t Now();
    // The store and its lock (the lock lives as long as the process; the store is null until
    // the first UserMgr whose database opens, and again after FreeUserStore).
    static qxDictionary* Store();
    static qxRWLock& StoreLock();
    // The store's user of that name; the caller holds StoreLock.
    static User* FindUser(const char* name);
    // The object's connection, opened on first use (null when it cannot be opened).
    qxSQLite* Db();
    RoleMgr* GetRoleMgr();
    void ClientAddress(qxString& out);

    // The common part of the session checks: finds the session's user and calls decide with the
    // user and, when it has a role, the role and the admin flag. missingRoleLog names the check
    // in the line logged for a deleted role (null: not logged).
    int CheckSession(const qxString& sessionKey, const char* missingRoleLog,
                     const std::function<int(User&, Role*, int)>& decide, int* roleMissing = nullptr);
    int CheckUserName(const char* userName, const char* missingRoleLog,
                      const std::function<int(User&, Role*, int)>& decide);

    // Login core shared by ActionLogin and AuthenticateUser.
    void CheckCredentials(const char* typedName, const char* password, int useAlias, Outcome& out);
    // One failed password of the name at the address (the user's own count too when countUser),
    // and a passed one.
    void CountFailure(const char* address, const char* name, int countUser, int64_t now);
    // A passed one: also makes the address one the user signed in from (stored when new).
    void ClearFailures(const char* address, const char* name);
    // Writes the user's known addresses into its pref_master row (a user with an id only).
    void SaveKnownAddresses(const char* name);
    int RunGroupChecks(const char* name, const char* password, GroupCopy& winner, qxString& roleId);
    void AnswerRefused(const char* message);
    void AnswerLocked(int remaining, const char* name);
    int AnswerAccepted(Outcome& outcome);
    void UpgradePassword(const Outcome& outcome, const char* password);
    int ReadAlias(int adminId, qxString& out, const char* operation);

    int SaveRow(User& user, int pageType);
    // The answers of the administration actions.
    void ReplyResult();
    void ReplyFailure(const char* message);
    int SetOnboarding(int monitorGroups);
    int WriteSessionPrefs(const qxString& sessionKey, int kind, int type);
    // Statements kept for the object's life (tokens); finalized with the connection.
    void FinalizeKept();

    std::unique_ptr<qxRWLock> m_dbLock;  // "UsrMgrSliteGuard"
    std::unique_ptr<qxSQLite> m_db;
    int m_dbFailed = 0;
    std::unique_ptr<RoleMgr> m_roleMgr;
    sqlite3_stmt* m_tokenInsert = nullptr;
    sqlite3_stmt* m_tokenList = nullptr;
    sqlite3_stmt* m_tokenDelete = nullptr;
};

// Route-table factory of the rows "Login" and "UserMgr". Always 1.
int UserMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

// UserMgr: the user web object, the user store and its lifetime, logout, the administrator
// password at first start and from the command line.
#include "web/usermgr.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/qxtrace.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "web/preferencesdb.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/sessionmgr.h"
#include "web/user.h"

namespace {

const char kSource[] = "usermgr";
const char kInitialPasswordFile[] = "initial-admin-password";
// How long the stop routine waits for UserMgr objects still alive (after the connection drain
// there should be none; a stuck one must not hold the stop).
constexpr int kFreeWaitMs = 10000;

// Held while the store is created in Init and while FreeUserStore detaches it. Both take it before
// StoreLock, and that order must stay the same to avoid a deadlock.
std::mutex g_createLock;
// The pointer is atomic so that Init can test it without a lock. The entries behind it are guarded
// by StoreLock.
std::atomic<qxDictionary*> g_userStore{nullptr};
// Counts the UserMgr objects between constructor and destructor; FreeUserStore waits for it to
// reach zero.
std::atomic<int> g_liveHandlers{0};
std::atomic<int64_t (*)()> g_clock{nullptr};

// FindAction searches this table without regard to case. The number is the permission mask
// RunAction checks, where 32 is User::kAdminBit. Names listed in IsOwnUserAction branch off before
// the mask is read, so for them the column has no effect.
const UserMgr::UserActionEntry kActions[] = {
    {"Login", 0, &UserMgr::ActionLogin},
    {"Logout", 0, &UserMgr::Logout},
    {"SetAddServerOnboarding", 0, &UserMgr::SetAddServerOnboarding},
    {"SetMonitorGroupOnboarding", 0, &UserMgr::SetMonitorGroupOnboarding},
    {"CreateUser", 32, &UserMgr::CreateUser},
    {"EditUser", 32, &UserMgr::ActionEditUser},
    {"DeleteUser", 32, &UserMgr::DeleteUser},
    {"CheckForName", 32, &UserMgr::CheckForName},
    {"GetAllUserDetails", 32, &UserMgr::GetAllUserDetails},
    {"GetUserDetails", 32, &UserMgr::GetUserDetails},
    {"ActionGetAliasOfAdmin", 32, &UserMgr::ActionGetAliasOfAdmin},
    {"GetUserPermissionsFromRole", 32, &UserMgr::GetUserPermissionsFromRole},
    {"GetAccessTokens", 32, &UserMgr::GetAccessTokens},
    {"AddAccessToken", 32, &UserMgr::AddAccessToken},
    {"DeleteAccessToken", 32, &UserMgr::DeleteAccessToken},
    {"GetDashboardsForUser", 32, &UserMgr::GetDashboardsForUser},
};

// Actions about the user named by "username" that any user may run for itself; for another
// user they need all permissions.
bool IsOwnUserAction(const char* name) {
    for (const char* own : {"GetUserPermissionsFromRole", "GetDashboardsForUser", "SetAddServerOnboarding",
                            "SetMonitorGroupOnboarding"})
        if (strcasecmp(name, own) == 0) return true;
    return false;
}

}  // namespace

// ---------- the store ----------

qxDictionary* UserMgr::Store() { return g_userStore.load(std::memory_order_acquire); }

// The lock is made on first use and never deleted, so it stays usable even while static objects
// are destroyed at exit.
qxRWLock& UserMgr::StoreLock() {
    static qxRWLock* lock = new qxRWLock("UserMgrThdGuard");
    return *lock;
}

// Takes no lock itself: the caller must hold StoreLock and may use the returned pointer only while
// holding it. A null name or a store that does not exist gives null.
User* UserMgr::FindUser(const char* name) {
    qxDictionary* store = Store();
    return store && name ? static_cast<User*>(store->Find(name)) : nullptr;
}

int64_t UserMgr::Now() {
    if (auto clock = g_clock.load()) return clock();
    return static_cast<int64_t>(time(nullptr));
}

void UserMgr::SetClockForTest(int64_t (*clock)()) { g_clock.store(clock); }

int UserMgr::GetLiveHandlerCount() { return g_liveHandlers.load(); }

// fn runs under the store's read lock, so it must not call anything that takes the write lock.
// Gives 0, without calling fn, when the user is not found.
int UserMgr::WithUserForTest(const char* name, const std::function<void(User&)>& fn) {
    ReadGuard guard(StoreLock());
    User* user = FindUser(name);
    if (!user) return 0;
    fn(*user);
    return 1;
}

int UserMgr::GetUserCountForTest() {
    ReadGuard guard(StoreLock());
    qxDictionary* store = Store();
    return store ? store->Count() : 0;
}

// ---------- construction ----------

UserMgr::UserMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {
    // Counted before Init, so that FreeUserStore also waits for an object still loading the store.
    g_liveHandlers.fetch_add(1);
    Init();
}

// The kept statements are finalized before Close, because SQLite does not fully close a connection
// with open statements. The live count drops last, so FreeUserStore sees zero only when this
// object has let go of its database and role manager.
UserMgr::~UserMgr() {
    if (m_dbLock) m_dbLock->WriteLock();
    FinalizeKept();
    if (m_db) m_db->Close();
    m_db.reset();
    if (m_dbLock) m_dbLock->Unlock();
    m_roleMgr.reset();
    g_liveHandlers.fetch_sub(1);
}

qxSQLite* UserMgr::Db() {
    return OpenPreferencesDb(m_db, m_dbLock, m_dbFailed, "UsrMgrSliteGuard", kSource, __LINE__);
}

// Made on first use and owned by this object, with the same request and pass-through value.
RoleMgr* UserMgr::GetRoleMgr() {
    if (!m_roleMgr) m_roleMgr.reset(new RoleMgr(m_request, m_passThrough));
    return m_roleMgr.get();
}

// The first object whose database opens builds the store; later ones leave at the first test
// without a lock. The second test, under g_createLock, stops two threads that both saw null from
// each building one.
void UserMgr::Init() {
    if (Store()) return;
    std::lock_guard<std::mutex> create(g_createLock);
    if (Store()) return;
    if (!Db()) return;  // a later UserMgr whose file opens creates the store
    GetRoleMgr();       // the role store is loaded with the user store

    qxDictionary* store = new qxDictionary(0, qxDictionary::DeleteEntry);
    // Taken before the pointer is published and held to the end of Init. Another thread may see
    // the new store at once, but its lookups wait at StoreLock until the records are loaded and
    // "admin" is present.
    WriteGuard guard(StoreLock());
    g_userStore.store(store, std::memory_order_release);
    LoadFromDB();
    if (User* admin = FindUser("admin")) {
        admin->SetPassword(nullptr);  // the administrator's password is the INI Password
        return;
    }
    AdminUser* admin = new AdminUser();
    // The dictionary keeps untyped pointers and FindUser casts them straight back to User*, so the
    // object has to go in as a User* and not as an AdminUser*.
    store->Insert(new qxString("admin"), static_cast<User*>(admin));
    SaveToDB(*admin, -1);
    // Set both in the record and in the stored preferences, so memory and database agree. The id
    // is read only after SaveToDB has run.
    admin->SetOnboardingPopupShown(1);
    qxString id;
    admin->GetUserId(id);
    InsertIntoPrefMaster(atoi(id.GetText()), "onboarding_popup_shown", qxString("1"));
}

// Waits for the live objects, frees the role store, detaches the user store, writes it back and
// deletes it. Init may have never succeeded; then there is no store and nothing is written.
void UserMgr::FreeUserStore() {
    qxTrace("UserMgr::FreeUserStore");
    // Polls in steps of 10 ms, so at most 1000 sleeps for the 10000 ms limit.
    for (int waited = 0; g_liveHandlers.load() > 0 && waited < kFreeWaitMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A live object may still hold pointers into the stores, so both are left in memory instead of
    // being freed under it.
    if (int live = g_liveHandlers.load()) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "FreeUserStore: %d user objects are still in use; the user store is not written back", live);
        return;
    }
    RoleMgr::FreeRoleStore();
    qxDictionary* store;
    {
        // With both locks held, no Init is halfway through building the store and no reader is
        // inside it when the pointer is cleared.
        std::lock_guard<std::mutex> create(g_createLock);
        WriteGuard guard(StoreLock());
        store = g_userStore.exchange(nullptr);
    }
    CloseTokenReader();
    if (!store) return;
    // The store can no longer be reached through the global pointer, so the slow write and the
    // delete run without StoreLock.
    RebuildDB(*store);
    delete store;
}

// ---------- the web object ----------

const UserMgr::UserActionEntry* UserMgr::FindAction(const char* name) {
    if (!name) return nullptr;
    for (const UserActionEntry& entry : kActions)
        if (strcasecmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

// The order of the checks matters: Login needs no session, everything else does; then come the
// own-user actions, the actions with mask 0, and last the permission mask. Returns the handler's
// result, or 0 when the action was refused and the redirect or error body is already set.
int UserMgr::RunAction(const UserActionEntry& entry) {
    if (strcasecmp(entry.name, "Login") == 0) return (this->*entry.handler)();
    qxString sessionUser;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(m_sessionKey, sessionUser)) {
        // No session: the caller is sent to the login page as the dispatcher does.
        SetRedirectPage("mlogin.html");
        return 0;
    }
    // For session user "ann", username=Ann runs at once, while username=bob needs all permissions.
    // This comes before the mask 0 test, otherwise the two onboarding actions would run for any
    // named user.
    if (IsOwnUserAction(entry.name)) {
        // The session's own user always; another user with all permissions only.
        const qxString* named = m_request ? m_request->GetParam("username") : nullptr;
        if (named && named->EqualsNoCase(sessionUser.GetText())) return (this->*entry.handler)();
        if (ValidateAction(m_sessionKey, kAllPermissions)) return (this->*entry.handler)();
        SetContentType(kTextPlain);
        m_bodyKind.SetAs("JSON");
        m_status.SetAs("FAILURE");
        m_body.Add("[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"Permission denied!\"}]");
        return 0;
    }
    // Of the table's mask 0 entries only Logout gets this far.
    if (entry.mask == 0) return (this->*entry.handler)();

    int roleMissing = 0;
    const int mask = entry.mask;
    // CheckSession gets the rule as a callback. roleMissing separates a role that could not be
    // found, answered as an internal error, from a plain refusal.
    int allowed = CheckSession(
        m_sessionKey, nullptr,
        [mask](User& user, Role* role, int isAdminRole) {
            // When a role is passed, it alone decides; the user's own permission bits count only
            // without one.
            return role ? role->HasPermission(mask, isAdminRole) : user.HasPermissions(mask);
        },
        &roleMissing);
    if (!allowed) {
        SetContentType(kTextPlain);
        m_bodyKind.SetAs("JSON");
        m_status.SetAs("FAILURE");
        m_body.Add(roleMissing ? "[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"Internal Error!\"}]"
                               : "[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"Permission denied!\"}]");
        return 0;
    }
    return (this->*entry.handler)();
}

// Uses a plain ObjectBase, so a redirect neither creates the user store nor counts as a live
// UserMgr.
int UserMgr::RedirectToLogin(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ObjectBase object(request, passThrough);
    object.SetSessionId(sessionKey);
    object.SetRedirectPage("mlogin.html");
    return object.SendResponse();
}

// Ends every session named in the Cookie header, not just the first. The body and the result 1 are
// the same when there was no cookie or no session.
int UserMgr::Logout() {
    SetContentType(kTextHtml);
    const qxString* cookie = m_request ? m_request->GetHeader("Cookie") : nullptr;
    if (cookie && cookie->GetLength()) {
        std::string header(cookie->GetText(), cookie->GetLength());
        size_t from = 0;
        for (;;) {
            // For "a=1; SessionID=xyz" the first separator is at 3, giving "a=1"; the next piece
            // starts at 5, and with no further separator it runs to the end and the loop stops.
            size_t end = header.find("; ", from);
            std::string piece = header.substr(from, end == std::string::npos ? std::string::npos : end - from);
            std::string name = piece.substr(0, piece.find('='));
            if (strcasecmp(name.c_str(), "SessionID") == 0 && g_SessionMgr) {
                // The key is the whole piece, "SessionID=xyz" with the name in front, not just the
                // value.
                qxString key(piece.c_str());
                qxString user;
                // The user name comes from the session, so it must be read before RemoveSession.
                // The store's read lock is enough, since SetLoggedIn takes the record's own lock
                // for the change.
                if (g_SessionMgr->GetUserName(key, user)) {
                    ReadGuard guard(StoreLock());
                    if (User* record = FindUser(user.GetText())) record->SetLoggedIn(0);
                }
                g_SessionMgr->RemoveSession(key);
            }
            if (end == std::string::npos) break;
            from = end + 2;
        }
    }
    m_body.Add("Redirecting to login page");
    return 1;
}

int UserMgr::SetOnboarding(int monitorGroups) {
    qxString idText;
    {
        // Only the id is copied out under the lock, which is released before the database write so
        // that other requests are not held up by it.
        ReadGuard guard(StoreLock());
        User* user = FindUser(m_request ? m_request->GetParam("username")->GetText() : nullptr);
        if (!user) return 0;
        user->GetUserId(idText);
    }
    // The row first; the flag once it is written.
    const int saved = monitorGroups ? SaveMonitorGroupOnboarding(idText) : SaveAddServerOnboarding(idText);
    if (saved) {
        // The user is looked up again because the lock was free during the write: the record may
        // have been deleted since, and the earlier pointer may not be reused.
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(m_request->GetParam("username")->GetText())) {
            if (monitorGroups)
                user->SetMonitorGroupOnboardingDone();
            else
                user->SetAddServerOnboardingDone();
        }
    }
    m_body.Add(monitorGroups ? "Onboarding for monitor groups has been set." : "Onboarding for add server has been set.");
    return 1;
}

int UserMgr::SetAddServerOnboarding() { return SetOnboarding(0); }

int UserMgr::SetMonitorGroupOnboarding() { return SetOnboarding(1); }

// Serves one request with one UserMgr, whose constructor also creates the store if needed. An
// unknown action goes to the login page. The handler's result is not passed on: a response is sent
// and 1 returned either way.
int UserMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    UserMgr object(request, passThrough);
    object.SetSessionId(sessionKey);
    const UserMgr::UserActionEntry* entry = UserMgr::FindAction(request->GetParam("_action")->GetText());
    if (entry)
        object.RunAction(*entry);
    else
        object.SetRedirectPage("mlogin.html");
    object.SendResponse();
    return 1;
}

void UserMgr::ClientAddress(qxString& out) {
    out.Clear();
    if (m_request) m_request->GetPeerAddress(out);
}

// ---------- the administrator password ----------

namespace {

// A password of 20 letters and digits from the OpenSSL generator.
int MakeRandomPassword(std::string& out) {
    // Leaves out I, O, l, 0 and 1, which are easily confused when the password is typed from the
    // file.
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const size_t n = sizeof kAlphabet - 1;  // 57
    out.clear();
    while (out.size() < 20) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
        for (unsigned char b : bytes) {
            // 256 % 57 is 28, so bytes from 228 up are dropped. The remaining 228 values give each
            // of the 57 characters exactly four; without this the first 28 characters would come
            // up more often.
            if (b >= 256 - 256 % n) continue;  // no bias
            out.push_back(kAlphabet[b % n]);
            if (out.size() == 20) break;
        }
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    return 1;
}

// Falls back to PathMgr when there is no configuration manager or it gives an empty directory.
std::string InitialPasswordPath() {
    qxString dir;
    if (g_ConfigMgr) g_ConfigMgr->GetConfigDir(dir);
    if (dir.GetLength() == 0) PathMgr::GetConfigDir(dir);
    return std::string(dir.GetText()) + "/" + kInitialPasswordFile;
}

}  // namespace

// Gives 1 when a password is already set or a new one was made, 0 on failure. madeFile is filled
// only in the second case, so an empty string with result 1 means nothing was written.
int UserMgr::EnsureInitialAdminPassword(std::string* madeFile) {
    if (madeFile) madeFile->clear();
    if (!g_ConfigMgr) return 0;
    qxString current;
    g_ConfigMgr->GetPassword(current);
    if (current.GetLength()) return 1;

    std::string password;
    qxString hash;
    if (!MakeRandomPassword(password) || !HashPassword(password.c_str(), hash)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to make an initial administrator password");
        return 0;
    }
    const std::string path = InitialPasswordPath();
    // The file first: a password saved without it would lock everybody out.
    unlink(path.c_str());
    // O_EXCL makes the open fail if something has reappeared at the path after the unlink, so the
    // password goes only into a file created here. The umask can alter the mode given to open, so
    // fchmod sets exactly 0600.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = password + "\n";
    // Each step runs only if the one before succeeded, and a short write counts as a failure.
    // fsync puts the password on disk before its hash takes effect.
    bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                   write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    // Saved at once, because close and the calls after it may overwrite errno.
    int err = errno;
    if (fd >= 0) close(fd);
    OPENSSL_cleanse(&line[0], line.size());
    OPENSSL_cleanse(&password[0], password.size());
    if (!written) {
        unlink(path.c_str());
        qxLogError(kSource, __LINE__, err, nullptr, "Unable to write the initial administrator password to %s",
                   path.c_str());
        return 0;
    }
    // If the hash cannot be saved, the file is removed again, as it would name a password that
    // does not work.
    if (!g_ConfigMgr->SaveIniFile(nullptr, hash.GetText())) {
        unlink(path.c_str());
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to save the initial administrator password");
        return 0;
    }
    // The listener names the file together with the address to open.
    if (madeFile) *madeFile = path;
    return 1;
}

// Reads one line from a terminal or a pipe and saves its hash. Returns 0 only when the INI file
// was written, 1 in every other case, like a process exit status.
int UserMgr::SetAdminPasswordFromInput(FILE* input) {
    if (!g_ConfigMgr || !input) return 1;
    const int fd = fileno(input);
    struct termios saved;
    // Prompt and echo handling apply only to a real terminal whose settings could be read, since
    // those settings have to be put back afterwards.
    const bool terminal = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        fprintf(stderr, "New administrator password: ");
        fflush(stderr);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so it cannot become part of the
        // password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    // At end of input or on an error getline gives -1; the password then stays empty and is
    // refused below.
    ssize_t length = getline(&buffer, &capacity, input);
    if (terminal) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    std::string password;
    if (length > 0) password.assign(buffer, static_cast<size_t>(length));
    if (buffer) {
        // The whole capacity is wiped, not just the line's length, before the buffer goes back to
        // the heap.
        OPENSSL_cleanse(buffer, capacity);
        free(buffer);
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();

    int result = 1;
    qxString hash;
    // A zero byte inside the line is refused because HashPassword takes a C string: "ab", a zero
    // byte and "cd" would be hashed as just "ab".
    if (password.empty()) {
        fprintf(stderr, "The administrator password must not be empty; nothing was changed.\n");
    } else if (password.find('\0') != std::string::npos || !HashPassword(password.c_str(), hash)) {
        fprintf(stderr, "The administrator password cannot be used; nothing was changed.\n");
    } else if (!g_ConfigMgr->SaveIniFile(nullptr, hash.GetText())) {
        qxString ini;
        g_ConfigMgr->GetIniPath(ini);
        fprintf(stderr, "Unable to write the administrator password to %s\n", ini.GetText());
    } else {
        // An initial password written at the first start no longer applies.
        unlink(InitialPasswordPath().c_str());
        qxLogMsg("The administrator password was changed from the command line.");
        printf("The administrator password was changed.\n");
        fflush(stdout);
        result = 0;
    }
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
    fflush(stderr);
    return result;
}

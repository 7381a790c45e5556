// UserMgr: access tokens of the JSON interface. A token is shown once, when it is made; only
// its SHA-256 is kept (access_tokens.hashedtoken).
#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "service/pathmgr.h"
#include "src/qxdigest.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/jsontext.h"
#include "web/readguard.h"
#include "web/usermgr.h"

namespace {

// Creates, lists, deletes and checks access tokens, and answers the web actions for the first
// three. A new token travels from GenerateToken through HashToken into the table, and its plain
// text goes back to the caller only after the insert succeeded. A presented token is hashed the
// same way and looked up by digest, which leads to a user id and then to a name. Management work
// uses the object's own connection under m_dbLock, while checks use a process-wide connection with
// its own mutex. Several statements are kept between calls, so they must be reset after use and
// finalized before their connection closes.
const char kSource[] = "usermgr";
const char kInsertSql[] =
    "INSERT INTO access_tokens (userid,description,hashedtoken,creation_timestamp)                  VALUES (?,?,?,?)";
const char kListSql[] = "SELECT * FROM access_tokens where userid = ? ";
const char kDeleteSql[] = "DELETE FROM access_tokens where id = ? ";
const char kDeleteUserSql[] = "DELETE FROM access_tokens where userid = ? ";
const char kVerifySql[] = "SELECT userid FROM access_tokens where hashedtoken = ? ";

const char kSomethingWrong[] = "{ \"Msg\":\"Something went wrong!!\"}";

// A kept statement: prepared on first use, reset after each use, finalized with the object.
int PrepareKept(qxSQLite& db, sqlite3_stmt** stmt, const char* sql) {
    // A non-null pointer means the statement is already compiled. Reset has to come first, because
    // SQLite refuses new bindings on a statement that is still running; clearing then drops the
    // values of the previous call.
    if (*stmt) {
        db.Reset(stmt);
        db.ClearBindings(stmt);
        return 1;
    }
    return db.Prepare(stmt, sql);
}

}  // namespace

// Covers the three statements kept on m_db; the one for checks belongs to TokenReader and is
// released by CloseTokenReader. It has to run while m_db is still open.
void UserMgr::FinalizeKept() {
    if (!m_db) return;
    m_db->Finalize(&m_tokenInsert);
    m_db->Finalize(&m_tokenList);
    m_db->Finalize(&m_tokenDelete);
}

int UserMgr::GenerateToken(int userId, const char* description, qxString& token) {
    (void)userId;
    (void)description;
    token.Clear();
    unsigned char bytes[16];
    // Anything but 1 means that no usable random bytes were delivered, so the token stays empty
    // and the caller gets 0. On success the 16 bytes become 32 hex digits.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
    BytesToHex(bytes, sizeof bytes, token);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return 1;
}

// A null token is hashed like an empty string. The result is 1 in either case, so callers test the
// length of the digest to detect a failure.
int UserMgr::HashToken(const char* token, qxString& out) {
    out.Clear();
    Sha256Hex(token ? token : "", out);
    return 1;
}

// Token and digest are made before the lock is taken, which keeps the locked part down to the
// insert. The output token is assigned only on success, so a caller never receives one that has no
// row.
int UserMgr::AddTokenToDB(int userId, const char* description, qxString& token) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    qxString made, digest;
    if (!GenerateToken(userId, description, made)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "AddTokenToDB: Unable to make a token");
        return 0;
    }
    HashToken(made.GetText(), digest);
    if (digest.GetLength() == 0) return 0;
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    if (!PrepareKept(*db, &m_tokenInsert, kInsertSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "AddTokenToDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    db->BindInt(&m_tokenInsert, 1, userId);
    db->BindText(&m_tokenInsert, 2, description ? description : "");
    db->BindText(&m_tokenInsert, 3, digest);
    db->BindInt(&m_tokenInsert, 4, static_cast<int>(now));
    int ok = db->Step(&m_tokenInsert, 1);
    // The error text is read before Reset, while it still belongs to the failed step.
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "AddTokenToDB: Unable to insert into DB -- %s", db->GetErrorText());
    db->Reset(&m_tokenInsert);
    if (!ok) return 0;
    token.SetAs(made);
    // Wipes the local plain text, which is not needed once the token has been handed over.
    OPENSSL_cleanse(const_cast<char*>(made.GetText()), made.GetLength());
    return 1;
}

// Builds a JSON array in two passes: rows are first copied into memory under the lock, then
// formatted. On failure the output may hold just the opening bracket, so callers must use it only
// when the result is 1.
int UserMgr::GetAccessTokenListFromDB(int userId, qxString& out) {
    out.SetAs("[");
    // The flags tell an absent column value from an empty one: a missing value drops its field
    // from the JSON, while an empty description still appears as "". The strings are copies,
    // because SQLite's column text does not outlast the next step.
    struct Row {
        std::string id, description, created;
        int owner = 0;
        bool hasId = false, hasOwner = false, hasDescription = false, hasCreated = false;
    };
    std::vector<Row> rows;
    qxSQLite* db = Db();
    if (!db) return 0;
    {
        ReadGuard guard(m_dbLock.get());
        if (!PrepareKept(*db, &m_tokenList, kListSql)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "GetAccessTokenListFromDB: Unable to prepare SQLite statement -- %s",
                       db->GetErrorText());
            return 0;
        }
        db->BindInt(&m_tokenList, 1, userId);
        // A step can succeed without delivering a row, at the end of the result, so the last code
        // is tested as well.
        while (db->Step(&m_tokenList, 1) && db->GetLastResult() == SQLITE_ROW) {
            Row row;
            if (const char* id = db->GetText(&m_tokenList, "id")) row.hasId = true, row.id = id;
            if (db->GetText(&m_tokenList, "userid")) row.hasOwner = true, row.owner = db->GetInt(&m_tokenList, "userid");
            if (const char* d = db->GetText(&m_tokenList, "description")) row.hasDescription = true, row.description = d;
            if (const char* c = db->GetText(&m_tokenList, "creation_timestamp")) row.hasCreated = true, row.created = c;
            rows.push_back(row);
        }
        // Ends the read on the kept statement, which would otherwise hold its read lock on the
        // database.
        db->Reset(&m_tokenList);
    }
    // The owners' names are looked up once the database lock is released.
    bool first = true;
    for (const Row& row : rows) {
        out.Add(first ? "{" : ",{");
        first = false;
        if (row.hasId) {
            out.Add("\"tokenid\":\"");
            // Escaping keeps quotes and backslashes in stored text from ending the JSON string
            // early.
            AddJsonEscaped(out, row.id.c_str());
            out.Add("\",");
        }
        if (row.hasOwner) {
            qxString name;
            GetUserNameById(row.owner, name);
            out.Add("\"username\":\"");
            AddJsonEscaped(out, name);
            out.Add("\",");
        }
        if (row.hasDescription) {
            out.Add("\"description\":\"");
            AddJsonEscaped(out, row.description.c_str());
            out.Add("\",");
        }
        if (row.hasCreated) {
            out.Add("\"creation_timestamp\":\"");
            AddJsonEscaped(out, row.created.c_str());
            out.Add("\"");
        }
        out.Add("}");
    }
    out.Add("]");
    return 1;
}

int UserMgr::DeleteTokenFromDB(const char* tokenId) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    if (!PrepareKept(*db, &m_tokenDelete, kDeleteSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteTokenFromDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    // A null or non-numeric id becomes 0 through atoi.
    db->BindInt(&m_tokenDelete, 1, atoi(tokenId ? tokenId : ""));
    int ok = db->Step(&m_tokenDelete, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "DeleteTokenFromDB: Unable to delete from DB -- %s", db->GetErrorText());
    db->Reset(&m_tokenDelete);
    return ok ? 1 : 0;
}

// Removes every token of one user. Its statement is local, prepared and finalized within the call,
// so FinalizeKept does not need to know it.
int UserMgr::DeleteTokenBasedOnUserId(int userId) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kDeleteUserSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteTokenBasedOnUserId: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    db->BindInt(&stmt, 1, userId);
    int ok = db->Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteTokenBasedOnUserId: Unable to delete from DB -- %s",
                   db->GetErrorText());
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

namespace {

// The check of presented tokens runs on every request of the JSON interface: one connection of
// the process, its statement kept, serves every check (opening a connection per request costs
// far more than the check itself).
struct TokenReader {
    // Held for the whole check, since a kept statement carries one set of bindings and one result
    // position and cannot serve two threads at once. It also guards opening and closing the
    // connection.
    std::mutex lock;
    std::unique_ptr<qxSQLite> db;
    sqlite3_stmt* verify = nullptr;
};

TokenReader& Reader() {
    // Created on first use, with thread-safe initialization by the language, and never deleted, so
    // it stays usable while other static objects are destroyed at exit.
    static TokenReader* reader = new TokenReader();
    return *reader;
}

}  // namespace

void UserMgr::CloseTokenReader() {
    TokenReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.lock);
    if (reader.db) {
        // The statement goes before the connection, because SQLite does not fully close a
        // connection that still has unfinalized statements. A later check opens a new connection.
        reader.db->Finalize(&reader.verify);
        reader.db->Close();
    }
    reader.db.reset();
}

// Succeeds only when the digest matches a row and the owner's id still leads to a non-empty name.
// A null or empty token is turned away before hashing.
int UserMgr::GetTokenOwner(const char* token, qxString& userName) {
    userName.Clear();
    if (!token || !*token) return 0;
    qxString digest;
    HashToken(token, digest);
    if (digest.GetLength() == 0) return 0;
    const int id = VerifyHashedTokenAndGetUserId(digest.GetText());
    // Covers both failure results of the lookup: 0 when the database could not be used and -1 when
    // no row matched.
    if (id < 1) return 0;
    GetUserNameById(id, userName);
    return userName.GetLength() ? 1 : 0;
}

int UserMgr::VerifyHashedTokenAndGetUserId(const char* digest) {
    TokenReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.lock);
    if (!reader.db) {
        qxString dir, path;
        PathMgr::GetConfigDir(dir);
        path.Sprintf("%s/%s", dir.GetText(), "preferences.config");
        std::unique_ptr<qxSQLite> db(new qxSQLite(g_MainLog, g_SQLiteProfileLog, nullptr));
        if (!db->Open(path.GetText(), 1, 300000)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Init: Unable to initialize SQLite DB");
            return 0;
        }
        // Stored only after a successful open, so a failed attempt leaves the reader empty and the
        // next check tries again.
        reader.db = std::move(db);
    }
    qxSQLite& db = *reader.db;
    if (!PrepareKept(db, &reader.verify, kVerifySql)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "VerifyHashedTokenAndGetUserId: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        return 0;
    }
    db.BindText(&reader.verify, 1, digest ? digest : "");
    int id = -1;
    if (db.Step(&reader.verify, 1) && db.GetLastResult() == SQLITE_ROW) {
        id = db.GetInt(&reader.verify, "userid");
        // An owner id of 0 is treated like a missing row, which keeps 0 free to mean a database
        // failure.
        if (id == 0) id = -1;
    }
    db.Reset(&reader.verify);
    if (id == -1) qxLogError(kSource, __LINE__, -1, nullptr, "VerifyHashedTokenAndGetUserId: Token invalid");
    return id;
}

// ---------- actions ----------

namespace {

// The id the token actions use for a user name: its store id, 1 for "admin" without one,
// else -1.
int TokenOwnerId(UserMgr& users, const char* name) {
    int id = users.GetUserIdByName(name);
    // The comparison ignores case, so "Admin" without a store id also yields 1, while another
    // unknown name yields -1.
    if (id < 1) return strcasecmp(name, "admin") == 0 ? 1 : -1;
    return id;
}

}  // namespace

int UserMgr::GetAccessTokens() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const qxString* name = m_request->GetParam("username");
    if (name->GetLength() == 0) {
        m_status.SetAs("FAILURE");
        m_body.Add(kSomethingWrong);
        return 0;
    }
    const int id = TokenOwnerId(*this, name->GetText());
    // An unknown user is answered with an empty list and success, not with a failure status.
    if (id < 1) {
        m_body.Add("[]");
        return 1;
    }
    qxString list;
    int ok = GetAccessTokenListFromDB(id, list);
    if (!ok) m_status.SetAs("FAILURE");
    // The fallback replaces the unfinished list text that a failed read can leave behind.
    m_body.Add(ok ? list.GetText() : "[]");
    return ok;
}

int UserMgr::AddAccessToken() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const qxString* name = m_request->GetParam("username");
    const qxString* description = m_request->GetParam("description");
    if (name->GetLength() == 0 || description->GetLength() == 0) {
        m_status.SetAs("FAILURE");
        m_body.Add("{ \"Msg\":\"Username or description empty!!\"}");
        return 0;
    }
    const int id = TokenOwnerId(*this, name->GetText());
    qxString token;
    // The id test comes first, so no token is generated or stored for an unknown user.
    if (id < 1 || !AddTokenToDB(id, description->GetText(), token)) {
        m_status.SetAs("FAILURE");
        m_body.Add(kSomethingWrong);
        return 0;
    }
    m_body.Add("{\"Token\":\"");
    // The token goes in without escaping, because it consists of hex digits.
    m_body.Add(token);
    m_body.Add("\"} ");
    OPENSSL_cleanse(const_cast<char*>(token.GetText()), token.GetLength());
    return 1;
}

int UserMgr::DeleteAccessToken() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const qxString* tokenId = m_request->GetParam("tokenid");
    if (tokenId->GetLength() == 0) {
        m_status.SetAs("FAILURE");
        m_body.Add("{ \"Msg\":\"Token id empty!!\"}");
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteAccessToken: Token id empty");
        return 0;
    }
    // An id that matches no row still counts as deleted, since an SQL DELETE without matches
    // succeeds.
    if (!DeleteTokenFromDB(tokenId->GetText())) {
        m_status.SetAs("FAILURE");
        m_body.Add("[]");
        return 0;
    }
    m_body.Add("[]");
    return 1;
}

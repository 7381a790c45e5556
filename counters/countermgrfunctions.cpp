// CounterMgr: the generic functions of the definition files (shared script helpers of counter
// expressions), the effective set in memory and the script "js/helperfunctions.js" made of it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "countermgr";

}  // namespace

// One function: its row of genericfunctions.
struct GenericFunction {
    // 0 is not used for a stored function: EditGenericFunctions takes it as the request for a new
    // id.
    int id = 0;
    qxString name;
    qxString param;
    qxString value;
};

namespace {

// Copies the texts and turns null into "". The copies matter because the callers pass column texts
// that SQLite drops at the next step or finalize. The new record goes to the caller, which hands
// it to m_functions.
GenericFunction* NewFunction(int id, const char* name, const char* param, const char* value) {
    auto* function = new GenericFunction;
    function->id = id;
    function->name.SetAs(name ? name : "");
    function->param.SetAs(param ? param : "");
    function->value.SetAs(value ? value : "");
    return function;
}

// The first entry (in key order) whose record has this id, or null.
GenericFunction* FindById(qxDictionary& table, int id, std::string* key) {
    // The table is keyed by name and id together, so finding an id alone takes a walk. The caller
    // must hold m_lock, and for as long as it uses the returned record.
    for (qxDictionaryIterator it(table); !it.IsEnd(); it.Next()) {
        auto* function = static_cast<GenericFunction*>(it.GetValue());
        if (function->id == id) {
            // Copied out, so the caller can pass it to Remove without pointing into the entry
            // being removed.
            if (key) *key = it.GetKey()->GetText();
            return function;
        }
    }
    return nullptr;
}

// Escapes copies, since the record in the table must keep its raw text for the script. The id is
// written as a quoted string, like the other fields.
void AppendFunctionJson(qxString& out, const GenericFunction& function) {
    qxString name, param, value;
    name.SetAs(function.name);
    param.SetAs(function.param);
    value.SetAs(function.value);
    name.EscapeJSON();
    param.EscapeJSON();
    value.EscapeJSON();
    out.AddSprintf("{\"FunId\":\"%d\", \"FunName\":\"%s\", \"FunParam\":\"%s\", \"FunValue\":\"%s\"}", function.id,
                   name.GetText(), param.GetText(), value.GetText());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string CounterMgr::GenericFunctionKey(const char* name, int id) {
    // "trim" with id 1001 gives "trim_1001". The id keeps two functions of the same name apart in
    // the table, for example when several sources are loaded into it.
    return std::string(name ? name : "") + "_" + std::to_string(id);
}

// Name "add", parameters "a, b" and body "return a + b;" become "function add(a, b)", then the
// body between braces on lines of their own. The line break after the body matters: without it a
// body that ends in a // comment would swallow the closing brace. Nothing is escaped or checked
// here.
void CounterMgr::AppendHelperFunction(std::string& out, const char* name, const char* param, const char* body) {
    out += "\nfunction ";
    out += name ? name : "";
    out += "(";
    out += param ? param : "";
    out += ")\n{\n";
    out += body ? body : "";
    out += "\n}\n";
}

// Accepts "$sum1" and "_x"; refuses null, "", "1sum" and "class". The reserved words are compared
// with case, so "Class" passes.
int CounterMgr::IsScriptIdentifier(const char* text) {
    static const char* const kReserved[] = {
        "break",  "case",    "catch", "class",  "const",      "continue", "debugger", "default", "delete",
        "do",     "else",    "enum",  "export", "extends",    "false",    "finally",  "for",     "function",
        "if",     "import",  "in",    "instanceof", "new",    "null",     "return",   "super",   "switch",
        "this",   "throw",   "true",  "try",    "typeof",     "var",      "void",     "while",   "with",
        "implements", "interface", "let", "package", "private", "protected", "public", "static", "yield"};
    if (!text || !*text) return 0;
    // The cast is needed because isalpha is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!(isalpha(static_cast<unsigned char>(*text)) || *text == '_' || *text == '$')) return 0;
    for (const char* p = text + 1; *p; ++p)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '$')) return 0;
    for (const char* word : kReserved)
        if (strcmp(word, text) == 0) return 0;
    return 1;
}

// Splits and trims, but keeps empty pieces so that callers can see them: "a, ,b" gives "a", "" and
// "b", and "a," gives "a" and "". Null or blank text gives no pieces at all, not one empty piece.
std::vector<std::string> CounterMgr::SplitList(const char* text, char separator) {
    static const char kBlanks[] = " \t\r\n";
    std::vector<std::string> pieces;
    std::string list = text ? text : "";
    if (list.find_first_not_of(kBlanks) == std::string::npos) return pieces;
    size_t from = 0;
    for (;;) {
        size_t at = list.find(separator, from);
        std::string piece = list.substr(from, at == std::string::npos ? std::string::npos : at - from);
        size_t begin = piece.find_first_not_of(kBlanks);
        // A piece of blanks only has no first character to start from and becomes "". Otherwise
        // the length runs to the last non-blank: for " b " both positions are 1, so the length is
        // 1.
        pieces.push_back(begin == std::string::npos ? ""
                                                    : piece.substr(begin, piece.find_last_not_of(kBlanks) - begin + 1));
        if (at == std::string::npos) return pieces;
        from = at + 1;
    }
}

// An empty list passes, as a function may have no parameters. "a,,b" fails, because the empty
// piece between the commas is not an identifier.
int CounterMgr::IsParameterList(const char* text) {
    for (const std::string& piece : SplitList(text, ','))
        if (!IsScriptIdentifier(piece.c_str())) return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The script

int CounterMgr::BuildHelperFunctionsScript() {
    // Takes the lock itself, so the callers in this file release m_lock before they call. It must
    // run after every change to m_functions, since the script is not made again by the table.
    m_lock.WriteLock();
    auto text = std::make_shared<std::string>();
    for (qxDictionaryIterator it(m_functions); !it.IsEnd(); it.Next()) {
        auto* function = static_cast<GenericFunction*>(it.GetValue());
        AppendHelperFunction(*text, function->name.GetText(), function->param.GetText(), function->value.GetText());
    }
    m_scriptFiles.Insert(kHelperScript, new qxString(text->c_str()));
    // The new text replaces the pointer instead of changing the old string. A reader that got the
    // earlier script from GetHelperFunctionsScript keeps an unchanged text until it lets go of it.
    m_helperFunctions = std::move(text);
    m_lock.Unlock();
    return 1;
}

// Returns the current script and builds it on first use. The read lock is released before the
// build, which needs the write lock. Two threads may therefore both build; the later result simply
// takes the place of the earlier one, and each thread reads the pointer again under the lock.
std::shared_ptr<const std::string> CounterMgr::GetHelperFunctionsScript() {
    m_lock.ReadLock();
    std::shared_ptr<const std::string> script = m_helperFunctions;
    m_lock.Unlock();
    if (script) return script;
    BuildHelperFunctionsScript();
    m_lock.ReadLock();
    script = m_helperFunctions;
    m_lock.Unlock();
    return script;
}

int CounterMgr::IsGenericFunctionsReady() {
    m_lock.ReadLock();
    int ready = m_functionsReady;
    m_lock.Unlock();
    return ready;
}

void CounterMgr::SetGenericFunctionsReady(int value) {
    m_lock.WriteLock();
    // Stored as 1 or 0, so IsGenericFunctionsReady returns just these two values when set through
    // here.
    m_functionsReady = value ? 1 : 0;
    m_lock.Unlock();
}

// Sets how long SQLite waits on a locked user file before a statement fails as busy. Without an
// open user file it does nothing.
void CounterMgr::SetUserBusyTimeoutForTest(int milliseconds) {
    if (m_userDb.m_db) sqlite3_busy_timeout(m_userDb.m_db, milliseconds);
}

// ---------------------------------------------------------------------------------------------
// Loading

int CounterMgr::LoadGenericFunctions(int source) {
    m_lock.WriteLock();
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT fun_id, fun_name, fun_param, fun_value FROM genericfunctions ORDER BY fun_name")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadGenericFunctions: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        m_lock.Unlock();
        return 0;
    }
    while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&stmt, 1);
        const char* value = db.GetText(&stmt, 3);
        // A function needs a name and a value. A missing parameter column is allowed and becomes
        // "".
        if (!name || !value) continue;
        int id = db.GetInt(&stmt, 0);
        m_functions.Insert(GenericFunctionKey(name, id).c_str(), NewFunction(id, name, db.GetText(&stmt, 2), value));
    }
    db.Finalize(&stmt);
    m_lock.Unlock();
    BuildHelperFunctionsScript();
    return 1;
}

// Merges the user file (main) and the pristine file through a temporary table. Rows marked
// conflicted are left out on both sides. If id 1001 is in both files and its user row was marked
// by vResolveAndMarkGenericFunctions, only the pristine row can enter; if neither is marked, the
// user row goes in first and wins.
int CounterMgr::LoadResolvedGenFuncs() {
    qxSQLite db;
    UseUserDefinitions(db);
    qxString error;
    const char* failure = nullptr;
    int ok = 0;
    m_lock.WriteLock();
    // The primary key on fun_id does the merging: INSERT OR IGNORE skips a pristine row whose id a
    // user row has already taken.
    if (!db.Exec("CREATE TEMPORARY TABLE `temp` (`fun_id` INTEGER(10) NOT NULL, `fun_name` VARCHAR(255) NOT NULL, "
                 "`fun_param` VARCHAR(255), `fun_value` VARCHAR, PRIMARY KEY (`fun_id`))",
                 error)) {
        failure = "LoadResolvedGenFuncs: Unable to create temporary table -- %s";
    } else if (!db.Exec("INSERT INTO `temp` SELECT `fun_id`, `fun_name`, `fun_param`, `fun_value` FROM "
                        "`main`.`genericfunctions` WHERE `conflicted` = 0",
                        error) ||
               !db.Exec("INSERT OR IGNORE INTO `temp` SELECT `fun_id`, `fun_name`, `fun_param`, `fun_value` FROM "
                        "`pristine_db`.`genericfunctions` WHERE `conflicted` = 0",
                        error)) {
        failure = "LoadResolvedGenFuncs: Unable to populate temporary table -- %s";
    } else {
        sqlite3_stmt* stmt = nullptr;
        if (!db.Prepare(&stmt, "SELECT * FROM `temp` ORDER BY fun_name")) {
            failure = "LoadResolvedGenFuncs: Unable to prepare SQLite statement";
        } else {
            ok = 1;
            while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
                const char* name = db.GetText(&stmt, "fun_name");
                const char* value = db.GetText(&stmt, "fun_value");
                if (!name || !value) continue;
                int id = db.GetInt(&stmt, "fun_id");
                m_functions.Insert(GenericFunctionKey(name, id).c_str(),
                                   NewFunction(id, name, db.GetText(&stmt, "fun_param"), value));
            }
        }
        db.Finalize(&stmt);
    }
    m_lock.Unlock();
    if (failure) qxLogError(kSource, __LINE__, -1, nullptr, failure, error.GetText());
    // The temporary table belongs to the connection, not to this call. Left in place on a
    // connection that stays open, it would make the next CREATE fail.
    db.Exec("DROP TABLE `temp`", error);
    BuildHelperFunctionsScript();
    return ok;
}

// Marks user rows whose id also exists in the pristine file. The UPDATE names no database, and
// SQLite then finds the table in main before any attached file. Only the file changes, not
// m_functions, so the read lock is enough.
int CounterMgr::vResolveAndMarkGenericFunctions() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* shared = nullptr;
    sqlite3_stmt* marker = nullptr;
    if (!db.Prepare(&shared, "SELECT `fun_id` FROM `main`.`genericfunctions` INTERSECT "
                             "SELECT `fun_id` FROM `pristine_db`.`genericfunctions`") ||
        !db.Prepare(&marker, "UPDATE `genericfunctions` SET `conflicted` = 1 WHERE `fun_id` = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "vResolveAndMarkGenericFunctions: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        db.Finalize(&shared);
        db.Finalize(&marker);
        m_lock.Unlock();
        return 0;
    }
    int inTransaction = BeginDefinitionTransaction(&db);
    while (db.Step(&shared, 1) && db.GetLastResult() == SQLITE_ROW) {
        db.BindInt(&marker, 1, db.GetInt(&shared, 0));
        if (!db.Step(&marker, 1))
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "vResolveAndMarkGenericFunctions: Unable to mark counter as conflicted -- %s", db.GetErrorText());
        // A statement that has been stepped must be reset before its parameter can be bound again
        // for the next id.
        db.Reset(&marker);
    }
    // Both statements are finalized before the transaction ends, so none is still open on the
    // connection at the commit.
    db.Finalize(&shared);
    db.Finalize(&marker);
    if (inTransaction) EndDefinitionTransaction(&db, 1);
    m_lock.Unlock();
    return 1;
}

// Returns the number of functions in the user file, not just 0 or 1, so any row there counts as a
// modification. 0 also stands for a query that could not be run.
int CounterMgr::IsGenericFunctionsModified() {
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    int count = 0;
    if (!db.Prepare(&stmt, "SELECT count(*) AS cnt    FROM `genericfunctions`")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "IsGenericFunctionsModified: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    if (!db.Step(&stmt, 1))
        qxLogError(kSource, __LINE__, -1, nullptr, "IsGenericFunctionsModified: SQLite query execution failed -- %s",
                   db.GetErrorText());
    else if (db.GetLastResult() == SQLITE_ROW)
        count = db.GetInt(&stmt, 0);
    db.Finalize(&stmt);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Changes

int CounterMgr::GetNextGenericFunctionId() {
    // New ids start at 1001 even when the table is empty or holds only smaller ones. With ids 5
    // and 1003 the result is 1004.
    int largest = 1000;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_functions); !it.IsEnd(); it.Next()) {
        int id = static_cast<GenericFunction*>(it.GetValue())->id;
        if (id > largest) largest = id;
    }
    m_lock.Unlock();
    return largest + 1;
}

// Changes only the table in memory. The row in the file stays, an unknown id does nothing, and the
// caller has to rebuild the script.
void CounterMgr::RemoveGenericFunction(int funId) {
    m_lock.WriteLock();
    std::string key;
    if (FindById(m_functions, funId, &key)) m_functions.Remove(key.c_str());
    m_lock.Unlock();
}

// Adds or replaces a function in the user file and returns its id, or 0 on failure. Name and
// parameters are checked first, because AppendHelperFunction puts them into the script as they
// are, and one bad name would break the whole script for every function in it.
int CounterMgr::EditGenericFunctions(int funId, const char* funName, const char* funParam, const char* funValue) {
    if (!IsScriptIdentifier(funName) || !IsParameterList(funParam)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "EditGenericFunctions: a function name must be a script identifier and its parameters a comma "
                   "list of identifiers");
        return 0;
    }
    // Done before the write lock below, because GetNextGenericFunctionId takes m_lock itself.
    if (funId == 0) funId = GetNextGenericFunctionId();
    qxSQLite db;
    UseUserDefinitions(db);
    m_lock.WriteLock();
    // A name is one function's: another function of the effective set, or another row of the
    // user file (which the unique name would otherwise replace), refuses it.
    int taken = 0;
    // The function's own id is skipped, so an edit may keep its name.
    for (qxDictionaryIterator it(m_functions); !it.IsEnd() && !taken; it.Next()) {
        auto* function = static_cast<GenericFunction*>(it.GetValue());
        taken = function->id != funId && strcmp(function->name.GetText(), funName) == 0;
    }
    sqlite3_stmt* check = nullptr;
    int readable = 1;
    if (!taken && db.Prepare(&check, "SELECT 1 FROM genericfunctions WHERE fun_name = ? AND fun_id <> ?")) {
        db.BindText(&check, 1, funName);
        db.BindInt(&check, 2, funId);
        readable = db.Step(&check, 1);
        taken = readable && db.GetLastResult() == SQLITE_ROW;
    }
    db.Finalize(&check);
    if (!readable) {
        // Copied before the unlock, because the next statement on the shared connection replaces
        // its error text.
        qxString error(db.GetErrorText());
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "EditGenericFunctions: Unable to execute SQLite statement -- %s",
                   error.GetText());
        return 0;
    }
    if (taken) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "EditGenericFunctions: the name %s is another function's", funName);
        return 0;
    }
    // Prepared on first use and kept for later edits, so it is reset here and not finalized.
    // INSERT OR REPLACE lets one statement serve both a new id and an existing one.
    if (!m_functionStmt &&
        !db.Prepare(&m_functionStmt, "INSERT OR REPLACE INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) "
                                     "VALUES (?, ?, ?, ?)")) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "EditGenericFunctions: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    // Inside a transaction of its own, so that it holds the shared connection's write lock and
    // never lands in another writer's transaction.
    int ok = BeginDefinitionTransaction(&db);
    qxString error(ok ? "" : db.GetErrorText());
    if (ok) {
        db.Reset(&m_functionStmt);
        db.BindInt(&m_functionStmt, 1, funId);
        db.BindText(&m_functionStmt, 2, funName);
        db.BindText(&m_functionStmt, 3, funParam ? funParam : "");
        db.BindText(&m_functionStmt, 4, funValue ? funValue : "");
        ok = db.Step(&m_functionStmt, 1);
        // Saved at once, since the reset and the end of the transaction may change the
        // connection's error text.
        if (!ok) error.SetAs(db.GetErrorText());
        db.Reset(&m_functionStmt);
        // The transaction is ended on both paths, with ok telling whether to keep the row. The
        // call stands before "&& ok" so that it also runs after a failed step.
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    m_lock.Unlock();
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, nullptr, "EditGenericFunctions: Unable to execute SQLite statement -- %s",
                   error.GetText());
        return 0;
    }
    // Reads the stored row back, so the table holds what the file holds. m_lock is already
    // released, as the reload takes it again.
    if (!ReloadFuncFromSqlite(1, funId)) return 0;
    SetGenericFunctionsReady(1);
    return funId;
}

// Brings one function in line with its row: a row replaces the entry, no row removes it.
// NewFunction copies the column texts before the finalize makes them invalid.
int CounterMgr::ReloadFuncFromSqlite(int source, int funId) {
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT fun_name, fun_param, fun_value FROM genericfunctions WHERE fun_id = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ReloadFuncFromSqlite: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, funId);
    if (!db.Step(&stmt, 1)) {
        // The file could not be read (locked, say): the copy in memory stays.
        qxLogError(kSource, __LINE__, -1, nullptr, "ReloadFuncFromSqlite: SQLite query execution failed -- %s",
                   db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    GenericFunction* fresh = nullptr;
    if (db.GetLastResult() == SQLITE_ROW)
        fresh = NewFunction(funId, db.GetText(&stmt, 0), db.GetText(&stmt, 1), db.GetText(&stmt, 2));
    db.Finalize(&stmt);
    // Removed by id first because the key holds the name. After a rename from "trim" to "strip",
    // inserting "strip_1001" alone would leave "trim_1001" behind and both functions in the
    // script.
    RemoveGenericFunction(funId);
    if (fresh) {
        m_lock.WriteLock();
        m_functions.Insert(GenericFunctionKey(fresh->name.GetText(), funId).c_str(), fresh);
        m_lock.Unlock();
    }
    BuildHelperFunctionsScript();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// JSON

int CounterMgr::GetGenericFunctionAsJson(qxString& out, int funId) {
    // Writes an array with one object. An unknown id adds nothing to out, not even brackets, and
    // the return is 1 all the same, so the caller has to look at the text.
    m_lock.ReadLock();
    if (GenericFunction* function = FindById(m_functions, funId, nullptr)) {
        out.Add("[");
        AppendFunctionJson(out, *function);
        out.Add("]");
    }
    m_lock.Unlock();
    return 1;
}

int CounterMgr::GetGenericFunctionsAsJson(qxString& out) {
    // Writes the objects with commas between them but without the brackets that the single form
    // adds, so the text is an array only once brackets are put around it. An empty table adds
    // nothing.
    m_lock.ReadLock();
    int first = 1;
    for (qxDictionaryIterator it(m_functions); !it.IsEnd(); it.Next()) {
        if (!first) out.Add(",");
        first = 0;
        AppendFunctionJson(out, *static_cast<GenericFunction*>(it.GetValue()));
    }
    m_lock.Unlock();
    return 1;
}

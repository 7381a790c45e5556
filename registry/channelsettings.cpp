// Rows of [smtp_details], [snmp_details] and [ldap_details] in preferences.config.
#include "registry/channelsettings.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

#include "registry/configlist.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"

namespace {

// Creates, reads and writes the SMTP, SNMP and LDAP settings tables, each written as a single row
// with id 1. Each table, read or write call opens its own connection from the path, so the only
// state shared between calls is an atomic flag that makes writes fail. Reads step a SELECT once
// and copy its columns by position into the caller's record. Writes run OpenForSave, then the
// binds, then FinishSave, which steps, logs and finalizes. Secrets come in through CopySecret and
// go out through BindSecret.
const char kSource[] = "configlist";
// Five minutes (300000 / 1000 / 60), given to each Open here, so a call may wait that long on a
// locked database.
const int kBusyTimeoutMs = 300000;
// Atomic, so one thread can set it while another is saving.
std::atomic<int> s_saveFail{0};

// Runs before the channel table is created, because CreateTable then looks for a version in this
// table.
const char kCreateVersionSql[] =
    "CREATE TABLE IF NOT EXISTS [schema_version] ([schema_desc] TEXT, [schema_major_version] TEXT, "
    "[schema_minor_version] TEXT, PRIMARY KEY ([schema_major_version], [schema_minor_version]))";

// IF NOT EXISTS leaves a table already in the file as it is, so a column added to this text does
// not reach existing databases.
const char kCreateSmtpSql[] =
    "CREATE TABLE IF NOT EXISTS [smtp_details] \t(smtp_id INTEGER NOT NULL PRIMARY KEY, \tfrom_name VARCHAR(255) "
    "DEFAULT '' NOT NULL,     from_email VARCHAR(255) DEFAULT '' NOT NULL,    reply_email VARCHAR(255) DEFAULT '' "
    "NOT NULL,    host VARCHAR(255) DEFAULT '' NOT NULL,\tencryption VARCHAR(255) DEFAULT 'notls' NOT NULL,    "
    "acc_name VARCHAR(255) DEFAULT '' NULL,    acc_pwd VARCHAR(255) DEFAULT '' NULL,    auth INTEGER(1) DEFAULT 0 "
    "NOT NULL,    port INTEGER(8) DEFAULT 0 NOT NULL,    is_email_notification INTEGER(1) DEFAULT 0 NOT NULL)";
// A row inserted with the defaults holds the community as plain 'public'. Its first byte is 'p',
// not 1, so ReadStoredSecret takes it as it stands.
const char kCreateSnmpSql[] =
    "CREATE TABLE IF NOT EXISTS [snmp_details] (\tsnmp_id INTEGER NOT NULL PRIMARY KEY, \tsnmp_target "
    "VARCHAR(255) DEFAULT '' NOT NULL, \tsnmp_port INTEGER(8) DEFAULT 162 NOT NULL, \tsnmp_community VARCHAR(255) "
    "DEFAULT 'public' NOT NULL, \tis_enable_statustraps INTEGER(1) DEFAULT 0 NOT NULL, \tsnmp_from INTEGER(1) "
    "DEFAULT 0 NOT NULL,     snmp_version INTEGER DEFAULT 1 NOT NULL,     is_snmp_notification INTEGER(1) DEFAULT "
    "0 NOT NULL,     snmp_format VARCHAR(255) DEFAULT '[$NAME]: [$VALUE]' NOT NULL) ";
// Some defaults differ from LdapDetails: password_digest_mechanism and search_entire_subtree are 1
// here but 0 in a fresh record. The save binds every column except the id, so these defaults
// matter only to rows inserted another way.
const char kCreateLdapSql[] =
    "CREATE  TABLE  IF NOT EXISTS 'ldap_details' ( \t'ldap_id' INTEGER PRIMARY KEY  NOT NULL , \t'ldap_host' "
    "VARCHAR NOT NULL  DEFAULT '', \t'ldap_port' INTEGER NOT NULL  DEFAULT 0, \t'ldap_encryption' INTEGER NOT NULL  "
    "DEFAULT 0, \t'anonymous_binds' INTEGER NOT NULL  DEFAULT 0, \t'user_dn' VARCHAR NOT NULL  DEFAULT '', "
    "\t'user_dn_password' VARCHAR NOT NULL  DEFAULT '', \t'authentication_mode' INTEGER NOT NULL  DEFAULT 0, "
    "\t'password_attribute_name' VARCHAR NOT NULL  DEFAULT '', \t'password_digest_mechanism' INTEGER NOT NULL  "
    "DEFAULT 1, \t'user_search_base' VARCHAR NOT NULL  DEFAULT '', \t'user_search_attribute' VARCHAR NOT NULL  "
    "DEFAULT '', \t'search_entire_subtree' INTEGER NOT NULL  DEFAULT 1, \t'ldap_cacertificate' VARCHAR NOT NULL  "
    "DEFAULT '' )";

// The column order is a contract with InternalGetSmtpDetailsFromSqlite, which reads by zero-based
// position: from_name is 0, port 5, is_email_notification 9. Moving a column here means
// renumbering there.
const char kSelectSmtpSql[] =
    "SELECT \ta.from_name, \ta.from_email, \ta.reply_email,     a.host,     a.encryption, \ta.port, \ta.auth,     "
    "a.acc_name, \ta.acc_pwd,     a.is_email_notification \tFROM smtp_details a";
const char kSelectSnmpSql[] =
    "SELECT \ta.snmp_target, \ta.snmp_port, \ta.snmp_community, \ta.is_enable_statustraps, \ta.snmp_from,     "
    "a.snmp_version,     a.is_snmp_notification,     a.snmp_format \tFROM snmp_details a";
const char kSelectLdapSql[] =
    "SELECT \ta.ldap_host, \ta.ldap_port, \ta.ldap_encryption, \ta.anonymous_binds, \ta.user_dn, "
    "\ta.user_dn_password, \ta.authentication_mode, \ta.password_attribute_name, \ta.password_digest_mechanism, "
    "\ta.user_search_base, \ta.user_search_attribute, \ta.search_entire_subtree, \ta.ldap_cacertificate \tFROM "
    "ldap_details a";

// The id is the literal 1, so REPLACE deletes the previous row 1 and inserts a new one. The ten
// placeholders count from 1 in the order of this column list, which is not that of the SELECT:
// here auth is 8 and port 9, while the SELECT has port before auth.
const char kSaveSmtpSql[] =
    "REPLACE INTO smtp_details \t(smtp_id, \tfrom_name, \tfrom_email, \treply_email, \thost, \tencryption, "
    "\tacc_name, \tacc_pwd, \tauth, port, is_email_notification) \tVALUES \t( 1, ?, ?, ?, ?, ?, ?, ?, ?, ?,?)";
const char kSaveSnmpSql[] =
    "REPLACE INTO snmp_details (\tsnmp_id, \tsnmp_target, \tsnmp_port, \tsnmp_community, \tis_enable_statustraps, "
    "\tsnmp_from,     snmp_version,     is_snmp_notification,     snmp_format ) \tVALUES \t( 1, ?, ?, ?, ?, ?, ?, ?, ?)";
// Thirteen placeholders follow the fixed id. One left unbound counts as NULL, and REPLACE then
// stores the default of a NOT NULL column without an error, so a new column needs its bind as
// well.
const char kSaveLdapSql[] =
    "REPLACE INTO ldap_details \t('ldap_id', \t'ldap_host', \t'ldap_port', \t'ldap_encryption', "
    "\t'anonymous_binds', \t'user_dn', \t'user_dn_password', \t'authentication_mode', \t'password_attribute_name', "
    "\t'password_digest_mechanism', \t'user_search_base', \t'user_search_attribute', \t'search_entire_subtree', "
    "\t'ldap_cacertificate') \tVALUES \t( 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char kDisableSmtpSql[] = "UPDATE smtp_details \tSET is_email_notification = 0";

// A NULL column leaves out as it was, so the record keeps what the caller put there.
void CopyText(qxSQLite& db, sqlite3_stmt** stmt, int column, qxString& out) {
    const char* text = db.GetText(stmt, column);
    if (text) out.SetAs(text);
}

// NULL keeps the record's value, as in CopyText. The test has to come first, because
// ReadStoredSecret clears out even when it gets no bytes.
void CopySecret(qxSQLite& db, sqlite3_stmt** stmt, int column, qxString& out) {
    if (sqlite3_column_type(*stmt, column) == SQLITE_NULL) return;
    // The bytes are fetched before their count, since SQLite may convert the value on the first
    // call and the count must describe the converted form.
    const void* bytes = db.GetBlob(stmt, column);
    ReadStoredSecret(bytes, db.GetBytes(stmt, column), out);
}

// Binds plain in its stored form; an empty value binds as an empty text. 0 when it cannot be
// encrypted (never stored plain).
int BindSecret(qxSQLite& db, sqlite3_stmt** stmt, int index, const qxString& plain) {
    // Needs no encryption: on reading, ReadStoredSecret gets a count of 0 and just clears its
    // output.
    if (plain.GetLength() == 0) return db.BindText(stmt, index, "") == SQLITE_OK;
    qxString cipher;
    if (!EncryptValue(plain, cipher)) return 0;
    // Bound as a blob with an explicit length, because encrypted bytes may include zeros that
    // would cut a text short.
    return db.BindBlob(stmt, index, cipher.GetText(), static_cast<int>(cipher.GetLength())) == SQLITE_OK;
}

// Ensures both tables and a schema version. No transaction is opened here, so a failure can leave
// the earlier steps done; a repeated call carries on from there, as both statements use IF NOT
// EXISTS. A nonzero withError means openFailure is a format whose one %s takes the database's
// error text.
int CreateTable(const char* path, const char* sql, const char* openFailure, int withError) {
    qxSQLite db;
    if (!db.Open(path, 1, kBusyTimeoutMs)) {
        if (withError)
            qxLogError(kSource, __LINE__, -1, nullptr, openFailure, db.GetText());
        else
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", openFailure);
        return 0;
    }
    if (!ConfigList::ExecSQLiteQuery(db, kCreateVersionSql)) return 0;
    if (!ConfigList::ExecSQLiteQuery(db, sql)) return 0;
    double version = 0;
    if (ConfigList::InternalGetExistingSchemaVersion(db, &version, 1)) return 1;
    return ConfigList::WriteCurrentSchemaVersion(db);
}

// Opens path and prepares sql; logs openFailure with the path when that fails.
int OpenForSave(qxSQLite& db, sqlite3_stmt** stmt, const char* path, const char* sql, const char* openFailure,
                int withErrorText) {
    // Tested left to right: a set test flag stops before the file is opened, and Prepare runs only
    // on an open database. openFailure needs exactly one %s, filled with the error text or the
    // path.
    if (s_saveFail.load() || !db.Open(path, 1, kBusyTimeoutMs) || !db.Prepare(stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, openFailure, withErrorText ? db.GetText() : path);
        return 0;
    }
    return 1;
}

// Steps only when bound is nonzero; after a failed bind nothing is written, but the same step
// message is logged. detail fills its %s, and nullptr selects the database's error text, read
// before Finalize. The statement is finalized on success and failure alike, so callers just return
// the result.
int FinishSave(qxSQLite& db, sqlite3_stmt** stmt, int bound, const char* stepFailure, const char* detail) {
    int ok = bound && db.Step(stmt, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, stepFailure, detail ? detail : db.GetText());
    db.Finalize(stmt);
    return ok;
}

}  // namespace

void SetChannelSaveFailForTest(int fail) { s_saveFail.store(fail); }

// Clearing first makes a null pointer or a count of 0 or less give an empty result. Only the first
// byte selects the path, and DecryptValue receives the whole value, including that byte.
void ReadStoredSecret(const void* bytes, int count, qxString& out) {
    out.Clear();
    if (!bytes || count <= 0) return;
    const char* text = static_cast<const char*>(bytes);
    if (text[0] != 1) {
        out.SetAs(text, count);
        return;
    }
    qxString cipher;
    cipher.SetAs(text, count);
    DecryptValue(cipher, out);
}

// Since extra is left out, d keeps its own. A new stored member needs a line here, or copies lose
// it without notice.
void CloneSmtpDetails(SmtpDetails& d, const SmtpDetails& s) {
    d.from_name.SetAs(s.from_name);
    d.from_email.SetAs(s.from_email);
    d.reply_email.SetAs(s.reply_email);
    d.host.SetAs(s.host);
    d.encryption.SetAs(s.encryption);
    d.acc_name.SetAs(s.acc_name);
    d.acc_pwd.SetAs(s.acc_pwd);
    d.port = s.port;
    d.auth = s.auth;
    d.is_email_notification = s.is_email_notification;
}

void CloneSnmpDetails(SnmpDetails& d, const SnmpDetails& s) {
    d.snmp_target.SetAs(s.snmp_target);
    d.snmp_community.SetAs(s.snmp_community);
    d.snmp_format.SetAs(s.snmp_format);
    d.snmp_port = s.snmp_port;
    d.snmp_from = s.snmp_from;
    d.is_enable_statustraps = s.is_enable_statustraps;
    d.snmp_version = s.snmp_version;
    d.is_snmp_notification = s.is_snmp_notification;
}

// unstored is copied although no statement reads or writes it, so it survives a copy in memory but
// not a save and reload.
void CloneLdapDetails(LdapDetails& d, const LdapDetails& s) {
    d.ldap_host.SetAs(s.ldap_host);
    d.ldap_port = s.ldap_port;
    d.ldap_encryption = s.ldap_encryption;
    d.anonymous_binds = s.anonymous_binds;
    d.user_dn.SetAs(s.user_dn);
    d.user_dn_password.SetAs(s.user_dn_password);
    d.authentication_mode = s.authentication_mode;
    d.ldap_cacertificate.SetAs(s.ldap_cacertificate);
    d.password_attribute_name.SetAs(s.password_attribute_name);
    d.password_digest_mechanism = s.password_digest_mechanism;
    d.unstored = s.unstored;
    d.user_search_base.SetAs(s.user_search_base);
    d.user_search_attribute.SetAs(s.user_search_attribute);
    d.search_entire_subtree = s.search_entire_subtree;
}

int InternalCreateSmtpTable(const char* path) {
    return CreateTable(path, kCreateSmtpSql, "InternalCreateSmtpTable: Unable to create SMTP table", 0);
}

// This message contains a %s, so withError is 1; the SMTP and LDAP messages have none and pass 0.
int InternalCreateSnmpTable(const char* path) {
    return CreateTable(path, kCreateSnmpSql, "InternalCreateSnmpTable: Unable to create SNMP table -- %s", 1);
}

int InternalCreateLdapTable(const char* path) {
    return CreateTable(path, kCreateLdapSql, "InternalCreateLdapTable: Unable to create LDAP table", 0);
}

// Failures to open, prepare or step are logged, while an empty table returns 0 without a log
// entry. Whenever 0 is returned, out is untouched, because copying starts after the row check.
int InternalGetSmtpDetailsFromSqlite(const char* path, SmtpDetails& out) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!db.Open(path, 1, kBusyTimeoutMs) || !db.Prepare(&stmt, kSelectSmtpSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InternalGetSmtpDetailsFromSqlite: Unable prepare SQLite statement %s",
                   kSelectSmtpSql);
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetSmtpDetailsFromSqlite: Unable step through SQLite statement %s", kSelectSmtpSql);
        db.Finalize(&stmt);
        return 0;
    }
    // Step also succeeds when the query ends without a row, so the last result must tell the two
    // apart before any column is read.
    if (db.GetLastResult() != SQLITE_ROW) {
        db.Finalize(&stmt);
        return 0;
    }
    CopyText(db, &stmt, 0, out.from_name);
    CopyText(db, &stmt, 1, out.from_email);
    CopyText(db, &stmt, 2, out.reply_email);
    CopyText(db, &stmt, 3, out.host);
    CopyText(db, &stmt, 4, out.encryption);
    out.port = db.GetInt(&stmt, 5);
    out.auth = db.GetInt(&stmt, 6);
    CopyText(db, &stmt, 7, out.acc_name);
    CopySecret(db, &stmt, 8, out.acc_pwd);
    // SQLite reads NULL as the integer 0, which would switch notification off; the test keeps the
    // record's flag instead.
    if (sqlite3_column_type(stmt, 9) != SQLITE_NULL) out.is_email_notification = db.GetInt(&stmt, 9);
    db.Finalize(&stmt);
    return 1;
}

// Takes the same steps as the SMTP reader, but logs the database's error text instead of the SQL.
int InternalGetSnmpDetailsFromSqlite(const char* path, SnmpDetails& out) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!db.Open(path, 1, kBusyTimeoutMs) || !db.Prepare(&stmt, kSelectSnmpSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetSnmpDetailsFromSqlite: Unable to open and prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetSnmpDetailsFromSqlite: Unable to step through SQLite statement -- %s", db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    if (db.GetLastResult() != SQLITE_ROW) {
        db.Finalize(&stmt);
        return 0;
    }
    CopyText(db, &stmt, 0, out.snmp_target);
    out.snmp_port = db.GetInt(&stmt, 1);
    // The save encrypts the community, so CopyText here would put encrypted bytes into the record.
    CopySecret(db, &stmt, 2, out.snmp_community);
    out.is_enable_statustraps = db.GetInt(&stmt, 3);
    out.snmp_from = db.GetInt(&stmt, 4);
    out.snmp_version = db.GetInt(&stmt, 5);
    // A stored 0 becomes 1, the table's default; other numbers pass unchanged.
    if (out.snmp_version == 0) out.snmp_version = 1;
    out.is_snmp_notification = db.GetInt(&stmt, 6);
    CopyText(db, &stmt, 7, out.snmp_format);
    db.Finalize(&stmt);
    return 1;
}

// Normalizes several columns while copying, so out can differ from the stored row, and saving it
// again writes the normalized values. Some columns leave their member alone, so the result also
// depends on what out held before.
int InternalGetLdapDetailsFromSqlite(const char* path, LdapDetails& out) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!db.Open(path, 1, kBusyTimeoutMs) || !db.Prepare(&stmt, kSelectLdapSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InternalGetLdapDetailsFromSqlite: Unable prepare SQLite statement %s",
                   kSelectLdapSql);
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetLdapDetailsFromSqlite: Unable step through SQLite statement %s", kSelectLdapSql);
        db.Finalize(&stmt);
        return 0;
    }
    if (db.GetLastResult() != SQLITE_ROW) {
        db.Finalize(&stmt);
        return 0;
    }
    // Converts the column's text with atoi: "2" gives 2, while NULL or text that does not start
    // with a number gives 0.
    auto textInt = [&](int column) {
        const char* t = db.GetText(&stmt, column);
        return t ? atoi(t) : 0;
    };
    // Host and port go together: with a NULL host neither is touched, even if the row has a port.
    if (db.GetText(&stmt, 0)) {
        CopyText(db, &stmt, 0, out.ldap_host);
        out.ldap_port = db.GetInt(&stmt, 1);
    }
    int encryption = textInt(2);
    // Folds the number into the three modes: 0 and 1 stay, and anything else, such as 7 or -1,
    // becomes 2.
    out.ldap_encryption = encryption == 0 ? 0 : (encryption == 1 ? 1 : 2);
    out.anonymous_binds = db.GetInt(&stmt, 3) != 0 ? 1 : 0;
    CopyText(db, &stmt, 4, out.user_dn);
    CopySecret(db, &stmt, 5, out.user_dn_password);
    out.authentication_mode = textInt(6) != 0 ? 1 : 0;
    CopyText(db, &stmt, 7, out.password_attribute_name);
    int digest = textInt(8);
    // Outside 1 to 3 the record keeps its value, so a stored 4 leaves 0 in a fresh LdapDetails.
    if (digest >= 1 && digest <= 3) out.password_digest_mechanism = digest;
    CopyText(db, &stmt, 9, out.user_search_base);
    CopyText(db, &stmt, 10, out.user_search_attribute);
    int subtree = db.GetInt(&stmt, 11);
    // A stored 0 does not overwrite the member, so the result is 0 only if the record came in with
    // 0, as a fresh one does.
    if (subtree != 0) out.search_entire_subtree = subtree;
    CopyText(db, &stmt, 12, out.ldap_cacertificate);
    db.Finalize(&stmt);
    return 1;
}

int InternalSetSmtpDetailsSave(const char* path, const SmtpDetails& rec) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenForSave(db, &stmt, path, kSaveSmtpSql, "InternalSetSmtpDetailsSave: Unable to open SQLite DB %s", 0))
        return 0;
    // The chain stops at the first failed bind, and ok 0 then keeps FinishSave from writing a
    // partial row. BindSecret already returns 1 or 0, so it is not compared with SQLITE_OK like
    // the others.
    int ok = db.BindText(&stmt, 1, rec.from_name) == SQLITE_OK && db.BindText(&stmt, 2, rec.from_email) == SQLITE_OK &&
             db.BindText(&stmt, 3, rec.reply_email) == SQLITE_OK && db.BindText(&stmt, 4, rec.host) == SQLITE_OK &&
             db.BindText(&stmt, 5, rec.encryption) == SQLITE_OK && db.BindText(&stmt, 6, rec.acc_name) == SQLITE_OK &&
             BindSecret(db, &stmt, 7, rec.acc_pwd) && db.BindInt(&stmt, 8, rec.auth) == SQLITE_OK &&
             db.BindInt(&stmt, 9, rec.port) == SQLITE_OK && db.BindInt(&stmt, 10, rec.is_email_notification) == SQLITE_OK;
    return FinishSave(db, &stmt, ok, "InternalSetSmtpDetailsSave: Unable to step through SQLite statement %s",
                      kSaveSmtpSql);
}

int InternalSetSnmpDetailsSave(const char* path, const SnmpDetails& rec) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenForSave(db, &stmt, path, kSaveSnmpSql,
                     "InternalSetSnmpDetailsSave: Unable to open and prepare SQLite statement -- %s", 1))
        return 0;
    // If the community cannot be encrypted, the REPLACE never runs and the previous row stays in
    // place.
    int ok = db.BindText(&stmt, 1, rec.snmp_target) == SQLITE_OK && db.BindInt(&stmt, 2, rec.snmp_port) == SQLITE_OK &&
             BindSecret(db, &stmt, 3, rec.snmp_community) &&
             db.BindInt(&stmt, 4, rec.is_enable_statustraps) == SQLITE_OK &&
             db.BindInt(&stmt, 5, rec.snmp_from) == SQLITE_OK && db.BindInt(&stmt, 6, rec.snmp_version) == SQLITE_OK &&
             db.BindInt(&stmt, 7, rec.is_snmp_notification) == SQLITE_OK &&
             db.BindText(&stmt, 8, rec.snmp_format) == SQLITE_OK;
    return FinishSave(db, &stmt, ok, "InternalSetSnmpDetailsSave: Unable to step through SQLite statement -- %s",
                      nullptr);
}

int InternalSetLdapDetailsSave(const char* path, const LdapDetails& rec) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenForSave(db, &stmt, path, kSaveLdapSql, "InternalSetLdapDetailsSave: Unable to open SQLite DB %s", 0))
        return 0;
    // Values are bound as given, since normalizing happens only on reading: an ldap_encryption of
    // 7 is saved as 7 and read back as 2.
    int ok = db.BindText(&stmt, 1, rec.ldap_host) == SQLITE_OK && db.BindInt(&stmt, 2, rec.ldap_port) == SQLITE_OK &&
             db.BindInt(&stmt, 3, rec.ldap_encryption) == SQLITE_OK &&
             db.BindInt(&stmt, 4, rec.anonymous_binds) == SQLITE_OK && db.BindText(&stmt, 5, rec.user_dn) == SQLITE_OK &&
             BindSecret(db, &stmt, 6, rec.user_dn_password) &&
             db.BindInt(&stmt, 7, rec.authentication_mode) == SQLITE_OK &&
             db.BindText(&stmt, 8, rec.password_attribute_name) == SQLITE_OK &&
             db.BindInt(&stmt, 9, rec.password_digest_mechanism) == SQLITE_OK &&
             db.BindText(&stmt, 10, rec.user_search_base) == SQLITE_OK &&
             db.BindText(&stmt, 11, rec.user_search_attribute) == SQLITE_OK &&
             db.BindInt(&stmt, 12, rec.search_entire_subtree) == SQLITE_OK &&
             db.BindText(&stmt, 13, rec.ldap_cacertificate) == SQLITE_OK;
    return FinishSave(db, &stmt, ok, "InternalSetLdapDetailsSave: Unable to step through SQLite statement %s",
                      kSaveLdapSql);
}

int InternalDisableSmtp(const char* path) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenForSave(db, &stmt, path, kDisableSmtpSql, "InternalDisableSmtp: Unable to open SQLite DB %s", 0)) return 0;
    // The UPDATE has no parameters, so bound is simply 1. Finding no row to change is not an error
    // in SQLite, so an empty table also gives 1.
    return FinishSave(db, &stmt, 1, "InternalDisableSmtp: Unable to step through SQLite statement %s",
                      kDisableSmtpSql);
}

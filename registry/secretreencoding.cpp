// Re-encoding of stored secrets during the migrations.
#include "registry/secretreencoding.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/schemasteps.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"

namespace {

using schema::kSource;

// A column's bytes as they are stored (text or BLOB); null reads as empty.
void ColumnBytes(qxSQLite& db, sqlite3_stmt** stmt, int column, qxString& out) {
    // SQLite's rule for reading a column is pointer first, byte count second, so that the count
    // describes the same representation the pointer refers to.
    const char* bytes = static_cast<const char*>(db.GetBlob(stmt, column));
    int count = db.GetBytes(stmt, column);
    if (bytes && count > 0) {
        out.SetAs(bytes, count);
    } else {
        out.Clear();
    }
}

// Handles the empty value itself, so that an empty setting stays empty instead of becoming the
// scrambled form of nothing.
int Scramble(const qxString& plain, qxString& out) {
    if (plain.GetLength() == 0) {
        out.Clear();
        return 1;
    }
    return ScrambleValue(plain, out);
}

// Scrambled text to the stored-secret form.
int UnscrambleAndEncrypt(const qxString& scrambled, qxString& out) {
    // Cleared before anything else, so both early returns below hand back an empty secret with
    // success.
    out.Clear();
    if (scrambled.GetLength() == 0) return 1;
    qxString plain;
    UnscrambleValue(scrambled, plain);
    // Text that unscrambles to nothing counts as the empty secret, so the encrypted form of an
    // empty string is not stored.
    if (plain.GetLength() == 0) return 1;
    return EncryptValue(plain, out);
}

// For passwords that were kept as plain text and so need no unscrambling first. The signature
// matches the other converters because ConvertChannelPasswords takes them as a function pointer.
int EncryptNonEmpty(const qxString& plain, qxString& out) {
    out.Clear();
    if (plain.GetLength() == 0) return 1;
    return EncryptValue(plain, out);
}

// Binds a stored secret: the stored-secret form as a BLOB, the empty value as empty text.
int BindSecret(qxSQLite& db, sqlite3_stmt** stmt, int index, const qxString& stored) {
    // Both branches return SQLite's result code rather than 1 or 0, so callers compare with
    // SQLITE_OK.
    if (stored.GetLength() == 0) return db.BindText(stmt, index, "");
    return db.BindBlob(stmt, index, stored.GetText(), static_cast<int>(stored.GetLength()));
}

// Position of a setting id in kConnectionSecretIds, or -1 when the id is not one of them. That
// position is also the index into the value arrays of both connection conversions.
int SecretIndex(int id) {
    for (int i = 0; i < kConnectionSecretCount; ++i) {
        if (kConnectionSecretIds[i] == id) return i;
    }
    return -1;
}

// The ids here must be the same set as kConnectionSecretIds. An id missing from this text would be
// read as empty, and both conversions would then write that empty value over the stored secret.
const char kSecretSelect[] =
    "SELECT id, value FROM server_names WHERE id = 7 OR id = 13 OR id = 14 OR id = 15 OR id = 16 "
    "OR id = 23 OR id = 24 OR id = 25 OR id = 26 OR id = 74 OR id = 77 OR id = 78";

// Reads the values of the twelve secret settings (those that have a row) into values, in the
// order of kConnectionSecretIds. Returns the number of rows, -1 on failure (logged).
int ReadConnectionSecrets(qxSQLite& db, qxString (&values)[kConnectionSecretCount], int present[]) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kSecretSelect)) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return -1;
    }
    int rows = 0;
    for (;;) {
        if (!db.Step(&stmt, 0)) {
            ConfigList::LogSQLiteError(db, __LINE__);
            db.Finalize(&stmt);
            return -1;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        // Counted before the checks below, so a row whose value is null still counts as a row. The
        // caller can thus tell a file without these settings from one whose settings are unset.
        ++rows;
        int index = SecretIndex(db.GetInt(&stmt, 0));
        if (index < 0 || sqlite3_column_type(stmt, 1) == SQLITE_NULL) continue;
        ColumnBytes(db, &stmt, 1, values[index]);
        present[index] = 1;
    }
    db.Finalize(&stmt);
    return rows;
}

// (key, password) rows of a channel table.
int ReadChannelPasswords(qxSQLite& db, const char* sql, std::vector<std::pair<int64_t, std::string>>& rows) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql)) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    for (;;) {
        if (!db.Step(&stmt, 0)) {
            ConfigList::LogSQLiteError(db, __LINE__);
            db.Finalize(&stmt);
            return 0;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        qxString value;
        ColumnBytes(db, &stmt, 1, value);
        // Built with an explicit length, so a zero byte inside a stored value does not cut it
        // short.
        rows.emplace_back(db.GetInt64(&stmt, 0), std::string(value.GetText(), value.GetLength()));
    }
    db.Finalize(&stmt);
    return 1;
}

// Writes each non-empty password of the rows, converted, back to its own row.
int ConvertChannelPasswords(qxSQLite& db, const char* select, const char* update,
                            int (*convert)(const qxString&, qxString&), int asBlob) {
    // The rows are all read and the select is finalized before the first update, so no read is
    // open on the table while it is being changed.
    std::vector<std::pair<int64_t, std::string>> rows;
    if (!ReadChannelPasswords(db, select, rows)) return 0;
    for (const auto& row : rows) {
        // Skipped rows are left exactly as they are. A null password reads as empty in
        // ColumnBytes, so it stays null.
        if (row.second.empty()) continue;
        qxString before;
        before.SetAs(row.second.data(), static_cast<int>(row.second.size()));
        qxString after;
        // One value that cannot be converted fails the whole call. The step's transaction can then
        // undo the rows already rewritten, and the table does not end up with two forms mixed.
        if (!convert(before, after)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Unable to re-encode a stored password of %s",
                       db.GetDBPath());
            return 0;
        }
        sqlite3_stmt* stmt = nullptr;
        // Prepare and Step report success as nonzero, while the binds report it as SQLITE_OK,
        // which is 0, hence the comparisons. The chain stops at the first failure, so an update
        // with an unbound parameter is not run.
        int ok = db.Prepare(&stmt, update) &&
                 (asBlob ? BindSecret(db, &stmt, 1, after) : db.BindText(&stmt, 1, after)) == SQLITE_OK &&
                 db.BindInt64(&stmt, 2, row.first) == SQLITE_OK && db.Step(&stmt, 0);
        if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace

// Reads the plain values, scrambles them in memory and writes them back with a single statement.
// Because that statement inserts or replaces, a setting that had no row gets one with an empty
// value.
int ScrambleConnectionSecrets(ConfigList&, qxSQLite& db) {
    qxString values[kConnectionSecretCount];
    int present[kConnectionSecretCount] = {0};
    int rows = ReadConnectionSecrets(db, values, present);
    if (rows < 0) return 0;
    // Without this check a file holding none of the settings would be given a full set of empty
    // rows and marked as 5.3.
    if (rows == 0) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    qxString scrambled[kConnectionSecretCount];
    for (int i = 0; i < kConnectionSecretCount; ++i) Scramble(values[i], scrambled[i]);

    // The first SELECT has id 7 written out and names the columns, and the loop starts at 1, so
    // kConnectionSecretIds[0] has to be 7. FindConnectionSetting must know each of the other ids,
    // since its result is dereferenced directly.
    std::string sql = "INSERT OR REPLACE INTO [server_names] SELECT 7 AS [ID], 'password' AS [key], ? AS [value]";
    for (int i = 1; i < kConnectionSecretCount; ++i) {
        int id = kConnectionSecretIds[i];
        sql += " UNION SELECT " + std::to_string(id) + ", '" + FindConnectionSetting(id)->key + "', ?";
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql.c_str())) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    int ok = 1;
    // Placeholders are numbered from 1 in the order they were appended: the value at index 0 goes
    // to parameter 1, the one at index 11 to parameter 12.
    for (int i = 0; ok && i < kConnectionSecretCount; ++i) ok = db.BindText(&stmt, i + 1, scrambled[i]) == SQLITE_OK;
    if (!ok || !db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ScrambleConnectionSecrets: Unable to step through SQLite statement -- %s",
                   db.GetText());
        ok = 0;
    }
    db.Finalize(&stmt);
    // The version is written only after the insert succeeded, and in the same transaction.
    return ok && ConfigList::SetSchemaVersion(db, "5", "3");
}

// Rewrites existing rows only: an UPDATE for a setting without a row matches nothing and adds
// none. It must run once per file, because a second run would try to unscramble values that are
// already encrypted.
int ReencodeConnectionSecrets(qxSQLite& db) {
    qxString values[kConnectionSecretCount];
    int present[kConnectionSecretCount] = {0};
    if (ReadConnectionSecrets(db, values, present) < 0) return 0;
    qxString stored[kConnectionSecretCount];
    // Every value is converted before the first update, so an encryption failure shows up while
    // the table is still unchanged.
    for (int i = 0; i < kConnectionSecretCount; ++i) {
        if (!UnscrambleAndEncrypt(values[i], stored[i])) {
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "ReencodeConnectionSecrets: Unable to encrypt setting %d of %s", kConnectionSecretIds[i],
                       db.GetDBPath());
            return 0;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "UPDATE server_names SET value=? WHERE id=?")) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && i < kConnectionSecretCount; ++i) {
        char point[16];
        // Counts from 1, so the test hook sees "update 1" for the first setting and "update 12"
        // for the last.
        snprintf(point, sizeof point, "update %d", i + 1);
        if (schema::FailPoint("connection.data", "8.8", point)) {
            ok = 0;
            break;
        }
        ok = BindSecret(db, &stmt, 1, stored[i]) == SQLITE_OK &&
             db.BindInt(&stmt, 2, kConnectionSecretIds[i]) == SQLITE_OK && db.Step(&stmt, 0);
        if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
        // One prepared statement serves all the updates; it has to be reset before the next round
        // can bind new values.
        db.Reset(&stmt);
    }
    db.Finalize(&stmt);
    return ok;
}

// The last argument is 0 because the scrambled form is written back as text.
int ScrambleSmtpPasswords(qxSQLite& db) {
    return ConvertChannelPasswords(db, "SELECT [smtp_id], [acc_pwd] FROM [smtp_details]",
                                   "UPDATE [smtp_details] SET [acc_pwd] = ? WHERE [smtp_id] = ?", Scramble, 0);
}

// The last argument is 1 because the encrypted form is written as a BLOB, through BindSecret.
int ReencodeSmtpPasswords(qxSQLite& db) {
    return ConvertChannelPasswords(db, "SELECT smtp_id AS id, acc_pwd AS pwd FROM smtp_details",
                                   "UPDATE smtp_details SET acc_pwd=? WHERE smtp_id=?", UnscrambleAndEncrypt, 1);
}

int ReencodeLdapPassword(qxSQLite& db) {
    return ConvertChannelPasswords(db, "SELECT ldap_id AS id, user_dn_password AS password FROM ldap_details",
                                   "UPDATE ldap_details SET user_dn_password = ? WHERE ldap_id = ?", EncryptNonEmpty, 1);
}

// preferences.config: the migration steps. All are tolerant (a failing statement, typically an
// ALTER of a column that exists, is logged and the step goes on) except the 1.1 insert, the
// user passwords at 5.3 and the stored passwords of 5.3 and 8.8.
#include <string>
#include <utility>
#include <vector>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "registry/secretreencoding.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"

namespace {

using schema::kSource;
using schema::TolerantStep;

// Brings a preferences.config file up to date one version at a time, from the preferences table of
// 1.1 to the columns of 8.9. Many steps are a fixed list of statements that TolerantStep runs
// before recording the version; the others read rows, convert passwords or use INI values from the
// ConfigList, and record the version themselves. Later steps use columns added by earlier ones, so
// the order in PreferencesSchemaSteps matters. The m_newPreferences flag of the ConfigList makes
// 5.01, 5.06 and 5.3 leave out work meant for existing installations.
#define COUNT(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

int Preferences1_1(ConfigList& list, qxSQLite& db) {
    // The result is not checked: without the table, the INSERT below cannot be prepared and the
    // step fails there.
    ConfigList::ExecSQLiteQuery(
        db,
        "CREATE TABLE IF NOT EXISTS [preferences] ([id] INTEGER DEFAULT '' NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[default_landing_page] TEXT DEFAULT 'monitors', [server_warmup_time] TEXT DEFAULT '10800', "
        "[processlist_critical_time] INTEGER(11) DEFAULT 10, [processlist_critical_color] TEXT DEFAULT '#FFDDDD', "
        "[processlist_warning1_time] INTEGER(11) DEFAULT 5, [processlist_warning1_color] TEXT DEFAULT '#FFFFA0', "
        "[processlist_warning2_time] INTEGER(11) DEFAULT 2, [processlist_warning2_color] TEXT DEFAULT '#FFFFE1')");
    sqlite3_stmt* stmt = nullptr;
    // The settings live in the row with id 1; if that row exists, the INSERT fails and the step
    // with it. Columns not named take their defaults. The text made by std::to_string lives to the
    // end of this whole expression, so it is still valid when Step runs; splitting the chain would
    // end that.
    int ok = db.Prepare(&stmt,
                        "INSERT INTO [preferences] ([id], [default_landing_page], [server_warmup_time]) "
                        "VALUES (1, ?, ?)") &&
             db.BindText(&stmt, 1, list.GetIniLandingPage()) == SQLITE_OK &&
             db.BindText(&stmt, 2, std::to_string(list.GetIniWarmupTime()).c_str()) == SQLITE_OK &&
             db.Step(&stmt, 0);
    if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
    db.Finalize(&stmt);
    return ok && ConfigList::SetSchemaVersion(db, "1", "1");
}

int Preferences3_05(ConfigList&, qxSQLite& db) {
    // A file may have no smtp_details yet; the check spares it a failing ALTER, and the version is
    // recorded either way.
    if (ConfigList::IsTableExists(db, "smtp_details"))
        ConfigList::ExecSQLiteQuery(db, "ALTER TABLE [smtp_details] ADD [encryption] VARCHAR(255) DEFAULT 'notls' NOT NULL");
    // The parts of the version are texts, so "05" here stays apart from the "5" of the 3.5 step.
    return ConfigList::SetSchemaVersion(db, "3", "05");
}

int Preferences3_5(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [preferences] ADD [csv_field_separator] TEXT DEFAULT ',' NOT NULL"};
    // COUNT needs the array itself; given a pointer, it would yield a wrong number without any
    // error.
    return TolerantStep(db, k, COUNT(k), "3", "5");
}

int Preferences3_61(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [preferences] ADD [auto_update_check] INTEGER(1) DEFAULT 1 NOT NULL"};
    return TolerantStep(db, k, COUNT(k), "3", "61");
}

int Preferences3_65(ConfigList&, qxSQLite& db) {
    // Each column has its own statement, so on a file that has some of them already, those fail
    // and are logged while the rest are still added.
    static const char* const k[] = {
        "ALTER TABLE [preferences] ADD [graph_bg_color1] TEXT DEFAULT '#DEEAF6'",
        "ALTER TABLE [preferences] ADD [graph_bg_color2] TEXT DEFAULT '#ADD6EC'",
        "ALTER TABLE [preferences] ADD [graph_canvasbg_color1] TEXT DEFAULT '#FFFFFF'",
        "ALTER TABLE [preferences] ADD [graph_canvasbg_color2] TEXT DEFAULT '#F7F7F7'",
        "ALTER TABLE [preferences] ADD [graph_line_color1] TEXT DEFAULT '#3164A0'",
        "ALTER TABLE [preferences] ADD [graph_line_color2] TEXT DEFAULT '#BD7322'",
        "ALTER TABLE [preferences] ADD [graph_line_color3] TEXT DEFAULT '#87A93F'",
        "ALTER TABLE [preferences] ADD [graph_line_color4] TEXT DEFAULT '#8455B2'",
        "ALTER TABLE [preferences] ADD [disable_all_datacollection] INTEGER(1) DEFAULT 0 NOT NULL",
        "ALTER TABLE [preferences] ADD [disable_all_notification] INTEGER(1) DEFAULT 0 NOT NULL",
    };
    return TolerantStep(db, k, COUNT(k), "3", "65");
}

int Preferences4_7(ConfigList&, qxSQLite& db) {
    // There is no WHERE, so colours chosen by the user are overwritten too. The columns come from
    // 3.65.
    static const char* const k[] = {
        "UPDATE [preferences] SET [graph_bg_color1] = '#FFFFFF'",
        "UPDATE [preferences] SET [graph_bg_color2] = '#FFFFFF'",
        "UPDATE [preferences] SET [graph_canvasbg_color1] = '#FFFFFF'",
        "UPDATE [preferences] SET [graph_canvasbg_color2] = '#FFFFFF'",
        "UPDATE [preferences] SET [graph_line_color1] = '#34428b'",
        "UPDATE [preferences] SET [graph_line_color2] = '#cd335d'",
        "UPDATE [preferences] SET [graph_line_color3] = '#ffd300'",
        "UPDATE [preferences] SET [graph_line_color4] = '#8ac709'",
    };
    return TolerantStep(db, k, COUNT(k), "4", "7");
}

// The landing-page changes of 5.01 and 5.06 moved existing installations to a new default; a
// file made at this start keeps the page of the INI file that 1.1 wrote.
int Preferences5_01(ConfigList& list, qxSQLite& db) {
    // All users start as administrators through the default of 1, and the UPDATE then takes that
    // from those with other permissions: 15 keeps 1, while 7 gets 0. The landing page must stay
    // the last statement, because the count below cuts it off for a new file.
    static const char* const k[] = {
        "ALTER TABLE [user_details] ADD [isadmin] INTEGER(1) DEFAULT 1 NOT NULL",
        "UPDATE [user_details] SET [isadmin] = '0' where [permissions] != 15",
        "UPDATE [preferences] SET [default_landing_page] = 'dashboard'",
    };
    return TolerantStep(db, k, list.m_newPreferences ? 2 : 3, "5", "01");
}

int Preferences5_06(ConfigList& list, qxSQLite& db) {
    static const char* const k[] = {"UPDATE [preferences] SET [default_landing_page] = 'monitors'"};
    // With a count of 0 no statement runs, and only the version is left to record.
    return TolerantStep(db, k, list.m_newPreferences ? 0 : 1, "5", "06");
}

// 5.3: the plain user passwords become password hashes (the admin row is left as it is) and
// the SMTP password is scrambled. Nothing to do in a file made at this start.
int Preferences5_3(ConfigList& list, qxSQLite& db) {
    // This returns before SetSchemaVersion, so a new file gets no 5.3 entry from here; the next
    // step, 5.51, records its own version.
    if (list.m_newPreferences) return 1;
    // The users are read into memory first, so the SELECT is closed before the same table is
    // updated and stmt can serve the UPDATE.
    std::vector<std::pair<std::string, std::string>> users;
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT * FROM [user_details] WHERE [username] != 'admin' ")) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    for (;;) {
        // True for a row and for the end of the rows alike; GetLastResult below tells them apart.
        if (!db.Step(&stmt, 0)) {
            ConfigList::LogSQLiteError(db, __LINE__);
            db.Finalize(&stmt);
            return 0;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        const char* user = db.GetText(&stmt, "username");
        const char* password = db.GetText(&stmt, "password");
        // SQLite may free a column's text at the next step, so both are copied into strings here.
        // A null becomes an empty text, which the loop below skips when it is the password.
        users.emplace_back(user ? user : "", password ? password : "");
    }
    db.Finalize(&stmt);
    for (const auto& user : users) {
        // An empty password logs nobody in; it stays empty.
        if (user.second.empty()) continue;
        qxString hash;
        // Users handled before a failure must be rolled back with the step: a second run would
        // take their hashes for plain passwords and hash them again.
        if (!HashPassword(user.second.c_str(), hash)) return 0;
        int ok = db.Prepare(&stmt, "UPDATE [user_details] SET [password] = ? WHERE [username] = ?") &&
                 db.BindText(&stmt, 1, hash) == SQLITE_OK && db.BindText(&stmt, 2, user.first.c_str()) == SQLITE_OK &&
                 db.Step(&stmt, 0);
        if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        if (!ok) return 0;
    }
    // Comes before the version, so a failure here leaves the file below 5.3.
    if (!ScrambleSmtpPasswords(db)) return 0;
    return ConfigList::SetSchemaVersion(db, "5", "3");
}

int Preferences5_51(ConfigList&, qxSQLite& db) {
    // Rows that exist read the default of 10, as SQLite does for a column added with a default.
    static const char* const k[] = {"ALTER TABLE [preferences] ADD [rt_slow_query_time] INTEGER(11) DEFAULT 10 NOT NULL"};
    return TolerantStep(db, k, COUNT(k), "5", "51");
}

// The journal mode changes before the step's transaction.
int Preferences5_57(ConfigList&, qxSQLite& db) { return ConfigList::SetSchemaVersion(db, "5", "57"); }

int Preferences5_6(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [user_details] ADD [ldap_authentication] TEXT"};
    // "60" and the table's 5.6 are the same number, so the step and its record agree.
    return TolerantStep(db, k, COUNT(k), "5", "60");
}

int Preferences5_65(ConfigList&, qxSQLite& db) {
    // authtype has to be added before the UPDATE can fill it, and ldap_authentication comes from
    // 5.6. That column is TEXT, so SQLite compares it with 1 as the text '1'. Users without that
    // value keep a null authtype.
    static const char* const k[] = {
        "ALTER TABLE [user_details] ADD [authtype] TEXT",
        "ALTER TABLE [user_details] ADD [ldapgroup] TEXT",
        "ALTER TABLE [user_details] ADD [ldapsearchfilter] TEXT",
        "UPDATE [user_details] SET [authtype] = 'ldapauth' where ldap_authentication = 1",
    };
    return TolerantStep(db, k, COUNT(k), "5", "65");
}

int Preferences6_01(ConfigList&, qxSQLite& db) {
    // Without NOT NULL the column can later be set to null; rows that exist read 10000.
    static const char* const k[] = {"ALTER TABLE [preferences] ADD [query_truncation_limit] INTEGER(11) DEFAULT 10000"};
    return TolerantStep(db, k, COUNT(k), "6", "01");
}

int Preferences6_21(ConfigList&, qxSQLite& db) {
    // The default is the four characters backslash, r, backslash, n.
    static const char* const k[] = {"ALTER TABLE [preferences] ADD [csv_line_terminator] TEXT DEFAULT '\\r\\n' NOT NULL"};
    return TolerantStep(db, k, COUNT(k), "6", "21");
}

int Preferences6_52(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [preferences] ADD [processlist_autoadjust_height] INTEGER(1) DEFAULT 1 NOT NULL"};
    return TolerantStep(db, k, COUNT(k), "6", "52");
}

int Preferences6_6(ConfigList&, qxSQLite& db) {
    // The 0 that tabs gets here is what 6.61 looks for; a different default would leave that step
    // with nothing to change.
    static const char* const k[] = {
        "ALTER TABLE [user_details] ADD [tabs] INTEGER(1) DEFAULT 0 NOT NULL",
        "ALTER TABLE [user_details] ADD [has_role] INTEGER(1) DEFAULT 0 NOT NULL",
        "ALTER TABLE [user_details] ADD [roleid] INTEGER DEFAULT 0",
        "ALTER TABLE [user_details] ADD [has_externalrole] INTEGER(1) DEFAULT 0 NOT NULL",
        "ALTER TABLE [user_details] ADD [externalroleattrib] varchar(255) DEFAULT ''",
    };
    return TolerantStep(db, k, COUNT(k), "6", "6");
}

int Preferences6_61(ConfigList&, qxSQLite& db) {
    // Changes only rows still at the 0 given by 6.6. 1023 has the ten lowest bits set; 8.5 treats
    // the column as a set of bits.
    static const char* const k[] = {"update [user_details] set [tabs] = 1023 where [tabs] = 0"};
    return TolerantStep(db, k, COUNT(k), "6", "61");
}

int Preferences6_63(ConfigList&, qxSQLite& db) {
    // Both conditions must hold: a row with mechanism 4 under another authentication mode keeps
    // it.
    static const char* const k[] = {
        "update ldap_details set [password_digest_mechanism] = 3 where [password_digest_mechanism] = 4 and "
        "[authentication_mode] = 1 "};
    return TolerantStep(db, k, COUNT(k), "6", "63");
}

int Preferences7_0(ConfigList&, qxSQLite& db) {
    // Unlike 6.61 this has no condition, so each user's earlier value is replaced, the 1023 of
    // that step included. 255 has the eight lowest bits set.
    static const char* const k[] = {"update user_details set [tabs] = 255"};
    return TolerantStep(db, k, COUNT(k), "7", "0");
}

int Preferences7_01(ConfigList&, qxSQLite& db) {
    // The line colours are those of 4.7 again, so a change made since then is lost. The process
    // list colours replace the defaults of 1.1 or whatever the user chose.
    static const char* const k[] = {
        "UPDATE [preferences] SET [graph_line_color1] = '#34428b'",
        "UPDATE [preferences] SET [graph_line_color2] = '#cd335d'",
        "UPDATE [preferences] SET [graph_line_color3] = '#ffd300'",
        "UPDATE [preferences] SET [graph_line_color4] = '#8ac709'",
        "UPDATE [preferences] SET [processlist_critical_color] = '#eb3c00'",
        "UPDATE [preferences] SET [processlist_warning1_color] = '#ff8c00'",
        "UPDATE [preferences] SET [processlist_warning2_color] = '#ffd300'",
    };
    return TolerantStep(db, k, COUNT(k), "7", "01");
}

// 8.0: per-user preferences. Each user with servers selected gets the first n of them for each
// view, n being the view's server count of the INI file: substr from position 0 yields the first
// 5 * n - 1 characters, that is n four-digit ids with the commas between them.
int Preferences8_0(ConfigList& list, qxSQLite& db) {
    // user_id is 0 in all rows until the UPDATE copies the rowid, which is unique in the table.
    // This has to come before the INSERT below, which ties the preferences to users by that
    // number.
    static const char* const k[] = {
        "ALTER TABLE [user_details] ADD [user_id] INT NOT NULL DEFAULT 0",
        "UPDATE [user_details] SET [user_id] = rowid",
        ("CREATE TABLE IF NOT EXISTS [pref_master] (user_id INT NOT NULL, pref_key VARCHAR NOT NULL, "
         "pref_value VARCHAR, FOREIGN KEY (user_id) REFERENCES user_details(user_id) ON DELETE CASCADE)"),
        "ALTER TABLE [snmp_details] ADD COLUMN [snmp_version] INTEGER DEFAULT 1",
    };
    // The 0 lets the list go on past a failing statement, such as an ALTER for a column that
    // exists.
    schema::RunStatements(db, k, COUNT(k), 0);

    // The position in this array is also the index given to GetIniServerCount, so reordering the
    // names would pair views with the wrong counts.
    static const char* const kViews[5] = {"overview_selected", "dashboard_selected", "monitors_selected",
                                          "threads_selected", "compareconfig_selected"};
    std::string sql = "INSERT INTO [pref_master](user_id,pref_key,pref_value) ";
    // One SELECT for each view, joined by UNION ALL, so a single INSERT writes five rows for a
    // user with servers selected and none for a user without.
    for (int view = 0; view < 5; ++view) {
        if (view) sql += " UNION ALL ";
        sql += "SELECT user_id, ?, substr(selected_servers,0, ?) FROM [user_details] "
               "WHERE selected_servers IS NOT NULL AND selected_servers != ''";
    }
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql.c_str());
    for (int view = 0; ok && view < 5; ++view) {
        // Each SELECT has two placeholders, numbered from 1: view 0 uses 1 and 2, view 4 uses 9
        // and 10. With a count of 3 the length bound is 15, which gives 14 characters, as in
        // 0001,0002,0003. A count of 0 gives an empty text, and a shorter list is taken whole.
        ok = db.BindText(&stmt, 2 * view + 1, kViews[view]) == SQLITE_OK &&
             db.BindInt(&stmt, 2 * view + 2, 5 * list.GetIniServerCount(view)) == SQLITE_OK;
    }
    // A failure is logged but does not end the step: 8.0 is recorded even if no preferences were
    // written.
    if (!ok || !db.Step(&stmt, 0)) ConfigList::LogSQLiteError(db, __LINE__);
    db.Finalize(&stmt);
    return ConfigList::SetSchemaVersion(db, "8", "0");
}

// 1 when the count of the table's rows is above 0; failures are logged and count as 0.
int HasRows(qxSQLite& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rows = 0;
    // The query must name its column count, since the value is fetched by that name.
    if (db.Prepare(&stmt, sql) && db.Step(&stmt, 0)) {
        rows = db.GetLastResult() == SQLITE_ROW && db.GetInt(&stmt, "count") > 0;
    } else {
        ConfigList::LogSQLiteError(db, __LINE__);
    }
    db.Finalize(&stmt);
    return rows;
}

int Preferences8_4(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [smtp_details] ADD COLUMN [is_email_notification] INTEGER(1) DEFAULT 0 ",
        "ALTER TABLE [snmp_details] ADD COLUMN [is_snmp_notification] INTEGER(1) DEFAULT 0 ",
    };
    schema::RunStatements(db, k, COUNT(k), 0);
    // The new flag starts at 0 and is raised only where settings are stored, so notification stays
    // on for an installation that had it configured. If the table does not exist, HasRows logs
    // that and the UPDATE is left out.
    if (HasRows(db, "SELECT COUNT(*) as count FROM smtp_details"))
        ConfigList::ExecSQLiteQuery(db, "UPDATE [smtp_details] SET is_email_notification=1");
    if (HasRows(db, "SELECT COUNT(*) as count FROM snmp_details"))
        ConfigList::ExecSQLiteQuery(db, "UPDATE [snmp_details] SET is_snmp_notification=1");
    return ConfigList::SetSchemaVersion(db, "8", "4");
}

int Preferences8_41(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [ldap_details] ADD COLUMN [ldap_cacertificate] VARCHAR(255) DEFAULT '' NOT NULL "};
    return TolerantStep(db, k, COUNT(k), "8", "41");
}

int Preferences8_5(ConfigList&, qxSQLite& db) {
    // OR adds one bit and keeps the others: 255 becomes 511, and a value that has the bit stays
    // the same. The 0 for pref_value is stored as the text '0', because SQLite gives a VARCHAR
    // column text affinity.
    static const char* const k[] = {
        "UPDATE user_details set tabs = tabs | 256",
        "UPDATE role_details set tabs = tabs | 256 ",
        "UPDATE [pref_master] SET pref_value = 0 WHERE pref_key = 'onboarding_popup_shown'",
    };
    return TolerantStep(db, k, COUNT(k), "8", "5");
}

int Preferences8_7(ConfigList&, qxSQLite& db) {
    // Only a subject equal to the former default, character for character, is replaced; one the
    // user has edited stays.
    static const char* const k[] = {
        "Update [pref_master] SET pref_value = 'Ulmira for MySQL | [$ALERT_TYPE] | [$SERVER_NAME] | [$MSG_DETAILS]' "
        "Where pref_key='alert_subject' AND pref_value = 'Qorval | [$ALERT_TYPE] | [$SERVER_NAME] | [$MSG_DETAILS]'"};
    return TolerantStep(db, k, COUNT(k), "8", "7");
}

// 8.8: the SMTP and LDAP passwords move to the stored-secret form together with the version.
int Preferences8_8(ConfigList&, qxSQLite& db) {
    // The result is ignored, so a file that already has the column goes on to the passwords.
    ConfigList::ExecSQLiteQuery(db, "ALTER TABLE [preferences] ADD [processlist_truncated_query] INTEGER(1) DEFAULT 1 NOT NULL");
    // The LDAP password is not tried once the SMTP ones failed. Passwords already converted must
    // then be rolled back with the step, because the version still says they are in the earlier
    // form.
    if (!ReencodeSmtpPasswords(db) || !ReencodeLdapPassword(db)) return 0;
    return ConfigList::SetSchemaVersion(db, "8", "8");
}

int Preferences8_9(ConfigList&, qxSQLite& db) {
    // The statements touch three different tables, so one that fails costs the file only its own
    // column.
    static const char* const k[] = {
        "ALTER TABLE [user_details] ADD [dashboards_list] VARCHAR(512) DEFAULT '' NOT NULL",
        "ALTER TABLE [role_details] ADD [dashboards_list] VARCHAR(512) DEFAULT '' NOT NULL",
        "ALTER TABLE [snmp_details] ADD [snmp_format] VARCHAR(255) DEFAULT '[$NAME]: [$VALUE]' NOT NULL",
    };
    return TolerantStep(db, k, COUNT(k), "8", "9");
}

}  // namespace

// Keep the entries ascending and the zero entry last. 4.7 sets columns of 3.65, 5.65 reads one of
// 5.6, and 6.61 changes what 6.6 added. 5.57 has kStepWalFirst because SQLite cannot switch to WAL
// inside a transaction.
const SchemaStep PreferencesSchemaSteps[] = {
    {1.1, Preferences1_1, kStepDefault},    {3.05, Preferences3_05, kStepDefault},
    {3.5, Preferences3_5, kStepDefault},    {3.61, Preferences3_61, kStepDefault},
    {3.65, Preferences3_65, kStepDefault},  {4.7, Preferences4_7, kStepDefault},
    {5.01, Preferences5_01, kStepDefault},  {5.06, Preferences5_06, kStepDefault},
    {5.3, Preferences5_3, kStepDefault},    {5.51, Preferences5_51, kStepDefault},
    {5.57, Preferences5_57, kStepWalFirst}, {5.6, Preferences5_6, kStepDefault},
    {5.65, Preferences5_65, kStepDefault},  {6.01, Preferences6_01, kStepDefault},
    {6.21, Preferences6_21, kStepDefault},  {6.52, Preferences6_52, kStepDefault},
    {6.6, Preferences6_6, kStepDefault},    {6.61, Preferences6_61, kStepDefault},
    {6.63, Preferences6_63, kStepDefault},  {7.0, Preferences7_0, kStepDefault},
    {7.01, Preferences7_01, kStepDefault},  {8.0, Preferences8_0, kStepDefault},
    {8.4, Preferences8_4, kStepDefault},    {8.41, Preferences8_41, kStepDefault},
    {8.5, Preferences8_5, kStepDefault},    {8.7, Preferences8_7, kStepDefault},
    {8.8, Preferences8_8, kStepDefault},    {8.9, Preferences8_9, kStepDefault},
    {0, nullptr, 0},
};

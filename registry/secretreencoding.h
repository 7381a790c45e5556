// Moving stored secrets from one form to the next inside the migrations of connection.data and
// preferences.config. The form a file's secrets have follows from its schema version: plain
// text below 5.3, the older reversible scrambling from 5.3 (never for the LDAP password), the
// stored-secret form of EncryptValue from 8.8. Every function runs inside the step's transaction
// and re-encodes every value in place; an empty value stays empty in every form.
#pragma once

class ConfigList;
class qxSQLite;

// connection.data 5.3: the twelve secret settings, plain to scrambled; writes version 5.3.
int ScrambleConnectionSecrets(ConfigList& list, qxSQLite& db);
// connection.data 8.8: the twelve secret settings, scrambled to the stored-secret form.
int ReencodeConnectionSecrets(qxSQLite& db);
// preferences.config 5.3: every SMTP account password, plain to scrambled.
int ScrambleSmtpPasswords(qxSQLite& db);
// preferences.config 8.8: every SMTP account password, scrambled to the stored-secret form.
int ReencodeSmtpPasswords(qxSQLite& db);
// preferences.config 8.8: every LDAP bind password, plain to the stored-secret form.
int ReencodeLdapPassword(qxSQLite& db);

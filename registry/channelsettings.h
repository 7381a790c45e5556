// The rows of the three channel tables of "preferences.config" ([smtp_details],
// [snmp_details], [ldap_details]): table creation, reading row 1 into a record, writing a record
// as row 1, and turning mail notification off. Passwords and the SNMP community are stored
// through the secret store; values stored plain by older versions still read.
#pragma once

#include "registry/channeldetails.h"

// Copies every stored member (SMTP: not the unstored text).
void CloneSmtpDetails(SmtpDetails& dest, const SmtpDetails& src);
void CloneSnmpDetails(SnmpDetails& dest, const SnmpDetails& src);
void CloneLdapDetails(LdapDetails& dest, const LdapDetails& src);

// Create the table (and [schema_version]) when missing. A file without a version gets the
// current one; a stored version is never changed. 1 or 0.
int InternalCreateSmtpTable(const char* path);
int InternalCreateSnmpTable(const char* path);
int InternalCreateLdapTable(const char* path);

// Read the table's first row into the record; 0 when there is none or it cannot be read.
int InternalGetSmtpDetailsFromSqlite(const char* path, SmtpDetails& out);
int InternalGetSnmpDetailsFromSqlite(const char* path, SnmpDetails& out);
int InternalGetLdapDetailsFromSqlite(const char* path, LdapDetails& out);

// Write the record as row id 1. 1 or 0 (logged).
int InternalSetSmtpDetailsSave(const char* path, const SmtpDetails& rec);
int InternalSetSnmpDetailsSave(const char* path, const SnmpDetails& rec);
int InternalSetLdapDetailsSave(const char* path, const LdapDetails& rec);
// is_email_notification 0 in every row of [smtp_details].
int InternalDisableSmtp(const char* path);

// Stored secret column -> plain text: a value beginning with the version byte 1 is decrypted,
// any other is a legacy plain value and is taken as it is.
void ReadStoredSecret(const void* bytes, int count, qxString& out);

// Test hook: the saves and InternalDisableSmtp fail before writing (0: normal).
void SetChannelSaveFailForTest(int fail);

// The settings records of the three outward channels kept in the server list: the SMTP server of
// alert mails, the SNMP manager that receives traps and the LDAP directory users may log in
// against. Plain records here; preferences.config holds one row of each ([smtp_details],
// [snmp_details], [ldap_details]).
#pragma once

#include "src/qxstring.h"

struct SmtpDetails {
    qxString from_name;
    qxString from_email;
    qxString reply_email;
    qxString host;
    qxString encryption;  // "notls" by default in the table
    qxString acc_name;
    qxString acc_pwd;     // plain in memory, stored encrypted
    qxString extra;       // not stored, not copied
    int port = 0;
    int auth = 0;
    int is_email_notification = 0;
};

struct SnmpDetails {
    qxString snmp_target;
    qxString snmp_community;
    qxString snmp_format;
    int snmp_port = 0;
    int snmp_from = 0;
    int is_enable_statustraps = 0;
    int snmp_version = 0;
    int is_snmp_notification = 0;
};

struct LdapDetails {
    qxString ldap_host;
    int ldap_port = 0;
    int ldap_encryption = 0;  // 0 none, 1 LDAPS, 2 StartTLS
    int anonymous_binds = 0;
    qxString user_dn;
    qxString user_dn_password;  // plain in memory, stored encrypted
    int authentication_mode = 0;
    qxString ldap_cacertificate;
    qxString password_attribute_name;
    int password_digest_mechanism = 0;  // 1 MD5, 2 SHA-1, 3 plain
    int unstored = 0;                   // copied with the record, never stored
    qxString user_search_base;
    qxString user_search_attribute;
    int search_entire_subtree = 0;
};

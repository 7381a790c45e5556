// qxLdap: checks a web-interface login against an LDAP directory and tests the directory
// settings, over OpenLDAP's libldap.
//
// One object serves one login or one connection test: it is built from a copy of the
// settings, used once and destroyed. It connects in one of three modes (plain ldap://, LDAPS
// with TLS from the first byte, ldap:// followed by StartTLS), binds with the service account
// (or anonymously), finds the user's entry or a group's entry, and proves the typed password
// either by binding a second connection as the user's entry (bind mode, the recommended one) or
// by an LDAP compare of the stored password attribute (compare mode).
//
// Security rules this client keeps:
// - TLS (modes 1 and 2) always demands a valid server certificate whose name matches the host,
//   checked against the configured CA certificate or, when none is configured, against the
//   system's CA bundle; every connection gets a TLS context of its own. A CA text that cannot
//   be written to its file refuses the TLS connection (no fallback to the system bundle).
// - The CA text lives in a "QRV" file (mode 0600) in the process's private 0700 temporary
//   directory from construction to destruction.
// - The typed user name is escaped (RFC 4515) before it enters a filter; every filter is
//   enclosed in parentheses.
// - An empty typed password is refused before any directory call (an empty simple bind would
//   be an unauthenticated bind, which directories accept).
// - In group mode, a group entry without membership values proves only the typed user's own
//   entry: the group filter is combined with (user attribute = name).
// - TCP connects and TLS handshakes are bounded by the network time-out, every directory
//   operation by the operation time-out.
//
// Failures are logged through the settings' logger (none: not logged) as error lines with the
// source "src\qxldap"; the last line is also kept in the object (GetLastError).
//
// An object belongs to the one thread that built it; objects share nothing.
#pragma once

#include <ldap.h>

#include <memory>
#include <string>
#include <vector>

#include "src/qxstring.h"

class qxLogger;

// The directory settings a qxLdap is built from: the LDAP settings of the configuration
// (table ldap_details) plus the two time-outs. Callers holding the configuration's own
// record copy its fields into this one.
struct qxLdapSettings {
    enum { Plain = 0, LDAPS = 1, StartTLS = 2 };
    enum { DigestMD5 = 1, DigestSHA = 2, DigestPlain = 3 };
    enum { DefaultNetworkTimeout = 10, DefaultOperationTimeout = 30 };

    qxLdapSettings() = default;
    qxLdapSettings(const qxLdapSettings&) = delete;
    qxLdapSettings& operator=(const qxLdapSettings&) = delete;

    qxString host;                // ldap_host: host name or address (IPv6 without brackets is fine)
    int port = 0;                 // ldap_port: 0 = the scheme's default (389 or 636)
    int mode = Plain;             // ldap_encryption: 0 plain, 1 LDAPS, 2 StartTLS; others fail at Init
    int anonymousBinds = 0;       // anonymous_binds: non-zero = the service bind is anonymous
    qxString bindDn;              // user_dn: the service account
    qxString bindPassword;        // user_dn_password, plain text in memory
    int compareMode = 0;          // authentication_mode: 0 bind as the user, other values compare
    qxString passwordAttribute;   // password_attribute_name (compare mode)
    int digestMechanism = 0;      // password_digest_mechanism: 1 {MD5}, 2 {SHA}, 3 as typed
    qxString userSearchBase;      // user_search_base
    qxString userSearchAttribute; // user_search_attribute, e.g. uid ("cn" when empty in group checks)
    int searchEntireSubtree = 0;  // search_entire_subtree: not used, searches cover the subtree
    qxString caCertificate;       // ldap_cacertificate: PEM text; empty = the system CA bundle
    qxLogger* logger = nullptr;   // not owned; null = no logging
    int networkTimeout = DefaultNetworkTimeout;      // seconds for a TCP connect (and TLS set-up)
    int operationTimeout = DefaultOperationTimeout;  // seconds for each directory operation

    // Copies every field (the logger pointer too) into target.
    void CopyTo(qxLdapSettings& target) const;
};

class qxLdap {
public:
    // Copies the settings; writes the CA file when a CA text is given.
    explicit qxLdap(const qxLdapSettings& settings);
    // The group form: searches start at groupBase with groupFilter (the filter as the
    // administrator wrote it; empty matches every entry); members named by "memberUid" are
    // looked up under the settings' user search base.
    qxLdap(const qxLdapSettings& settings, const qxString& groupBase, const qxString& groupFilter);
    // Removes the CA file, frees the search result and unbinds the connection.
    ~qxLdap();
    qxLdap(const qxLdap&) = delete;
    qxLdap& operator=(const qxLdap&) = delete;

    // Writes the CA text into a new temporary file and keeps its path; 1, or 0 (logged).
    int CreateCACertFile();

    // Init, Connect and Bind log their failures and keep them as the last error; they leave
    // the error argument as it is. 1 or 0.
    int Init(qxString& error);
    int Connect(qxString& error);
    int Bind(qxString& error);
    // groupMode 0: the user's entries ((attribute=escaped name) under the user search base);
    // groupMode 1: the group search (group filter under the group base), then the membership
    // values of the first entry ("member", "uniqueMember" or "memberUid"). 1 when at least one
    // entry was found; else error = "LDAP: No search entries found" and 0.
    int SearchUser(const qxString& user, qxString& error, int groupMode);
    // One-level search under base (connection test); 1, or 0 with error = the library's text.
    int testsearch(const qxString& base, qxString& error);
    // Proves the password of the found user entry, or of the typed user as a group member;
    // 1, or 0 (error = "LDAP: No search entries found." when nothing was proved).
    int AuthenticateUser(const qxString& user, const qxString& password, qxString& error, int groupMode);
    // Binds a second connection of its own as dn; 1 when the bind and a read of dn succeed.
    // An empty password is refused without connecting.
    int BindAsUser(const qxString& dn, const qxString& password);
    // LDAP compare of the password attribute of dn with the digest of password on the service
    // connection; 1 when the directory answers TRUE. The entry is not read: directories hide
    // the password attribute from searches while allowing compares, so the answer decides.
    int ComparePassword(LDAPMessage* entry, const qxString& dn, const qxString& password);

    // Refuses an empty password, then Init, Connect, Bind, SearchUser, AuthenticateUser,
    // stopping at the first 0. 1 when the password was proved.
    int Login(const qxString& user, const qxString& password, int groupMode);
    // Init, Connect, Bind, testsearch(base), stopping at the first 0; 1 when all succeed.
    int TestConnection(const qxString& base, qxString& error);

    const char* GetLastError() const { return m_lastError.GetText(); }
    // Path of the CA file, empty when there is none.
    const char* GetCACertPath() const { return m_caFile.GetText(); }
    // The membership attribute the group search found ("" when none).
    const char* GetMembershipAttribute() const { return m_memberAttribute.GetText(); }

    // --- Filter helpers ---
    // The user-name rule: when name holds two backslashes in a row, every such pair becomes
    // one backslash; otherwise every single backslash is removed.
    static void ApplyBackslashRule(const char* name, qxString& out);
    // Appends value with the RFC 4515 escapes: "*" "(" ")" "\" and control bytes as \XX.
    static void EscapeFilterValue(const char* value, qxString& out);
    // out = "(" attribute "=" escaped name ")"; backslashRule 1 applies the rule above first.
    static void MakeUserFilter(const char* attribute, const char* name, int backslashRule, qxString& out);
    // out = the group filter enclosed in parentheses when it is not already ("" stays "").
    static void EncloseFilter(const char* filter, qxString& out);
    // The compare assertion: mechanism 1 "{MD5}" + Base64 MD5, 2 "{SHA}" + Base64 SHA-1,
    // 3 the password as it is. 1, or 0 for any other mechanism.
    static int MakeAssertion(int mechanism, const char* password, qxString& out);

    // Test hook: the function that writes the CA text into a new temporary file
    // (null: WriteTempFile).
    typedef int (*TempFileWriter)(const qxString& text, char* path);
    static void SetTempFileWriterForTest(TempFileWriter writer);

private:
    class SocketWatch;

    void CopySettings(const qxLdapSettings& settings);
    int CreateHandle(LDAP** handle);
    int SetTlsOptions(LDAP* handle);
    int SetTimeouts(LDAP* handle);
    int StartTls(LDAP* handle, SocketWatch& watch);
    int ConnectHandle(LDAP* handle, SocketWatch& watch);
    int Search(const char* base, int scope, const char* filter);
    void ReadMembers(LDAPMessage* entry);
    int Prove(LDAPMessage* entry, const qxString& dn, const qxString& password);
    void Fail(int line, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void FreeResult();

    std::unique_ptr<SocketWatch> m_watch;  // outlives m_ld: the handle calls back into it
    LDAP* m_ld = nullptr;
    LDAPMessage* m_result = nullptr;
    qxString m_host;
    int m_port = 0;
    int m_version = LDAP_VERSION3;
    int m_mode = 0;
    int m_anonymous = 0;
    qxString m_bindDn;
    qxString m_bindPassword;
    qxString m_caCert;
    qxString m_caFile;
    int m_compareMode = 0;
    qxString m_passwordAttribute;
    int m_digestMechanism = 0;
    qxString m_memberSearchBase;
    qxString m_searchBase;
    qxString m_userAttribute;
    qxString m_groupFilter;
    qxLogger* m_logger = nullptr;
    std::vector<std::string> m_memberValues;
    qxString m_memberAttribute;
    qxString m_lastError;
    int m_networkTimeout = qxLdapSettings::DefaultNetworkTimeout;
    int m_operationTimeout = qxLdapSettings::DefaultOperationTimeout;
};

// qxSshParams: how an SSH server is reached and authenticated. The input of an SSH session,
// of a tunnel and of the SSH part of a MySQL connection's parameters; kept in a header of its
// own so that the MySQL wrapper and the tunnel need not include each other.
#pragma once

#include "src/qxstring.h"

class qxSshParams {
public:
    enum { AuthPassword = 0, AuthKey = 1 };
    enum { DefaultTimeout = 30 };

    qxSshParams() = default;
    qxSshParams(const qxSshParams&) = delete;
    qxSshParams& operator=(const qxSshParams&) = delete;

    void SetKeyAuth() { m_authType = AuthKey; }
    void SetPasswordAuth() { m_authType = AuthPassword; }

    void SetHost(const char* text) { m_host.SetAs(text ? text : ""); }
    void SetHost(const qxString& text) { m_host.SetAs(text); }
    void SetResolvedHost(const char* text) { m_resolvedHost.SetAs(text ? text : ""); }
    void SetResolvedHost(const qxString& text) { m_resolvedHost.SetAs(text); }
    void SetUser(const char* text) { m_user.SetAs(text ? text : ""); }
    void SetUser(const qxString& text) { m_user.SetAs(text); }
    void SetPassword(const char* text) { m_password.SetAs(text ? text : ""); }
    void SetPassword(const qxString& text) { m_password.SetAs(text); }
    void SetExtra(const char* text) { m_extra.SetAs(text ? text : ""); }
    void SetExtra(const qxString& text) { m_extra.SetAs(text); }
    // The key's text (PEM or OpenSSH format), never a file name.
    void SetPrivateKey(const char* text) { m_privateKey.SetAs(text ? text : ""); }
    void SetPrivateKey(const qxString& text) { m_privateKey.SetAs(text); }
    void SetPassphrase(const char* text) { m_passphrase.SetAs(text ? text : ""); }
    void SetPassphrase(const qxString& text) { m_passphrase.SetAs(text); }
    void SetPort(int port) { m_port = port; }
    // Seconds; values below 1 become 30.
    void SetTimeout(int seconds) { m_timeout = seconds < 1 ? DefaultTimeout : seconds; }

    int GetAuthType() const { return m_authType; }
    const char* GetHost() const { return m_host.GetText(); }
    const char* GetResolvedHost() const { return m_resolvedHost.GetText(); }
    int GetPort() const { return m_port; }
    const char* GetUser() const { return m_user.GetText(); }
    const char* GetPassword() const { return m_password.GetText(); }
    const char* GetExtra() const { return m_extra.GetText(); }
    const char* GetPrivateKey() const { return m_privateKey.GetText(); }
    const char* GetPassphrase() const { return m_passphrase.GetText(); }
    int GetTimeout() const { return m_timeout; }

    // Copies every field into target.
    void CopyTo(qxSshParams& target) const {
        if (&target == this) return;
        target.m_authType = m_authType;
        target.m_host.SetAs(m_host);
        target.m_resolvedHost.SetAs(m_resolvedHost);
        target.m_port = m_port;
        target.m_user.SetAs(m_user);
        target.m_password.SetAs(m_password);
        target.m_extra.SetAs(m_extra);
        target.m_privateKey.SetAs(m_privateKey);
        target.m_passphrase.SetAs(m_passphrase);
        target.m_timeout = m_timeout;
    }

private:
    int m_authType = AuthPassword;
    qxString m_host;
    qxString m_resolvedHost;
    int m_port = 0;
    qxString m_user;
    qxString m_password;
    qxString m_extra;
    qxString m_privateKey;
    qxString m_passphrase;
    int m_timeout = DefaultTimeout;
};

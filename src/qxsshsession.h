// qxSshSession: one client connection to an SSH server of a monitored host, opened and
// authenticated in one call, with the server's host key trusted on first use.
//
// Host keys: every connect checks the key the server presents against the "known_hosts" file
// of the configuration directory (OpenSSH format, one line per "[host]:port"). An unknown
// host's key is added to the file (mode 0600); a key that differs from the kept one is
// refused, and the message names the host, the port and the "SHA256:" fingerprint the server
// now presents. To accept a changed key, remove the host's line from the file.
//
// Time-outs: the connect time-out of the settings bounds the connect and the authentication;
// it also bounds every later blocking call on the session (channel open, command start,
// writes, SFTP requests): a call that has not returned when it ends makes the session give up
// (its socket is shut down), the call fails and the session is unusable from then on.
//
// Private keys come as text and are read from memory; no key material is written to disk.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "src/qxsshparams.h"
#include "src/qxstring.h"

class qxEvent;
class qxLogger;
class qxSshSession;

// Bounds one blocking libssh call on a session: when the call has not returned after the
// given seconds, the session's socket is shut down so that libssh stops waiting and fails.
// Used by the session, its channels and SFTP around each blocking call.
class qxSshCallGuard {
public:
    // seconds below 1: the session's time-out. Does nothing without a connected session.
    explicit qxSshCallGuard(qxSshSession* session, int seconds = 0);
    ~qxSshCallGuard();
    qxSshCallGuard(const qxSshCallGuard&) = delete;
    qxSshCallGuard& operator=(const qxSshCallGuard&) = delete;

    // 1 when the time ran out while the guard was armed (the session is then unusable).
    int Expired() const;

private:
    qxSshSession* m_session;
    void* m_watch = nullptr;
};

class qxSshSession {
public:
    // Authentication methods as ssh_userauth_list reports them.
    enum { AllAuthMethods = -1 };
    // Error codes of failures that are not libssh's own.
    enum { ErrorPrivateKey = -1, ErrorHostKey = -3 };

    qxSshSession();
    qxSshSession(qxLogger* logger, const char* serverName);
    ~qxSshSession();
    qxSshSession(const qxSshSession&) = delete;
    qxSshSession& operator=(const qxSshSession&) = delete;

    // Password type; a time-out below 1 becomes 30 seconds. 1 connected and authenticated, else 0.
    int ConnectWithPassword(const char* host, int port, const char* user, const char* password,
                            int timeout);
    // Key type: privateKey is the key's text (PEM or OpenSSH format); password is not used.
    int ConnectWithKey(const char* host, int port, const char* user, const char* password,
                       const char* privateKey, const char* passphrase, int timeout);
    // Connect, then authenticate: "none" first, then password or keyboard-interactive (password
    // type) or the private key (key type). 1 or 0; after 0 the session is closed.
    int SshConnectAuthorize(const qxSshParams& params);
    // Connect only, with the host-key check. 1 or 0; after 0 the session is closed.
    int SshConnect(const char* host, int port, const char* user, int timeout);
    // Disconnects and frees the session when there is one.
    void Disconnect();

    ssh_session GetSession() const { return m_session; }
    // The session's socket (ssh_get_fd), -1 when not connected.
    int GetSocket() const;
    int IsConnected() const { return m_session != nullptr; }

    const char* GetErrorText() const { return m_errorText.GetText(); }
    int GetErrorCode();
    const char* GetSshError();
    const char* GetServerName() const { return m_serverName.GetLength() ? m_serverName.GetText() : nullptr; }
    qxLogger* GetLogger() const { return m_logger; }

    // The owning thread's stop event (null: none). With one, the connect runs on a non-blocking
    // socket and waits on it and the event together: a stop ends a handshake at once (failed).
    void SetStopEvent(qxEvent* stop) { m_stopEvent = stop; }

    // Seconds that bound connects and every blocking call (from the last connect's settings).
    int GetTimeout() const { return m_timeout; }
    void SetTimeout(int seconds);

    // The host key the server presented at the last connect: "SHA256:..." ("" before any).
    const char* GetHostKeyFingerprint() const { return m_hostKeyFingerprint.GetText(); }
    // 1 when the last connect was refused because the host key did not match the kept one.
    int HostKeyRefused() const { return m_hostKeyRefused; }
    // 1 once a blocking call ran out of time; the session is then unusable.
    int TimedOut() const { return m_timedOut.load() ? 1 : 0; }

    // The known_hosts file in use: the configuration directory's "known_hosts", or the test
    // override. 1 with the path in out, else 0.
    static int GetKnownHostsPath(qxString& out);
    // Test hook: keep host keys in this file instead (null: the configuration directory's).
    static void SetKnownHostsPathForTest(const char* path);
    // Test hook: the methods the server offers are masked with this (AllAuthMethods: all).
    static void SetAuthMethodMaskForTest(int mask);

    // Objects that hold libssh handles made on this session (channels, SFTP) register here;
    // before the session is freed each is told to release its handles, so freeing the session
    // first never leaves them pointing at freed memory.
    void AddDependent(void* owner, void (*closing)(void* owner));
    void RemoveDependent(void* owner);

private:
    friend class qxSshCallGuard;

    struct Dependent {
        void* owner;
        void (*closing)(void* owner);
    };
    // ssh_connect on a non-blocking socket, waiting on it and the stop event; SSH_OK or not.
    int ConnectCancellable();
    qxEvent* m_stopEvent = nullptr;

    // Formats a failure message, keeps it as the error text and logs it (when a logger is set).
    void Fail(int line, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The text for a failure's "%s": the time-out when a call ran out of time, else libssh's
    // error text, else fallback.
    const char* Detail(const char* fallback = "");

    int VerifyHostKey(const char* host, int port);
    void ApplyLibraryTimeout();
    int AuthenticateKbdInt(const char* password);
    int AuthenticateKey(const qxSshParams& params);
    void CloseAfterFailure();

    ssh_session m_session = nullptr;
    qxLogger* m_logger = nullptr;
    qxString m_sshError;
    qxString m_errorText;
    int m_errorCode = 0;
    qxString m_serverName;
    int m_timeout = qxSshParams::DefaultTimeout;
    qxString m_hostKeyFingerprint;
    qxString m_detail;
    int m_hostKeyRefused = 0;
    std::atomic<bool> m_timedOut{false};
    std::vector<Dependent> m_dependents;
};

// Shared by the objects that work over a session (channels, SFTP): the failure text of the
// last call written into errorText and, with a logger, logged under the object's source.
void qxSshRecordFailure(qxString& errorText, qxLogger* logger, const char* source, int line, int code,
                        const char* serverName, const char* format, va_list args);
// The detail of a failed call: the time-out text when the session ran out of time, else
// libssh's last error, else the fallback.
const char* qxSshFailureDetail(qxSshSession* session, qxString& detail, const char* fallback);

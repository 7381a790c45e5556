// Stored secrets and the passwords of the system's own users.
//
// Stored secrets (server, channel and cloud passwords and keys) are encrypted with AES-128 in
// counter mode under the installation's key, kept in "Qorval.key" in the configuration
// directory (0600: one format byte, then the 16 key bytes). The stored form of a value is one
// version byte (1), a random 16-byte initial counter block and the ciphertext, so it is 17
// bytes longer than the plain text; callers store it as a BLOB. Without the key file stored
// secrets cannot be decrypted.
//
// User passwords are kept as "$pbkdf2-sha256$i=<iterations>$<salt>$<hash>" (PBKDF2-HMAC-SHA256,
// 16-byte salt, 32-byte hash, Base64 without padding). A stored value of exactly 32 hex digits
// is the older unsalted MD5 form: still accepted, and replaced at the next successful login.
#pragma once

#include "src/qxstring.h"

class qxSecretStore {
public:
    // Name of the key file inside the configuration directory.
    static const char* const kKeyFileName;

    // Reads the key file of configDir, creating it (0600, fresh random key) when it is missing,
    // and prepares the key schedule. Called once at start before anything is decrypted.
    // 1 on success; 0 with an error line when the file cannot be read or made (an existing
    // file is never replaced).
    static int LoadOrCreateKey(const char* configDir);
    static int IsKeyLoaded();
    // Forgets the key (stop routine and tests).
    static void UnloadKey();
    // out = "<configDir>/Qorval.key".
    static void GetKeyFilePath(const char* configDir, qxString& out);
};

// out = stored form of plain (length + 17 bytes); an empty plain text gives an empty out.
// 1 on success; 0 with an empty out and an error line when no key is loaded.
int EncryptValue(const qxString& plain, qxString& out);
// out = the plain bytes of a stored form made by EncryptValue; empty stays empty. A value with
// an unknown version byte, too short, or with no key loaded gives an empty out, one error line
// (code -1) and 0.
int DecryptValue(const qxString& cipher, qxString& out);

// Older reversible scrambling, read from values stored by earlier versions; written only by the
// migration of such values. out = Base64 of the bit-rotated text and a zero byte.
int ScrambleValue(const qxString& plain, qxString& out);
int UnscrambleValue(const qxString& scrambled, qxString& out);

// Iterations of new password hashes.
const int kPasswordIterations = 200000;

// out = "$pbkdf2-sha256$i=200000$<salt>$<hash>" with a fresh random salt. 1 on success; 0 with
// an empty out for an empty password.
int HashPassword(const char* password, qxString& out);
// 1 when password matches stored (PBKDF2 form or the legacy 32-hex MD5 form), else 0. An
// empty password never matches. *needsUpgrade (when given) is set to 1 when the password
// matched a form that should be replaced by HashPassword's (MD5, fewer iterations), else 0.
int VerifyPassword(const char* password, const char* stored, int* needsUpgrade = nullptr);
// 1 for a well-formed "$pbkdf2-sha256$..." value.
int IsPbkdf2Hash(const char* stored);
// 1 for exactly 32 hex digits.
int IsLegacyMd5Hash(const char* stored);

// Hexadecimal SHA-256 and MD5 digests and the LDAP password digest, through libcrypto.
#pragma once

#include "src/qxstring.h"

// out = 64 lower-case hex digits of the SHA-256 of text (up to its terminator); returns 1.
int Sha256Hex(const char* text, qxString& out);
// out = 32 lower-case hex digits of the MD5 of text without its trailing "|" characters; 1.
int Md5Hex(const qxString& text, qxString& out);
// out = Base64 of the raw digest of password: MD5 for mode 1 (24 characters), SHA-1 otherwise
// (28 characters). The caller puts "{MD5}" or "{SHA}" before it. Returns 1.
int GetPasswordDigest(const char* password, qxString& out, int mode);
// out = lower-case hex of count bytes.
void BytesToHex(const unsigned char* bytes, size_t count, qxString& out);

// MD5 (RFC 1321) with lower-case hexadecimal output for texts and files.
#pragma once

#include <cstddef>
#include <cstdint>

struct qxMD5Context {
    uint32_t state[4];
    uint64_t bits;
    unsigned char buffer[64];
};

void MD5Init(qxMD5Context* ctx);
void MD5Update(qxMD5Context* ctx, const void* data, size_t count);
void MD5Final(unsigned char digest[16], qxMD5Context* ctx);

// Newly allocated 32-character lower-case hex text; release it with free().
char* GetMD5Hash(const char* text);
// The same for a file's bytes; null when the file cannot be opened or read.
char* GetFileMD5Hash(const char* path);
char* MD5ToHex(const unsigned char digest[16]);

/*
 * Computes digests of texts with libcrypto and writes them as hex or Base64. The public functions
 * choose the algorithm and the bytes, Digest fills a raw buffer, and BytesToHex or the Base64
 * encoder turns that into the output text. A null C string is hashed as the empty text. Since a
 * failed digest ends the process, the functions have no failure result.
 */
#include "src/qxdigest.h"

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "src/qxbase64.h"
#include "src/qxlogger.h"

namespace {

void Digest(const void* data, size_t count, const EVP_MD* md, unsigned char* out, unsigned* outLen)
{
    if (EVP_Digest(data, count, out, outLen, md, nullptr) != 1) {
        // Only an allocation failure inside libcrypto gets here.
        qxLogError("src\\qxdigest", __LINE__, -2, nullptr, "Digest: Unable to compute the digest; out of memory");
        abort();
    }
}

}  // namespace

void BytesToHex(const unsigned char* bytes, size_t count, qxString& out)
{
    static const char kHex[] = "0123456789abcdef";
    out.Clear();
    // Digits are gathered here to spare one Add per byte. The size must stay even: digits come in
    // pairs, so the buffer is exactly full after 64 bytes and never overrun.
    char buf[128];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        buf[n++] = kHex[bytes[i] >> 4];
        buf[n++] = kHex[bytes[i] & 15];
        if (n == sizeof buf) {
            out.Add(buf, static_cast<int>(n));
            n = 0;
        }
    }
    if (n)
        out.Add(buf, static_cast<int>(n));
}

int Sha256Hex(const char* text, qxString& out)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    Digest(text ? text : "", text ? strlen(text) : 0, EVP_sha256(), md, &len);
    BytesToHex(md, len, out);
    return 1;
}

int Md5Hex(const qxString& text, qxString& out)
{
    const char* p = text.GetText();
    size_t len = text.GetLength();
    // Only trailing bars are dropped: "a|b||" is hashed as "a|b", and "||" as the empty text.
    while (len > 0 && p[len - 1] == '|')
        --len;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    Digest(p, len, EVP_md5(), md, &mdLen);
    BytesToHex(md, mdLen, out);
    return 1;
}

int GetPasswordDigest(const char* password, qxString& out, int mode)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    const char* p = password ? password : "";
    Digest(p, strlen(p), mode == 1 ? EVP_md5() : EVP_sha1(), md, &len);
    Base64EncodeState state;
    Base64InitEncodeState(&state);
    // Large enough for the longest case, the 20 bytes of SHA-1, which take 28 characters.
    char text[64];
    int n = Base64EncodeBlock(reinterpret_cast<const char*>(md), static_cast<int>(len), text, &state);
    n += Base64EncodeEnd(text + n, &state);
    out.SetAs(text, n);
    return 1;
}

/*
 * Builds a statement's fingerprint and hashes a lower-cased copy of it, so the caller still gets
 * the text in its own case.
 */
#include "sniff/queryidentity.h"

#include <string>

#include "src/qxcrc32.h"
#include "src/qxnormalize.h"

int64_t ComputeQueryIdentity(const char* text, size_t length, int isDigest, int bound, qxString& fingerprint) {
    static const qxCrc32 crc;
    fingerprint.Clear();
    if (!text) text = "";
    if (isDigest) {
        size_t n = length;
        // A negative bound leaves the digest uncut; a bound of 1024 keeps the first 1024 bytes of
        // a 3000-byte digest.
        if (bound >= 0 && n > static_cast<size_t>(bound)) n = static_cast<size_t>(bound);
        fingerprint.SetAs(text, static_cast<int>(n));
    } else {
        NormalizeQuery(text, length, fingerprint, bound);
    }
    const char* s = fingerprint.GetText();
    const size_t n = fingerprint.GetLength();
    char local[2048];
    std::string heap;
    char* lower = local;
    if (n > sizeof(local)) {
        heap.resize(n);
        lower = &heap[0];
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        // Only ASCII letters fold, so the identity does not vary with the locale and UTF-8 bytes
        // pass unchanged.
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Going through uint32_t keeps a CRC with its top bit set from widening to a negative value.
    return static_cast<int64_t>(static_cast<uint32_t>(crc.Compute(lower, n)));
}

int64_t ComputeQueryIdentity(const qxString& text, int isDigest, int bound, qxString& fingerprint) {
    return ComputeQueryIdentity(text.GetText(), text.GetLength(), isDigest, bound, fingerprint);
}

/*
 * Computes MD5 digests incrementally and returns them as hexadecimal text. A qxMD5Context carries
 * the chaining state, the number of bits taken in so far and the bytes of an unfinished 64-byte
 * block; MD5Init must come first, then MD5Update for each piece, then MD5Final. Both GetMD5Hash
 * and GetFileMD5Hash run that sequence on a context on the stack and pass the digest to MD5ToHex,
 * whose malloc'ed text the caller frees.
 */
#include "src/qxmd5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/qxlogger.h"

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Assembles the word byte by byte, so neither host byte order nor alignment matters: 01 02 03 04
// gives 0x04030201. The casts come before the shifts to keep the top byte out of a signed int's
// sign bit.
inline uint32_t LoadLE(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLE(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Per-step shift amounts and additive constants (floor(abs(sin(i + 1)) * 2^32)).
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = LoadLE(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // "& 15" is modulo 16, so each round of 16 steps reads every word once in another
            // order; step 17 takes word 86 & 15 = 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Must be computed before the shuffle below, which overwrites a and b.
        uint32_t next = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, rather than replacing it, chains this block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Never returns null: a failed allocation is logged and ends the process, so callers need no
// check.
char* AllocText(size_t bytes)
{
    char* p = static_cast<char*>(malloc(bytes));
    if (!p) {
        qxLogError("src\\qxmd5", __LINE__, -2, nullptr, "MD5ToHex: Unable to allocate memory");
        abort();
    }
    return p;
}

}  // namespace

void MD5Init(qxMD5Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits = 0;
}

// Input may be cut into pieces of any size. 70 bytes into a fresh context transform one block and
// buffer 6; 60 more fill the 58 free bytes, transform again and leave 2.
void MD5Update(qxMD5Context* ctx, const void* data, size_t count)
{
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // The buffer's fill level isn't stored but derived from the bit count, so it has to be read
    // before the count grows.
    size_t used = static_cast<size_t>((ctx->bits >> 3) & 63);
    ctx->bits += static_cast<uint64_t>(count) << 3;
    if (used) {
        size_t room = 64 - used;
        if (count < room) {
            memcpy(ctx->buffer + used, in, count);
            return;
        }
        memcpy(ctx->buffer + used, in, room);
        Transform(ctx->state, ctx->buffer);
        in += room;
        count -= room;
    }
    while (count >= 64) {
        Transform(ctx->state, in);
        in += 64;
        count -= 64;
    }
    if (count)
        memcpy(ctx->buffer, in, count);
}

void MD5Final(unsigned char digest[16], qxMD5Context* ctx)
{
    unsigned char length[8];
    // Taken before padding, because the MD5Update calls below also advance ctx->bits.
    uint64_t bits = ctx->bits;
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    static const unsigned char kPad[64] = {0x80};
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    // Pads to 56 modulo 64, leaving 8 bytes for the length: 3 used bytes get 53, while 56 used
    // bytes get 64 and spill into another block. At least one byte is always added, for the 0x80
    // marker.
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    MD5Update(ctx, kPad, padLen);
    MD5Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i)
        StoreLE(digest + 4 * i, ctx->state[i]);
    // A zeroed context is no valid start; call MD5Init before using it again.
    memset(ctx, 0, sizeof *ctx);
}

char* MD5ToHex(const unsigned char digest[16])
{
    static const char kHex[] = "0123456789abcdef";
    char* text = AllocText(33);
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[32] = 0;
    return text;
}

char* GetMD5Hash(const char* text)
{
    qxMD5Context ctx;
    MD5Init(&ctx);
    // Null text hashes like an empty one, whereas GetFileMD5Hash returns null for a null path.
    if (text)
        MD5Update(&ctx, text, strlen(text));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return MD5ToHex(digest);
}

char* GetFileMD5Hash(const char* path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    qxMD5Context ctx;
    MD5Init(&ctx);
    unsigned char block[1024];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        // A read interrupted by a signal is repeated, not treated as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        MD5Update(&ctx, block, static_cast<size_t>(n));
    }
    close(fd);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return MD5ToHex(digest);
}

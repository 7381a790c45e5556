/*
 * Computes a reflected CRC-32 eight bytes at a time from lookup tables built when first needed.
 * Compute starts a checksum through Update, which also continues an earlier result, and both read
 * the shared tables through the pointer taken at construction.
 */
#include "src/qxcrc32.h"

#include <cstring>

namespace {

const uint32_t kPolynomial = 0x04C11DB7;

// Eight tables for eight bytes per step; table 0 is the reflected byte table.
struct Crc32Tables {
    uint32_t t[8][256];
    Crc32Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            // Most-significant-bit-first entry of the reflected byte, reflected back: the entry
            // of the reflected (least-significant-bit-first) algorithm.
            uint32_t crc = qxCrc32::Reflect(i, 8) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
            t[0][i] = qxCrc32::Reflect(crc, 32);
        }
        // Entry t[k][i] is the effect of byte i followed by k zero bytes, so each table needs the
        // one before it finished.
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const Crc32Tables& Tables()
{
    static const Crc32Tables tables;
    return tables;
}

inline uint32_t Load32LE(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

}  // namespace

qxCrc32::qxCrc32() : m_table(Tables().t) {}

// Moves bit i to bits-1-i, so Reflect(6, 8) gives 0x60; bits must not exceed 32, the width of the
// shifts.
uint32_t qxCrc32::Reflect(uint32_t value, int bits)
{
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i))
            result |= 1u << (bits - 1 - i);
    }
    return result;
}

uint32_t qxCrc32::Update(uint32_t crc, const void* bytes, size_t count) const
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const uint32_t (*t)[256] = m_table;
    // Undoes the inversion of the previous return, which is what lets calls chain; a crc of 0
    // starts at 0xFFFFFFFF.
    uint32_t c = ~crc;
    while (count >= 8) {
        // The 32-bit register overlaps just the first four bytes. The first byte has seven after
        // it, hence t[7]; the last uses t[0].
        uint32_t lo = Load32LE(p) ^ c;
        uint32_t hi = Load32LE(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        count -= 8;
    }
    while (count--)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

uint32_t qxCrc32::Compute(const void* bytes, size_t count) const
{
    if (!bytes || count == 0)
        return 0;
    return Update(0, bytes, count);
}

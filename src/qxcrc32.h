// qxCrc32: the standard CRC-32 (ISO-HDLC / IEEE 802.3, as zlib's crc32): polynomial
// 0x04C11DB7, initial value and final XOR 0xFFFFFFFF, input and output reflected.
#pragma once

#include <cstddef>
#include <cstdint>

class qxCrc32 {
public:
    // The lookup tables are built once per process and shared by every instance.
    qxCrc32();
    ~qxCrc32() {}

    uint32_t Compute(const void* bytes, size_t count) const;
    // Continues a CRC over more bytes: Update(Compute(a), b) == Compute(a followed by b).
    uint32_t Update(uint32_t crc, const void* bytes, size_t count) const;
    // value with its low bits bits in reverse order.
    static uint32_t Reflect(uint32_t value, int bits);

private:
    const uint32_t (*m_table)[256];
};

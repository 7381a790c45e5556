/*
 * Checks qxCrc32 against fixed values and against zlib's crc32 over repeatable pseudo-random
 * bytes, then checks that a checksum can be carried on over a second piece and that the bit mirror
 * stays within its width.
 */
#include "src/qxcrc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

TEST(QxCrc32, CheckValues)
{
    qxCrc32 crc;
    EXPECT_EQ(crc.Compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc.Compute("123456789", 9), 3421780262u);
    EXPECT_EQ(crc.Compute("", 0), 0u);
    EXPECT_EQ(crc.Compute(nullptr, 0), 0u);
    EXPECT_EQ(crc.Compute("a", 1), 0xE8B7BE43u);
}

TEST(QxCrc32, AgreesWithZlibAtEveryLengthAndAlignment)
{
    std::mt19937 rng(3);
    std::vector<unsigned char> data(300);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    qxCrc32 crc;
    for (size_t offset = 0; offset < 8; ++offset) {
        // Multiples of 5 leave each remainder modulo 8, so every offset meets both whole and
        // partial 8-byte blocks.
        for (size_t len = 0; len + offset <= data.size(); len += 5) {
            uLong expected = crc32(0, data.data() + offset, static_cast<uInt>(len));
            EXPECT_EQ(crc.Compute(data.data() + offset, len), static_cast<uint32_t>(expected))
                << offset << "/" << len;
        }
    }
}

TEST(QxCrc32, UpdateContinues)
{
    qxCrc32 crc;
    std::string all = "select * from t where a = ?";
    uint32_t first = crc.Compute(all.data(), 10);
    // The finished value of the first 10 bytes goes back in as the start for the other 17.
    EXPECT_EQ(crc.Update(first, all.data() + 10, all.size() - 10), crc.Compute(all.data(), all.size()));
}

TEST(QxCrc32, Reflect)
{
    EXPECT_EQ(qxCrc32::Reflect(0x01, 8), 0x80u);
    EXPECT_EQ(qxCrc32::Reflect(0xF0, 8), 0x0Fu);
    EXPECT_EQ(qxCrc32::Reflect(0x04C11DB7, 32), 0xEDB88320u);
    EXPECT_EQ(qxCrc32::Reflect(0x3, 4), 0xCu);
}

}  // namespace

/*
 * Checks the MD5 routines three ways: known digests, chunked hashing compared with libcrypto, and
 * a file hashed by path. The text-returning functions hand over a heap string, so each result that
 * is expected to exist goes through one helper that copies and frees it. The chunked test runs
 * MD5Init, then MD5Update for each piece, then MD5Final, with a new context for each combination.
 */
#include "src/qxmd5.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <openssl/evp.h>

namespace {

// Takes ownership of the string and frees it. A null becomes "(null)", so a failed call shows up
// as a mismatch instead of a crash.
std::string Take(char* text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

TEST(QxMd5, Rfc1321Suite)
{
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Take(GetMD5Hash(c.text)), c.digest) << c.text;
}

TEST(QxMd5, StreamingAgreesWithLibcrypto)
{
    std::mt19937 rng(11);
    std::string data(300, 0);
    for (char& c : data)
        c = static_cast<char>(rng());
    // Lengths run 0, 7, 14 up to 294; length 0 calls no MD5Update at all.
    for (size_t len = 0; len <= data.size(); len += 7) {
        unsigned char expected[16];
        unsigned n = 0;
        ASSERT_EQ(EVP_Digest(data.data(), len, expected, &n, EVP_md5(), nullptr), 1);
        // MD5 works on 64-byte blocks, so these sizes fall short of, match and overrun one block.
        for (size_t chunk : {1u, 13u, 63u, 64u, 65u}) {
            qxMD5Context ctx;
            MD5Init(&ctx);
            for (size_t i = 0; i < len; i += chunk)
                MD5Update(&ctx, data.data() + i, std::min(chunk, len - i));
            unsigned char digest[16];
            MD5Final(digest, &ctx);
            EXPECT_EQ(Take(MD5ToHex(digest)), Take(MD5ToHex(expected))) << len << "/" << chunk;
        }
    }
}

TEST(QxMd5, FileDigest)
{
    char tmpl[] = "/tmp/qvmd5-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/f";
    std::string content(2500, 'a');  // more than two read blocks
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_EQ(Take(GetFileMD5Hash(file.c_str())), Take(GetMD5Hash(content.c_str())));
    EXPECT_EQ(GetFileMD5Hash((dir + "/none").c_str()), nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace

#include "src/qxdigest.h"

#include <gtest/gtest.h>

#include <string>

#include "src/qxbase64.h"

namespace {

TEST(QxDigest, Sha256Hex)
{
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        qxString out("old");
        EXPECT_EQ(Sha256Hex(c.text, out), 1);
        EXPECT_STREQ(out.GetText(), c.digest) << c.text;
    }
}

TEST(QxDigest, Md5HexDropsTrailingBars)
{
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"a|b||", "a|b"}, {"a", "a"}, {"|||", ""}, {"|a|", "|a"}, {"", ""},
    };
    for (const auto& c : cases) {
        qxString in(c.text), out, plain(c.digest), expected;
        EXPECT_EQ(Md5Hex(in, out), 1);
        Md5Hex(plain, expected);
        EXPECT_STREQ(out.GetText(), expected.GetText()) << c.text;
        EXPECT_EQ(out.GetLength(), 32u);
    }
    qxString in("a"), out;
    Md5Hex(in, out);
    EXPECT_STREQ(out.GetText(), "0cc175b9c0f1b6a831c399e269772661");
    qxString empty("|||");
    Md5Hex(empty, out);
    EXPECT_STREQ(out.GetText(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(QxDigest, PasswordDigestForms)
{
    qxString md5, sha;
    EXPECT_EQ(GetPasswordDigest("secret", md5, 1), 1);
    EXPECT_EQ(GetPasswordDigest("secret", sha, 2), 1);
    std::string m = md5.GetText(), s = sha.GetText();
    EXPECT_EQ(m.size(), 24u);
    EXPECT_EQ(m.substr(22), "==");
    EXPECT_EQ(s.size(), 28u);
    EXPECT_EQ(s.back(), '=');
    EXPECT_NE(s[26], '=');
    EXPECT_EQ(m.find('\n'), std::string::npos);
    // The raw MD5 of "secret" is 5ebe2294ecd0e0f08eab7690d2a6ee69.
    EXPECT_EQ(m, "Xr4ilOzQ4PCOq3aQ0qbuaQ==");
    EXPECT_EQ(s, "5en6G6MezRroT3XKqkdPOmY/BfQ=");
}

}  // namespace

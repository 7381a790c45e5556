/*
 * Checks the Base64 code at two levels: the block functions, which keep a state between calls, and
 * the whole-buffer helpers, which take a qxString. Encode and Decode below drive the block
 * functions with a fresh state per call, feeding the input at once or in chunks, so the tests can
 * compare both ways. The block encoder puts a line feed after each 72 characters, while the
 * whole-buffer encoder is expected to add none.
 */
#include "src/qxbase64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A chunk of 0 passes the whole input in one call; any other value cuts it into pieces of that
// size, the last possibly shorter.
std::string Encode(const std::string& in, size_t chunk = 0)
{
    std::vector<char> out(Base64EncodeBound(in.size()));
    Base64EncodeState state;
    Base64InitEncodeState(&state);
    int n = 0;
    if (chunk == 0) {
        n = Base64EncodeBlock(in.data(), static_cast<int>(in.size()), out.data(), &state);
    } else {
        for (size_t i = 0; i < in.size(); i += chunk) {
            size_t len = std::min(chunk, in.size() - i);
            // Each call writes where the previous one stopped, and the state carries the bytes of
            // an unfinished group of three into the next call.
            n += Base64EncodeBlock(in.data() + i, static_cast<int>(len), out.data() + n, &state);
        }
    }
    // Completes a partial group and its padding; without it, input whose length is not a multiple
    // of three would come out short.
    n += Base64EncodeEnd(out.data() + n, &state);
    return std::string(out.data(), n);
}

std::string Decode(const std::string& in, size_t chunk = 0)
{
    // Four characters give at most three bytes, so the input size is already enough; the extra
    // four keep the buffer non-empty for empty input.
    std::vector<char> out(in.size() + 4);
    Base64DecodeState state;
    Base64InitDecodeState(&state);
    int n = 0;
    if (chunk == 0) {
        n = Base64DecodeBlock(in.data(), static_cast<int>(in.size()), out.data(), &state);
    } else {
        for (size_t i = 0; i < in.size(); i += chunk) {
            size_t len = std::min(chunk, in.size() - i);
            n += Base64DecodeBlock(in.data() + i, static_cast<int>(len), out.data() + n, &state);
        }
    }
    return std::string(out.data(), n);
}

// The last case needs its explicit length because it starts with a zero byte; 00 FF FE splits into
// the values 0, 15, 63 and 62, giving "AP/+".
TEST(Base64, KnownEncodings)
{
    struct {
        std::string plain;
        std::string encoded;
    } cases[] = {
        {"", ""},           {"M", "TQ=="},         {"Ma", "TWE="},         {"Man", "TWFu"},
        {"f", "Zg=="},      {"fo", "Zm8="},        {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.encoded) << c.plain;
        EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;
    }
}

TEST(Base64, LineFeedAfterEvery72Characters)
{
    // 54 bytes are 18 groups, or 72 characters, so the line feed comes even when nothing follows
    // it: 73 in all.
    std::string in54(54, 'x');
    std::string out = Encode(in54);
    ASSERT_EQ(out.size(), 73u);
    EXPECT_EQ(out.find('\n'), 72u);

    out = Encode(std::string(55, 'x'));
    ASSERT_EQ(out.size(), 77u);
    EXPECT_EQ(out[72], '\n');
    EXPECT_EQ(out.substr(73), "eA==");

    // 108 bytes give 144 characters and two line feeds, at 72 and 145.
    out = Encode(std::string(108, 'x'));
    EXPECT_EQ(out.size(), 146u);
    EXPECT_EQ(out[72], '\n');
    EXPECT_EQ(out[145], '\n');
}

TEST(Base64, DecoderSkipsOtherCharacters)
{
    EXPECT_EQ(Decode("TW Fu\n"), "Man");
    EXPECT_EQ(Decode("T\r\nW\tF=u"), "Man");
    EXPECT_EQ(Decode("TWE="), "Ma");
    EXPECT_EQ(Decode("TWE"), "Ma");  // a final partial group gives what it completes
    EXPECT_EQ(Decode("!!**"), "");
    EXPECT_EQ(Base64DecodeValue('='), -1);
    EXPECT_EQ(Base64DecodeValue('\n'), -1);
    // Where plain char is signed this value is negative, so the lookup has to reject it before
    // using it as an index.
    EXPECT_EQ(Base64DecodeValue('\x80'), -1);
    EXPECT_EQ(Base64DecodeValue('/'), 63);
    EXPECT_EQ(Base64EncodeValue(0), 'A');
    EXPECT_EQ(Base64EncodeValue(63), '/');
    EXPECT_EQ(Base64EncodeValue(64), '=');
}

TEST(Base64, StreamingMatchesOneCall)
{
    std::mt19937 rng(7);
    // The lengths sit on both sides of the 54 and 108 byte line limits, and no chunk size is a
    // multiple of three, so groups are split between calls.
    for (size_t len : {1u, 2u, 3u, 53u, 54u, 55u, 107u, 108u, 200u, 1000u}) {
        std::string in(len, 0);
        for (char& c : in)
            c = static_cast<char>(rng());
        std::string whole = Encode(in);
        for (size_t chunk : {1u, 2u, 4u, 5u, 7u, 64u}) {
            EXPECT_EQ(Encode(in, chunk), whole) << len << "/" << chunk;
            EXPECT_EQ(Decode(whole, chunk), in) << len << "/" << chunk;
        }
        EXPECT_EQ(Decode(whole), in) << len;
        EXPECT_LE(whole.size(), Base64EncodeBound(len));
    }
}

TEST(Base64, WholeBufferHelpers)
{
    struct {
        std::string plain;
        const char* padded;
        const char* unpadded;
    } cases[] = {{"", "", ""}, {"M", "TQ==", "TQ"}, {"Ma", "TWE=", "TWE"}, {"Man", "TWFu", "TWFu"}};
    for (const auto& c : cases) {
        qxString a, b;
        Base64EncodeText(c.plain.data(), c.plain.size(), a, 1);
        Base64EncodeText(c.plain.data(), c.plain.size(), b, 0);
        EXPECT_STREQ(a.GetText(), c.padded);
        EXPECT_STREQ(b.GetText(), c.unpadded);
    }
    // 1000 bytes encode to 1336 characters, long enough for the block encoder to have broken the
    // line many times.
    std::string big(1000, 'q');
    qxString enc;
    Base64EncodeText(big.data(), big.size(), enc, 1);
    EXPECT_EQ(std::string(enc.GetText()).find('\n'), std::string::npos);
    qxString dec;
    Base64DecodeText(enc.GetText(), enc.GetLength(), dec);
    EXPECT_EQ(std::string(dec.GetText(), dec.GetLength()), big);
}

}  // namespace

// Base64 decoding of arbitrary text and the encode/decode round trip of arbitrary bytes,
// fed in pieces of a size taken from the input, against a plain reference.
// Input: one byte for the piece size, then the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/qxbase64.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every alphabet character counts, every other one is skipped; a partial group gives the
// bytes it completes.
std::string ReferenceDecode(const std::string& text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        const char* p = c ? strchr(kAlphabet, c) : nullptr;
        if (!p)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(p - kAlphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string Decode(const std::string& text, size_t piece)
{
    std::vector<char> out(text.size() + 4);
    Base64DecodeState state;
    Base64InitDecodeState(&state);
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i += piece) {
        size_t len = std::min(piece, text.size() - i);
        int got = Base64DecodeBlock(text.data() + i, static_cast<int>(len), out.data() + n, &state);
        Check(got >= 0 && static_cast<size_t>(got) <= len * 3 / 4 + 1);
        n += static_cast<size_t>(got);
    }
    Check(n <= out.size());
    return std::string(out.data(), n);
}

std::string Encode(const std::string& bytes, size_t piece)
{
    std::vector<char> out(Base64EncodeBound(bytes.size()));
    Base64EncodeState state;
    Base64InitEncodeState(&state);
    size_t n = 0;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        size_t len = std::min(piece, bytes.size() - i);
        n += static_cast<size_t>(Base64EncodeBlock(bytes.data() + i, static_cast<int>(len), out.data() + n, &state));
    }
    n += static_cast<size_t>(Base64EncodeEnd(out.data() + n, &state));
    Check(n <= out.size());
    return std::string(out.data(), n);
}

void CheckEncodedForm(const std::string& encoded, size_t plainLen)
{
    size_t chars = (plainLen + 2) / 3 * 4;
    Check(encoded.size() == chars + plainLen / 54);
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if ((i + 1) % 73 == 0)
            Check(c == '\n');
        else
            Check(c == '=' ? i + 3 >= encoded.size() : strchr(kAlphabet, c) != nullptr && c != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = data[0] % 17 + 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Decoding never fails and agrees with the reference whatever the pieces.
    Check(Decode(input, piece) == ReferenceDecode(input));
    Check(Decode(input, input.size() + 1) == ReferenceDecode(input));

    // Round trip of the same bytes as binary data.
    std::string encoded = Encode(input, piece);
    Check(encoded == Encode(input, input.size() + 1));
    CheckEncodedForm(encoded, input.size());
    Check(Decode(encoded, piece) == input);

    qxString padded, plain, back;
    Base64EncodeText(input.data(), input.size(), padded, 1);
    Base64EncodeText(input.data(), input.size(), plain, 0);
    std::string noBreaks = encoded;
    noBreaks.erase(std::remove(noBreaks.begin(), noBreaks.end(), '\n'), noBreaks.end());
    Check(std::string(padded.GetText(), padded.GetLength()) == noBreaks);
    Base64DecodeText(plain.GetText(), plain.GetLength(), back);
    Check(std::string(back.GetText(), back.GetLength()) == input);
    return 0;
}

/*
 * Converts bytes to Base64 text and back, in pieces or as a whole buffer. The piecewise functions
 * keep an unfinished group in the caller's state, as a step and its leftover bits, so input may be
 * cut at any byte. The caller initialises the state, passes the blocks in order and, when
 * encoding, finishes with Base64EncodeEnd; decoding has no closing call. Base64EncodeText forms
 * its groups without a state, while Base64DecodeText feeds Base64DecodeBlock chunk by chunk.
 */
#include "src/qxbase64.h"

#include <cstdint>
#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int kGroupsPerLine = 18;

// Inverse of kAlphabet, indexed by the unsigned character: 'A' gives 0, '/' gives 63, and
// characters outside the alphabet, '=' and line feed included, stay at -1.
struct DecodeTable {
    int8_t value[256];
    DecodeTable()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
};

const DecodeTable g_decode;

}  // namespace

void Base64InitEncodeState(Base64EncodeState* state)
{
    state->step = 0;
    state->carry = 0;
    state->groups = 0;
}

void Base64InitDecodeState(Base64DecodeState* state)
{
    state->step = 0;
    state->carry = 0;
}

// The extra group covers bytes carried in from an earlier call, and the constant a line feed that
// falls due early on a partly filled line. For 54 bytes: 19 groups, 76 + 1 + 8 = 85, against 73
// characters written from a fresh state.
size_t Base64EncodeBound(size_t count)
{
    size_t groups = (count + 2) / 3 + 1;
    return groups * 4 + groups / kGroupsPerLine + 8;
}

char Base64EncodeValue(char value)
{
    // As unsigned char, a negative value lands above 63 and gives '=' instead of indexing before
    // the alphabet.
    unsigned char v = static_cast<unsigned char>(value);
    return v > 63 ? '=' : kAlphabet[v];
}

int Base64DecodeValue(char c)
{
    return g_decode.value[static_cast<unsigned char>(c)];
}

int Base64EncodeBlock(const char* input, int count, char* out, Base64EncodeState* state)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    const unsigned char* end = in + (count > 0 ? count : 0);
    char* o = out;
    // At step 1 carry holds two bits already shifted up by 4, at step 2 four bits shifted up by 2,
    // so the next byte's high bits are just ORed in.
    unsigned carry = static_cast<unsigned char>(state->carry);
    int step = state->step;
    int groups = state->groups;

    // Finish a group carried over from the previous call.
    if (step == 1 && in < end) {
        unsigned b = *in++;
        *o++ = kAlphabet[carry | (b >> 4)];
        carry = (b & 0x0F) << 2;
        step = 2;
    }
    // Not an else: the byte taken above may just have led from step 1 to step 2.
    if (step == 2 && in < end) {
        unsigned b = *in++;
        *o++ = kAlphabet[carry | (b >> 6)];
        *o++ = kAlphabet[b & 0x3F];
        step = 0;
        carry = 0;
        if (++groups == kGroupsPerLine) {
            *o++ = '\n';
            groups = 0;
        }
    }
    if (step == 0) {
        while (end - in >= 3) {
            uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
            in += 3;
            o[0] = kAlphabet[v >> 18];
            o[1] = kAlphabet[(v >> 12) & 0x3F];
            o[2] = kAlphabet[(v >> 6) & 0x3F];
            o[3] = kAlphabet[v & 0x3F];
            o += 4;
            if (++groups == kGroupsPerLine) {
                *o++ = '\n';
                groups = 0;
            }
        }
        // One or two bytes are left; their last bits wait in carry. 'M' (0x4D) writes 'T' and
        // leaves 1 << 4 = 16, which Base64EncodeEnd turns into 'Q' for "TQ==".
        if (in < end) {
            unsigned b = *in++;
            *o++ = kAlphabet[b >> 2];
            carry = (b & 0x03) << 4;
            step = 1;
            if (in < end) {
                b = *in++;
                *o++ = kAlphabet[carry | (b >> 4)];
                carry = (b & 0x0F) << 2;
                step = 2;
            }
        }
    }
    state->step = step;
    state->carry = static_cast<char>(carry);
    state->groups = groups;
    return static_cast<int>(o - out);
}

int Base64EncodeEnd(char* out, Base64EncodeState* state)
{
    char* o = out;
    unsigned carry = static_cast<unsigned char>(state->carry);
    switch (state->step) {
    case 1:
        *o++ = kAlphabet[carry];
        *o++ = '=';
        *o++ = '=';
        break;
    case 2:
        *o++ = kAlphabet[carry];
        *o++ = '=';
        break;
    default:
        break;
    }
    state->step = 0;
    state->carry = 0;
    return static_cast<int>(o - out);
}

int Base64DecodeBlock(const char* input, int count, char* out, Base64DecodeState* state)
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    const unsigned char* end = in + (count > 0 ? count : 0);
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    int step = state->step;
    unsigned carry = static_cast<unsigned char>(state->carry);
    const int8_t* table = g_decode.value;

    while (in < end) {
        // Four alphabet characters in a row at a group boundary: three bytes at once.
        if (step == 0) {
            while (end - in >= 4) {
                int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
                // A single -1 makes the OR negative, so one test covers all four; the code below
                // then steps over the odd character.
                if ((a | b | c | d) < 0)
                    break;
                uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                             static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
                o[0] = static_cast<unsigned char>(v >> 16);
                o[1] = static_cast<unsigned char>(v >> 8);
                o[2] = static_cast<unsigned char>(v);
                o += 3;
                in += 4;
            }
            // The fast loop may have used up the input, and the next read would pass its end.
            if (in >= end)
                break;
        }
        int v = table[*in++];
        // Skipping keeps step and carry, so a line break may fall inside a group; '=' does not
        // close a group either.
        if (v < 0)
            continue;
        // Taken one by one, "TWFu" (19, 22, 5, 46) gives 76 | 1 = 77 'M', 96 | 1 = 97 'a' and 64 |
        // 46 = 110 'n'.
        switch (step) {
        case 0:
            carry = static_cast<unsigned>(v) << 2;
            step = 1;
            break;
        case 1:
            *o++ = static_cast<unsigned char>(carry | (static_cast<unsigned>(v) >> 4));
            carry = (static_cast<unsigned>(v) & 0x0F) << 4;
            step = 2;
            break;
        case 2:
            *o++ = static_cast<unsigned char>(carry | (static_cast<unsigned>(v) >> 2));
            carry = (static_cast<unsigned>(v) & 0x03) << 6;
            step = 3;
            break;
        default:
            *o++ = static_cast<unsigned char>(carry | static_cast<unsigned>(v));
            carry = 0;
            step = 0;
            break;
        }
    }
    state->step = step;
    state->carry = static_cast<char>(carry);
    return static_cast<int>(o - reinterpret_cast<unsigned char*>(out));
}

void Base64EncodeText(const void* bytes, size_t count, qxString& out, int padded)
{
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char buf[256];
    int n = 0;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        buf[n++] = kAlphabet[v >> 18];
        buf[n++] = kAlphabet[(v >> 12) & 0x3F];
        buf[n++] = kAlphabet[(v >> 6) & 0x3F];
        buf[n++] = kAlphabet[v & 0x3F];
        // n grows by fours, so the buffer is emptied at 252 and the loop ends with at most 248,
        // leaving room for the final group.
        if (n > static_cast<int>(sizeof buf) - 8) {
            out.Add(buf, n);
            n = 0;
        }
    }
    size_t left = count - i;
    if (left) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (left == 2)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        buf[n++] = kAlphabet[v >> 18];
        buf[n++] = kAlphabet[(v >> 12) & 0x3F];
        if (left == 2)
            buf[n++] = kAlphabet[(v >> 6) & 0x3F];
        else if (padded)
            buf[n++] = '=';
        if (padded)
            buf[n++] = '=';
    }
    if (n)
        out.Add(buf, n);
}

void Base64DecodeText(const char* text, size_t count, qxString& out)
{
    Base64DecodeState state;
    Base64InitDecodeState(&state);
    // A chunk of 1024 characters decodes to at most 768 bytes, whatever step it starts at.
    char buf[800];
    while (count > 0) {
        int chunk = count > 1024 ? 1024 : static_cast<int>(count);
        int n = Base64DecodeBlock(text, chunk, buf, &state);
        if (n > 0)
            out.Add(buf, n);
        text += chunk;
        count -= static_cast<size_t>(chunk);
    }
}

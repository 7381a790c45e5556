// Streaming Base64 (RFC 4648 alphabet, "=" padding). The encoder writes a line feed after
// every 72 characters; the decoder skips every character outside the alphabet.
#pragma once

#include <cstddef>

#include "src/qxstring.h"

struct Base64EncodeState {
    int step;      // 0 at a group boundary, 1 or 2 bytes of the current group consumed
    char carry;    // the 6-bit value waiting for the next byte
    int groups;    // complete groups on the current line (0-17)
};

struct Base64DecodeState {
    int step;      // position inside a group of four characters (0-3)
    char carry;    // the partly filled output byte
};

void Base64InitEncodeState(Base64EncodeState* state);
void Base64InitDecodeState(Base64DecodeState* state);

// Room for the characters Base64EncodeBlock and Base64EncodeEnd write for count input bytes
// (whatever the state carried in).
size_t Base64EncodeBound(size_t count);
// Characters written to out; may be called repeatedly.
int Base64EncodeBlock(const char* input, int count, char* out, Base64EncodeState* state);
// Completes the last group: 0, 2 or 3 characters ("X==" / "XX=" style). No line feed.
int Base64EncodeEnd(char* out, Base64EncodeState* state);
// The alphabet character of a 6-bit value; "=" above 63.
char Base64EncodeValue(char value);

// Bytes written to out (at most count * 3 / 4 + 1); may be called repeatedly.
int Base64DecodeBlock(const char* input, int count, char* out, Base64DecodeState* state);
// 0-63, or -1 for a character outside the alphabet.
int Base64DecodeValue(char c);

// Whole-buffer helpers, appending to out: the encoder without line feeds (with or without
// padding), and the decoder as above.
void Base64EncodeText(const void* bytes, size_t count, qxString& out, int padded);
void Base64DecodeText(const char* text, size_t count, qxString& out);

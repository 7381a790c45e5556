// The identity of a sniffed or logged statement: the CRC-32 of the lower-cased fingerprint.
//
// The fingerprint is NormalizeQuery's output with the given bound; a performance_schema digest
// text is already a fingerprint and is only cut to the bound. Fingerprints that differ only in
// letter case share one identity. The CRC is zlib's crc32, kept unsigned in a 64-bit integer
// (0 to 4294967295) so that stores never hold a negative identity. Every place that forms or
// re-forms an identity (the sniffer store, its rebuild, identity refreshes, the analyzers) calls
// this function, so the same text always gets the same identity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/qxstring.h"

// The bound of the sniffer store's identities.
constexpr int kQueryIdentityBound = 1024;

// fingerprint receives the fingerprint (letter case kept); returns the identity.
int64_t ComputeQueryIdentity(const char* text, size_t length, int isDigest, int bound, qxString& fingerprint);
int64_t ComputeQueryIdentity(const qxString& text, int isDigest, int bound, qxString& fingerprint);

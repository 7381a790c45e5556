// The pieces every download of the web objects shares: the attachment headers with a safe file
// name, the CSV separators of the preferences and local times written in the C locale.
#pragma once

#include <cstdint>

#include "src/qxstring.h"

// The extra header lines of a download named name + suffix, each ended by CR LF:
// "Content-Disposition: attachment; filename=..." and "Connection: close". The plain file name
// drops double quotes, backslashes, slashes and control characters; when that changed the name
// or it is not plain ASCII, the whole name follows as RFC 6266 "filename*" (UTF-8).
void DispositionHeaders(const char* name, const char* suffix, qxString& out);

// The CSV field separator and line terminator of the preferences (the terminator's escapes
// expanded); "," and CR LF when the preferences give none.
void GetCsvSeparators(qxString& separator, qxString& terminator);

// seconds as local time through the strftime format, in the C locale whatever the service's
// locale; empty when the time cannot be converted.
void FormatLocalTime(int64_t seconds, const char* format, qxString& out);

// CSV fields (RFC 4180): every field in double quotes, a double quote inside written twice.
#pragma once

#include "src/qxstring.h"

// Appends the field (length bytes, -1 for up to the terminating zero) in double quotes.
void AppendCsvField(qxString& out, const char* value, int length = -1);

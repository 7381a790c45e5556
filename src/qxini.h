// Settings-file reader: looks up one key in a text file of "key=value" lines.
//
// A line ends at CR or LF; at most 511 bytes of a line count, the rest of a longer line is
// skipped. A line starting with "#" is a comment. Leading blanks and tabs are skipped; the key
// runs up to the first zero byte, tab, CR, LF, blank or "="; that one separator is consumed,
// blanks and tabs after it are skipped and the value is the rest of the line. Keys compare
// ignoring ASCII case, the first matching line wins, an empty value keeps the default and
// section lines such as "[GENERAL]" are ordinary lines whose key matches nothing.
#pragma once

#include "src/qxfile.h"

// Copies the default into dest (at most size-1 bytes), then the value of the first line whose
// key matches. dest is always zero-terminated. Returns the length of dest's text; 0 with the
// default in place when the file cannot be opened.
int GetIniString(const char* key, const char* defaultText, char* dest, int size, const char* path);
// The same on a file that is already open; the file is positioned at its start afterwards.
int GetIniStringFromFile(const char* key, const char* defaultText, char* dest, int size, qxFile& file);
// The default as "%d", GetIniString into 9 bytes (at most 8 characters count), then the
// decimal value of the text as atoi reads it.
int GetIniInt(const char* key, int defaultValue, const char* path);
// Reads one line into buffer (at most size-1 bytes, zero-terminated; a comment reads as
// empty). 1 when a line, possibly empty, was read; 0 at the end of the file with no byte read.
int ReadIniLine(qxFile& file, char* buffer, int size);
// Cuts the key at cursor: terminates it at its separator, moves cursor past the separator and
// returns the key; null when the key is empty.
char* GetIniToken(char*& cursor);
// ASCII case-insensitive equality of two texts, independent of the locale.
int IniKeyEquals(const char* a, const char* b);

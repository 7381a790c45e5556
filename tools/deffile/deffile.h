// Helpers of the build tools that write the shipped definition files (SQLite) from text sources
// in the repository: the source format, the digest of a definition, SQLite writing and the
// make-style dependency file. Host code of the build: SQLite and OpenSSL only.
//
// Source format: one "name: value" per line; blank lines and lines starting with "#" are
// skipped; a line starting with a blank or a tab continues the previous value (its text without
// the leading white space is appended after one blank). Names keep their order and case.
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace deffile {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads one source file. false with a message naming the file and line.
bool ReadFields(const std::string& path, Fields& fields, std::string& error);
// The value of the first field of that name (exact case), or null.
const std::string* FindField(const Fields& fields, const std::string& name);
// Decimal integer text (optional "-", digits only). false otherwise.
bool ParseInt(const std::string& text, long long& value);

// Regular files directly in dir whose name ends with suffix, sorted by name.
bool ListFiles(const std::string& dir, const std::string& suffix, std::vector<std::string>& paths,
               std::string& error);

// The canonical text of a definition is built with these: each piece is
// "<label> <byte length> <bytes>\n", so no value can run into the next.
void AddCanonical(std::string& text, const std::string& label, const std::string& value);
// Lower-case hexadecimal MD5 of the bytes.
std::string Md5Hex(const std::string& bytes);

// sqlite3_exec; false with SQLite's message.
bool Exec(sqlite3* db, const char* sql, std::string& error);

// Writes "<output>: <dep> <dep>..." to depfile (through a temporary file and a rename).
bool WriteDepfile(const std::string& depfile, const std::string& output,
                  const std::vector<std::string>& deps);

}  // namespace deffile

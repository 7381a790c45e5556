// Log paths as a monitored MySQL server reports them. A path that neither begins with "/" nor
// has ":" as its second character (a drive letter) is relative to the server's data directory;
// it is made absolute by putting the data directory, as the server reports it (with its
// trailing separator), in front of it, with no separator added.
#pragma once

#include <string>

#include "src/qxstring.h"

class qxMysql;

// 1 when the non-empty path is relative to the data directory; 0 for an empty path.
int IsRelativeLogPath(const char* path);

// The path joined to the data directory when it is relative, else the path itself.
std::string JoinLogPath(const char* dataDir, const char* path);

// Runs a one-row variable statement (SHOW VARIABLES ...) and copies the value (the second
// column of the first row) into value, raw. A failed statement or an empty result gives 0 and
// leaves value untouched; a NULL value gives an empty text and 1. The result is freed.
int ReadVariableValue(qxMysql& connection, const char* sql, qxString& value);

// The server's data directory ("SHOW GLOBAL VARIABLES LIKE 'datadir';"), raw. 1 or 0.
int ReadDataDir(qxMysql& connection, qxString& dataDir);

// Trims path and, when it is then relative, joins it to the server's data directory. 0 (path
// trimmed but not joined) when the data directory cannot be read.
int ResolveLogPath(qxMysql& connection, qxString& path);

// What the query-log reader targets share: their driver, under which a reader fed a text whole
// and fed the same text in pieces folds the same rows, read back from an in-memory work table of
// the analyzer's layout.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/worktable.h"
#include "querylog/showproblemsql.h"
#include "sniff/queryanalyzersource.h"
#include "src/qxsqlite.h"

namespace logfold {

using worktable::Check;

// The options an input's first two bytes choose.
struct Options {
    size_t piece = 0;  // bytes per ProcessText call
    int utc = 0;
    AnalyzerFilter filter;
    int64_t start = 0, end = 0;  // the time frame when it is limited
};

inline void ReadOptions(const uint8_t* data, Options& o)
{
    o.piece = data[0] % 61 + 1;
    o.utc = data[1] & 1;
    o.filter.replaceLiterals = (data[1] >> 1) & 1;
    o.filter.includeUserHost = (data[1] >> 2) & 1;
    o.filter.noTimeLimit = !((data[1] >> 3) & 1);
    // A frame around the fixtures' stamps (December 2024), or one that takes nothing.
    o.start = (data[1] & 0x10) ? 1733900000 : 0;
    o.end = (data[1] & 0x20) ? 1733997600 : 4000000000ll;
    o.filter.startTime.SetAs(o.filter.noTimeLimit ? "all" : std::to_string(o.start).c_str());
    o.filter.endTime.SetAs(o.filter.noTimeLimit ? "all" : std::to_string(o.end).c_str());
    o.filter.readLimit.SetAs("all");
    o.filter.rowLimit.SetAs("all");
    if (data[1] & 0x40) {
        // A user/host filter with a wildcard item.
        o.filter.isFilter = 1;
        o.filter.filterUser.SetAs("app*,ops");
        o.filter.byUser = (data[1] >> 7) & 1;
    }
}

// Every row of the work table in key order, one "a|b|c" line each.
inline std::string Dump(qxSQLite& db, const char* table)
{
    return worktable::Dump(db, std::string("SELECT * FROM [") + table + "] ORDER BY [CRC], [Db], [User_Host]");
}

// A work database with the fill table "f1" of the query layout.
struct WorkTable : worktable::Memory {
    explicit WorkTable(int includeUserHost)
    {
        qxString sql;
        ShowProblemSQL::BuildTableText(sql, 0, includeUserHost, 0, qxString("f1"));
        Check(sqlite3_exec(db.GetHandle(), sql.GetText(), nullptr, nullptr, nullptr) == SQLITE_OK);
    }
};

// Feeds text to a fresh reader in pieces of piece bytes (0: whole), ends it and answers the
// folded rows; the rows' numbers must keep to what any log can give.
template <class Reader>
std::string FoldRows(const std::string& text, size_t piece, const Options& o)
{
    WorkTable work(o.filter.includeUserHost);
    Reader reader;
    reader.SetTargetDb(&work.db);
    reader.SetWorkTableName(qxString("f1"));
    if (!piece)
        piece = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += piece)
        Check(reader.ProcessText(text.data() + at, std::min(piece, text.size() - at), o.filter, o.utc));
    Check(reader.EndOfText(o.filter, o.utc));
    Check(reader.FinishFold(o.filter));

    // Counts are positive; seen times lie in the frame.
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(work.db.GetHandle(), "SELECT [Count], [First_Seen], [Last_Seen] FROM f1",
                             -1, &stmt, nullptr) == SQLITE_OK);
    int64_t total = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int64_t count = sqlite3_column_int64(stmt, 0);
        Check(count >= 1);
        total += count;
        for (int column : {1, 2}) {
            if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
                continue;
            const int64_t seen = sqlite3_column_int64(stmt, column);
            Check(o.filter.noTimeLimit || (seen >= o.start && seen <= o.end));
        }
    }
    sqlite3_finalize(stmt);
    // Every entry needs one line of its own at least.
    Check(total <= static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    return Dump(work.db, "f1");
}

// The driver of the log-file reader targets. Input: one byte for the piece size, one of options
// (ReadOptions), then the log. The text fed in pieces folds exactly the rows the whole text
// folds; then checkReader(reader, text, options) checks on a fresh reader what is the reader's
// own (the head of a cloud portion, the walk back to the last stamp).
template <class Reader, class ReaderCheck>
int Drive(const uint8_t* data, size_t size, ReaderCheck checkReader)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    Options o;
    ReadOptions(data, o);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string whole = FoldRows<Reader>(text, 0, o);
    Check(FoldRows<Reader>(text, o.piece, o) == whole);

    Reader reader;
    checkReader(reader, text, o);
    return 0;
}

}  // namespace logfold

// QueryOverviewMgr: the query overview's reading of a server's sniffer store and its hook into
// server removal. The overview's tables are built from each server's replaced_query_master (one
// row per statement identity, with its count, total time, first and last seen).
//
// What the overview lists (ReadHeaviest):
// - the monitoring account's own statements are left out, as the analyzer's "Hide Qorval's own
//   statements" leaves them out: a statement whose sniffed observations (query_snapshot rows of
//   its replaced_query_details ids) name the account's user and no other user. A statement that
//   another account ran too stays (its figures are not split per account). Performance Schema's
//   digests name no account, so a statement of the list this system sends by itself
//   (collect/ownstatements.h) is left out by its text as well;
// - one row per grouping key (GroupKey): a statement the store holds in its Performance Schema
//   digest form and in its process-list form (a server whose sniffer kind changed) is one row,
//   with the counts and times summed, the earliest first and the latest last seen, and the text
//   of the heavier form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ConnectionDetails;
class qxSQLite;

// One statement of a server's store as the overview lists it.
struct OverviewStatement {
    int64_t key = 0;   // GroupKey of the text
    std::string text;  // the stored fingerprint (of the heaviest form)
    int64_t count = 0;
    double time = 0;  // total seconds
    int64_t firstSeen = 0;
    int64_t lastSeen = 0;
};

class QueryOverviewMgr {
public:
    // The process-wide manager (made on first use, thread-safely; never freed).
    static QueryOverviewMgr* GetInstance();
    // Removes the server's entry, keyed by its four-digit directory name, from the configuration
    // manager's event-count map.
    void RemoveServer(const ConnectionDetails* server);

    // The grouping key of a stored fingerprint (the normaliser's output of a process-list or
    // proxy statement, or a Performance Schema digest text): the CRC-32 (0 to 4294967295) of its
    // canonical form, written to canonical when given. The canonical form drops comments and
    // backquotes, lower-cases ASCII letters, keeps a blank only between two word characters, and
    // writes every literal list as one "?": "...", "?.?" (a decimal number as the normaliser
    // writes it), "?,?" and "(?),(?)" each become "?" or "(?)". So "SELECT `c` FROM `t` WHERE
    // `id` IN (...)" and "select c from t where id in (?,?,?)" share one key.
    static int64_t GroupKey(const char* text, size_t length, std::string* canonical = nullptr);

    // The heaviest statements of one store (by total time, at most limit rows after grouping),
    // the statements of ownUser and this system's own statements by their text left out (none
    // when ownUser is empty; by account only when the store has observation tables). 1, or 0 when
    // the store could not be read (error set).
    static int ReadHeaviest(qxSQLite& store, const char* ownUser, int limit, std::vector<OverviewStatement>& out,
                            std::string& error);

private:
    QueryOverviewMgr() = default;
};

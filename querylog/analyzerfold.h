// Writing folded query-analyzer aggregates into a fill table: one prepared upsert, every row
// inside one BEGIN ... COMMIT that holds the work connection's write lock (when the connection is
// lent by a record) for the whole transaction. A failing row rolls the transaction back.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/qxsqlite.h"
#include "src/qxstring.h"

class qxSQLiteDB;

// Prepares sql into *stmt when it is null (kept for the next flush), then runs bindRow(i) and a
// step for rows 0 .. count-1. 1, or 0 with SQLite's text in error and failedPrepare telling
// which step failed.
int FlushFold(qxSQLite& db, qxSQLiteDB* lockRecord, sqlite3_stmt** stmt, const qxString& sql, size_t count,
              const std::function<void(size_t)>& bindRow, qxString& error, int* failedPrepare);

// The flush limit of the folds: INI "Analyzer_flush_keys" (default 100000; 0 writes every
// entry at once; a negative value gives the default).
size_t ReadFlushKeys();

// The identity a fold keeps a statement under: the text passes RedactSecrets into redacted, then
// ComputeQueryIdentity bounded by maxLength gives the CRC and the stored text (fingerprint).
int64_t FoldIdentity(const qxString& text, int maxLength, qxString& redacted, qxString& fingerprint);

// FlushFold over folded rows (each with a `crc` member) in key order, so that the table's key
// index is filled from left to right; bind(row) binds one row.
template <typename Row, typename Bind>
int FlushRows(qxSQLite& db, qxSQLiteDB* lockRecord, sqlite3_stmt** stmt, const qxString& sql,
              const std::vector<Row>& rows, Bind bind, qxString& error, int* failedPrepare) {
    std::vector<uint32_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&rows](uint32_t x, uint32_t y) { return rows[x].crc < rows[y].crc; });
    return FlushFold(
        db, lockRecord, stmt, sql, rows.size(), [&](size_t i) { bind(rows[order[i]]); }, error, failedPrepare);
}

// The texts of folded rows, kept one after another in one buffer (no allocation per text).
class FoldTexts {
public:
    struct Ref {
        uint64_t offset = 0;
        uint32_t length = 0;
    };
    Ref Add(const char* text, size_t length) {
        Ref r;
        r.offset = m_bytes.size();
        r.length = static_cast<uint32_t>(length);
        m_bytes.append(text, length);
        return r;
    }
    const char* Data(const Ref& r) const { return m_bytes.data() + r.offset; }
    bool Equals(const Ref& r, const char* text, size_t length) const {
        return r.length == length && (length == 0 || memcmp(Data(r), text, length) == 0);
    }
    void Clear() { std::string().swap(m_bytes); }

private:
    std::string m_bytes;
};

// An open-addressing index from key hashes to row numbers; the caller compares keys.
class FoldIndex {
public:
    // The row whose key matches (same(row) true), or -1.
    template <typename Same>
    int64_t Find(uint64_t hash, Same same) const {
        if (m_slots.empty()) return -1;
        const size_t mask = m_slots.size() - 1;
        for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
            const uint32_t slot = m_slots[i];
            if (!slot) return -1;
            if (same(slot - 1)) return slot - 1;
        }
    }
    void Insert(uint64_t hash, uint32_t row) {
        if ((m_count + 1) * 2 > m_slots.size()) Grow();
        const size_t mask = m_slots.size() - 1;
        size_t i = static_cast<size_t>(hash) & mask;
        while (m_slots[i]) i = (i + 1) & mask;
        m_slots[i] = row + 1;
        m_hashes[i] = hash;
        ++m_count;
    }
    void Clear() {
        std::vector<uint32_t>().swap(m_slots);
        std::vector<uint64_t>().swap(m_hashes);
        m_count = 0;
    }
    // Mixes a hash with more bytes (FNV-1a).
    static uint64_t Mix(uint64_t hash, const char* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
        return hash;
    }
    static uint64_t Start(int64_t crc) { return (static_cast<uint64_t>(crc) + 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL; }

private:
    void Grow() {
        std::vector<uint32_t> slots(m_slots.empty() ? 1024 : m_slots.size() * 2, 0);
        std::vector<uint64_t> hashes(slots.size(), 0);
        const size_t mask = slots.size() - 1;
        for (size_t j = 0; j < m_slots.size(); ++j) {
            if (!m_slots[j]) continue;
            size_t i = static_cast<size_t>(m_hashes[j]) & mask;
            while (slots[i]) i = (i + 1) & mask;
            slots[i] = m_slots[j];
            hashes[i] = m_hashes[j];
        }
        m_slots.swap(slots);
        m_hashes.swap(hashes);
    }

    std::vector<uint32_t> m_slots;  // row + 1, 0 empty
    std::vector<uint64_t> m_hashes;
    size_t m_count = 0;
};

// The accounts of merged rows (a run without a row per user and host): how many distinct
// user-host texts each row's statements came from, also across the fold's flushes. An aggregate
// keeps its first and last account and its count; only rows of two or more accounts get a list.
class FoldUsers {
public:
    struct Of {
        uint64_t first = 0, last = 0;
        uint32_t count = 0;
    };
    // The hash of an account's text (never 0).
    static uint64_t Hash(const char* text, size_t length) {
        return FoldIndex::Mix(0xCBF29CE484222325ULL, text, length) | 1;
    }
    // Notes an entry of the row keyed key by the account user; answers the row's count so far.
    uint32_t Note(uint64_t key, Of& of, uint64_t user) {
        if (of.count && user == of.last) return of.count;
        of.last = user;
        if (!of.count) {
            // The row's first entry since the last flush: the accounts of its earlier entries.
            of.first = user;
            of.count = 1;
            auto many = m_many.find(key);
            if (many != m_many.end()) {
                of.count = Add(many->second, user);
            } else {
                auto one = m_flushedOne.find(key);
                if (one != m_flushedOne.end() && one->second != user) {
                    m_many[key] = {one->second, user};
                    m_flushedOne.erase(one);
                    of.count = 2;
                }
            }
            return of.count;
        }
        auto many = m_many.find(key);
        if (many == m_many.end()) {
            if (user == of.first) return of.count;
            m_many[key] = {of.first, user};
            of.count = 2;
            return of.count;
        }
        of.count = Add(many->second, user);
        return of.count;
    }
    // Before a flush in the middle of a read: the row's single account is remembered, so that a
    // later entry by another account counts two.
    void Flushing(uint64_t key, const Of& of) {
        if (of.count == 1 && m_many.find(key) == m_many.end()) m_flushedOne[key] = of.first;
    }

private:
    static uint32_t Add(std::vector<uint64_t>& users, uint64_t user) {
        if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
        return static_cast<uint32_t>(users.size());
    }
    std::unordered_map<uint64_t, std::vector<uint64_t>> m_many;
    std::unordered_map<uint64_t, uint64_t> m_flushedOne;
};

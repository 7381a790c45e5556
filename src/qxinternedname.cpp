// qxInternedName: shared, counted copies of texts.
#include "src/qxinternedname.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "src/qxstring.h"

struct qxInternedName::Node {
    uint64_t hash;
    size_t refs;  // changed only under the table's lock
    size_t length;
    char text[1];
};

namespace {

constexpr size_t kTables = 32;

// The copies whose hash falls to this table, by hash: the project's case-folding NoCaseHash, so
// texts that differ only in letter case share a hash and are told apart by their bytes.
struct Table {
    std::mutex lock;
    std::unordered_multimap<uint64_t, qxInternedName::Node*> nodes;
};

Table* Tables() {
    // Never destroyed: holders in static objects may let go of their names after main.
    static Table* tables = new Table[kTables];
    return tables;
}

Table& TableOf(uint64_t hash) { return Tables()[(hash >> 32) % kTables]; }

}  // namespace

qxInternedName::qxInternedName(const char* text) {
    if (!text) text = "";
    const size_t length = strlen(text);
    const uint64_t hash = NoCaseHash(text);
    Table& table = TableOf(hash);
    std::lock_guard<std::mutex> guard(table.lock);
    auto range = table.nodes.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        Node* node = it->second;
        if (node->length == length && memcmp(node->text, text, length) == 0) {
            ++node->refs;
            m_node = node;
            return;
        }
    }
    Node* node = static_cast<Node*>(malloc(offsetof(Node, text) + length + 1));
    if (!node) throw std::bad_alloc();
    node->hash = hash;
    node->refs = 1;
    node->length = length;
    memcpy(node->text, text, length + 1);
    table.nodes.emplace(hash, node);
    m_node = node;
}

qxInternedName::~qxInternedName() { Release(); }

qxInternedName& qxInternedName::operator=(qxInternedName&& other) noexcept {
    if (this != &other) {
        Release();
        m_node = other.m_node;
        other.m_node = nullptr;
    }
    return *this;
}

void qxInternedName::Release() {
    Node* node = m_node;
    if (!node) return;
    m_node = nullptr;
    Table& table = TableOf(node->hash);
    std::lock_guard<std::mutex> guard(table.lock);
    if (--node->refs) return;
    auto range = table.nodes.equal_range(node->hash);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == node) {
            table.nodes.erase(it);
            break;
        }
    }
    free(node);
}

const char* qxInternedName::c_str() const { return m_node ? m_node->text : ""; }

size_t qxInternedName::size() const { return m_node ? m_node->length : 0; }

uint64_t qxInternedName::Hash() const { return m_node ? m_node->hash : NoCaseHash(""); }

qxInternedName qxInternedName::Share() const {
    if (!m_node) return qxInternedName();
    std::lock_guard<std::mutex> guard(TableOf(m_node->hash).lock);
    ++m_node->refs;
    return qxInternedName(m_node, Held());
}

size_t qxInternedName::CountForTest() {
    size_t count = 0;
    for (size_t i = 0; i < kTables; ++i) {
        Table& table = Tables()[i];
        std::lock_guard<std::mutex> guard(table.lock);
        count += table.nodes.size();
    }
    return count;
}

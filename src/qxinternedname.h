// qxInternedName: one copy per distinct text in the whole process, shared by its holders.
//
// Metric names repeat for every monitored server, in the collector's table and again in the
// server's latest values: about 1,300 names of 30-60 bytes per server. A holder keeps a pointer
// to the shared copy instead; the copy is counted and freed with its last holder, so names that
// come and go (a replication channel, a plug-in's variables) do not pile up.
//
// Taking and letting go of a name lock one of a few tables; reading it locks nothing. Meant for
// texts that are taken once and read often: a holder is not copyable, only movable (Share()
// makes another holder of the same copy).
#pragma once

#include <cstddef>
#include <cstdint>

class qxInternedName {
public:
    qxInternedName() = default;
    // The shared copy of text (exact bytes, letter case kept); a null text is the empty text.
    explicit qxInternedName(const char* text);
    ~qxInternedName();
    qxInternedName(qxInternedName&& other) noexcept : m_node(other.m_node) { other.m_node = nullptr; }
    qxInternedName& operator=(qxInternedName&& other) noexcept;
    qxInternedName(const qxInternedName&) = delete;
    qxInternedName& operator=(const qxInternedName&) = delete;

    // The text ("" for a default-made holder).
    const char* c_str() const;
    size_t size() const;
    // The text's NoCaseHash, kept with the copy.
    uint64_t Hash() const;
    // Another holder of the same copy, without looking the text up.
    qxInternedName Share() const;

    // Distinct texts held in the process now (tests).
    static size_t CountForTest();

    // The shared copy (its layout is the implementation's own).
    struct Node;

private:
    struct Held {};
    qxInternedName(Node* node, Held) : m_node(node) {}
    void Release();
    Node* m_node = nullptr;
};

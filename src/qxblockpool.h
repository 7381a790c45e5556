// qxBlockPool: objects that live as long as their owner, made in blocks instead of one
// allocation each.
//
// A store's metric entries and a server's latest-value nodes number about 1,300 after a first
// round and are never freed one by one: each goes with its owner. Made one at a time that is
// 1,300 allocations, in the thick of a start, while other threads allocate too (and, for the
// nodes, under the server list's write lock). Reserve makes room for as many as the caller
// knows are coming in one block; New takes the next object, from small blocks when nothing was
// reserved. An object's address stays put for the pool's life.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <class T, size_t kSmallBlock = 8>
class qxBlockPool {
public:
    // Room for n more objects in one block (the rest of the current block is left unused when
    // it holds fewer).
    void Reserve(size_t n) {
        if (n == 0) return;
        if (!m_blocks.empty() && m_blocks.back().size - m_blocks.back().used >= n) return;
        m_blocks.push_back(Block{std::unique_ptr<T[]>(new T[n]), n, 0});
    }
    // The next object, default-constructed.
    T* New() {
        if (m_blocks.empty() || m_blocks.back().used == m_blocks.back().size) Reserve(kSmallBlock);
        Block& block = m_blocks.back();
        ++m_count;
        return &block.items[block.used++];
    }
    size_t Count() const { return m_count; }
    // Calls f with every object taken, in the order they were taken.
    template <class F>
    void ForEach(F f) const {
        for (const Block& block : m_blocks)
            for (size_t i = 0; i < block.used; ++i) f(block.items[i]);
    }

private:
    struct Block {
        std::unique_ptr<T[]> items;
        size_t size;
        size_t used;
    };
    std::vector<Block> m_blocks;
    size_t m_count = 0;
};

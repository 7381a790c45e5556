// qxSlabHeap: the memory of one script heap, kept apart from the process's allocator.
//
// A script heap makes and drops small blocks by the hundred thousand (every context copies the
// built-ins, every round leaves its garbage for the next collection). In the allocator's shared
// heaps those blocks lie among blocks of other threads that outlive them, so the pages they
// took stay resident after they are freed. Here each script heap takes its blocks of up to
// kLargest bytes from its own address range: slabs of kSlabBytes, one size class (16-byte
// steps) per slab, each slab's blocks handed out from its free list or, before that, in turn
// from its start. Trim gives the pages of empty slabs back to the system and Reset (the script
// heap is gone) all of them. Larger blocks, and small ones once the range is full, come from
// malloc with their size in front.
//
// Not thread-safe: the script heap's request lock is held around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class qxSlabHeap {
public:
    static constexpr size_t kSlabBytes = 64 << 10;
    static constexpr size_t kLargest = 1024;
    static constexpr size_t kMostReserved = size_t(1) << 30;

    // Reserves address space for up to reserveBytes (rounded up to whole slabs, at most
    // kMostReserved) of small blocks; pages are taken only as blocks are handed out. When the
    // system refuses the range, every block comes from malloc.
    explicit qxSlabHeap(size_t reserveBytes);
    ~qxSlabHeap();
    qxSlabHeap(const qxSlabHeap&) = delete;
    qxSlabHeap& operator=(const qxSlabHeap&) = delete;

    // The bytes a block asked for with size takes: its size class, or size itself when larger.
    static size_t Rounded(size_t size);

    // A block of Rounded(size) bytes (at least 1), 16-byte aligned; nullptr when the system
    // has no memory.
    void* Alloc(size_t size);
    // The bytes the block takes (Rounded of what it was asked for with).
    size_t SizeOf(const void* block) const;
    void Free(void* block);
    // The block holding size bytes, its content kept up to the smaller size; the same block
    // when its size class does not change; nullptr (the block untouched) when the system has
    // no memory.
    void* Realloc(void* block, size_t size);

    // Gives back the pages of every slab with no block in use; returns the bytes given back.
    // Neighbouring slabs go back in one call to the system (each call makes every CPU running
    // the process drop its cached translations).
    size_t Trim();
    // As Trim, for a heap in steady use: only the empty slabs that handed out no block through
    // the last `calls` trims (this one included; at most 255) go back; the others are kept, as
    // their pages are what the next rounds take again.
    size_t TrimIdle(unsigned calls = 1);
    // Every slab is empty (the script heap freed all its blocks): all pages go back.
    void Reset();

    // Bytes of the range's slabs handed out to size classes (resident or not) and of blocks in
    // use in them.
    size_t SlabBytes() const { return m_slabsInUse * kSlabBytes; }
    size_t SmallBytesInUse() const { return m_smallInUse; }
    bool Owns(const void* block) const {
        return static_cast<const char*>(block) >= m_base && static_cast<const char*>(block) < m_base + m_reserved;
    }

private:
    static constexpr size_t kStep = 16;
    static constexpr size_t kClasses = kLargest / kStep;
    static constexpr int32_t kNone = -1;

    struct Slab {
        void* freeList = nullptr;
        uint32_t carved = 0;  // bytes handed out from the start at least once
        uint32_t live = 0;    // blocks in use
        int32_t prev = kNone, next = kNone;  // in its class's list of slabs with room
        uint16_t sizeClass = 0;
        bool listed = false;
        bool inUse = false;
        bool usedSinceTrim = false;  // a block handed out since the last trim
        uint8_t idleTrims = 0;       // trims since then that found it empty and unused
    };

    static size_t ClassOf(size_t size) { return size == 0 ? 0 : (size - 1) / kStep; }
    static size_t ClassBytes(size_t sizeClass) { return (sizeClass + 1) * kStep; }
    int32_t NewSlab(size_t sizeClass);
    void List(int32_t index);
    void Unlist(int32_t index);
    // Forgets the slab's blocks and keeps it for a later size class; the bytes of its pages
    // that were touched (the caller gives them back).
    size_t Empty(int32_t index);
    // Trim (calls 0) or TrimIdle.
    size_t TrimSlabs(unsigned calls);
    size_t SlabIndex(const void* block) const {
        return static_cast<size_t>(static_cast<const char*>(block) - m_base) / kSlabBytes;
    }
    void* AllocLarge(size_t size);

    char* m_base = nullptr;
    size_t m_reserved = 0;
    std::vector<Slab> m_slabs;            // by position in the range; grows as slabs are first used
    std::vector<int32_t> m_emptySlabs;    // given back, to be used again first
    int32_t m_withRoom[kClasses];          // first slab of each class with a free block
    size_t m_slabsInUse = 0;
    size_t m_smallInUse = 0;
};

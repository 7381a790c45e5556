/*
 * Serves small blocks from slabs in one reserved address range, each slab holding blocks of one
 * size class, and passes larger requests to malloc with a size header. Alloc takes a block from
 * the first slab listed for the class, or has NewSlab supply one; Free puts it back on its slab's
 * own list. A slab is listed exactly while it has room, which List and Unlist maintain. Trim,
 * TrimIdle and Reset give the pages of empty slabs back to the system but keep the addresses.
 * There is no locking here, so calls on one heap must not overlap.
 */
#include "src/qxslabheap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A block from malloc carries its size in front; 16 bytes keep malloc's alignment.
constexpr size_t kHeader = 16;

size_t PageBytes() {
    static const size_t bytes = [] {
        long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t(4096);
    }();
    return bytes;
}

}  // namespace

qxSlabHeap::qxSlabHeap(size_t reserveBytes) {
    std::fill(std::begin(m_withRoom), std::end(m_withRoom), kNone);
    // The request is capped, then rounded up to whole slabs. If the result is 0 or the mapping
    // fails, m_base is not set here and Alloc uses malloc for every size.
    size_t reserved = std::min(reserveBytes, kMostReserved);
    reserved = (reserved + kSlabBytes - 1) / kSlabBytes * kSlabBytes;
    if (reserved == 0) return;
    // Slabs are aligned to their size: a block's slab is found from its address alone.
    const size_t mapped = reserved + kSlabBytes;
    // The one extra slab of space guarantees an aligned start with the full range behind it; the
    // parts before and after are unmapped again. MAP_NORESERVE asks for addresses without setting
    // swap space aside for them.
    void* range = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    char* start = static_cast<char*>(range);
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kSlabBytes - 1) & ~(uintptr_t(kSlabBytes) - 1));
    if (base > start) munmap(start, static_cast<size_t>(base - start));
    char* end = base + reserved;
    if (end < start + mapped) munmap(end, static_cast<size_t>(start + mapped - end));
    // Huge pages would make a slab's first block take 2 MiB.
    madvise(base, reserved, MADV_NOHUGEPAGE);
    m_base = base;
    m_reserved = reserved;
}

qxSlabHeap::~qxSlabHeap() {
    // Releases the slabs only. Blocks from AllocLarge are not tracked by the heap and must have
    // been freed by their users.
    if (m_base) munmap(m_base, m_reserved);
}

size_t qxSlabHeap::Rounded(size_t size) { return size <= kLargest ? ClassBytes(ClassOf(size)) : size; }

void* qxSlabHeap::AllocLarge(size_t size) {
    // Keeps the sum with the header from wrapping round to a small allocation.
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    return block + kHeader;
}

void* qxSlabHeap::Alloc(size_t size) {
    if (size > kLargest || !m_base) return AllocLarge(Rounded(size));
    const size_t sizeClass = ClassOf(size);
    int32_t index = m_withRoom[sizeClass];
    if (index == kNone) index = NewSlab(sizeClass);
    // The rounded size is stored in the header, so SizeOf gives the same answer for a small block
    // whether it came from a slab or from malloc.
    if (index == kNone) return AllocLarge(Rounded(size));  // the range is full
    // The reference is taken after NewSlab, which may add an element to m_slabs.
    Slab& slab = m_slabs[index];
    const size_t bytes = ClassBytes(sizeClass);
    void* block;
    // Freed blocks are used first; each holds the pointer to the next in its own first bytes.
    // Otherwise the next unused piece is cut at carved, so pages beyond it stay untouched.
    if (slab.freeList) {
        block = slab.freeList;
        slab.freeList = *static_cast<void**>(block);
    } else {
        block = m_base + static_cast<size_t>(index) * kSlabBytes + slab.carved;
        slab.carved += static_cast<uint32_t>(bytes);
    }
    ++slab.live;
    slab.usedSinceTrim = true;
    m_smallInUse += bytes;
    // The slab leaves the list as soon as it can give no further block, so the head of a class's
    // list can be used without a search.
    if (!slab.freeList && slab.carved + bytes > kSlabBytes) Unlist(index);
    return block;
}

size_t qxSlabHeap::SizeOf(const void* block) const {
    if (!Owns(block)) return *reinterpret_cast<const size_t*>(static_cast<const char*>(block) - kHeader);
    return ClassBytes(m_slabs[SlabIndex(block)].sizeClass);
}

void qxSlabHeap::Free(void* block) {
    if (!block) return;
    if (!Owns(block)) {
        std::free(static_cast<char*>(block) - kHeader);
        return;
    }
    const auto index = static_cast<int32_t>(SlabIndex(block));
    Slab& slab = m_slabs[index];
    *static_cast<void**>(block) = slab.freeList;
    slab.freeList = block;
    --slab.live;
    m_smallInUse -= ClassBytes(slab.sizeClass);
    // A full slab was off the list; this free gives it room again.
    if (!slab.listed) List(index);
}

void* qxSlabHeap::Realloc(void* block, size_t size) {
    if (!block) return Alloc(size);
    const bool owned = Owns(block);
    // A new size in the same class fits the block as it is, so the pointer stays valid.
    if (owned && size <= kLargest && ClassOf(size) == m_slabs[SlabIndex(block)].sizeClass) return block;
    // Both sizes belong to malloc, so realloc may grow the block in place. On failure the old
    // block remains valid, as it does when Alloc fails below.
    if (!owned && size > kLargest) {
        char* header = static_cast<char*>(block) - kHeader;
        if (size > SIZE_MAX - kHeader) return nullptr;
        auto* grown = static_cast<char*>(std::realloc(header, size + kHeader));
        if (!grown) return nullptr;
        *reinterpret_cast<size_t*>(grown) = size;
        return grown + kHeader;
    }
    void* moved = Alloc(size);
    if (!moved) return nullptr;
    // Copies no more than either block holds: the old block's size when growing, the new one's
    // rounded size when shrinking.
    std::memcpy(moved, block, std::min(SizeOf(block), Rounded(size)));
    Free(block);
    return moved;
}

int32_t qxSlabHeap::NewSlab(size_t sizeClass) {
    int32_t index;
    // Emptied slabs are used again before the range is taken further, which keeps the part of it
    // in use short.
    if (!m_emptySlabs.empty()) {
        index = m_emptySlabs.back();
        m_emptySlabs.pop_back();
    } else if ((m_slabs.size() + 1) * kSlabBytes <= m_reserved) {
        m_slabs.emplace_back();
        index = static_cast<int32_t>(m_slabs.size() - 1);
    } else {
        return kNone;
    }
    Slab& slab = m_slabs[index];
    slab = Slab();
    slab.sizeClass = static_cast<uint16_t>(sizeClass);
    slab.inUse = true;
    ++m_slabsInUse;
    List(index);
    return index;
}

void qxSlabHeap::List(int32_t index) {
    Slab& slab = m_slabs[index];
    int32_t& head = m_withRoom[slab.sizeClass];
    slab.prev = kNone;
    slab.next = head;
    if (head != kNone) m_slabs[head].prev = index;
    head = index;
    slab.listed = true;
}

void qxSlabHeap::Unlist(int32_t index) {
    Slab& slab = m_slabs[index];
    if (slab.prev != kNone)
        m_slabs[slab.prev].next = slab.next;
    else
        m_withRoom[slab.sizeClass] = slab.next;
    if (slab.next != kNone) m_slabs[slab.next].prev = slab.prev;
    slab.prev = slab.next = kNone;
    slab.listed = false;
}

size_t qxSlabHeap::Empty(int32_t index) {
    Slab& slab = m_slabs[index];
    const size_t page = PageBytes();
    // Bytes from the slab's start to the end of the last page cut into: with 4096-byte pages, 5000
    // carved bytes give 8192. It is worked out before the record is reset.
    const size_t touched = (slab.carved + page - 1) / page * page;
    slab = Slab();
    --m_slabsInUse;
    m_emptySlabs.push_back(index);
    return touched;
}

size_t qxSlabHeap::Trim() { return TrimSlabs(0); }

// The limit is held to 1 through UINT8_MAX because idleTrims stops counting there, and 0 would
// mean Trim. With 2, an empty slab used since the last call goes back on the third call: the first
// sets the count to 0, the next two raise it to 2.
size_t qxSlabHeap::TrimIdle(unsigned calls) { return TrimSlabs(std::min<unsigned>(std::max(calls, 1u), UINT8_MAX)); }

size_t qxSlabHeap::TrimSlabs(unsigned calls) {
    // The slabs going back are gathered into runs of neighbours, each run given back with one
    // madvise; slabs given back before (no pages, no blocks) may sit inside a run.
    size_t given = 0;
    char* runStart = nullptr;
    char* runEnd = nullptr;
    size_t runLast = 0;  // the last slab the run may be extended from
    auto flush = [&] {
        if (runStart && runEnd > runStart) madvise(runStart, static_cast<size_t>(runEnd - runStart), MADV_DONTNEED);
        runStart = runEnd = nullptr;
    };
    for (size_t i = 0; i < m_slabs.size(); ++i) {
        Slab& slab = m_slabs[i];
        const bool used = slab.usedSinceTrim;
        slab.usedSinceTrim = false;
        if (!slab.inUse) {
            // A slab given back earlier only moves runLast on, so the run can continue behind it;
            // runEnd stays, and such slabs at the end of a run are not included.
            if (runStart && runLast + 1 == i) runLast = i;
            continue;
        }
        if (slab.live != 0 || (used && calls > 0)) {
            slab.idleTrims = 0;
            flush();
            continue;
        }
        if (slab.idleTrims < UINT8_MAX) ++slab.idleTrims;
        if (calls > 0 && slab.idleTrims < calls) {
            flush();
            continue;
        }
        // The slab must leave its class's list while its record still holds the links and the
        // class, since Empty overwrites them.
        if (slab.listed) Unlist(static_cast<int32_t>(i));
        char* start = m_base + i * kSlabBytes;
        const size_t touched = Empty(static_cast<int32_t>(i));
        given += touched;
        if (!touched) {
            if (runStart && runLast + 1 == i) runLast = i;
            continue;
        }
        if (!runStart || runLast + 1 != i) {
            flush();
            runStart = start;
        }
        runEnd = start + touched;
        runLast = i;
    }
    flush();
    return given;
}

void qxSlabHeap::Reset() {
    if (m_smallInUse != 0) {  // blocks still in use keep their slabs
        Trim();
        return;
    }
    // With no small block in use the records can be dropped whole, without visiting the slabs.
    // Blocks from malloc are not counted in m_smallInUse and stay valid.
    if (!m_slabs.empty()) madvise(m_base, m_slabs.size() * kSlabBytes, MADV_DONTNEED);
    m_slabs.clear();
    m_emptySlabs.clear();
    std::fill(std::begin(m_withRoom), std::end(m_withRoom), kNone);
    m_slabsInUse = 0;
}

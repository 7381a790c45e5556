// Script heaps and contexts on Duktape: the capped allocator, the request lock with its
// deadline, the context wrapper and the lazy-node traps.
#include "src/qxjscontext.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qxdukinternal.h"
#include "src/qxlogger.h"
#include "src/qxslabheap.h"

namespace {

const char kSource[] = "src\\qxjscontext";

// Hidden keys (not visible to scripts; on a lazy node they apply to its target).
const char kKeyContext[] = DUK_HIDDEN_SYMBOL("qxJSContext");      // global object -> wrapper
const char kKeyBaseThread[] = DUK_HIDDEN_SYMBOL("qxBaseThread");  // heap stash -> shared built-ins
const char kKeyLoaded[] = DUK_HIDDEN_SYMBOL("qxLoaded");          // heap stash -> kept programs
// The programs a heap keeps loaded (EvaluateKeptBytecode): at most so many, and bytecode of at
// most an eighth of the heap's cap; beyond either the heap lets them all go and starts again.
constexpr size_t kMostKeptPrograms = 4096;
constexpr uint64_t kKeptProgramsShare = 8;
// An alert heap's empty slabs go back after this many releases without a round using them
// (the run loop releases about once a minute).
constexpr unsigned kIdleReleases = 5;
// A context with the shared built-ins (an alert round's) leaves its global object behind as
// garbage that only a full collection frees: the functions the counter files declare in it refer
// back to it through their scope. The engine collects on its own only after some fifty times
// the heap's live objects in allocations, hours of rounds for a server or two, so the heap grew
// by a round's globals every round until then. When such a context goes and the heap holds more
// than this beyond what it held after its last full collection, it is collected there and then.
constexpr uint64_t kGarbageAllowanceBytes = 256u << 10;
const char kKeyPrivate[] = DUK_HIDDEN_SYMBOL("qxPrivate");        // SetPrivate
const char kKeyClass[] = DUK_HIDDEN_SYMBOL("qxClass");            // object -> its qxJSClass
const char kKeyTarget[] = DUK_HIDDEN_SYMBOL("qxTarget");          // lazy node -> its target
const char kKeyLazyHandler[] = DUK_HIDDEN_SYMBOL("qxLazyHandler");  // heap stash -> trap object
const char kKeyMessage[] = DUK_HIDDEN_SYMBOL("qxMessage");        // error of ReportError
const char kKeySilent[] = DUK_HIDDEN_SYMBOL("qxSilent");          // error reported before

// The address-sanitizing build gives every block to malloc, whose blocks it guards.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnBlocks = false;
#else
constexpr bool kOwnBlocks = true;
#endif
#else
constexpr bool kOwnBlocks = true;
#endif

// Below this a heap cannot even hold its built-ins; Create refuses it before Duktape runs.
constexpr uint64_t kMinHeapBytes = 1 << 20;

// The executor's deadline checks are paced by wall time: each interval (in instructions) is
// scaled from the time the previous one took so that a check comes about every millisecond,
// however long one instruction takes (a built-in that joins a long array is one instruction).
constexpr int64_t kCheckEveryNs = 1000000;
constexpr duk_int_t kFirstInterval = 1024;
constexpr duk_int_t kMaxInterval = 256 * 1024;  // the executor's own interval
// Inside a built-in the allocator is what runs: it looks at the clock every so many
// allocations (and at every refusal).
constexpr unsigned kAllocationsPerClockLook = 32;
// An allocation refused for the cap is retried by Duktape after collecting garbage, from the
// third retry on in its emergency mode; refused this many times (with no allocation at least as
// large fitting in between), the memory is really spent and the request ends.
constexpr int kCapRefusalsToEnd = 4;
// Once the executor has raised the end, the unwinding script makes error objects at every
// catch; they may take this much beyond the cap (a part of it, at least 256 KB), so that the
// unwinding does not collect garbage for every throw of a full heap.
constexpr uint64_t kUnwindingShare = 16;
constexpr uint64_t kUnwindingLeast = 256 << 10;
uint64_t UnwindingMargin(uint64_t limit) { return std::max(limit / kUnwindingShare, kUnwindingLeast); }

// Why a request ended before its script did.
enum { kNotEnded = 0, kEndedByDeadline = 1, kEndedByMemory = 2 };

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs body (a callable taking the duk_context and returning duk_ret_t) as a Duktape safe call
// with nargs arguments from the stack top; every script error, out-of-memory error and C++
// exception thrown inside ends here. Leaves one value on the stack: the result or the error.
template <class F>
duk_ret_t Trampoline(duk_context* ctx, void* udata) {
    return (*static_cast<F*>(udata))(ctx);
}

template <class F>
bool Protected(duk_context* ctx, F& body, duk_idx_t nargs = 0) {
    return duk_safe_call(ctx, &Trampoline<F>, &body, nargs, 1) == DUK_EXEC_SUCCESS;
}

// Appends Duktape's string bytes as UTF-8. Characters beyond the 16-bit range that came from
// script source are held as surrogate pairs (two 3-byte sequences); they are joined into one
// 4-byte sequence. Everything else is copied unchanged.
void AppendUtf8(std::string& out, const char* text, size_t bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t start = 0;
    for (size_t i = 0; i + 5 < bytes; ++i) {
        if (p[i] != 0xED || (p[i + 1] & 0xF0) != 0xA0 || p[i + 3] != 0xED || (p[i + 4] & 0xF0) != 0xB0) continue;
        if ((p[i + 2] & 0xC0) != 0x80 || (p[i + 5] & 0xC0) != 0x80) continue;
        unsigned high = ((p[i + 1] & 0x0Fu) << 6) | (p[i + 2] & 0x3Fu);
        unsigned low = ((p[i + 4] & 0x0Fu) << 6) | (p[i + 5] & 0x3Fu);
        unsigned cp = 0x10000 + (high << 10) + low;
        out.append(text + start, i - start);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        i += 5;
        start = i + 1;
    }
    out.append(text + start, bytes - start);
}

std::string Utf8Of(duk_context* ctx, duk_idx_t index) {
    duk_size_t bytes = 0;
    const char* text = duk_get_lstring(ctx, index, &bytes);
    std::string out;
    if (text) AppendUtf8(out, text, bytes);
    return out;
}

// Pushes the object a definition goes to: the target of a lazy node, else the object itself.
void PushDefinitionTarget(duk_context* ctx, qxJSObject object) {
    duk_push_heapptr(ctx, object);
    if (duk_get_prop_string(ctx, -1, kKeyTarget) && duk_is_object(ctx, -1)) {
        duk_remove(ctx, -2);
        return;
    }
    duk_pop(ctx);
}

duk_uint_t DefineFlags(unsigned attrs) {
    duk_uint_t flags = DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
    if (!(attrs & qxJSPROP_READONLY)) flags |= DUK_DEFPROP_WRITABLE;
    if (attrs & qxJSPROP_ENUMERATE) flags |= DUK_DEFPROP_ENUMERABLE;
    if (!(attrs & qxJSPROP_PERMANENT)) flags |= DUK_DEFPROP_CONFIGURABLE;
    return flags;
}

// Appends the array at index (converted elements in double quotes); false when it is no array.
// A conversion that fails throws.
bool AppendArray(duk_context* ctx, duk_idx_t index, std::string& out) {
    index = duk_normalize_index(ctx, index);
    if (!duk_is_array(ctx, index)) return false;
    duk_size_t length = duk_get_length(ctx, index);
    out += '[';
    for (duk_size_t i = 0; i < length; ++i) {
        if (i) out += ", ";
        duk_get_prop_index(ctx, index, static_cast<duk_uarridx_t>(i));
        duk_size_t bytes = 0;
        const char* text = duk_to_lstring(ctx, -1, &bytes);
        std::string element;
        AppendUtf8(element, text, bytes);
        qxString escaped;
        escaped.SetAs(element.data(), static_cast<int>(element.size()));
        escaped.EscapeJSON();
        out += '"';
        out.append(escaped.GetText(), escaped.GetLength());
        out += '"';
        duk_pop(ctx);
    }
    out += ']';
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The heap

struct qxJSRuntime::State {
    duk_context* heap = nullptr;
    uint64_t limit = 0;
    // The heap's blocks, in its own address range (qxSlabHeap); bytes counts what they take.
    std::unique_ptr<qxSlabHeap> memory;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> timeoutMs{5000};
    // Deadline of the request running now (steady clock, ns); 0 while none runs.
    std::atomic<int64_t> deadline{0};
    bool creating = false;

    // Under the request: the running request ended (kEndedBy...): its script is stopped at
    // the next instruction. One allocation is refused after the end, which makes a built-in
    // that runs long give up; from then on (and once the executor has raised the end, or when
    // the memory was spent) the script is unwinding and may make its error objects, a little
    // beyond the cap.
    int ended = kNotEnded;
    bool unwinding = false;
    int capRefusals = 0;
    size_t refusedSize = 0;
    unsigned allocationsSinceClock = 0;
    // Pacing of the executor's checks: when the last one ran and the interval it set.
    int64_t lastCheckNs = 0;
    duk_int_t lastInterval = 0;
    // Where Duktape keeps the heap's running thread, and the offset of a thread's countdown to
    // its next check (learnt at the first check; fixed for the heap's life).
    void* runningThread = nullptr;
    size_t counterOffset = 0;

    // The request: the heap mutex, re-entrant for the thread that holds it.
    std::mutex lock;
    std::atomic<std::thread::id> owner{std::thread::id()};
    int depth = 0;  // of the owner's nested requests
    // Time threads spent waiting for the heap while another held it (ns).
    std::atomic<uint64_t> waitNs{0};

    uint64_t contextSerial = 0;  // under the request

    // The programs loaded once and run by the shared-built-ins contexts in turn: bytecode ->
    // its index in the heap stash's kKeyLoaded array. The map keeps the bytecode, so that its
    // address names that program alone. Under the request; emptied with the heap.
    struct KeptProgram {
        std::shared_ptr<const std::string> bytecode;
        duk_uarridx_t index = 0;
    };
    std::unordered_map<const std::string*, KeptProgram> kept;
    uint64_t keptBytes = 0;
    void ForgetKeptPrograms() {
        kept.clear();
        keptBytes = 0;
    }
    // The thread whose global object and built-ins the shared-built-ins contexts start from
    // (made on first use, kept in the heap stash; under the request; gone with the heap).
    duk_context* base = nullptr;
    std::atomic<int> contexts{0};
    // The bytes the heap held after its last full collection (or the fewest seen since; under
    // the request).
    uint64_t collectedBytes = 0;
    // A full collection (under the request); what is left is the next allowance's start.
    void Collect() {
        duk_gc(heap, 0);
        duk_gc(heap, 0);  // the second pass frees what finalizers let go
        collectedBytes = bytes.load();
    }
    // When the last request ended (steady clock, ns).
    std::atomic<int64_t> lastUsedNs{0};

    // A new Duktape heap (under the request, or before the heap is shared); false when it did
    // not fit under the cap or the system had no memory. A heap made again starts with no
    // executor seen: its running thread is learnt at its first check.
    bool MakeHeap();

    bool Reserve(size_t size) {
        uint64_t most = limit;
        if (unwinding) most += UnwindingMargin(limit);
        uint64_t now = bytes.load(std::memory_order_relaxed);
        do {
            if (size > most || now > most - size) return false;
        } while (!bytes.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
        if (size >= refusedSize) capRefusals = 0;
        return true;
    }
    void Release(size_t size) { bytes.fetch_sub(size, std::memory_order_relaxed); }

    bool HeldHere() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Waits for the heap; takes the whole request (depth) with the deadline given, or (-1)
    // with a fresh one counted from the moment the heap is ours, and its end state.
    void Acquire(int newDepth, int64_t newDeadline, int newEnded = kNotEnded) {
        if (!lock.try_lock()) {
            const int64_t start = NowNs();
            lock.lock();
            waitNs.fetch_add(static_cast<uint64_t>(NowNs() - start), std::memory_order_relaxed);
        }
        Took(newDepth, newDeadline, newEnded);
    }
    // The lock is this thread's now: the request's state. A fresh deadline ends no later than
    // the thread's share of a batch (qxJSDeadlineScope).
    void Took(int newDepth, int64_t newDeadline, int newEnded = kNotEnded) {
        if (newDeadline < 0) {
            newDeadline = NowNs() + static_cast<int64_t>(timeoutMs.load()) * 1000000;
            if (const qxJSDeadlineScope* share = qxJSDeadlineScope::Current())
                if (share->GetEnd() < newDeadline) newDeadline = share->GetEnd();
        }
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth = newDepth;
        deadline.store(newDeadline, std::memory_order_relaxed);
        ended = newEnded;
        unwinding = false;
        capRefusals = 0;
        refusedSize = 0;
        allocationsSinceClock = 0;
        lastCheckNs = 0;
        lastInterval = 0;
    }
    // Gives the heap up whatever the depth; used: the request counts as a use of the heap.
    void HandOver(bool used = true) {
        if (used) lastUsedNs.store(NowNs(), std::memory_order_relaxed);
        owner.store(std::thread::id(), std::memory_order_relaxed);
        depth = 0;
        deadline.store(0, std::memory_order_relaxed);
        ended = kNotEnded;
        lock.unlock();
    }

    // The running thread checks its deadline before its next instruction.
    void CheckSoon() {
        if (!runningThread) return;
        char* thread = *static_cast<char**>(runningThread);
        if (thread) *reinterpret_cast<duk_int_t*>(thread + counterOffset) = 0;
    }
    void End(int reason) {
        if (ended == kNotEnded) ended = reason;
        CheckSoon();
    }
    // Before an allocation: false (once) when the running request has ended, so that the
    // built-in asking gives up and the executor stops the script.
    bool MayAllocate() {
        const int64_t due = deadline.load(std::memory_order_relaxed);
        if (unwinding || (due == 0 && ended == kNotEnded)) return true;
        if (ended == kNotEnded) {
            if (++allocationsSinceClock < kAllocationsPerClockLook) return true;
            allocationsSinceClock = 0;
            if (NowNs() < due) return true;
        }
        End(kEndedByDeadline);
        unwinding = true;
        return false;
    }
    // An allocation did not fit under the cap: the deadline is looked at on this path too,
    // and a heap whose memory stays spent after Duktape's emergency collection ends the
    // request.
    void CapRefused(size_t size) {
        const int64_t due = deadline.load(std::memory_order_relaxed);
        if (unwinding || due == 0) return;
        if (size != refusedSize) {
            refusedSize = size;
            capRefusals = 0;
        }
        if (NowNs() >= due)
            End(kEndedByDeadline);
        else if (++capRefusals >= kCapRefusalsToEnd)
            End(kEndedByMemory);
        if (ended != kNotEnded) unwinding = true;
    }

    void Enter() {
        if (HeldHere()) {
            ++depth;
            return;
        }
        Acquire(1, -1);
    }
    // Takes the request only when no thread holds the heap; false leaves it alone.
    bool TryEnter() {
        if (HeldHere() || !lock.try_lock()) return false;
        Took(1, -1);
        return true;
    }
    void Leave() {
        if (--depth > 0) return;
        HandOver();
    }
};

// The heap's execution time-out check (duk_config.h): the running request's deadline passed
// or the request ended. Otherwise it sets the executor's next interval.
duk_bool_t qxJSInterruptCheck(void* udata, duk_int_t* nextInterval, void* runningThread, duk_size_t counterOffset) {
    auto* state = static_cast<qxJSRuntime::State*>(udata);
    if (!state) return 0;
    state->runningThread = runningThread;
    state->counterOffset = counterOffset;
    const int64_t now = NowNs();
    const int64_t deadline = state->deadline.load(std::memory_order_relaxed);
    if (state->ended != kNotEnded || (deadline != 0 && now >= deadline)) {
        if (state->ended == kNotEnded) state->ended = kEndedByDeadline;
        state->unwinding = true;
        return 1;
    }
    duk_int_t interval = kFirstInterval;
    if (state->lastCheckNs != 0 && state->lastInterval > 0) {
        const int64_t took = now > state->lastCheckNs ? now - state->lastCheckNs : 1;
        const double scaled = static_cast<double>(state->lastInterval) * kCheckEveryNs / static_cast<double>(took);
        const duk_int_t most = state->lastInterval < kMaxInterval / 2 ? state->lastInterval * 2 : kMaxInterval;
        interval = scaled < 1 ? 1 : scaled > most ? most : static_cast<duk_int_t>(scaled);
    }
    if (nextInterval) *nextInterval = interval;
    state->lastInterval = interval;
    state->lastCheckNs = now;
    return 0;
}

namespace {

qxJSRuntime::State* StateOf(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<qxJSRuntime::State*>(functions.udata);
}

void* HeapAlloc(void* udata, duk_size_t size) {
    auto* state = static_cast<qxJSRuntime::State*>(udata);
    if (!state->MayAllocate()) return nullptr;
    const size_t bytes = qxSlabHeap::Rounded(size);
    if (!state->Reserve(bytes)) {
        state->CapRefused(bytes);
        return nullptr;
    }
    void* block = state->memory->Alloc(size);
    if (!block) state->Release(bytes);
    return block;
}

void HeapFree(void* udata, void* ptr) {
    if (!ptr) return;
    auto* state = static_cast<qxJSRuntime::State*>(udata);
    state->Release(state->memory->SizeOf(ptr));
    state->memory->Free(ptr);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return HeapAlloc(udata, size);
    if (size == 0) {
        HeapFree(udata, ptr);
        return nullptr;
    }
    auto* state = static_cast<qxJSRuntime::State*>(udata);
    const size_t old = state->memory->SizeOf(ptr);
    const size_t bytes = qxSlabHeap::Rounded(size);
    if (bytes > old) {
        if (!state->MayAllocate()) return nullptr;
        if (!state->Reserve(bytes - old)) {
            state->CapRefused(bytes - old);
            return nullptr;
        }
    }
    void* moved = state->memory->Realloc(ptr, size);
    if (!moved) {
        if (bytes > old) state->Release(bytes - old);
        return nullptr;
    }
    if (bytes < old) state->Release(old - bytes);
    return moved;
}

struct HeapCreationFailed : std::runtime_error {
    HeapCreationFailed() : std::runtime_error("heap creation failed") {}
};

// An error Duktape cannot recover from. While the heap is being built it only fails the
// creation; later the process cannot go on safely.
void HeapFatal(void* udata, const char* message) {
    auto* state = static_cast<qxJSRuntime::State*>(udata);
    if (state && state->creating) throw HeapCreationFailed();
    qxLogError(kSource, __LINE__, -1, nullptr, "Script engine failure: %s", message ? message : "");
    std::abort();
}

}  // namespace

bool qxJSRuntime::State::MakeHeap() {
    runningThread = nullptr;
    base = nullptr;
    ForgetKeptPrograms();
    counterOffset = 0;
    creating = true;
    try {
        heap = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, this, HeapFatal);
    } catch (const HeapCreationFailed&) {
        // The half-built heap is abandoned (its memory is lost, nothing else).
        heap = nullptr;
    }
    creating = false;
    collectedBytes = bytes.load();
    return heap != nullptr;
}

qxJSRuntime* qxJSRuntime::Create(uint64_t limitBytes, uint32_t timeoutMs) {
    if (limitBytes < kMinHeapBytes) return nullptr;
    auto* state = new State;
    state->limit = limitBytes;
    // Room for the cap and what an unwinding script may take beyond it.
    state->memory.reset(new qxSlabHeap(kOwnBlocks ? limitBytes + UnwindingMargin(limitBytes) : 0));
    state->timeoutMs.store(timeoutMs);
    if (!state->MakeHeap()) {
        delete state;
        return nullptr;
    }
    return new qxJSRuntime(state);
}

qxJSRuntime::~qxJSRuntime() {
    if (m_state->contexts.load() != 0)
        qxLogError(kSource, __LINE__, -1, nullptr, "qxJSRuntime: %d contexts left on a destroyed heap",
                   m_state->contexts.load());
    if (m_state->heap) duk_destroy_heap(m_state->heap);
    delete m_state;
}

uint64_t qxJSRuntime::GetLimit() const { return m_state->limit; }
uint64_t qxJSRuntime::GetBytesInUse() const { return m_state->bytes.load(); }
uint32_t qxJSRuntime::GetTimeoutMs() const { return m_state->timeoutMs.load(); }
void qxJSRuntime::SetTimeoutMs(uint32_t timeoutMs) { m_state->timeoutMs.store(timeoutMs); }
int qxJSRuntime::GetContextCount() const { return m_state->contexts.load(); }

int qxJSRuntime::IsBusy() const { return m_state->owner.load(std::memory_order_relaxed) != std::thread::id(); }

uint64_t qxJSRuntime::GetRequestWaitNs() const { return m_state->waitNs.load(std::memory_order_relaxed); }

void qxJSRuntime::CollectGarbage() {
    m_state->Enter();
    if (m_state->heap) m_state->Collect();
    m_state->Leave();
}

uint64_t qxJSRuntime::ReleaseMemory(uint32_t idleMs, bool collect) {
    State* state = m_state;
    if (!state->TryEnter()) return 0;
    const uint64_t before = state->bytes.load();
    const int64_t idleFor = NowNs() - state->lastUsedNs.load(std::memory_order_relaxed);
    if (state->heap && state->contexts.load() == 0 && idleFor >= static_cast<int64_t>(idleMs) * 1000000) {
        // Nothing outside a context refers into the heap (the lazy-node traps in its stash are
        // made again on first use), so the whole of it can go.
        duk_destroy_heap(state->heap);
        state->heap = nullptr;
        state->runningThread = nullptr;
        state->base = nullptr;
        state->ForgetKeptPrograms();
        state->memory->Reset();
    } else if (state->heap) {
        if (collect) {
            state->Collect();
            state->memory->Trim();
        } else {
            // A heap in steady use (the alert rounds'): the slabs its rounds keep taking again
            // stay; only those no round used through the last kIdleReleases releases go. Its
            // collections come when the engine decides, so a slab unused through one release
            // is often the next minute's: given back, it would cost every CPU a flush of its
            // cached translations and its pages a fault each when taken again.
            state->memory->TrimIdle(kIdleReleases);
        }
    }
    const uint64_t after = state->bytes.load();
    state->HandOver(false);  // a release is no use of the heap: its idle time goes on
    return before > after ? before - after : 0;
}

int qxJSRuntime::IsReleased() const { return m_state->heap == nullptr; }

// ---------------------------------------------------------------------------------------------
// Values

qxJSValue qxJSValue::Null() {
    qxJSValue v;
    v.m_type = qxJSTYPE_OBJECT;
    return v;
}

qxJSValue qxJSValue::FromBoolean(int value) {
    qxJSValue v;
    v.m_type = qxJSTYPE_BOOLEAN;
    v.m_number = value ? 1 : 0;
    return v;
}

qxJSValue qxJSValue::FromNumber(double value) {
    qxJSValue v;
    v.m_type = qxJSTYPE_NUMBER;
    v.m_number = value;
    return v;
}

qxJSValue qxJSValue::FromString(const char* text, int length) {
    qxJSValue v;
    v.m_type = qxJSTYPE_STRING;
    if (text) v.m_text.assign(text, length < 0 ? strlen(text) : static_cast<size_t>(length));
    return v;
}

qxJSValue qxJSValue::FromObject(qxJSObject object) {
    qxJSValue v;
    v.m_type = qxJSTYPE_OBJECT;
    v.m_object = object;
    return v;
}

qxJSValue qxJSValue::FromStack(duk_context* ctx, duk_idx_t index) {
    qxJSValue v;
    switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
        v.m_type = qxJSTYPE_OBJECT;
        break;
    case DUK_TYPE_BOOLEAN:
        v.m_type = qxJSTYPE_BOOLEAN;
        v.m_number = duk_get_boolean(ctx, index) ? 1 : 0;
        break;
    case DUK_TYPE_NUMBER:
        v.m_type = qxJSTYPE_NUMBER;
        v.m_number = duk_get_number(ctx, index);
        break;
    case DUK_TYPE_STRING: {
        v.m_type = qxJSTYPE_STRING;
        v.m_text = Utf8Of(ctx, index);
        break;
    }
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER:
        v.m_type = duk_is_function(ctx, index) ? qxJSTYPE_FUNCTION : qxJSTYPE_OBJECT;
        v.m_object = duk_get_heapptr(ctx, index);
        break;
    case DUK_TYPE_LIGHTFUNC:
        v.m_type = qxJSTYPE_FUNCTION;
        break;
    case DUK_TYPE_POINTER:
        v.m_type = qxJSTYPE_OBJECT;
        break;
    default:  // none, undefined
        break;
    }
    return v;
}

void qxJSValue::Push(duk_context* ctx) const {
    switch (m_type) {
    case qxJSTYPE_OBJECT:
    case qxJSTYPE_FUNCTION:
        if (m_object)
            duk_push_heapptr(ctx, m_object);
        else
            duk_push_null(ctx);
        break;
    case qxJSTYPE_STRING:
        duk_push_lstring(ctx, m_text.data(), m_text.size());
        break;
    case qxJSTYPE_NUMBER:
        duk_push_number(ctx, m_number);
        break;
    case qxJSTYPE_BOOLEAN:
        duk_push_boolean(ctx, m_number != 0);
        break;
    default:
        duk_push_undefined(ctx);
        break;
    }
}

const std::string* qxJSIdArray::GetId(int index) const {
    if (index < 0 || index >= GetLength()) return nullptr;
    return &m_names[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------------
// Lazy nodes: the Proxy traps

namespace {

// [target key ...]: a string key the target neither holds nor inherits goes to the class's
// resolver; inherited names (toString, valueOf ...) answer from the prototype chain, symbols
// never resolve and a numeric key (an index) resolves as its decimal text.
void ResolveIfMissing(duk_context* ctx) {
    if (duk_is_number(ctx, 1)) duk_to_string(ctx, 1);
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return;
    duk_dup(ctx, 1);
    if (duk_has_prop(ctx, 0)) return;
    duk_get_prop_string(ctx, 0, kKeyClass);
    auto* cls = static_cast<const qxJSClass*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    qxJSContext* cx = qxJSContext::FromEngine(ctx);
    if (!cls || !cls->resolve || !cx) return;
    std::string name = Utf8Of(ctx, 1);
    if (!cls->resolve(cx, duk_get_heapptr(ctx, 0), name.c_str()))
        duk_error(ctx, DUK_ERR_ERROR, "Unable to resolve %s", name.c_str());
}

// Contexts with a read observer set, process-wide: the traps look for an observer only then.
std::atomic<int> s_lazyObservers{0};

// The read observer of the calling context, when one is set.
qxJSLazyReadObserver* LazyObserver(duk_context* ctx) {
    if (s_lazyObservers.load(std::memory_order_relaxed) == 0 || !duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1))
        return nullptr;
    qxJSContext* cx = qxJSContext::FromEngine(ctx);
    return cx ? cx->GetLazyReadObserver() : nullptr;
}

// [target key ... result]: tells the observer what the trap answered.
void NotifyLazyRead(duk_context* ctx, qxJSLazyReadObserver* observer, int has) {
    qxJSLazyRead read;
    duk_get_prop_string(ctx, 0, kKeyClass);
    read.nodeClass = static_cast<const qxJSClass*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    read.key = duk_get_lstring(ctx, 1, &read.keyLength);
    read.has = has;
    const duk_idx_t value = duk_get_top_index(ctx);
    if (has) {
        read.present = duk_get_boolean(ctx, value) ? 1 : 0;
    } else {
        switch (duk_get_type(ctx, value)) {
            case DUK_TYPE_STRING:
                read.type = qxJSTYPE_STRING;
                read.text = duk_get_lstring(ctx, value, &read.textLength);
                break;
            case DUK_TYPE_NUMBER:
                read.type = qxJSTYPE_NUMBER;
                read.number = duk_get_number(ctx, value);
                break;
            case DUK_TYPE_BOOLEAN:
                read.type = qxJSTYPE_BOOLEAN;
                read.number = duk_get_boolean(ctx, value) ? 1 : 0;
                break;
            case DUK_TYPE_NULL:
                read.type = qxJSTYPE_OBJECT;
                break;
            case DUK_TYPE_OBJECT:
                if (duk_is_function(ctx, value)) {
                    read.type = qxJSTYPE_FUNCTION;
                } else {
                    read.type = qxJSTYPE_OBJECT;
                    // A lazy node answers its class through its own trap (a symbol key).
                    duk_get_prop_string(ctx, value, kKeyClass);
                    read.valueClass = static_cast<const qxJSClass*>(duk_get_pointer(ctx, -1));
                    duk_pop(ctx);
                }
                break;
            default:
                read.type = qxJSTYPE_VOID;
                break;
        }
    }
    observer->OnLazyRead(read);
}

duk_ret_t LazyGet(duk_context* ctx) {  // target, key, receiver
    ResolveIfMissing(ctx);
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);
    if (qxJSLazyReadObserver* observer = LazyObserver(ctx)) NotifyLazyRead(ctx, observer, 0);
    return 1;
}

duk_ret_t LazyHas(duk_context* ctx) {  // target, key
    ResolveIfMissing(ctx);
    duk_dup(ctx, 1);
    duk_push_boolean(ctx, duk_has_prop(ctx, 0));
    if (qxJSLazyReadObserver* observer = LazyObserver(ctx)) NotifyLazyRead(ctx, observer, 1);
    return 1;
}

// Assignments and deletions through a lazy node are refused: its values stay as resolved.
duk_ret_t LazyRefuse(duk_context* ctx) {
    duk_push_false(ctx);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Guarded built-ins
//
// The built-ins (Math, JSON, Object, Array.prototype, every constructor, prototype and
// built-in function of a heap's base thread, which every context of the heap starts from, and
// every object their properties, accessors and [[Prototype]] links reach, named or not) are
// guarded once, when the base is made, before any script runs: no script can change them, so a
// change one script attempts fails alike in every context of the heap (a page's, a cache
// round's, an alert round's) and never reaches the evaluations after it. Each writable data
// property of a built-in becomes an accessor of the same
// value whose setter throws "TypeError: Math.round is a built-in and cannot be changed" (an
// assignment to a frozen property would fail silently outside strict code, and the script would
// run on with no trace of the change it meant); every built-in is then sealed (nothing added,
// nothing deleted or redefined). An assignment through an object that merely inherits the
// property (obj.toString = f, error.message = "x") makes the receiver's own property, as it
// does for any inherited writable property. The guards are not configurable, those of the
// base's global object included, so Object.defineProperty cannot put another value or accessor
// in their place either; the definition functions (Object.defineProperty,
// Object.defineProperties, __defineGetter__, __defineSetter__) answer such an attempt with the
// same TypeError as an assignment. A context's global object starts with its own configurable
// copy of each guarded global (CopyGuardedGlobals), so what its scripts declare, functions of a
// built-in's name included, is its own.

const char kKeyGuardValues[] = DUK_HIDDEN_SYMBOL("qxGuardValues");  // guard -> the owner's values
const char kKeyGuardOwner[] = DUK_HIDDEN_SYMBOL("qxGuardOwner");    // guard -> the built-in
const char kKeyGuardName[] = DUK_HIDDEN_SYMBOL("qxGuardName");      // guard -> "Math", "Array.prototype"
const char kKeyBuiltinName[] = DUK_HIDDEN_SYMBOL("qxBuiltinName");  // guarded built-in -> its name
const char kKeyOriginal[] = DUK_HIDDEN_SYMBOL("qxOriginal");        // definition wrapper -> the engine's
const char kKeyGlobalCopies[] = DUK_HIDDEN_SYMBOL("qxGlobalCopies");  // heap stash -> [key, value, ...]

// The getter of a guarded property: (key) -> the value it had.
duk_ret_t GuardGet(duk_context* ctx) {
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kKeyGuardValues);
    duk_dup(ctx, 0);
    duk_get_prop(ctx, -2);
    return 1;
}

// Throws "TypeError: <owner>.<key> is a built-in and cannot be changed" ("<key> is ..." for the
// base's global object, whose name is empty; the owner alone for an invalid key index).
[[noreturn]] void ThrowBuiltinChangeOf(duk_context* ctx, const std::string& owner, duk_idx_t key) {
    std::string name;
    if (key != DUK_INVALID_INDEX && duk_is_valid_index(ctx, key))
        name = duk_is_symbol(ctx, key) ? "[symbol]" : duk_safe_to_string(ctx, key);
    if (name.empty() && owner.empty()) name = "The global object";
    const std::string what = owner + (owner.empty() || name.empty() ? "" : ".") + name;
    // The context keeps the attempt, also for a script that catches the error; the line is
    // that of the script function below this native one.
    if (qxJSContext* cx = qxJSContext::FromEngine(ctx)) {
        int line = 0;
        duk_inspect_callstack_entry(ctx, -2);
        if (duk_is_object(ctx, -1)) {
            duk_get_prop_string(ctx, -1, "lineNumber");
            line = duk_is_number(ctx, -1) ? duk_get_int(ctx, -1) : 0;
            duk_pop(ctx);
        }
        duk_pop(ctx);
        cx->NoteBuiltinChangeAttempt("TypeError: " + what + " is a built-in and cannot be changed", line);
    }
    // No C file and line: the error is blamed on the script that made the change.
    duk_error_raw(ctx, DUK_ERR_TYPE_ERROR, nullptr, 0, "%s is a built-in and cannot be changed", what.c_str());
    throw std::logic_error("unreachable");
}

[[noreturn]] void ThrowBuiltinChange(duk_context* ctx, duk_idx_t guard, duk_idx_t key) {
    duk_get_prop_string(ctx, guard, kKeyGuardName);
    const std::string owner = duk_safe_to_string(ctx, -1);
    ThrowBuiltinChangeOf(ctx, owner, key);
}

// A definition function of the engine (Object.defineProperty, Object.defineProperties,
// __defineGetter__, __defineSetter__: magic 0, 1, 2, 3) run through a wrapper: the engine's own
// function does the work; when it refuses a guarded built-in, the refusal becomes the guards'
// TypeError naming the property, as an assignment's reads. Any other error goes on as it was.
duk_ret_t GuardedDefine(duk_context* ctx) {
    const int kind = duk_get_current_magic(ctx);
    const duk_idx_t nargs = duk_get_top(ctx);
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kKeyOriginal);
    duk_remove(ctx, -2);
    duk_push_this(ctx);
    for (duk_idx_t i = 0; i < nargs; ++i) duk_dup(ctx, i);
    if (duk_pcall_method(ctx, nargs) == DUK_EXEC_SUCCESS) return 1;
    // [args... error]
    const duk_idx_t error = duk_get_top_index(ctx);
    auto rethrow = [&]() {
        duk_set_top(ctx, error + 1);
        (void)duk_throw(ctx);
    };
    if (duk_get_error_code(ctx, error) != DUK_ERR_TYPE_ERROR) rethrow();
    const bool onThis = kind >= 2;  // __defineGetter__ and __defineSetter__ define on this
    if (onThis)
        duk_push_this(ctx);
    else
        duk_dup(ctx, 0);
    const duk_idx_t target = duk_get_top_index(ctx);
    if (!duk_is_object(ctx, target)) rethrow();
    // The built-in's own name: an object that merely inherits from a built-in is none.
    duk_push_string(ctx, kKeyBuiltinName);
    duk_get_prop_desc(ctx, target, 0);
    if (!duk_is_object(ctx, -1)) rethrow();
    duk_get_prop_string(ctx, -1, "value");
    const std::string owner = duk_safe_to_string(ctx, -1);
    duk_idx_t key = onThis ? 0 : 1;
    if (kind == 1) {
        // The first property the definitions name.
        key = DUK_INVALID_INDEX;
        if (duk_is_object(ctx, 1)) {
            duk_enum(ctx, 1, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_SYMBOLS);
            if (duk_next(ctx, -1, 0)) key = duk_get_top_index(ctx);
        }
    }
    ThrowBuiltinChangeOf(ctx, owner, key < nargs || kind == 1 ? key : DUK_INVALID_INDEX);
}

// Puts a wrapper (GuardedDefine with magic) in place of the function name of the object at
// holder. Runs before the guarding walk, which then guards the wrapper like any built-in.
void WrapDefinition(duk_context* ctx, duk_idx_t holder, const char* name, int magic) {
    holder = duk_normalize_index(ctx, holder);
    duk_push_c_function(ctx, GuardedDefine, DUK_VARARGS);
    duk_set_magic(ctx, -1, magic);
    duk_get_prop_string(ctx, holder, name);
    duk_put_prop_string(ctx, -2, kKeyOriginal);
    duk_push_string(ctx, "name");
    duk_push_string(ctx, name);
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE);
    duk_put_prop_string(ctx, holder, name);
}

// The setter of a guarded property: (value, key). On the built-in itself it throws; through an
// inheriting object it defines that object's own property, as an assignment does.
duk_ret_t GuardSet(duk_context* ctx) {
    duk_push_this(ctx);  // 2
    duk_push_current_function(ctx);  // 3
    if (!duk_is_object(ctx, 2)) return 0;  // a primitive receiver: an assignment changes nothing
    duk_get_prop_string(ctx, 3, kKeyGuardOwner);
    if (duk_get_heapptr(ctx, -1) == duk_get_heapptr(ctx, 2)) ThrowBuiltinChange(ctx, 3, 1);
    duk_pop(ctx);
    // A receiver that is itself a sealed built-in takes no new property either.
    auto define = [](duk_context* c, void*) -> duk_ret_t {
        // [... receiver key value]: a safe call works on the caller's frame.
        duk_def_prop(c, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC);
        return 0;
    };
    duk_dup(ctx, 2);
    duk_dup(ctx, 1);
    duk_dup(ctx, 0);
    if (duk_safe_call(ctx, define, nullptr, 3, 1) != DUK_EXEC_SUCCESS) ThrowBuiltinChange(ctx, 3, 1);
    return 0;
}

// Guards every built-in reachable from the global object of ctx (see above). Runs on the thread
// whose built-ins it guards, before any script; false when it could not finish.
duk_ret_t GuardBuiltins(duk_context* ctx) {
    duk_push_global_object(ctx);
    const duk_idx_t global = duk_get_top_index(ctx);
    // The definition functions first, so that the walk guards the wrappers.
    duk_get_prop_string(ctx, global, "Object");
    WrapDefinition(ctx, -1, "defineProperty", 0);
    WrapDefinition(ctx, -1, "defineProperties", 1);
    duk_get_prop_string(ctx, -1, "prototype");
    if (duk_has_prop_string(ctx, -1, "__defineGetter__")) WrapDefinition(ctx, -1, "__defineGetter__", 2);
    if (duk_has_prop_string(ctx, -1, "__defineSetter__")) WrapDefinition(ctx, -1, "__defineSetter__", 3);
    duk_pop_2(ctx);
    // The guarded globals a context's global object copies: [key, value, ...].
    duk_push_heap_stash(ctx);
    duk_push_array(ctx);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -3, kKeyGlobalCopies);
    duk_remove(ctx, -2);
    const duk_idx_t copies = duk_get_top_index(ctx);
    duk_uarridx_t copied = 0;
    duk_get_prop_string(ctx, global, "Object");
    duk_get_prop_string(ctx, -1, "getOwnPropertyDescriptor");
    const duk_idx_t describe = duk_get_top_index(ctx);
    duk_get_prop_string(ctx, -2, "preventExtensions");
    const duk_idx_t preventExtensions = duk_get_top_index(ctx);
    // The built-ins still to guard, each with its name; anchored in an array while they wait.
    duk_push_array(ctx);
    const duk_idx_t pending = duk_get_top_index(ctx);
    std::vector<std::string> names;
    std::unordered_map<void*, bool> seen;
    auto enqueue = [&](duk_idx_t value, const std::string& name) {
        if (!duk_is_object(ctx, value)) return;
        void* object = duk_get_heapptr(ctx, value);
        if (!seen.emplace(object, true).second) return;
        duk_dup(ctx, value);
        duk_put_prop_index(ctx, pending, static_cast<duk_uarridx_t>(names.size()));
        names.push_back(name);
    };
    auto keyName = [&](duk_idx_t key) { return duk_is_symbol(ctx, key) ? std::string("[symbol]") : std::string(duk_to_string(ctx, key)); };
    // The prototypes of the objects walked, each with the name of the object it is the
    // prototype of: they are guarded once every built-in reachable by name has been reached,
    // so that a built-in keeps its own name ("Object.prototype") and only one that no name
    // reaches (the typed arrays' common prototype, the prototype of native functions) is named
    // after the object it was found from.
    duk_push_array(ctx);
    const duk_idx_t prototypes = duk_get_top_index(ctx);
    std::vector<std::string> prototypeOf;
    // The base's global object first (it has no name): its properties name the built-ins.
    enqueue(global, std::string());
    // The strict arguments' thrower, the one built-in that neither a name nor a prototype
    // reaches.
    duk_eval_string(ctx, "(function () { 'use strict'; return Object.getOwnPropertyDescriptor(arguments, 'callee').get; })()");
    enqueue(-1, "Object.getOwnPropertyDescriptor(arguments, 'callee').get");
    duk_pop(ctx);
    for (size_t i = 0;; ++i) {
        if (i == names.size()) {
            // Every object reachable by name is walked: on to the prototypes not walked yet.
            for (size_t p = 0; p < prototypeOf.size(); ++p) {
                duk_get_prop_index(ctx, prototypes, static_cast<duk_uarridx_t>(p));
                enqueue(-1, "Object.getPrototypeOf(" + (prototypeOf[p].empty() ? std::string("this") : prototypeOf[p]) + ")");
                duk_pop(ctx);
            }
            prototypeOf.clear();
            duk_push_array(ctx);
            duk_replace(ctx, prototypes);
            if (i == names.size()) break;
        }
        duk_get_prop_index(ctx, pending, static_cast<duk_uarridx_t>(i));
        const duk_idx_t object = duk_get_top_index(ctx);
        const std::string owner = names[i];
        const bool isGlobal = i == 0;
        // Its name, by which the definition wrappers tell a guarded built-in.
        duk_push_lstring(ctx, owner.data(), owner.size());
        duk_put_prop_string(ctx, object, kKeyBuiltinName);
        // The keys first: the walk changes the properties it walks.
        duk_push_array(ctx);
        const duk_idx_t keys = duk_get_top_index(ctx);
        duk_uarridx_t count = 0;
        duk_enum(ctx, object,
                 DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE | DUK_ENUM_INCLUDE_SYMBOLS);
        while (duk_next(ctx, -1, 0)) duk_put_prop_index(ctx, keys, count++);
        duk_pop(ctx);
        duk_idx_t getter = -1, setter = -1, values = -1;
        for (duk_uarridx_t k = 0; k < count; ++k) {
            const duk_idx_t base = duk_get_top(ctx);
            duk_get_prop_index(ctx, keys, k);
            const duk_idx_t key = base;
            duk_dup(ctx, describe);
            duk_dup(ctx, object);
            duk_dup(ctx, key);
            duk_call(ctx, 2);
            const duk_idx_t desc = base + 1;
            if (!duk_is_object(ctx, desc)) {
                duk_set_top(ctx, base);
                continue;
            }
            const bool accessor = duk_has_prop_string(ctx, desc, "get") || duk_has_prop_string(ctx, desc, "set");
            const std::string name = owner.empty() ? keyName(key) : owner + "." + keyName(key);
            if (accessor) {
                duk_get_prop_string(ctx, desc, "get");
                enqueue(-1, name);
                duk_get_prop_string(ctx, desc, "set");
                enqueue(-1, name);
                duk_set_top(ctx, base);
                continue;
            }
            duk_get_prop_string(ctx, desc, "value");
            const duk_idx_t value = base + 2;
            enqueue(value, name);
            duk_get_prop_string(ctx, desc, "writable");
            const bool writable = duk_to_boolean(ctx, -1);
            duk_get_prop_string(ctx, desc, "configurable");
            const bool configurable = duk_to_boolean(ctx, -1);
            duk_get_prop_string(ctx, desc, "enumerable");
            const bool enumerable = duk_to_boolean(ctx, -1);
            if (writable && configurable) {
                if (getter < 0) {
                    // One getter and one setter per built-in, over one object of its values.
                    // The values object has no prototype: nothing it inherits answers for it.
                    duk_set_top(ctx, base);
                    duk_push_bare_object(ctx);
                    duk_push_c_function(ctx, GuardGet, 1);
                    duk_push_c_function(ctx, GuardSet, 2);
                    for (duk_idx_t f = base + 1; f <= base + 2; ++f) {
                        duk_dup(ctx, base);
                        duk_put_prop_string(ctx, f, kKeyGuardValues);
                        duk_dup(ctx, object);
                        duk_put_prop_string(ctx, f, kKeyGuardOwner);
                        duk_push_lstring(ctx, owner.data(), owner.size());
                        duk_put_prop_string(ctx, f, kKeyGuardName);
                    }
                    values = base;
                    getter = base + 1;
                    setter = base + 2;
                    --k;  // this key again, above the new anchors
                    continue;
                }
                duk_dup(ctx, value);
                duk_dup(ctx, key);
                duk_dup(ctx, value);
                duk_put_prop(ctx, values);
                duk_pop(ctx);
                if (isGlobal) {
                    // A context's global object copies it (CopyGuardedGlobals).
                    duk_dup(ctx, key);
                    duk_put_prop_index(ctx, copies, copied++);
                    duk_dup(ctx, value);
                    duk_put_prop_index(ctx, copies, copied++);
                }
                duk_dup(ctx, key);
                duk_dup(ctx, getter);
                duk_dup(ctx, setter);
                // Not configurable, the global's too: nothing can define another value or
                // accessor in its place. A context's function declaration of the same name
                // (function escape() {...}) finds the context's own copy first.
                duk_def_prop(ctx, object,
                             DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE |
                                 (enumerable ? DUK_DEFPROP_SET_ENUMERABLE : DUK_DEFPROP_CLEAR_ENUMERABLE));
            } else if (writable) {
                // A property that cannot become an accessor (an array's length) is made read-only.
                auto readOnly = [](duk_context* c, void*) -> duk_ret_t {
                    duk_def_prop(c, -2, DUK_DEFPROP_CLEAR_WRITABLE);  // [... object key]
                    return 0;
                };
                duk_dup(ctx, object);
                duk_dup(ctx, key);
                (void)duk_safe_call(ctx, readOnly, nullptr, 2, 1);
            }
            duk_set_top(ctx, base);
        }
        // The guards' getter and setter are reachable too (Object.getOwnPropertyDescriptor):
        // nothing can be added to them or changed.
        if (getter >= 0) {
            auto freeze = [](duk_context* c, void*) -> duk_ret_t {
                duk_freeze(c, -1);
                return 0;
            };
            for (duk_idx_t f : {getter, setter}) {
                duk_dup(ctx, f);
                (void)duk_safe_call(ctx, freeze, nullptr, 1, 1);
                duk_pop(ctx);
            }
        }
        // Its prototype, walked after every built-in reachable by name (see above).
        if (duk_get_prototype(ctx, object), duk_is_object(ctx, -1) && !seen.count(duk_get_heapptr(ctx, -1))) {
            duk_put_prop_index(ctx, prototypes, static_cast<duk_uarridx_t>(prototypeOf.size()));
            prototypeOf.push_back(owner);
        } else {
            duk_pop(ctx);
        }
        if (isGlobal) {
            // Nothing can be added to the base's global (a context's additions are its own).
            duk_dup(ctx, preventExtensions);
            duk_dup(ctx, object);
            duk_call(ctx, 1);
        } else {
            auto seal = [](duk_context* c, void*) -> duk_ret_t {
                duk_seal(c, -1);
                return 0;
            };
            duk_dup(ctx, object);
            (void)duk_safe_call(ctx, seal, nullptr, 1, 1);
        }
        duk_set_top(ctx, object);
    }
    return 0;
}

// Defines on the object at target (a context's new global object) a configurable, writable copy
// of each guarded property of the base's global object: the same built-in object or function,
// its own. A context's declarations of those names (var Math, function escape() {...}) and its
// assignments then change the copy, never the base's guarded property, which a function
// declaration could not redefine. The copies are not enumerable, so the context's own
// enumerable globals are still just what its scripts made (the alert rounds' kept results
// compare them). About fifty properties: a few microseconds a context.
void CopyGuardedGlobals(duk_context* ctx, duk_idx_t target) {
    target = duk_normalize_index(ctx, target);
    duk_push_heap_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, kKeyGlobalCopies)) {
        duk_pop_2(ctx);
        return;
    }
    const duk_idx_t copies = duk_get_top_index(ctx);
    const duk_uarridx_t n = static_cast<duk_uarridx_t>(duk_get_length(ctx, copies));
    for (duk_uarridx_t i = 0; i + 1 < n; i += 2) {
        duk_get_prop_index(ctx, copies, i);
        duk_get_prop_index(ctx, copies, i + 1);
        duk_def_prop(ctx, target,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE |
                         DUK_DEFPROP_CLEAR_ENUMERABLE);
    }
    duk_pop_2(ctx);
}

// Pushes the heap's trap object, made on first use and kept in the heap stash: the traps find
// their context through the calling thread, so every context of the heap shares them.
void PushLazyHandler(duk_context* ctx) {
    duk_push_heap_stash(ctx);
    if (duk_get_prop_string(ctx, -1, kKeyLazyHandler)) {
        duk_remove(ctx, -2);
        return;
    }
    duk_pop(ctx);
    duk_push_object(ctx);
    duk_push_c_function(ctx, LazyGet, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, LazyHas, 2);
    duk_put_prop_string(ctx, -2, "has");
    duk_push_c_function(ctx, LazyRefuse, 4);
    duk_put_prop_string(ctx, -2, "set");
    duk_push_c_function(ctx, LazyRefuse, 2);
    duk_put_prop_string(ctx, -2, "deleteProperty");
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -3, kKeyLazyHandler);
    duk_remove(ctx, -2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The context

// An operation of a context: the heap's request and the count of operations in progress.
struct qxJSContext::Op {
    explicit Op(qxJSContext* cx) : m_cx(cx) {
        m_cx->m_runtime->m_state->Enter();
        ++m_cx->m_running;
    }
    ~Op() {
        --m_cx->m_running;
        m_cx->m_runtime->m_state->Leave();
    }
    qxJSContext* m_cx;
};

template <class F>
int qxJSContext::Run(F&& body, int report) {
    if (!m_ctx) return 0;
    int ok;
    {
        Op op(this);
        ok = Protected(m_ctx, body) ? 1 : 0;
        if (!ok && report) {
            // The reporter runs outside the operation (a ReportError there reports at once)
            // but still holds the heap, which keeps the error value valid.
            --m_running;
            ReportTop(m_ctx);
            ++m_running;
        }
        duk_pop(m_ctx);
    }
    return ok;
}

qxJSContext::qxJSContext(qxJSRuntime* runtime, qxJSErrorReporter reporter, void* owner, Builtins builtins)
    : m_runtime(runtime), m_owner(owner), m_reporter(reporter) {
    if (!runtime) return;
    qxJSRuntime::State* state = runtime->m_state;
    state->Enter();
    if (!state->heap && !state->MakeHeap()) {
        // A released heap that cannot be made again: as a heap without room for the context.
        Report("RangeError: alloc failed", nullptr, 0);
        state->Leave();
        return;
    }
    duk_context* heap = state->heap;
    m_stashKey = "qxctx" + std::to_string(++state->contextSerial);
    // Runs body on ctx; an error goes to the reporter. The stack is left as it was.
    auto run = [&](duk_context* ctx, auto& body) {
        const bool done = Protected(ctx, body);
        if (!done) ReportTop(ctx);
        duk_pop(ctx);
        return done;
    };
    duk_context* created = nullptr;
    // The new thread is anchored in the heap stash under the context's key; it shares the
    // built-ins of the heap's base thread (ctx).
    auto makeThread = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_push_thread(ctx);
        created = duk_get_context(ctx, -1);
        duk_put_prop_lstring(ctx, -2, m_stashKey.data(), m_stashKey.size());
        return 0;
    };
    // The heap's base thread, made on first use: no script runs on it; every context inherits
    // its built-ins, guarded before the first of them runs.
    duk_context* newBase = nullptr;
    auto makeBase = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_push_thread_new_globalenv(ctx);
        newBase = duk_get_context(ctx, -1);
        duk_put_prop_string(ctx, -2, kKeyBaseThread);
        return 0;
    };
    auto guard = [&](duk_context* ctx) -> duk_ret_t { return GuardBuiltins(ctx); };
    // The context's own global object (and global scope) over the base's, with its own copies
    // of the guarded globals.
    auto ownGlobal = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_object(ctx);
        duk_push_global_object(ctx);
        duk_set_prototype(ctx, -2);
        CopyGuardedGlobals(ctx, -1);
        duk_set_global_object(ctx);
        return 0;
    };
    auto linkWrapper = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_global_object(ctx);
        m_global = duk_get_heapptr(ctx, -1);
        duk_push_pointer(ctx, this);
        duk_put_prop_string(ctx, -2, kKeyContext);
        return 0;
    };
    auto unlink = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_del_prop_lstring(ctx, -1, m_stashKey.data(), m_stashKey.size());
        return 0;
    };
    const bool made = (state->base || (run(heap, makeBase) && run(newBase, guard) && (state->base = newBase))) &&
                      run(state->base, makeThread);
    if (made) {
        if (run(created, ownGlobal) && run(created, linkWrapper)) {
            m_ctx = created;
            m_keepPrograms = builtins == kSharedBuiltins;
            state->contexts.fetch_add(1);
        } else {
            Protected(heap, unlink);
            duk_pop(heap);
            m_global = nullptr;
        }
    }
    state->Leave();
}

qxJSContext::~qxJSContext() {
    SetLazyReadObserver(nullptr);
    if (!m_ctx) return;
    qxJSRuntime::State* state = m_runtime->m_state;
    state->Enter();
    auto unlinkWrapper = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_global_object(ctx);
        duk_del_prop_string(ctx, -1, kKeyContext);
        return 0;
    };
    Protected(m_ctx, unlinkWrapper);
    duk_pop(m_ctx);
    auto unlink = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_del_prop_lstring(ctx, -1, m_stashKey.data(), m_stashKey.size());
        return 0;
    };
    Protected(state->heap, unlink);
    duk_pop(state->heap);
    m_ctx = nullptr;
    state->contexts.fetch_sub(1);
    if (m_keepPrograms) {
        // The engine may have collected on its own meanwhile: the allowance counts from the
        // fewest bytes seen since.
        const uint64_t now = state->bytes.load();
        if (now < state->collectedBytes)
            state->collectedBytes = now;
        else if (now - state->collectedBytes > kGarbageAllowanceBytes)
            state->Collect();
    }
    state->Leave();
}

qxJSContext* qxJSContext::FromEngine(duk_context* ctx) {
    if (!ctx) return nullptr;
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, kKeyContext);
    auto* cx = static_cast<qxJSContext*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return cx;
}

void qxJSContext::Report(const char* message, const char* filename, int lineno) {
    if (!m_reporter) return;
    qxJSErrorReport report{filename, lineno};
    m_reporter(this, message ? message : "", &report);
}

// The error value on the stack top goes to the reporter: its message, file name and line.
void qxJSContext::ReportTop(duk_context* ctx) {
    struct Info {
        std::string message;
        std::string file;
        int line = 0;
        bool silent = false;
    } info;
    auto read = [&info](duk_context* c) -> duk_ret_t {
        if (duk_is_object(c, 0)) {
            info.silent = duk_get_prop_string(c, 0, kKeySilent) != 0;
            duk_pop(c);
            if (info.silent) return 0;
            if (duk_get_prop_string(c, 0, kKeyMessage) && duk_is_string(c, -1)) {
                info.message = Utf8Of(c, -1);
            } else {
                duk_dup(c, 0);
                duk_safe_to_string(c, -1);
                info.message = Utf8Of(c, -1);
                duk_pop(c);
            }
            duk_pop(c);
            if (duk_get_prop_string(c, 0, "fileName") && duk_is_string(c, -1)) info.file = Utf8Of(c, -1);
            duk_pop(c);
            if (duk_get_prop_string(c, 0, "lineNumber") && duk_is_number(c, -1))
                info.line = duk_get_int(c, -1);
            duk_pop(c);
        } else {
            duk_safe_to_string(c, 0);
            info.message = Utf8Of(c, 0);
        }
        return 0;
    };
    duk_dup(ctx, -1);
    if (!Protected(ctx, read, 1) && info.message.empty()) info.message = "Script error";
    duk_pop(ctx);
    if (info.silent) return;
    // A request that ended names why, whatever error the script unwound with (past the end
    // its error objects may not have been made: Duktape then throws its DoubleError).
    qxJSRuntime::State* state = StateOf(ctx);
    if (state && state->HeldHere() && state->ended != kNotEnded) {
        // A time-out inside a share of a batch is that part's alone: its caller hears of it.
        qxJSDeadlineScope* share = qxJSDeadlineScope::Current();
        if (share && state->ended == kEndedByDeadline) {
            share->NoteTimeOut();
            return;
        }
        info.message = state->ended == kEndedByMemory ? "RangeError: alloc failed" : "RangeError: execution timeout";
    }
    Report(info.message.c_str(), info.file.empty() ? nullptr : info.file.c_str(), info.line);
}

void qxJSContext::SetLazyReadObserver(qxJSLazyReadObserver* observer) {
    if (!m_lazyObserver && observer) s_lazyObservers.fetch_add(1);
    if (m_lazyObserver && !observer) s_lazyObservers.fetch_sub(1);
    m_lazyObserver = observer;
}

int qxJSContext::ReportError(const char* text) {
    if (!text) text = "";
    ++m_errorCalls;
    if (m_running > 0 && m_ctx) {
        // A native function or a resolver of this context: stop the script with an error.
        if (m_errorReported) {
            duk_push_error_object_raw(m_ctx, DUK_ERR_ERROR, nullptr, 0, "%s", text);
            duk_push_true(m_ctx);
            duk_put_prop_string(m_ctx, -2, kKeySilent);
        } else {
            m_errorReported = 1;
            duk_push_error_object_raw(m_ctx, DUK_ERR_ERROR, nullptr, 0, "%s", text);
            duk_push_string(m_ctx, text);
            duk_put_prop_string(m_ctx, -2, kKeyMessage);
        }
        duk_throw(m_ctx);
    }
    if (m_errorReported) return 0;
    m_errorReported = 1;
    Report(text, nullptr, 0);
    return 0;
}

qxJSObject qxJSContext::DefineObject(qxJSObject parent, const char* name, const qxJSClass* cls,
                                     unsigned attrs) {
    if (!parent || !name) return nullptr;
    qxJSObject node = nullptr;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        PushDefinitionTarget(ctx, parent);
        duk_push_string(ctx, name);
        duk_push_object(ctx);
        if (cls) {
            duk_push_pointer(ctx, const_cast<qxJSClass*>(cls));
            duk_put_prop_string(ctx, -2, kKeyClass);
        }
        if (cls && cls->resolve) {
            duk_dup(ctx, -1);
            duk_put_prop_string(ctx, -2, kKeyTarget);
            PushLazyHandler(ctx);
            duk_push_proxy(ctx, 0);
        }
        node = duk_get_heapptr(ctx, -1);
        duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DefineFlags(attrs));
        return 0;
    };
    return Run(body, 1) ? node : nullptr;
}

int qxJSContext::DefineProperty(qxJSObject object, const char* name, const qxJSValue& value, unsigned attrs) {
    if (!object || !name) return 0;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        PushDefinitionTarget(ctx, object);
        duk_push_string(ctx, name);
        value.Push(ctx);
        duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DefineFlags(attrs));
        return 0;
    };
    return Run(body, 1);
}

qxJSObject qxJSContext::DefineFunction(qxJSObject object, const char* name, duk_c_function function,
                                       int nargs, unsigned attrs) {
    if (!object || !name || !function) return nullptr;
    qxJSObject result = nullptr;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        PushDefinitionTarget(ctx, object);
        duk_push_string(ctx, name);
        duk_push_c_function(ctx, function, nargs < 0 ? DUK_VARARGS : nargs);
        result = duk_get_heapptr(ctx, -1);
        duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DefineFlags(attrs));
        return 0;
    };
    return Run(body, 1) ? result : nullptr;
}

qxJSValue qxJSContext::NewString(const char* text) { return qxJSValue::FromString(text ? text : ""); }

int qxJSContext::EvaluateScript(const char* script, int length, const char* filename, int lineno,
                                qxJSValue* result) {
    if (!script) return 0;
    size_t bytes = length < 0 ? strlen(script) : static_cast<size_t>(length);
    // Duktape numbers the first line 1: a later first line is reached with line feeds before.
    std::string shifted;
    const char* text = script;
    if (lineno > 1) {
        shifted.assign(static_cast<size_t>(lineno - 1), '\n');
        shifted.append(script, bytes);
        text = shifted.data();
        bytes = shifted.size();
    }
    qxJSValue value;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_string(ctx, filename ? filename : "");
        duk_compile_lstring_filename(ctx, 0, text, bytes);
        duk_call(ctx, 0);
        value = qxJSValue::FromStack(ctx, -1);
        return 1;
    };
    int ok = Run(body, 1);
    if (ok && result) *result = value;
    return ok;
}

int qxJSContext::CompileToBytecode(const char* script, int length, const char* filename, std::string& bytecode) {
    if (!script) return 0;
    const size_t bytes = length < 0 ? strlen(script) : static_cast<size_t>(length);
    std::string out;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_string(ctx, filename ? filename : "");
        duk_compile_lstring_filename(ctx, 0, script, bytes);
        duk_dump_function(ctx);
        duk_size_t size = 0;
        const void* data = duk_get_buffer_data(ctx, -1, &size);
        out.assign(static_cast<const char*>(data), size);
        return 0;
    };
    if (!Run(body, 1)) return 0;
    bytecode.swap(out);
    return 1;
}

int qxJSContext::EvaluateBytecode(const std::string& bytecode, qxJSValue* result) {
    if (bytecode.empty()) return 0;
    qxJSValue value;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        void* buffer = duk_push_fixed_buffer(ctx, bytecode.size());
        memcpy(buffer, bytecode.data(), bytecode.size());
        duk_load_function(ctx);
        duk_call(ctx, 0);
        value = qxJSValue::FromStack(ctx, -1);
        return 1;
    };
    int ok = Run(body, 1);
    if (ok && result) *result = value;
    return ok;
}

int qxJSContext::EvaluateKeptBytecode(const std::shared_ptr<const std::string>& bytecode, qxJSValue* result) {
    if (!bytecode || bytecode->empty()) return 0;
    if (!m_keepPrograms) return EvaluateBytecode(*bytecode, result);
    qxJSRuntime::State* state = m_runtime->m_state;
    qxJSValue value;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kKeyLoaded);
        if (!duk_is_array(ctx, -1)) {
            duk_pop(ctx);
            duk_push_array(ctx);
            duk_dup_top(ctx);
            duk_put_prop_string(ctx, -3, kKeyLoaded);
            state->ForgetKeptPrograms();
        }
        // [ stash loaded ]
        void* program = nullptr;
        auto found = state->kept.find(bytecode.get());
        if (found != state->kept.end()) {
            duk_get_prop_index(ctx, -1, found->second.index);
            program = duk_get_heapptr(ctx, -1);
        } else {
            void* buffer = duk_push_fixed_buffer(ctx, bytecode->size());
            memcpy(buffer, bytecode->data(), bytecode->size());
            duk_load_function(ctx);
            // Loaded on this thread: already bound to this context's scope.
            const uint64_t share = state->limit / kKeptProgramsShare;
            if (state->kept.size() >= kMostKeptPrograms || state->keptBytes + bytecode->size() > share) {
                // Full: every kept program goes (the array with them), this one starts the next.
                duk_push_array(ctx);  // [ stash loaded program fresh ]
                duk_dup_top(ctx);
                duk_put_prop_string(ctx, -5, kKeyLoaded);
                duk_replace(ctx, -3);  // [ stash fresh program ]
                state->ForgetKeptPrograms();
            }
            if (bytecode->size() <= share &&
                qxDukBindToGlobalScope(ctx, duk_get_heapptr(ctx, -1), ctx)) {
                const auto index = static_cast<duk_uarridx_t>(duk_get_length(ctx, -2));
                duk_dup_top(ctx);
                duk_put_prop_index(ctx, -3, index);
                state->kept.emplace(bytecode.get(), qxJSRuntime::State::KeptProgram{bytecode, index});
                state->keptBytes += bytecode->size();
                program = duk_get_heapptr(ctx, -1);
            }
        }
        // [ stash loaded program ]: a kept program runs in this context's scope and is bound
        // to the base thread's afterwards, also when it throws.
        struct Rebind {
            duk_context* ctx;
            void* program;
            duk_context* base;
            ~Rebind() {
                if (program && base) qxDukBindToGlobalScope(ctx, program, base);
            }
        } rebind{ctx, nullptr, state->base};
        if (program) {
            if (!qxDukBindToGlobalScope(ctx, program, ctx)) return DUK_RET_ERROR;
            rebind.program = program;
        }
        duk_call(ctx, 0);
        value = qxJSValue::FromStack(ctx, -1);
        return 1;
    };
    int ok = Run(body, 1);
    if (ok && result) *result = value;
    return ok;
}

qxJSValue qxJSContext::LookupProperty(qxJSObject object, const char* name) {
    qxJSValue value;
    if (!object || !name) return value;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        duk_get_prop_string(ctx, -1, name);
        value = qxJSValue::FromStack(ctx, -1);
        return 0;
    };
    Run(body, 1);
    return value;
}

qxJSValue qxJSContext::LookupElement(qxJSObject object, int index) {
    qxJSValue value;
    if (!object || index < 0) return value;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(index));
        value = qxJSValue::FromStack(ctx, -1);
        return 0;
    };
    Run(body, 1);
    return value;
}

int qxJSContext::GetArrayLength(qxJSObject object) {
    if (!object) return -1;
    int length = -1;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        if (duk_is_array(ctx, -1)) length = static_cast<int>(duk_get_length(ctx, -1));
        return 0;
    };
    Run(body, 1);
    return length;
}

int qxJSContext::GetPropertyType(qxJSObject object, const char* name) {
    return LookupProperty(object, name).GetType();
}

namespace {

enum PropertyTextOutcome { kPropertyMissing, kPropertyText, kPropertyNotArray };

// The value of the property name of the object at index as text (see GetPropertyAsText);
// the stack is left as it was. A throwing function or conversion propagates.
PropertyTextOutcome PropertyAsText(duk_context* ctx, duk_idx_t index, const char* name, std::string& text) {
    index = duk_normalize_index(ctx, index);
    duk_get_prop_string(ctx, index, name);
    if (duk_is_undefined(ctx, -1)) {
        duk_pop(ctx);
        return kPropertyMissing;
    }
    if (duk_is_function(ctx, -1)) {
        duk_dup(ctx, index);
        duk_call_method(ctx, 0);  // replaces the function with its result
    } else if (duk_is_object(ctx, -1) && !duk_is_null(ctx, -1)) {
        const bool isArray = AppendArray(ctx, duk_get_top_index(ctx), text);
        duk_pop(ctx);
        return isArray ? kPropertyText : kPropertyNotArray;
    } else if (duk_is_string(ctx, -1)) {
        // Already the text it would be stored back as.
        text = Utf8Of(ctx, -1);
        duk_pop(ctx);
        return kPropertyText;
    }
    duk_to_string(ctx, -1);
    text = Utf8Of(ctx, -1);
    duk_pop(ctx);
    // Stored back as a string so that later reads get the text without a call; a read-only
    // property keeps its value.
    void* target = duk_get_heapptr(ctx, index);
    auto store = [&](duk_context* c) -> duk_ret_t {
        duk_push_heapptr(c, target);
        duk_push_lstring(c, text.data(), text.size());
        duk_put_prop_string(c, -2, name);
        return 0;
    };
    Protected(ctx, store);
    duk_pop(ctx);
    return kPropertyText;
}

}  // namespace

int qxJSContext::GetPropertyAsText(qxJSObject object, const char* name, qxString& out) {
    if (!object || !name) return 0;
    PropertyTextOutcome outcome = kPropertyMissing;
    std::string text;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        outcome = PropertyAsText(ctx, -1, name, text);
        return 0;
    };
    if (!Run(body, 1)) return 0;
    switch (outcome) {
    case kPropertyMissing:
        return 1;
    case kPropertyNotArray:
        return 0;
    case kPropertyText:
        break;
    }
    m_textBuffer.SetAs(text.data(), static_cast<int>(text.size()));
    out.SetAs(m_textBuffer);
    return 1;
}

int qxJSContext::GetOwnPropertiesAsText(qxJSObject object, const char* const* names, int count,
                                        const std::function<void(int, const std::string&)>& found, int gateIndex,
                                        const std::function<bool(const std::string&)>& gate) {
    if (!object) return 0;
    bool converted = true;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);  // 0
        // The names first (a call may change the object), then the reads.
        std::vector<size_t> lengths(count);
        for (int i = 0; i < count; ++i) lengths[i] = strlen(names[i]);
        std::vector<int> wanted;
        struct Match {
            const char* const* names;
            const std::vector<size_t>& lengths;
            int count;
            std::vector<int>& wanted;
            void Take(const char* key, size_t length) {
                for (int i = 0; key && i < count; ++i)
                    if (lengths[i] == length && memcmp(names[i], key, length) == 0) {
                        wanted.push_back(i);
                        return;
                    }
            }
        } match{names, lengths, count, wanted};
        // An ordinary object's names straight from its property table; anything else (a Proxy,
        // an array) through an enumerator. Both give a for-in walk's order.
        auto take = [](void* data, const char* key, size_t length) { static_cast<Match*>(data)->Take(key, length); };
        if (!qxDukOwnNames(ctx, 0, take, &match)) {
            duk_enum(ctx, 0, DUK_ENUM_OWN_PROPERTIES_ONLY);
            while (duk_next(ctx, -1, 0)) {
                duk_size_t length = 0;
                const char* key = duk_get_lstring(ctx, -1, &length);
                match.Take(key, length);
                duk_pop(ctx);
            }
            duk_pop(ctx);
        }
        std::string text;
        if (gate && gateIndex >= 0 && gateIndex < count) {
            // The gate's property first, then the others in the object's order without it.
            auto at = std::find(wanted.begin(), wanted.end(), gateIndex);
            if (at != wanted.end()) {
                wanted.erase(at);
                const PropertyTextOutcome outcome = PropertyAsText(ctx, 0, names[gateIndex], text);
                if (outcome == kPropertyNotArray) {
                    converted = false;
                    return 0;
                }
                if (outcome == kPropertyText) found(gateIndex, text);
            }
            if (!gate(text)) return 0;
        }
        for (int i : wanted) {
            text.clear();
            const PropertyTextOutcome outcome = PropertyAsText(ctx, 0, names[i], text);
            if (outcome == kPropertyNotArray) {
                converted = false;
                return 0;
            }
            if (outcome == kPropertyText) found(i, text);
        }
        return 0;
    };
    return Run(body, 1) && converted ? 1 : 0;
}

int qxJSContext::ArrayToText(qxJSObject array, qxString& out) {
    if (!array) return 0;
    bool isArray = false;
    std::string text;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, array);
        isArray = AppendArray(ctx, -1, text);
        return 0;
    };
    if (!Run(body, 1) || !isArray) return 0;
    out.Add(text.data(), static_cast<int>(text.size()));
    return 1;
}

int qxJSContext::SetPrivate(qxJSObject object, void* pointer) {
    if (!object) return 0;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        duk_push_pointer(ctx, pointer);
        duk_put_prop_string(ctx, -2, kKeyPrivate);
        return 0;
    };
    return Run(body, 1);
}

void* qxJSContext::GetPrivate(qxJSObject object) {
    if (!object) return nullptr;
    void* pointer = nullptr;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        duk_get_prop_string(ctx, -1, kKeyPrivate);
        pointer = duk_get_pointer(ctx, -1);
        return 0;
    };
    Run(body, 1);
    return pointer;
}

int qxJSContext::Enumerate(qxJSObject object, qxJSIdArray** ids) {
    if (!ids) return 0;
    auto* array = new qxJSIdArray;
    *ids = array;
    if (!object) return 0;
    auto body = [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, object);
        duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
        while (duk_next(ctx, -1, 0)) {
            array->m_names.push_back(Utf8Of(ctx, -1));
            duk_pop(ctx);
        }
        return 0;
    };
    if (Run(body, 1)) return 1;
    array->m_names.clear();
    return 0;
}

int qxJSContext::DestroyIdArray(qxJSIdArray** ids) {
    if (ids) {
        delete *ids;
        *ids = nullptr;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Releasing the heap around a wait

qxJSUnlockedScope::qxJSUnlockedScope(duk_context* ctx) {
    if (!ctx) return;
    qxJSRuntime::State* state = StateOf(ctx);
    if (!state || !state->HeldHere()) return;
    duk_suspend(ctx, &m_threadState);
    m_depth = state->depth;
    m_deadline = state->deadline.load(std::memory_order_relaxed);
    m_ended = state->ended;
    m_ctx = ctx;
    m_state = state;
    state->HandOver();
}

int qxJSUnlockedScope::IsPastDeadline() const { return m_deadline != 0 && NowNs() >= m_deadline; }

qxJSUnlockedScope::~qxJSUnlockedScope() {
    if (!m_state) return;
    m_state->Acquire(m_depth, m_deadline, m_ended);
    duk_resume(m_ctx, &m_threadState);
}

// ---------------------------------------------------------------------------------------------
// Shares of a batch's time

namespace {
thread_local qxJSDeadlineScope* t_deadlineScope = nullptr;
}  // namespace

qxJSDeadlineScope::qxJSDeadlineScope(uint32_t ms)
    : m_outer(t_deadlineScope), m_end(NowNs() + static_cast<int64_t>(ms) * 1000000) {
    if (m_outer && m_outer->m_end < m_end) m_end = m_outer->m_end;
    t_deadlineScope = this;
}

qxJSDeadlineScope::~qxJSDeadlineScope() { t_deadlineScope = m_outer; }

qxJSDeadlineScope* qxJSDeadlineScope::Current() { return t_deadlineScope; }

int qxJSDeadlineScope::IsPastDeadline() const { return NowNs() >= m_end ? 1 : 0; }

qxJSTimeBudget::qxJSTimeBudget(uint32_t totalMs) : m_end(NowNs() + static_cast<int64_t>(totalMs) * 1000000) {}

uint32_t qxJSTimeBudget::Share() const {
    const int64_t left = m_end - NowNs();
    return left <= 0 ? 0 : static_cast<uint32_t>(left / 4 / 1000000);
}

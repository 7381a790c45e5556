// Script heaps and script contexts on the embedded Duktape engine.
//
// qxJSRuntime is one Duktape heap: its memory is counted and capped, its use is exclusive (a
// "request": a re-entrant lock held by one thread for a group of engine calls) and every
// request runs under a deadline, so a runaway script fails with a script error instead of
// hanging its thread. The application object keeps the heaps of the process (service/app.h).
//
// qxJSContext is one context on a heap for one evaluation job (a page request, a chart series,
// a notifier round): a Duktape thread with a global environment of its own, anchored in the
// heap stash while the wrapper lives. Every operation takes the heap's request, runs its engine
// calls inside a protected call and reports a failure through the error reporter given to the
// constructor. Scripts are ES5 and evaluated as non-strict global code; text goes in and out as
// UTF-8 bytes.
//
// Threads: a heap serves many threads, one at a time; a context is used by one thread. A native
// function that waits (an event, a store read) releases the heap around the wait with a
// qxJSUnlockedScope so that other threads evaluate meanwhile.
//
// Native functions are plain Duktape functions (duk_c_function); qxJSContext::FromEngine finds
// the wrapper of the calling context. Errors unwind with C++ exceptions, so objects with
// destructors in native functions are destroyed when a script error passes through them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duktape.h"
#include "src/qxstring.h"

class qxJSContext;
class qxJSRuntime;

// An object of a heap: its Duktape heap pointer. Not a root: the object stays alive only while
// it is reachable from a script value (a property of the global object or of a reachable
// object); nodes defined with DefineObject are.
typedef void* qxJSObject;

// Property attributes, combinable.
enum {
    qxJSPROP_ENUMERATE = 0x01,  // listed by Enumerate and for-in
    qxJSPROP_READONLY = 0x02,   // assignments are ignored
    qxJSPROP_PERMANENT = 0x04,  // cannot be deleted or redefined
};

// Value types, numbered as the engine's typeof codes of the system: 0 undefined (void),
// 1 object (null too), 2 function, 3 string, 4 number, 5 boolean.
enum {
    qxJSTYPE_VOID = 0,
    qxJSTYPE_OBJECT = 1,
    qxJSTYPE_FUNCTION = 2,
    qxJSTYPE_STRING = 3,
    qxJSTYPE_NUMBER = 4,
    qxJSTYPE_BOOLEAN = 5,
};

// A script value taken out of a heap or to be put into one. Strings are copied; objects and
// functions are held by their heap pointer (not a root, see qxJSObject).
class qxJSValue {
public:
    qxJSValue() = default;  // undefined
    static qxJSValue Null();
    static qxJSValue FromBoolean(int value);
    static qxJSValue FromNumber(double value);
    static qxJSValue FromString(const char* text, int length = -1);
    static qxJSValue FromObject(qxJSObject object);  // null gives the null value

    int GetType() const { return m_type; }
    int IsVoid() const { return m_type == qxJSTYPE_VOID; }
    int IsNull() const { return m_type == qxJSTYPE_OBJECT && !m_object; }
    // Object or function; null for every other value.
    qxJSObject GetObject() const { return m_object; }
    // The bytes of a string value ("" for others) and their number.
    const char* GetStringBytes() const { return m_text.c_str(); }
    int GetStringLength() const { return static_cast<int>(m_text.size()); }
    double GetNumber() const { return m_number; }
    int GetBoolean() const { return m_number != 0; }

    // Native functions: the value at a stack index, and pushing a value.
    static qxJSValue FromStack(duk_context* ctx, duk_idx_t index);
    void Push(duk_context* ctx) const;

private:
    int m_type = qxJSTYPE_VOID;
    qxJSObject m_object = nullptr;
    double m_number = 0;
    std::string m_text;
};

// Where a reported error comes from: the script's file name (null when unknown) and line,
// counted from 1 (0 when unknown).
struct qxJSErrorReport {
    const char* filename;
    int lineno;
};

// Receives every error of a context once: syntax and runtime errors of scripts, the first
// ReportError of a native function, out-of-memory and time-out errors (not a time-out inside a
// qxJSDeadlineScope, which the scope keeps).
typedef void (*qxJSErrorReporter)(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

// A class of objects made by DefineObject. A class with a resolver makes lazy nodes: a Proxy
// whose native "get" and "has" traps hand a name that the node does not hold yet to the
// resolver, which may define it on the target (read-only, with DefineProperty or DefineObject);
// later reads find it on the target without calling the resolver again. The resolver returns
// 1 (the name is defined now or does not exist) or 0, which fails the access with a script
// error (or with the error the resolver reported).
struct qxJSClass {
    const char* name;
    int (*resolve)(qxJSContext* cx, qxJSObject target, const char* name);
};

// One read through a lazy node's trap (string keys only), as a context's read observer sees it:
// the node's class and the key; for a get the value read (its qxJSTYPE_ code, the class when it
// is a lazy node itself, a string's bytes, a number's or boolean's value), for a has (has 1)
// whether the node holds the key.
struct qxJSLazyRead {
    const qxJSClass* nodeClass = nullptr;
    const char* key = nullptr;
    size_t keyLength = 0;
    int has = 0;
    int present = 0;
    int type = 0;
    const qxJSClass* valueClass = nullptr;
    const char* text = nullptr;
    size_t textLength = 0;
    double number = 0;
};

class qxJSLazyReadObserver {
public:
    virtual ~qxJSLazyReadObserver() = default;
    virtual void OnLazyRead(const qxJSLazyRead& read) = 0;
};

// The own enumerable property names of an object, in the engine's order (insertion order for
// names that are not array indices).
class qxJSIdArray {
public:
    int GetLength() const { return static_cast<int>(m_names.size()); }
    // Null outside 0 .. length - 1.
    const std::string* GetId(int index) const;

private:
    friend class qxJSContext;
    std::vector<std::string> m_names;
};
typedef const std::string* qxJSId;

// One Duktape heap.
class qxJSRuntime {
public:
    // A heap whose allocations may total at most limitBytes and whose requests each end their
    // scripts after timeoutMs (checked about every millisecond of a script's run, inside the
    // built-ins too). An allocation that does not fit even after garbage collection ends the
    // request's script at once, as a passed deadline does. Null when the heap cannot be created (its memory did not fit
    // under the limit or the system had none).
    static qxJSRuntime* Create(uint64_t limitBytes, uint32_t timeoutMs);
    // Destroys the heap; every context on it must have been destroyed.
    ~qxJSRuntime();
    qxJSRuntime(const qxJSRuntime&) = delete;
    qxJSRuntime& operator=(const qxJSRuntime&) = delete;

    uint64_t GetLimit() const;
    uint64_t GetBytesInUse() const;
    uint32_t GetTimeoutMs() const;
    void SetTimeoutMs(uint32_t timeoutMs);
    int GetContextCount() const;
    // 1 while a thread holds the heap (runs a request of one of its contexts). A heap runs one
    // request at a time, so callers that may choose a heap prefer one that is not busy.
    int IsBusy() const;
    // Nanoseconds that threads have waited so far for the heap while another thread held it.
    uint64_t GetRequestWaitNs() const;
    // A full garbage collection (under the request).
    void CollectGarbage();
    // Gives back what the heap holds beyond its live contexts, without waiting for it: a heap
    // that no thread holds, with no context on it and no request for idleMs, is released
    // whole (what scripts left there is garbage by then) and made again, empty, by the next
    // context; a heap that no thread holds otherwise gets a full garbage collection and gives
    // back the pages of its empty slabs (with collect false, no collection, and only the empty
    // slabs that served no allocation since the last release: a heap in steady use keeps what
    // its next rounds take again). A heap that a thread holds is left alone. The bytes given
    // back.
    uint64_t ReleaseMemory(uint32_t idleMs, bool collect = true);
    // 1 while the heap is released (until the next context makes it again).
    int IsReleased() const;

    struct State;  // the heap's user data (src/qxjscontext.cpp)

private:
    friend class qxJSContext;
    friend class qxJSUnlockedScope;
    explicit qxJSRuntime(State* state) : m_state(state) {}
    State* m_state;
};

class qxJSContext {
public:
    // A context with a fresh global object on the runtime; the reporter (may be null) receives
    // its errors; owner is handed back by GetOwner. When the heap has no room for it (or a
    // released heap cannot be made again) the reporter receives the error and IsValid is 0;
    // every operation then fails.
    //
    // The context's global object is a fresh object over the heap's one set of standard
    // built-ins (its prototype), made and guarded once per heap: globals the scripts make stay
    // the context's own, and the built-in objects themselves are guarded: assigning to one of
    // their properties (Math.round = f, Array.prototype.join = f) throws "TypeError: Math.round
    // is a built-in and cannot be changed", nothing can be added to or deleted from them
    // (silently, outside strict code), no definition can replace one (Object.defineProperty and
    // its kin throw the same TypeError; the guards are not configurable, those of the global
    // object the contexts inherit from included), and an assignment through an inheriting
    // object (obj.toString = f) makes that object's own property as usual. So a page, a cache
    // round and an alert round fail alike on such a change, and no later evaluation sees it.
    // Making a context costs an object with its own copies of the guarded globals (so that its
    // declarations of their names are its own) instead of a whole set of built-ins.
    //
    // kSharedBuiltins also lets EvaluateKeptBytecode keep the programs it runs loaded in the
    // heap (the alert rounds, which run only the stored counter definitions); with
    // kFreshBuiltins (the default) each context loads them.
    enum Builtins { kFreshBuiltins, kSharedBuiltins };
    qxJSContext(qxJSRuntime* runtime, qxJSErrorReporter reporter, void* owner, Builtins builtins = kFreshBuiltins);
    ~qxJSContext();
    qxJSContext(const qxJSContext&) = delete;
    qxJSContext& operator=(const qxJSContext&) = delete;

    int IsValid() const { return m_ctx != nullptr; }
    qxJSObject GetGlobalObject() const { return m_global; }
    void* GetOwner() const { return m_owner; }
    qxJSRuntime* GetRuntime() const { return m_runtime; }
    // The context's Duktape thread (for native code that works on the value stack).
    duk_context* GetEngineContext() const { return m_ctx; }
    // The wrapper of the context whose script called a native function; null for a Duktape
    // thread that no qxJSContext made.
    static qxJSContext* FromEngine(duk_context* ctx);

    // A new object (a lazy node when the class has a resolver) as property name of parent.
    // Null on failure.
    qxJSObject DefineObject(qxJSObject parent, const char* name, const qxJSClass* cls, unsigned attrs);
    // 1 or 0.
    int DefineProperty(qxJSObject object, const char* name, const qxJSValue& value, unsigned attrs);
    // A native function as property name of object; nargs arguments are passed (missing ones
    // as undefined), or all of them when nargs is -1. The function object, or null.
    qxJSObject DefineFunction(qxJSObject object, const char* name, duk_c_function function, int nargs,
                              unsigned attrs);
    qxJSValue NewString(const char* text);
    static const char* GetStringBytes(const qxJSValue& string) { return string.GetStringBytes(); }

    // Compiles and runs script (length bytes, -1 for up to the terminating zero) as global code
    // of this context. filename and lineno (the number of the script's first line; 0 and 1
    // both mean 1) name the places in error reports. 1 with the completion value in result
    // (may be null), or 0 after the error went to the reporter.
    int EvaluateScript(const char* script, int length, const char* filename, int lineno, qxJSValue* result);

    // Compiles script as global code, as EvaluateScript would, without running it, and puts
    // the compiled program's bytecode into bytecode. The bytes serve every context of any heap
    // of this program (never bytes from elsewhere: bytecode is not checked when it is loaded).
    // 1, or 0 after a syntax error went to the reporter.
    int CompileToBytecode(const char* script, int length, const char* filename, std::string& bytecode);
    // Loads bytecode made by CompileToBytecode and runs it as global code of this context: its
    // declarations become this context's globals. 1 with the completion value in result (may
    // be null), or 0 after the error went to the reporter.
    int EvaluateBytecode(const std::string& bytecode, qxJSValue* result);
    // As EvaluateBytecode, for programs that the heap's contexts run one after another (the
    // alert rounds' counters and script files): a context with shared built-ins loads the
    // program once per heap, and later such contexts run the loaded program again, bound for
    // the run to their own global scope, exactly as a program they had loaded themselves. The
    // bytecode object names the program (the heap keeps it while it keeps the program); other
    // contexts load it each time.
    int EvaluateKeptBytecode(const std::shared_ptr<const std::string>& bytecode, qxJSValue* result);

    // The value of a property (getters and lazy nodes resolve); undefined when missing.
    qxJSValue LookupProperty(qxJSObject object, const char* name);
    qxJSValue LookupElement(qxJSObject object, int index);
    // The length of an array; -1 for anything else.
    int GetArrayLength(qxJSObject object);
    // 0 when the property is missing or undefined, else its qxJSTYPE_ code.
    int GetPropertyType(qxJSObject object, const char* name);
    // The property as text into out: a function is called (object as "this", no arguments)
    // and its result, converted to a string, replaces the property; an array gives ArrayToText;
    // other objects fail; any other value is converted and stored back as a string. A missing
    // property leaves out unchanged. 1, or 0 when a call or conversion fails (out unchanged).
    int GetPropertyAsText(qxJSObject object, const char* name, qxString& out);
    // GetPropertyAsText for every own enumerable property of object whose name is one of
    // names[0..count), in the object's order, in one request: found(index into names, text)
    // for each one that is not missing (a function's text stored back, so a later function of
    // the object reads it as text). 1, or 0 when a call or conversion fails (found was called
    // for the properties before it). With a gate, names[gateIndex] is read before the others
    // (found for it as for them) and gate(its text, "" when missing) false leaves the others
    // unread.
    int GetOwnPropertiesAsText(qxJSObject object, const char* const* names, int count,
                               const std::function<void(int, const std::string&)>& found, int gateIndex = -1,
                               const std::function<bool(const std::string&)>& gate = nullptr);
    // Appends "[" , the elements converted to strings in double quotes separated by ", ",
    // and "]". 1, or 0 when array is no array or an element cannot be converted.
    int ArrayToText(qxJSObject array, qxString& out);

    // A pointer kept with the object (on a lazy node: with its target). 1 or 0.
    int SetPrivate(qxJSObject object, void* pointer);
    void* GetPrivate(qxJSObject object);

    // The own enumerable property names into *ids (an empty array on failure); 1 or 0.
    int Enumerate(qxJSObject object, qxJSIdArray** ids);
    // Frees *ids and empties the place. 1.
    static int DestroyIdArray(qxJSIdArray** ids);
    // The name of an id, null for none.
    static const char* IdToText(qxJSId id) { return id ? id->c_str() : nullptr; }

    // Reports text (as the whole message, never a format) once per context. Called while an
    // operation of this context is running (a native function called by its script, a
    // resolver), it throws a script error that stops the script (a later call stops it
    // without a second report); the reporter receives the error when it leaves the
    // evaluation uncaught. Called outside any operation, the first call goes to the reporter
    // at once. Returns 0, so that a native function can return it.
    int ReportError(const char* text);
    int HasReportedError() const { return m_errorReported; }
    // ReportError calls of this context so far (the first and the silent later ones).
    int GetErrorCallCount() const { return m_errorCalls; }

    // The first attempt of this context's scripts to change a guarded built-in: the TypeError's
    // text ("TypeError: Math is a built-in and cannot be changed"), also when the script caught
    // it; "" when there was none. line receives the line of the script that made it (0 when
    // unknown). The counter editor's check refuses a definition that tried.
    const std::string& GetBuiltinChangeAttempt(int* line = nullptr) const {
        if (line) *line = m_builtinChangeLine;
        return m_builtinChange;
    }
    // Kept by the guards as they refuse a change (engine glue; the first one is kept).
    void NoteBuiltinChangeAttempt(const std::string& text, int line) {
        if (!m_builtinChange.empty()) return;
        m_builtinChange = text;
        m_builtinChangeLine = line;
    }

    // Sees every read through this context's lazy nodes after it resolved (null: none). The
    // observer is called with the heap held and must not call into the engine.
    void SetLazyReadObserver(qxJSLazyReadObserver* observer);
    qxJSLazyReadObserver* GetLazyReadObserver() const { return m_lazyObserver; }

private:
    friend class qxJSUnlockedScope;
    struct Op;
    template <class F>
    int Run(F&& body, int report);
    void ReportTop(duk_context* ctx);
    void Report(const char* message, const char* filename, int lineno);

    duk_context* m_ctx = nullptr;
    qxJSObject m_global = nullptr;
    qxString m_textBuffer;
    qxJSRuntime* m_runtime;
    void* m_owner;
    int m_errorReported = 0;
    int m_errorCalls = 0;
    qxJSLazyReadObserver* m_lazyObserver = nullptr;
    std::string m_builtinChange;
    int m_builtinChangeLine = 0;
    qxJSErrorReporter m_reporter;
    std::string m_stashKey;
    int m_running = 0;  // operations of this context in progress on its thread
    bool m_keepPrograms = false;  // kSharedBuiltins: EvaluateKeptBytecode keeps programs loaded
};

// A share of the time of a request for a part of a batch (one counter of a page or of an alert
// round). While the scope lives, every request its thread takes on any heap ends its scripts
// within ms of the scope's start (or at the request's own deadline, when that comes first;
// scopes nest, an inner one never ends later than the outer one), and a time-out of an
// operation inside it does not reach the context's reporter: TimedOut tells it instead, so that
// the caller fails that part alone. A request the thread already holds when the scope starts
// keeps its deadline. Holds no lock; belongs to the thread that made it.
class qxJSDeadlineScope {
public:
    explicit qxJSDeadlineScope(uint32_t ms);
    ~qxJSDeadlineScope();
    qxJSDeadlineScope(const qxJSDeadlineScope&) = delete;
    qxJSDeadlineScope& operator=(const qxJSDeadlineScope&) = delete;
    // 1 once an operation inside the scope ended at a deadline.
    int TimedOut() const { return m_timedOut; }
    // 1 once the scope's time has passed.
    int IsPastDeadline() const;

    // The innermost scope of the calling thread (null when none): engine glue.
    static qxJSDeadlineScope* Current();
    int64_t GetEnd() const { return m_end; }
    void NoteTimeOut() { m_timedOut = 1; }

private:
    qxJSDeadlineScope* m_outer;
    int64_t m_end;
    int m_timedOut = 0;
};

// The time of a batch of parts (the counters of a page or of an alert round) shared among them:
// the batch has totalMs in all, counted from the budget's construction, and each part may take a
// quarter of what is left when it starts (Share, for its qxJSDeadlineScope). Parts that finish
// in time leave the rest to the others; one that runs away costs them a quarter of what was left,
// and any number of them no more than totalMs together.
class qxJSTimeBudget {
public:
    explicit qxJSTimeBudget(uint32_t totalMs);
    // Milliseconds the part starting now may take (0 once the batch's time is spent).
    uint32_t Share() const;

private:
    int64_t m_end;
};

// Releases the heap's request held by this thread for the scope's life (duk_suspend, then
// the lock released) and takes it back at the end (the lock, then duk_resume), so that other
// threads use the heap while this one waits. Construct it in a native function around a
// blocking wait; script values must not be touched inside the scope. Does nothing when the
// thread does not hold the heap.
class qxJSUnlockedScope {
public:
    explicit qxJSUnlockedScope(duk_context* ctx);
    ~qxJSUnlockedScope();
    qxJSUnlockedScope(const qxJSUnlockedScope&) = delete;
    qxJSUnlockedScope& operator=(const qxJSUnlockedScope&) = delete;
    // 1 once the deadline of the request this scope released has passed (0 without one), so
    // that a wait inside the scope can give up in time.
    int IsPastDeadline() const;

private:
    duk_context* m_ctx = nullptr;
    qxJSRuntime::State* m_state = nullptr;
    duk_thread_state m_threadState;
    int m_depth = 0;
    int64_t m_deadline = 0;
    int m_ended = 0;
};

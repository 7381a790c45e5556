// Our Duktape configuration: the packaged duk_config.h with the options the script engine
// relies on turned on. Found before the packaged file because its directory comes first on
// the include path of every target (cmake/duktape.cmake).
#ifndef QV_DUK_CONFIG_WRAPPER_H
#define QV_DUK_CONFIG_WRAPPER_H

// Duktape's C++ exception classes derive from std::runtime_error; offsetof for the check below.
#include <cstddef>
#include <exception>
#include <stdexcept>

#ifndef QV_DUKTAPE_PACKAGED_CONFIG
#define QV_DUKTAPE_PACKAGED_CONFIG "/usr/share/duktape/duk_config.h"
#endif
#include QV_DUKTAPE_PACKAGED_CONFIG

// Errors unwind with C++ exceptions instead of longjmp, so destructors in native functions run.
#undef DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_CPP_EXCEPTIONS

// The executor calls the interrupt handler every so many bytecode instructions; the handler
// asks qxJSInterruptCheck whether the evaluation running on the heap has passed its deadline
// (or ended for want of memory) and then keeps throwing a RangeError ("execution timeout")
// until the script has unwound.
#undef DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_INTERRUPT_COUNTER

// The check is expanded inside the executor's interrupt handler, whose thread (thr) and next
// interval in instructions (ctr) it hands over as well: the interval is set from the wall time
// the last one took, so that a loop of slow built-ins (a join of a long array per instruction)
// is checked as often as a loop of plain instructions, and the heap learns where its running
// thread's countdown is kept, so that its allocator can bring the next check forward when the
// deadline passes inside a built-in (src/qxjscontext.cpp). udata is the heap's user data.
duk_bool_t qxJSInterruptCheck(void* udata, duk_int_t* nextInterval, void* runningThread, duk_size_t counterOffset);
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) \
    qxJSInterruptCheck((udata), &ctr, (void*)&thr->heap->curr_thread, \
                       (duk_size_t)offsetof(duk_hthread, interrupt_counter))

#endif

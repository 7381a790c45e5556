// Our Duktape configuration: the packaged duk_config.h with the options the script engine
// relies on turned on. Found before the packaged file because its directory comes first on
// the include path of every target (cmake/duktape.cmake).
#ifndef QV_DUK_CONFIG_WRAPPER_H
#define QV_DUK_CONFIG_WRAPPER_H

// Duktape's C++ exception classes derive from std::runtime_error.
#include <exception>
#include <stdexcept>

#ifndef QV_DUKTAPE_PACKAGED_CONFIG
#define QV_DUKTAPE_PACKAGED_CONFIG "/usr/share/duktape/duk_config.h"
#endif
#include QV_DUKTAPE_PACKAGED_CONFIG

// Errors unwind with C++ exceptions instead of longjmp, so destructors in native functions run.
#undef DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_CPP_EXCEPTIONS

// The executor calls the interrupt handler every so many instructions; the handler asks
// qxJSDeadlineExpired whether the evaluation running on the heap has passed its deadline and
// then keeps throwing a RangeError ("execution timeout") until the script has unwound.
#undef DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_INTERRUPT_COUNTER

// udata is the heap's user data (the runtime's state, src/qxjscontext.cpp).
duk_bool_t qxJSDeadlineExpired(void* udata);
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) qxJSDeadlineExpired((udata))

#endif

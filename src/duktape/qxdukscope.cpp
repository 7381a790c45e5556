// The engine itself (the amalgamated source that cmake/duktape.cmake copies into the build
// tree) and, in the same translation unit, the one function of ours that needs its internal
// types: a compiled function's scope fields are not reachable through the public interface.
#include "duktape.c"

#include "qxdukscope.h"

int qxDukBindToGlobalScope(duk_context* ctx, void* program, duk_context* scopeOf) {
    duk_hthread* thr = static_cast<duk_hthread*>(ctx);
    duk_hthread* scope = static_cast<duk_hthread*>(scopeOf);
    duk_hobject* object = static_cast<duk_hobject*>(program);
    if (!thr || !scope || !object || !DUK_HOBJECT_IS_COMPFUNC(object)) return 0;
    // Global code only: a function with an environment of its own (NEWENV) or a name binding
    // (an extra scope holding its own name) resolves names through scopes bound elsewhere.
    if (DUK_HOBJECT_HAS_NEWENV(object) || DUK_HOBJECT_HAS_NAMEBINDING(object)) return 0;
    duk_hobject* env = scope->builtins[DUK_BIDX_GLOBAL_ENV];
    if (!env) return 0;
    duk_hcompfunc* function = reinterpret_cast<duk_hcompfunc*>(object);
    duk_hobject* lex = DUK_HCOMPFUNC_GET_LEXENV(thr->heap, function);
    duk_hobject* var = DUK_HCOMPFUNC_GET_VARENV(thr->heap, function);
    if (lex == env && var == env) return 1;
    DUK_HOBJECT_INCREF(thr, env);
    DUK_HOBJECT_INCREF(thr, env);
    DUK_HCOMPFUNC_SET_LEXENV(thr->heap, function, env);
    DUK_HCOMPFUNC_SET_VARENV(thr->heap, function, env);
    // The scopes let go may be garbage now: left to the next collection, so that nothing
    // (no finalizer) runs from here.
    if (lex) DUK_HOBJECT_DECREF_NORZ(thr, lex);
    if (var) DUK_HOBJECT_DECREF_NORZ(thr, var);
    return 1;
}

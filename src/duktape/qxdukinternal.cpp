// The engine itself (the amalgamated source that cmake/duktape.cmake copies into the build
// tree) and, in the same translation unit, the functions of ours that need its internal types
// (qxdukinternal.h).
#include "duktape.c"

#include "qxdukinternal.h"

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

int qxDukOwnNames(duk_context* ctx, duk_idx_t idx, void (*found)(void* data, const char* name, size_t length),
                  void* data) {
    duk_hthread* thr = static_cast<duk_hthread*>(ctx);
    if (!thr || !found || !duk_is_object(ctx, idx)) return 0;
    duk_hobject* object = duk_get_hobject(thr, idx);
    if (!object || DUK_HOBJECT_HAS_EXOTIC_BEHAVIOR(object) || DUK_HOBJECT_HAS_VIRTUAL_PROPERTIES(object)) return 0;
    // The entry part holds the string and symbol keys in insertion order (a deleted one leaves
    // an empty slot); array indices of the object, if any, are in its array part, which a for-in
    // walk gives first and which holds no string names.
    const duk_uint32_t count = DUK_HOBJECT_GET_ENEXT(object);
    for (duk_uint32_t i = 0; i < count; ++i) {
        duk_hstring* key = DUK_HOBJECT_E_GET_KEY(thr->heap, object, i);
        if (!key || DUK_HSTRING_HAS_SYMBOL(key)) continue;
        if (!(DUK_HOBJECT_E_GET_FLAGS(thr->heap, object, i) & DUK_PROPDESC_FLAG_ENUMERABLE)) continue;
        found(data, reinterpret_cast<const char*>(DUK_HSTRING_GET_DATA(key)), DUK_HSTRING_GET_BYTELEN(key));
    }
    return 1;
}

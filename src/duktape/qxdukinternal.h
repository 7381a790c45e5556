// Two engine operations that Duktape's public interface does not offer and the alert rounds
// need, written against the engine's internal types (src/duktape/qxdukinternal.cpp is compiled
// together with the amalgamated source: it includes duktape.c).
//
// qxDukBindToGlobalScope moves a loaded program into another context's global scope. A program
// loaded from bytecode (duk_load_function) is tied to the global scope of the Duktape thread
// that loaded it: its declarations and its unqualified names resolve there. A heap that runs the
// same programs in one context after another (the alert rounds) loads each once and, before
// each run, binds it to the running context's global scope, so that it runs exactly as if that
// context had loaded it; after the run it is bound to a scope that outlives every context (the
// heap's base thread), so that it keeps nothing of the context alive.
//
// qxDukOwnNames lists an object's own enumerable names as a for-in walk of it would, without
// making the enumerator object that duk_enum makes.
#pragma once

#include <cstddef>

#include "duktape.h"

// Binds the program (a heap pointer of a function duk_load_function made from bytecode of
// global code) to the global scope of the thread scopeOf. 1 on success; 0 when the object is no
// such program (a function with a scope of its own, a native or bound function), which is then
// left as it was. Needs the heap's request; changes nothing else and calls no script.
int qxDukBindToGlobalScope(duk_context* ctx, void* program, duk_context* scopeOf);

// Calls found(data, name, length) for each own enumerable property of the ordinary object at
// idx whose key is a string (not a symbol, not an array index kept apart), in insertion order:
// the string keys of a for-in walk, in its order. 1 when the object was walked; 0 (nothing
// called) for anything else: not an object, or one with exotic behaviour or virtual properties
// (an array, a string or buffer object, arguments, a Proxy), for which the caller enumerates.
// Runs no script; found must not touch the engine.
int qxDukOwnNames(duk_context* ctx, duk_idx_t idx, void (*found)(void* data, const char* name, size_t length),
                  void* data);

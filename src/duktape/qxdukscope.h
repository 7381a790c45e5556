// qxDukBindToGlobalScope: moves a loaded program into another context's global scope.
//
// A program loaded from bytecode (duk_load_function) is tied to the global scope of the
// Duktape thread that loaded it: its declarations and its unqualified names resolve there. A
// heap that runs the same programs in one context after another (the alert rounds) loads each
// once and, before each run, binds it to the running context's global scope, so that it runs
// exactly as if that context had loaded it; after the run it is bound to a scope that outlives
// every context (the heap's base thread), so that it keeps nothing of the context alive.
#pragma once

#include "duktape.h"

// Binds the program (a heap pointer of a function duk_load_function made from bytecode of
// global code) to the global scope of the thread scopeOf. 1 on success; 0 when the object is no
// such program (a function with a scope of its own, a native or bound function), which is then
// left as it was. Needs the heap's request; changes nothing else and calls no script.
int qxDukBindToGlobalScope(duk_context* ctx, void* program, duk_context* scopeOf);

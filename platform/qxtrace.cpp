// Start-up and shut-down trace.
#include "platform/qxtrace.h"

#include <atomic>

namespace {
// Hands trace steps to one process-wide hook, kept atomic because threads may set and read it
// concurrently.
std::atomic<qxTraceHook> s_hook{nullptr};
}  // namespace

void qxSetTraceHook(qxTraceHook hook) { s_hook.store(hook); }

void qxTrace(const char* step) {
    qxTraceHook hook = s_hook.load(std::memory_order_acquire);
    if (hook) hook(step);
}

// The server's script heaps made current (what GetApp gives) with the main heap held by a long
// script on a thread of its own: what a page's evaluation meets while another user's script runs
// until its deadline. The script's run ends by its deadline; the destructor waits for it and
// puts the previous application back.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "service/app.h"
#include "src/qxjscontext.h"

namespace qvtest {

class BusyMainHeap {
public:
    BusyMainHeap() : m_saved(g_AppRef) {}
    ~BusyMainHeap() {
        if (m_thread.joinable()) m_thread.join();
        g_AppRef = m_saved;
    }
    BusyMainHeap(const BusyMainHeap&) = delete;
    BusyMainHeap& operator=(const BusyMainHeap&) = delete;

    // Makes the heaps (with their page and alert pools), then runs script on the main heap with
    // the deadline timeoutMs and its errors to reporter; true once the main heap is held.
    bool Start(uint32_t timeoutMs, const char* script, qxJSErrorReporter reporter = nullptr, void* owner = nullptr) {
        if (m_app.Init() != 1 || m_app.GetJSRuntimesPerPool() <= 0) return false;
        m_current = &m_app;
        g_AppRef = &m_current;
        qxJSRuntime* main = m_app.GetMainJSRuntime();
        main->SetTimeoutMs(timeoutMs);
        m_thread = std::thread([this, main, script, reporter, owner] {
            qxJSContext cx(main, reporter, owner);
            const auto start = std::chrono::steady_clock::now();
            cx.EvaluateScript(script, -1, "runaway.js", 1, nullptr);
            m_took = std::chrono::steady_clock::now() - start;
            m_done = true;
        });
        for (int i = 0; i < 500 && !main->IsBusy() && !m_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return main->IsBusy();
    }
    // Whether the long script has ended, and how long it ran (after Wait).
    bool Done() const { return m_done.load(); }
    std::chrono::steady_clock::duration Wait() {
        if (m_thread.joinable()) m_thread.join();
        return m_took;
    }
    App& GetApp() { return m_app; }

private:
    App** m_saved;
    App m_app;
    App* m_current = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::chrono::steady_clock::duration m_took{};
};

}  // namespace qvtest

// An environment variable set for a while (a fixture's set-up to its tear-down) and then put
// back as it was: the earlier value again, or unset when there was none.
#pragma once

#include <stdlib.h>

#include <string>

namespace qvtest {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() { Restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets name to value; the value before the first Set since the last Restore is kept.
    void Set(const char* name, const std::string& value)
    {
        if (!m_active) {
            m_name = name;
            const char* old = getenv(name);
            m_had = old != nullptr;
            m_old = old ? old : "";
            m_active = true;
        }
        setenv(name, value.c_str(), 1);
    }
    // Puts the earlier value back (nothing when Set was not called).
    void Restore()
    {
        if (!m_active) return;
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
        m_active = false;
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
    bool m_active = false;
};

}  // namespace qvtest

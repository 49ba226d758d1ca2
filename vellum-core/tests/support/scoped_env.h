#pragma once

// An environment variable set for the length of a scope.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vellum::tests {

// Sets `name` to `value` (or unsets it, for null) and puts back what it found on destruction.
// It calls no tzset: a change of TZ must be seen by the code under test on its own.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : m_name(std::move(name))
    {
        if (const char* old = std::getenv(m_name.c_str()))
            m_saved = old;
        set(value);
    }
    ~ScopedEnv() { set(m_saved ? m_saved->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) const
    {
        if (value)
            ::setenv(m_name.c_str(), value, 1);
        else
            ::unsetenv(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_saved;
};

} // namespace vellum::tests

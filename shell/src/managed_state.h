#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vellum::shell {

// Type-keyed state that plug-ins register once and read from any thread.
class ManagedState {
public:
    // Registers the value unless a value of that type is already managed; gives the one in force.
    template <class T>
    std::shared_ptr<T> manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_values.try_emplace(std::type_index(typeid(T)), std::move(value));
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // The managed value of that type, or null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_values;
};

} // namespace vellum::shell

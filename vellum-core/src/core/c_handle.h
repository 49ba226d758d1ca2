#pragma once

// The shapes of the owners of C handles, whichever library they come from. The owners
// themselves stay in the area that uses the library (crypto/openssl_ptr.h, ra/xml_ptr.h,
// ra/curl_ptr.h), so that its headers stay there too.

#include <memory>
#include <utility>

#include "common/free_with.h"

namespace vellum::core {

// The deleter of a unique owner, the shell's as well.
using common::FreeWith;

// A counted reference to a C library's object: a copy takes another reference to the same
// object (shared, not duplicated); destruction gives one back.
template <class T, auto UpRef, auto Free>
class SharedRef {
public:
    SharedRef() = default;
    // Takes over a reference the caller owns.
    [[nodiscard]] static SharedRef adopt(T* p) noexcept
    {
        SharedRef r;
        r.m_p = p;
        return r;
    }
    // Takes a new reference of its own.
    [[nodiscard]] static SharedRef share(T* p) noexcept
    {
        if (p != nullptr)
            UpRef(p);
        return adopt(p);
    }
    SharedRef(const SharedRef& other) noexcept : m_p(other.m_p)
    {
        if (m_p != nullptr)
            UpRef(m_p);
    }
    SharedRef(SharedRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    SharedRef& operator=(SharedRef other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~SharedRef()
    {
        if (m_p != nullptr)
            Free(m_p);
    }

    [[nodiscard]] T* get() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Gives the reference to the caller.
    [[nodiscard]] T* release() noexcept { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

} // namespace vellum::core

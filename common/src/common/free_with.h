#pragma once

namespace vellum::common {

// The deleter of a std::unique_ptr that owns a C library's object: hands the pointer to the
// library's own free function.
template <auto F>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept
    {
        F(p);
    }
};

} // namespace vellum::common

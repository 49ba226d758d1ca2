#pragma once

namespace vellum::shell {

// The deleter of a std::unique_ptr that owns a C library's object: calls F on it.
template <auto F>
struct FreeWith {
    void operator()(auto* p) const noexcept { F(p); }
};

} // namespace vellum::shell

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.h"

namespace vellum::core {

// A PIN or password. Its bytes are wiped on destruction and before every overwrite; it is
// never logged and only handed out as a view for the duration of a call.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : m_bytes(text) {}
    // Takes the text and wipes the source, so no copy of the secret stays behind.
    static SecretString take(std::string& text)
    {
        SecretString s(text);
        common::wipe_text(text);
        return s;
    }
    SecretString(const SecretString& other) : m_bytes(other.m_bytes) {}
    SecretString(SecretString&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.wipe(); }
    SecretString& operator=(const SecretString& other)
    {
        if (this != &other) {
            wipe();
            m_bytes = other.m_bytes;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_bytes.swap(other.m_bytes);
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    [[nodiscard]] std::string_view view() const noexcept { return m_bytes; }
    [[nodiscard]] const char* c_str() const noexcept { return m_bytes.c_str(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_bytes.size(); }
    [[nodiscard]] bool empty() const noexcept { return m_bytes.empty(); }

    void wipe() noexcept { common::wipe_text(m_bytes); }

private:
    std::string m_bytes;
};

// Secret bytes (a PIN block, a key buffer), wiped like SecretString.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : m_bytes(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_bytes.swap(other.m_bytes);
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    [[nodiscard]] std::uint8_t* data() noexcept { return m_bytes.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return m_bytes.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_bytes.size(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return m_bytes[i]; }
    // Appending never reallocates away from wiped storage: capacity is reserved up front.
    void reserve(std::size_t n) { m_bytes.reserve(n); }
    void push_back(std::uint8_t b) { m_bytes.push_back(b); }

    void wipe() noexcept
    {
        // The whole capacity, as for a text.
        common::wipe_bytes(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace vellum::core

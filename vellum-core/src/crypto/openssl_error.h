#pragma once

// OpenSSL's error queue, read into the core's errors.

#include <string>

#include <openssl/err.h>

#include "core/error.h"

namespace vellum::core::crypto {

// Takes every record OpenSSL queued on this thread (oldest first) and renders them as the
// payload of a `crypto` error; the queue is empty afterwards. An empty queue gives
// "OpenSSL error".
[[nodiscard]] CoreError crypto_error_from_openssl();

// The rendering of the queue alone (drains it as well).
[[nodiscard]] std::string openssl_error_text();

// Empties this thread's OpenSSL error queue when it goes out of scope, so that a failure
// handled locally does not leak its records into the next error message.
class OpensslErrorGuard {
public:
    OpensslErrorGuard() = default;
    OpensslErrorGuard(const OpensslErrorGuard&) = delete;
    OpensslErrorGuard& operator=(const OpensslErrorGuard&) = delete;
    ~OpensslErrorGuard() { ERR_clear_error(); }
};

} // namespace vellum::core::crypto

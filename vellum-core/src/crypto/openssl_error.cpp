/*
 * Drains the calling thread's OpenSSL error queue into one line: each record is rendered as
 * colon-separated fields, the code, library, function, reason, file, line and any text data, and
 * records are joined by ", ". A library or reason without a known name is shown by its number.
 * crypto_error_from_openssl wraps this text as a `crypto` error.
 */
#include "crypto/openssl_error.h"

#include <fmt/format.h>

namespace vellum::core::crypto {

std::string openssl_error_text()
{
    std::string out;
    const char* file = nullptr;
    int line = 0;
    const char* func = nullptr;
    const char* data = nullptr;
    int flags = 0;
    // Each call removes the oldest record, and a zero code means the queue is empty, which ends
    // the loop.
    while (const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
        if (!out.empty())
            out += ", ";
        const char* lib = ERR_lib_error_string(code);
        const char* reason = ERR_reason_error_string(code);
        const std::string lib_text = lib ? std::string(lib) : fmt::format("lib({})", ERR_GET_LIB(code));
        // OpenSSL 3 records no function codes, so an unnamed function is always func(0).
        const std::string func_text = (func && *func) ? std::string(func) : std::string("func(0)");
        const std::string reason_text = reason ? std::string(reason) : fmt::format("reason({})", ERR_GET_REASON(code));
        // The data is appended only when the library flags it as a text string; otherwise that
        // field stays empty.
        const char* extra = (data && (flags & ERR_TXT_STRING)) ? data : "";
        // The code is printed as 8 upper-case hex digits, so 0xABC appears as 00000ABC.
        out += fmt::format("error:{:08X}:{}:{}:{}:{}:{}:{}", code, lib_text, func_text, reason_text, file ? file : "",
                           line, extra);
    }
    if (out.empty())
        out = "OpenSSL error";
    return out;
}

CoreError crypto_error_from_openssl()
{
    return CoreError::crypto(openssl_error_text());
}

} // namespace vellum::core::crypto

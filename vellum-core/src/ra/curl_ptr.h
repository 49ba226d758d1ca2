#pragma once

// libcurl, loaded on first use, and one owner type per libcurl handle the core uses. Include
// only from ra's sources and from headers internal to it: raw curl types do not cross its
// public interface.

#include <expected>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace vellum::core::ra {

// libcurl's entry points the core calls. Linked at start, libcurl would bring a dozen more
// libraries (TLS, Kerberos, LDAP, SSH, ...) into every start of the application, before its
// window shows; it is loaded with the first HTTP client instead.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    void (*easy_reset)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// The installed libcurl, loaded and globally initialised once; else why it could not be.
std::expected<const CurlLibrary*, std::string> curl_library();

// Loads the library of that file name and closes it again (tests).
std::expected<void, std::string> try_load_curl_library(const char* file);

// Handles exist only once the library is loaded.
struct CurlEasyFree {
    void operator()(CURL* handle) const noexcept { (*curl_library())->easy_cleanup(handle); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { (*curl_library())->slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

} // namespace vellum::core::ra

#pragma once

// One owner type per libcurl handle the core uses. Include only from sources and from headers
// internal to the core: raw curl types do not cross the core's public interface.

#include <memory>

#include <curl/curl.h>

#include "core/openssl_ptr.h" // FreeWith

namespace vellum::core {

using CurlEasyPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CurlSharePtr = std::unique_ptr<CURLSH, FreeWith<curl_share_cleanup>>;
using CurlUrlPtr = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;

} // namespace vellum::core

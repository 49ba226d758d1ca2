// libcurl is loaded with the first HTTP client, not at the start of the process.

#include "ra/curl_ptr.h"

#include <gtest/gtest.h>

namespace vellum::core::ra {
namespace {

TEST(CurlLibrary, IsLoadedOnFirstUseAndAMissingOneIsReported)
{
    const auto missing = try_load_curl_library("libcurl-absent.so.4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot load libcurl: libcurl-absent.so.4: ")) << missing.error();

    const auto library = curl_library();
    ASSERT_TRUE(library) << library.error();
    EXPECT_STREQ((*library)->easy_strerror(CURLE_OK), "No error");
    EXPECT_EQ(curl_library().value(), *library);
}

} // namespace
} // namespace vellum::core::ra

/*
 * Tests asset lookup over tables built by TestAssets. serve_asset tries the exact path, then the
 * path plus ".html", then the path's index.html, and finally the root /index.html, and reports the
 * path it served and a content type chosen by extension. Lookup fails when there is no root index
 * or when the stored bytes cannot be decompressed, and every get decompresses into a fresh buffer.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include "test_assets.h"

namespace vellum::shell {
namespace {

// A missing asset shows as "(none)", so a failed lookup reads plainly in the comparison output.
std::string text(const std::optional<ServedAsset>& served)
{
    return served ? std::string(served->bytes.begin(), served->bytes.end()) : std::string("(none)");
}

TEST(AssetServing, ExactThenHtmlThenIndexThenRoot)
{
    test::TestAssets assets({{"/index.html", "root"},
                             {"/about.html", "about"},
                             {"/docs/index.html", "docs"},
                             {"/app.js", "js"},
                             {"/style.css", "css"},
                             {"/_app/version.json", "{\"version\":\"1\"}"},
                             {"/logo.png", "\x89PNG"}});
    const auto table = assets.table();
    struct Case {
        std::string path;
        std::string served_path;
        std::string body;
        std::string type;
    };
    // "" and "app.js" are read as rooted paths. "/APP.JS" matches nothing because matching is
    // case-sensitive, so it gets the root page, as any unknown path does.
    const std::vector<Case> cases{
        {"", "/index.html", "root", "text/html; charset=utf-8"},
        {"/", "/index.html", "root", "text/html; charset=utf-8"},
        {"/about", "/about.html", "about", "text/html; charset=utf-8"},
        {"/docs", "/docs/index.html", "docs", "text/html; charset=utf-8"},
        {"/docs/", "/docs/index.html", "docs", "text/html; charset=utf-8"},
        {"/nothing/here", "/index.html", "root", "text/html; charset=utf-8"},
        {"/APP.JS", "/index.html", "root", "text/html; charset=utf-8"},
        {"/app.js", "/app.js", "js", "text/javascript; charset=utf-8"},
        {"app.js", "/app.js", "js", "text/javascript; charset=utf-8"},
        {"/style.css", "/style.css", "css", "text/css; charset=utf-8"},
        {"/_app/version.json", "/_app/version.json", "{\"version\":\"1\"}", "application/json"},
        {"/logo.png", "/logo.png", "\x89PNG", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = serve_asset(table, c.path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served_path);
        EXPECT_EQ(text(served), c.body);
        EXPECT_EQ(served->content_type, c.type);
    }
}

TEST(AssetServing, FailsWithoutIndexAndOnCorruptBytes)
{
    test::TestAssets assets(std::vector<std::pair<std::string, std::string>>{{"/a.js", "a"}});
    // Without /index.html an unmatched path has nothing to fall back to, while an exact match
    // still serves.
    EXPECT_FALSE(serve_asset(assets.table(), "/missing").has_value());
    EXPECT_TRUE(serve_asset(assets.table(), "/a.js").has_value());

    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    const AssetEntry entries[] = {{"/index.html", garbage}};
    // An entry whose bytes do not decompress makes get fail, and serving "/" then fails as well
    // rather than serving anything.
    const AssetTable table(entries, {});
    EXPECT_FALSE(table.get("/index.html").has_value());
    EXPECT_FALSE(serve_asset(table, "/").has_value());
}

TEST(AssetServing, EveryLookupDecompressesAnew)
{
    test::TestAssets assets(
        std::vector<std::pair<std::string, std::string>>{{"/index.html", std::string(100000, 'x')}});
    const auto table = assets.table();
    auto first = table.get("/index.html");
    auto second = table.get("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 100000u);
    // Distinct data pointers for two lookups of one path show that decompressed bytes are not
    // cached between calls.
    EXPECT_NE(first->data(), second->data());
}

} // namespace
} // namespace vellum::shell

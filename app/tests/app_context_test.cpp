/*
 * Checks the application context built from the page assets. It covers the set of commands the
 * window may call, per plug-in and per window, and the URLs the opener accepts. It compares the
 * vellum plug-in's permission manifest with its command table and checks the window's identity and
 * size. It also checks the embedded page build against the files of VELLUM_PAGE_DIST_DIR. The
 * context tests share one context, built on first use by context(). The asset tests hash scripts
 * with OpenSSL to match them against the hashes the table lists for the document.
 */
#include "app_context.h"
#include "dispatch/command_table.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "page_assets.h"

namespace vellum::app {
namespace {

namespace fs = std::filesystem;

const shell::Context& context()
{
    // Built once on the first call and kept for the process, so every test reads the same context
    // and none pays for building it again.
    static const shell::Context c = app_context(page_assets());
    return c;
}

TEST(PermittedSet, HoldsExactlyTheApplicationsCommands)
{
    const auto& permitted = context().permitted;
    // The total equals the sum of the counts below (15+1+1+2+8+4+5+22+8+1+12+4+28 = 111), so every
    // entry belongs to one of these plug-ins; an empty denied list means no deny permission took
    // effect.
    EXPECT_EQ(permitted.entries().size(), 111u);
    EXPECT_TRUE(permitted.denied().empty());

    struct Count {
        std::string plugin;
        std::size_t commands;
    };
    const std::vector<Count> counts{{"vellum", 15}, {"dialog", 1},  {"log", 1},    {"opener", 2}, {"app", 8},
                                    {"event", 4},   {"image", 5},   {"menu", 22},  {"path", 8},   {"resources", 1},
                                    {"tray", 12},   {"webview", 4}, {"window", 28}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.plugin);
        // Keys read plugin:<name>|<command>; the trailing bar keeps one plug-in's prefix from
        // matching another whose name begins the same way.
        const auto prefix = "plugin:" + c.plugin + "|";
        const auto n = std::ranges::count_if(permitted.entries(),
                                             [&](const auto& e) { return e.first.starts_with(prefix); });
        EXPECT_EQ(static_cast<std::size_t>(n), c.commands);
    }
    // Not only the right number: each command the vellum plug-in declares must be present under
    // its own key.
    for (const auto& command : vellum_commands())
        EXPECT_TRUE(permitted.contains("plugin:vellum|" + command)) << command;
}

TEST(PermittedSet, AdmitsOnlyWindowMainOfTheOwnPage)
{
    const auto& permitted = context().permitted;
    struct Case {
        std::string key;
        std::string window;
        bool own_page;
        bool allowed;
    };
    // Dialog admits only open and opener only open_url and reveal_item_in_dir; a vellum command is
    // refused from a page that is not the application's own, and a name differing only in case is
    // refused.
    const std::vector<Case> cases{
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|message", "main", true, false},
        {"plugin:dialog|confirm", "main", true, false},
        {"plugin:dialog|ask", "main", true, false},
        {"plugin:dialog|save", "main", true, false},
        {"plugin:opener|open_url", "main", true, true},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:opener|reveal_item_in_dir", "main", true, true},
        {"plugin:log|log", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:vellum|submit_pin", "main", true, true},
        {"plugin:vellum|submit_pin", "main", false, false},
        {"plugin:vellum|Submit_pin", "main", true, false},
        {"plugin:vellum|nothing", "main", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(permitted.admit(c.key, c.window, c.own_page) == shell::Admission::allowed, c.allowed);
    }
    // From a window other than main nothing is admitted, even on the own page, and each entry
    // lists main as its only window.
    for (const auto& [key, entry] : permitted.entries()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(permitted.admit(key, "second", true), shell::Admission::denied);
        EXPECT_EQ(entry.windows, std::set<std::string>{"main"});
    }
}

TEST(PermittedSet, OpenUrlScope)
{
    const auto& permitted = context().permitted;
    struct Case {
        std::string url;
        bool allowed;
    };
    // Only lower-case http, https, mailto and tel schemes pass; file, javascript and ftp are
    // refused, and so is an upper-case HTTPS.
    const std::vector<Case> cases{{"https://www.ehealth.fgov.be/", true},
                                  {"http://example.org", true},
                                  {"mailto:a@b.be", true},
                                  {"tel:+3220000000", true},
                                  {"file:///etc/passwd", false},
                                  {"javascript:alert(1)", false},
                                  {"ftp://x", false},
                                  {"HTTPS://x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(permitted.scope_allows("opener", c.url), c.allowed);
    }
}

TEST(VellumManifest, AllowAndDenyForEveryCommandAndNoDenyUsed)
{
    const auto manifest = vellum_manifest();
    // One allow and one deny permission per command gives 30 entries for the 15 commands of the
    // default set.
    EXPECT_EQ(manifest.permissions.size(), 30u);
    const auto* defaults = manifest.find_set("default");
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->permissions.size(), 15u);
    EXPECT_EQ(defaults->permissions.front(), "allow-list-readers");
    EXPECT_EQ(defaults->permissions.back(), "allow-cancel-pin-request");
    for (const auto& command : vellum_commands()) {
        // Permission names use dashes where commands use underscores, so submit_pin maps to
        // allow-submit-pin and deny-submit-pin; each must name exactly that one command, and no
        // deny permission may sit in the default set.
        std::string dashed = command;
        std::ranges::replace(dashed, '_', '-');
        SCOPED_TRACE(command);
        const auto* allow = manifest.find_permission("allow-" + dashed);
        const auto* deny = manifest.find_permission("deny-" + dashed);
        ASSERT_NE(allow, nullptr);
        ASSERT_NE(deny, nullptr);
        EXPECT_EQ(allow->allow, std::vector<std::string>{command});
        EXPECT_EQ(deny->deny, std::vector<std::string>{command});
        EXPECT_EQ(std::ranges::count(defaults->permissions, "deny-" + dashed), 0);
    }
    EXPECT_FALSE(context().permitted.denied().contains("plugin:vellum|submit_pin"));
}

// The window may call exactly the commands that the plug-in's table answers, and the default
// set allows each of them once.
TEST(VellumManifest, PermissionsAndTheCommandTableAgree)
{
    std::set<std::string> permitted;
    // The plugin:vellum| prefix is stripped so the bare names compare with the table's rows.
    for (const auto& [key, entry] : context().permitted.entries())
        if (key.starts_with("plugin:vellum|"))
            permitted.insert(key.substr(std::string_view("plugin:vellum|").size()));
    std::set<std::string> rows;
    for (const auto& row : plugin::command_table()) {
        rows.emplace(row.name);
        // Looking a row up by its own name must give back that very row, not another row of the
        // same name.
        EXPECT_EQ(plugin::match_command(row.name), &row);
    }
    EXPECT_EQ(permitted, rows);
    std::set<std::string> defaults;
    const auto manifest = vellum_manifest();
    for (const auto& permission : manifest.find_set("default")->permissions) {
        ASSERT_TRUE(permission.starts_with("allow-")) << permission;
        // Drops the six letters of allow- and turns dashes back into underscores; insert reports
        // false when a command is allowed twice.
        std::string name = permission.substr(6);
        std::ranges::replace(name, '-', '_');
        EXPECT_TRUE(defaults.insert(name).second) << permission;
    }
    EXPECT_EQ(defaults, rows);
}

TEST(AppContext, IdentityAndWindow)
{
    const auto& c = context();
    EXPECT_EQ(c.identity.product_name, "Orvalis Tavrin");
    EXPECT_EQ(c.identity.version, "0.1.1");
    EXPECT_EQ(c.identity.identifier, "be.orvalis.tavrin");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Certificats eHealth — Orvalis");
    EXPECT_EQ(c.window.width, 980);
    EXPECT_EQ(c.window.height, 800);
    EXPECT_EQ(c.window.min_width, 720);
    EXPECT_EQ(c.window.min_height, 560);
    // 4096 bytes is 32 × 32 pixels × 4 channels, the size of window_icon_rgba.
    EXPECT_EQ(c.window_icon_rgba.size(), 4096u);
    EXPECT_FALSE(c.content_security_policy.has_value());
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Formats a script hash as a Content-Security-Policy source: SHA-256 of the bytes, Base64 encoded
// and quoted as 'sha256-…'. The 32-byte digest encodes to 44 characters, which fits the 64-byte
// buffer, and resize trims it to the length EVP_EncodeBlock returns.
std::string sha256_source(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(n))));
    return "'sha256-" + b64 + "'";
}

TEST(PageAssets, EveryFileOfThePageBuildIsServedUnchanged)
{
    const fs::path dist = VELLUM_PAGE_DIST_DIR;
    const auto& table = page_assets();
    const auto hashes = table.script_hashes_for("/index.html");
    std::size_t plain = 0, packed = 0, files = 0, scripts = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file())
            continue;
        // A file's path is taken relative to the build root with a leading slash, so
        // _app/version.json is looked up as /_app/version.json.
        const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
        SCOPED_TRACE(path);
        const auto bytes = read_file(e.path());
        const auto served = table.get(path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, bytes);
        ++files;
        plain += bytes.size();
        if (path.ends_with(".js")) {
            ++scripts;
            // Each script of the build has its hash listed exactly once for /index.html.
            EXPECT_EQ(std::ranges::count(hashes, sha256_source(bytes)), 1);
        }
    }
    for (const auto& entry : table.entries())
        packed += entry.compressed.size();
    // Equal counts mean the table holds no file the build lacks, and the document lists no hash
    // without a script.
    EXPECT_EQ(table.entries().size(), files);
    EXPECT_EQ(hashes.size(), scripts);
    // The entries must stay sorted by path.
    EXPECT_TRUE(std::ranges::is_sorted(table.entries(), {}, &shell::AssetEntry::path));
    // Compressed entries must together take less than half of the plain bytes.
    EXPECT_LT(packed * 2, plain) << "compressed " << packed << " of " << plain << " bytes";
}

TEST(PageAssets, RootAndUnknownPathsServeTheDocumentAndVersionIsJson)
{
    const auto& table = page_assets();
    const auto index = table.get("/index.html");
    ASSERT_TRUE(index.has_value());
    // The empty path, the root, an unknown path and a path lacking its extension all fall back to
    // the document, served as UTF-8 HTML.
    for (const char* path : {"", "/", "/no/such/page", "/index"}) {
        SCOPED_TRACE(path);
        const auto served = shell::serve_asset(table, path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->bytes, *index);
        EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    }
    const auto version = shell::serve_asset(table, "/_app/version.json");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->content_type, "application/json");
    // The JSON file is served with its own type and its bytes unchanged.
    EXPECT_EQ(version->bytes, read_file(fs::path(VELLUM_PAGE_DIST_DIR) / "_app/version.json"));
}

} // namespace
} // namespace vellum::app

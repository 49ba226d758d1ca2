/*
 * Table-driven tests of pure helpers: glob matching, command key parsing, permission resolution,
 * file-dialog extension patterns, the navigation check and file URI encoding. SCOPED_TRACE labels
 * each failing row with its input.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include "gtk/dialog_plugin.h"
#include "gtk/gtk_backend.h"
#include "plugins/opener_plugin.h"

namespace vellum::shell {
namespace {

TEST(Glob, StarMatchesAnyRun)
{
    struct Case {
        std::string pattern, text;
        bool match;
    };
    // "*" matches any run, including an empty one, so "tel:" matches "tel:*". Matching is anchored
    // at both ends, so "xmailto:a" fails. A text shorter than the literal prefix, such as
    // "https:/", fails too.
    const std::vector<Case> cases{{"https://*", "https://a/b?c", true},
                                  {"https://*", "https:/", false},
                                  {"*", "", true},
                                  {"a*b*c", "aXbYc", true},
                                  {"a*b*c", "aXbY", false},
                                  {"tel:*", "tel:", true},
                                  {"mailto:*", "xmailto:a", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

TEST(CommandKey, SplitsPluginAndCommand)
{
    auto k = parse_command_key("plugin:vellum|list_readers");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->plugin, "vellum");
    EXPECT_EQ(k->command, "list_readers");
    // Each bad key lacks the "plugin:" prefix or the "|" separator, or has an empty plugin or
    // command part.
    for (const char* bad : {"vellum|list_readers", "plugin:vellum", "plugin:|x", "plugin:x|", ""})
        EXPECT_FALSE(parse_command_key(bad)) << bad;
}

TEST(Resolve, UnknownReferencesFail)
{
    std::vector<PermissionManifest> manifests{make_command_manifest("p", {"a_b"}, {"a_b"})};
    // The command "a_b" is reached through the identifier "p:allow-a-b", with the underscore
    // written as a hyphen. That identifier resolves to "plugin:p|a_b".
    const auto resolved = resolve_permitted_set(manifests, {{"c", {"main"}, {"p:allow-a-b"}}});
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->contains("plugin:p|a_b"));
    // One unknown permission, or a prefix naming no manifest, makes the whole resolution fail. It
    // does not drop just that entry.
    EXPECT_FALSE(resolve_permitted_set(manifests, {{"c", {"main"}, {"p:allow-nothing"}}}));
    EXPECT_FALSE(resolve_permitted_set(manifests, {{"c", {"main"}, {"q:default"}}}));
}

TEST(Dialog, ExtensionsMatchUpperCaseToo)
{
    EXPECT_EQ(gtk::extension_patterns("p12"), (std::vector<std::string>{"*.p12", "*.P12"}));
    EXPECT_EQ(gtk::extension_patterns("acc-p12"), (std::vector<std::string>{"*.acc-p12", "*.ACC-P12"}));
    // An upper-case pattern is added only when it differs from the original. "123" has no letters,
    // so it yields a single pattern.
    EXPECT_EQ(gtk::extension_patterns("123"), (std::vector<std::string>{"*.123"}));
}

TEST(Navigation, OnlyTheApplicationsOrigin)
{
    struct Case {
        std::string uri;
        bool allowed;
    };
    // The host must be exactly "localhost". Extensions such as "localhost.evil" and "localhostx"
    // are refused, and "about:blank" is allowed.
    const std::vector<Case> cases{
        {"app://localhost/", true},   {"app://localhost/index.html", true}, {"app://localhost", true},
        {"about:blank", true},        {"app://localhost.evil/", false},     {"app://localhostx/", false},
        {"app://other/", false},      {"http://127.0.0.1:8000/", false},    {"data:text/html,<b>x</b>", false},
        {"file:///etc/passwd", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(gtk::is_app_uri(c.uri), c.allowed);
    }
}

TEST(Opener, FileUriEncodesEveryReservedByte)
{
    // The space, the two UTF-8 bytes of "é", "#" and "?" are all percent-encoded, while the
    // slashes stay as they are.
    EXPECT_EQ(file_uri("/home/a b/ké#?.p12"), "file:///home/a%20b/k%C3%A9%23%3F.p12");
}

} // namespace
} // namespace vellum::shell

// A sidecar written from any answer is one its reader takes: the warnings it keeps are bounded.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_limit.h"
#include "flow/pending.h"

namespace vellum::core::flow {
namespace {

// Builds a record whose n warnings all carry the same text in code, message and parameter, so the
// cut can be checked on each of the three.
SidecarRecord with_warnings(std::size_t n, const std::string& text)
{
    SidecarRecord r;
    r.common_name = "SSIN=85073100135";
    r.ssin = "85073100135";
    r.last_name = "Peeters";
    r.first_names = "Jan";
    r.public_key_identifier = "0A1B2C";
    r.warnings.assign(n, AntiPatternWarning{text, text, text});
    r.automatically_validated = false;
    return r;
}

// For each case the written text must fit in max_read_size, and reading it back gives min(n,
// max_sidecar_warnings) warnings, each field cut to at most max_sidecar_warning_text bytes.
TEST(SidecarBounds, TheWarningsKeptAreBoundedSoThatTheReaderTakesTheSidecar)
{
    // "é" is two bytes: a cut inside one keeps the character out whole.
    const std::string long_text = "x" + [] {
        // After the leading "x", character boundaries fall at odd byte offsets; expecting
        // max_sidecar_warning_text - 1 bytes means the bound lands inside an "é", which is then
        // dropped whole rather than split.
        std::string s;
        for (int i = 0; i < 3000; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        const char* name;
        std::size_t warnings;
        std::string text;
        std::string kept_text;
    };
    const Case cases[] = {
        {.name = "100 000 empty warnings", .warnings = 100000, .text = {}, .kept_text = {}},
        {.name = "at the bound", .warnings = max_sidecar_warnings, .text = "W", .kept_text = "W"},
        {.name = "long texts of control characters",
         .warnings = 500,
         .text = std::string(5000, '\x01'),
         .kept_text = std::string(max_sidecar_warning_text, '\x01')},
        {.name = "a cut inside a character",
         .warnings = 3,
         .text = long_text,
         .kept_text = long_text.substr(0, max_sidecar_warning_text - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = write_sidecar_json(with_warnings(c.warnings, c.text));
        ASSERT_TRUE(text) << text.error().message();
        // The written size is held to the reader's own limit, so the reader never refuses a file
        // the writer made.
        EXPECT_LE(text->size(), max_read_size);
        auto read = read_sidecar_json(*text);
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_EQ(read->warnings.size(), std::min(c.warnings, max_sidecar_warnings));
        for (const auto& w : read->warnings) {
            EXPECT_EQ(w.code, c.kept_text);
            EXPECT_EQ(w.message, c.kept_text);
            EXPECT_EQ(w.parameter, c.kept_text);
        }
    }
}

} // namespace
} // namespace vellum::core::flow

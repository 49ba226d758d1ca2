#pragma once

// Sidecar texts spoilt as a crash, a full disk or a hand may leave them: none of them decodes.

#include <string>
#include <vector>

namespace vellum::plugin::testing {

struct SpoiltSidecar {
    const char* name;
    std::string text;
    std::string fault; // the start of the reader's error text
};

// The spoilt forms of `good`, a sidecar as written (version 3, in production) whose created_at
// text is `created_at`.
inline std::vector<SpoiltSidecar> spoilt_sidecars(const std::string& good, const std::string& created_at)
{
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string json = "io error: pending request: unreadable JSON: ";
    return {
        {"truncated", good.substr(0, good.size() / 2), json},
        {"empty", "", json},
        {"no JSON", "{", json},
        {"bad date", replaced(created_at, created_at.substr(0, 11) + "25" + created_at.substr(13)),
         "io error: pending request: bad created_at: input is out of range"},
        {"version 2", replaced("\"version\": 3", "\"version\": 2"),
         "io error: pending request: unsupported format version 2 (expected 3)"},
        {"an unknown environment", replaced("\"production\"", "\"Production\""),
         "io error: pending request: unknown environment \"Production\""},
    };
}

// A sidecar of format version 99, and what the resume of its request replies.
inline std::string newer_sidecar(const std::string& good)
{
    std::string text = good;
    text.replace(text.find("\"version\": 3"), 12, "\"version\": 99");
    return text;
}
inline const std::string newer_sidecar_refusal =
    "io error: pending request: unsupported format version 99 (expected 3): a newer version of this program wrote "
    "it; resume the request with that version";

} // namespace vellum::plugin::testing

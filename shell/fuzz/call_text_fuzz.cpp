// The page's call text: any bytes parse to a call or are rejected, and the text is always left
// wiped. A text past the size limit, or one in which the JSON parser would reach past the
// nesting limit, is rejected with the limits' text; a well-formed text within both is not, and a
// call's command and arguments are what the same text parses to. An input whose first byte is
// 0xFF stands for the rest padded with blanks up to the size limit, and one byte past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge.h"

namespace {

using json = nlohmann::ordered_json;

// How deep the parser's own events nest before it ends, at its first error or at the end.
class DepthProbe final : public nlohmann::json_sax<json> {
public:
    std::size_t deepest = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open()
    {
        deepest = std::max(deepest, ++m_depth);
        return true;
    }
    bool close()
    {
        --m_depth;
        return true;
    }
    std::size_t m_depth = 0;
};

using Outcome = vellum::shell::ShellResult<vellum::shell::CallText>;

bool wiped(const std::vector<char>& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == 0; });
}

Outcome check(std::vector<char> text)
{
    DepthProbe probe;
    const bool oversized = text.size() > vellum::shell::max_call_text_size;
    const bool well_formed = !oversized && json::sax_parse(text.begin(), text.end(), &probe);
    const bool beyond = oversized || probe.deepest > vellum::shell::max_call_text_depth;
    // Only a value within the limits is built here too.
    const json reference = beyond ? json() : json::parse(text.begin(), text.end(), nullptr, false);

    auto call = vellum::shell::parse_call_text(std::span(text.data(), text.size()));
    if (!wiped(text))
        std::abort();
    const bool limits_refused = !call && call.error().text() == vellum::shell::call_beyond_limits_text();
    if (beyond) {
        if (!limits_refused)
            std::abort();
        return call;
    }
    if (limits_refused && well_formed)
        std::abort();
    const bool is_call = reference.is_object() && reference.contains("cmd") && reference["cmd"].is_string();
    if (call.has_value() != is_call)
        std::abort();
    if (!call && !limits_refused && call.error().text() != vellum::shell::invalid_call_text)
        std::abort();
    if (call) {
        if (call->cmd != reference["cmd"].get<std::string>())
            std::abort();
        if (call->args != reference.value("args", json::object()))
            std::abort();
    }
    return call;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || data[0] != 0xFF) {
        (void)check(std::vector<char>(data, data + size));
        return 0;
    }
    std::vector<char> padded(data + 1, data + size);
    if (padded.size() > vellum::shell::max_call_text_size)
        return 0;
    const Outcome unpadded = check(padded);
    // Blanks after the value change nothing up to the limit, and one more refuses the text.
    padded.resize(vellum::shell::max_call_text_size, ' ');
    std::vector<char> past = padded;
    past.push_back(' ');
    const Outcome at_limit = vellum::shell::parse_call_text(std::span(padded.data(), padded.size()));
    if (!wiped(padded) || at_limit.has_value() != unpadded.has_value())
        std::abort();
    if (at_limit ? at_limit->cmd != unpadded->cmd || at_limit->args != unpadded->args
                 : at_limit.error() != unpadded.error())
        std::abort();
    const Outcome beyond = vellum::shell::parse_call_text(std::span(past.data(), past.size()));
    if (!wiped(past) || beyond || beyond.error().text() != vellum::shell::call_beyond_limits_text())
        std::abort();
    return 0;
}

#include "ra/reply_text.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <iconv.h>

#include "core/c_handle.h"
#include "core/text.h"

namespace vellum::core::ra::detail {

namespace {

using namespace std::string_view_literals;

using IconvPtr = std::unique_ptr<void, FreeWith<iconv_close>>;

// An encoding a body says it is in, and where its text starts.
struct Encoding {
    std::string name;
    std::size_t mark = 0; // the byte order mark, dropped
    // The declaration up to the end of the name it gives, which the encoding must read as
    // written for the name to be that of these bytes; empty when the first bytes say it.
    std::string_view declaration;
};

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char ascii_upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool names_utf8(std::string_view name) noexcept
{
    const auto same = [&](std::string_view s) {
        return std::ranges::equal(name, s, [](char a, char b) { return ascii_upper(a) == b; });
    };
    return same("UTF-8") || same("UTF8");
}

// EncName: a letter, then letters, digits, '.', '_' and '-'.
bool is_encoding_name(std::string_view name) noexcept
{
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return !name.empty() && letter(name.front()) && std::ranges::all_of(name, [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// By the first bytes, as XML 1.0 tells them apart (its appendix on detecting encodings): a
// byte order mark, or the start of a declaration in UTF-16 or UTF-32. UTF-8's mark leaves the
// body UTF-8, whatever its declaration names.
std::optional<Encoding> marked(std::string_view body)
{
    struct Start {
        std::string_view bytes;
        const char* name;
        bool mark;
    };
    static constexpr Start starts[] = {
        {"\x00\x00\xFE\xFF"sv, "UTF-32BE", true}, {"\xFF\xFE\x00\x00"sv, "UTF-32LE", true},
        {"\xFE\xFF"sv, "UTF-16BE", true},         {"\xFF\xFE"sv, "UTF-16LE", true},
        {"\x00\x00\x00<"sv, "UTF-32BE", false},   {"<\x00\x00\x00"sv, "UTF-32LE", false},
        {"\x00<\x00?"sv, "UTF-16BE", false},      {"<\x00?\x00"sv, "UTF-16LE", false},
    };
    for (const Start& s : starts) {
        if (body.starts_with(s.bytes))
            return Encoding{s.name, s.mark ? s.bytes.size() : 0, {}};
    }
    return std::nullopt;
}

// The encoding an XML declaration at the start names (its version first, then its encoding,
// as its grammar orders them); none when it names none, or UTF-8. A declaration of another
// shape is the parser's to refuse.
std::optional<Encoding> declared(std::string_view body)
{
    std::size_t i = 0;
    const auto literal = [&](std::string_view s) {
        if (!body.substr(i).starts_with(s))
            return false;
        i += s.size();
        return true;
    };
    const auto blanks = [&] {
        const std::size_t from = i;
        while (i < body.size() && is_blank(body[i]))
            ++i;
        return i > from;
    };
    const auto value = [&]() -> std::optional<std::string_view> {
        blanks();
        if (!literal("="))
            return std::nullopt;
        blanks();
        if (i >= body.size() || (body[i] != '"' && body[i] != '\''))
            return std::nullopt;
        const std::size_t end = body.find(body[i], i + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view v = body.substr(i + 1, end - i - 1);
        i = end + 1;
        return v;
    };
    if (!literal("<?xml") || !blanks() || !literal("version") || !value() || !blanks() || !literal("encoding"))
        return std::nullopt;
    const auto name = value();
    if (!name || !is_encoding_name(*name) || names_utf8(*name))
        return std::nullopt;
    return Encoding{std::string(*name), 0, body.substr(0, i)};
}

// The bytes in UTF-8, as far as the converter reads them within the bound.
struct Converted {
    enum class End : std::uint8_t { whole, invalid, too_large };
    std::string text;
    End end = End::invalid;
};

Converted convert(iconv_t cd, std::string_view bytes, std::size_t max_size)
{
    // Room for the bound and a sequence more, so that a text past it is seen as such.
    const std::size_t room = max_size + 8;
    Converted out{std::string(std::min(bytes.size() * 2 + 8, room), '\0')};
    // iconv's prototype takes the input as writable; it only reads it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = 0;
    for (bool flushing = false;;) {
        char* to = out.text.data() + done;
        std::size_t to_left = out.text.size() - done;
        // Once the input is read, a last call ends a shift state the encoding may be in.
        const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &to, &to_left)
                                       : iconv(cd, &in, &in_left, &to, &to_left);
        done = out.text.size() - to_left;
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing) {
                out.end = done > max_size ? Converted::End::too_large : Converted::End::whole;
                break;
            }
            flushing = true;
        } else if (errno != E2BIG) {
            break; // a sequence that is invalid, or cut short at the end
        } else if (out.text.size() >= room) {
            out.end = Converted::End::too_large;
            break;
        } else {
            out.text.resize(std::min(out.text.size() * 2, room));
        }
    }
    out.text.resize(done);
    return out;
}

std::string too_large(std::size_t max_size)
{
    return fmt::format("more than {} bytes in UTF-8", max_size);
}

// The body read as UTF-8, malformed sequences replaced.
ReplyText as_utf8(std::string_view body, std::size_t max_size)
{
    auto lossy = text::utf8_lossy(body, max_size);
    return {std::move(lossy.text), lossy.complete ? std::nullopt : std::optional(too_large(max_size))};
}

} // namespace

ReplyText reply_text(std::string_view body, std::size_t max_size)
{
    auto encoding = marked(body);
    if (!encoding)
        encoding = declared(body);
    if (!encoding)
        return as_utf8(body, max_size);
    iconv_t opened = iconv_open("UTF-8", encoding->name.c_str());
    if (reinterpret_cast<std::intptr_t>(opened) == -1)
        return as_utf8(body, max_size);
    const IconvPtr cd(opened);
    // A declaration that the encoding it names does not read as written (UTF-16 named in
    // single bytes) does not describe these bytes: they are read as if it named none.
    if (!encoding->declaration.empty()) {
        const Converted declaration = convert(cd.get(), encoding->declaration, encoding->declaration.size());
        if (declaration.end != Converted::End::whole || declaration.text != encoding->declaration)
            return as_utf8(body, max_size);
    }
    Converted converted = convert(cd.get(), body.substr(encoding->mark), max_size);
    switch (converted.end) {
    case Converted::End::whole: return {std::move(converted.text), std::nullopt};
    case Converted::End::too_large: return {std::move(converted.text), too_large(max_size)};
    case Converted::End::invalid: break;
    }
    const auto line = 1 + std::ranges::count(converted.text, '\n');
    return {std::move(converted.text), fmt::format("not valid {} text (line {})", encoding->name, line)};
}

} // namespace vellum::core::ra::detail

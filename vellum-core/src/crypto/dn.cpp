/*
 * Parses an RFC 4514 style DN text into type and value pairs, then picks from them the parts of a
 * signing-request subject. parse_dn decodes the UTF-8 into code points once, and DnReader walks
 * them. read_attribute_type reads the type, then read_quoted_value or read_plain_value consumes
 * the value and its separator. ValueBuilder turns characters and hex escapes back into UTF-8.
 * csr_subject_from_dn takes the last CN, O and C, then sorts the OU values through the take and
 * require steps, whose order decides where each OU lands.
 */
#include "crypto/dn.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace vellum::core::crypto {

namespace {

using text::utf8_append;

CoreError invalid_dn(std::string_view reason, std::string_view dn)
{
    return CoreError::crypto(fmt::format("invalid distinguished name ({}): {}", reason, dn));
}

bool is_hex(char32_t c) noexcept
{
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f');
}

// Meaningful only after is_hex. It relies on digits sorting below upper-case letters, and
// upper-case below lower-case.
unsigned hex_value(char32_t c) noexcept
{
    if (c <= U'9')
        return c - U'0';
    if (c <= U'F')
        return c - U'A' + 10;
    return c - U'a' + 10;
}

// Builds a value. Consecutive hex escapes are octets of the value's UTF-8 encoding
// (RFC 4514, section 3); a run that is no valid UTF-8 keeps one character per octet.
class ValueBuilder {
public:
    // Pending octets are flushed first, so a plain character ends a run of hex escapes and the
    // output stays in text order.
    void add(char32_t c)
    {
        flush();
        utf8_append(m_out, c);
    }
    // A consumed count of 2 marks a hex pair, whose value is an octet held for the run. A single
    // escaped character, such as an escaped comma, is added as that character.
    void add_escape(std::pair<char32_t, std::size_t> escape)
    {
        if (escape.second == 2)
            m_octets.push_back(static_cast<char>(escape.first));
        else
            add(escape.first);
    }
    std::string take()
    {
        flush();
        return std::move(m_out);
    }

private:
    void flush()
    {
        if (m_octets.empty())
            return;
        // \C3\A9 gives two octets that form one UTF-8 character and are kept as they are. \E9
        // alone is not valid UTF-8, so it becomes the character U+00E9.
        if (text::is_utf8(m_octets)) {
            m_out += m_octets;
        } else {
            for (char b : m_octets)
                utf8_append(m_out, static_cast<unsigned char>(b));
        }
        m_octets.clear();
    }

    std::string m_out;
    std::string m_octets;
};

} // namespace

Result<std::pair<char32_t, std::size_t>> parse_dn_escape(std::u32string_view chars, std::size_t pos,
                                                         std::string_view dn)
{
    if (pos >= chars.size())
        return std::unexpected(CoreError::crypto(fmt::format("dangling backslash in distinguished name: {}", dn)));
    // pos is the index just after the backslash. Both characters must be hex to form a pair, so
    // \4x gives '4' with one character consumed.
    if (pos + 1 < chars.size() && is_hex(chars[pos]) && is_hex(chars[pos + 1]))
        return std::pair{static_cast<char32_t>(hex_value(chars[pos]) * 16 + hex_value(chars[pos + 1])), std::size_t{2}};
    return std::pair{chars[pos], std::size_t{1}};
}

namespace {

// The parser's place in the name's characters; `dn` is the name as given, for the faults.
struct DnReader {
    std::u32string_view chars;
    std::string_view dn;
    std::size_t p = 0;

    [[nodiscard]] bool done() const noexcept { return p >= chars.size(); }
    [[nodiscard]] char32_t peek() const noexcept { return chars[p]; }
    void skip_blanks() noexcept
    {
        while (!done() && peek() == U' ')
            ++p;
    }
    // A backslash escape at the place, added to the value.
    [[nodiscard]] Result<void> escape_into(ValueBuilder& value)
    {
        // p is on the backslash, so the escape starts at p + 1, and the cursor moves past the
        // backslash and the consumed characters.
        auto escape = VELLUM_TRY(parse_dn_escape(chars, p + 1, dn));
        value.add_escape(escape);
        p += 1 + escape.second;
        return {};
    }
};

// The attribute type up to its '=', without the white space around it; reads the '=' too.
Result<std::string> read_attribute_type(DnReader& r)
{
    std::size_t start = r.p;
    // A separator before any '=', as in "CN,O=x", means the part has no type=value form.
    while (!r.done() && r.peek() != U'=') {
        if (r.peek() == U'+' || r.peek() == U',' || r.peek() == U';')
            return std::unexpected(invalid_dn("missing '='", r.dn));
        ++r.p;
    }
    if (r.done())
        return std::unexpected(invalid_dn("missing '='", r.dn));
    std::size_t end = r.p;
    ++r.p;
    // Unicode space around the type is trimmed, so " CN =x" gives the type "CN".
    while (start < end && text::is_unicode_space(r.chars[start]))
        ++start;
    while (end > start && text::is_unicode_space(r.chars[end - 1]))
        --end;
    if (start == end)
        return std::unexpected(invalid_dn("empty attribute type", r.dn));
    std::string type;
    for (std::size_t i = start; i < end; ++i)
        utf8_append(type, r.chars[i]);
    return type;
}

// A value in quotation marks, from its opening mark; reads the separator after it too.
Result<std::string> read_quoted_value(DnReader& r)
{
    ValueBuilder value;
    // Skips the opening mark. An escaped quotation mark goes through escape_into, so it does not
    // close the value.
    ++r.p;
    bool closed = false;
    while (!r.done()) {
        const char32_t c = r.peek();
        if (c == U'"') {
            closed = true;
            ++r.p;
            break;
        }
        if (c == U'\\') {
            VELLUM_TRY(r.escape_into(value));
        } else {
            value.add(c);
            ++r.p;
        }
    }
    if (!closed)
        return std::unexpected(invalid_dn("unterminated quote", r.dn));
    // After the closing mark and any blanks, the next character is consumed as the separator
    // unless it is '+'. At the end of the text nothing is read.
    r.skip_blanks();
    if (!r.done()) {
        if (r.peek() == U'+')
            return std::unexpected(invalid_dn("multi-valued RDNs are not supported", r.dn));
        ++r.p;
    }
    return value.take();
}

// A value as written, up to its separator (which it reads too); blanks at its end are dropped.
Result<std::string> read_plain_value(DnReader& r)
{
    ValueBuilder value;
    // Blanks are held back and added only when a later character or escape follows them, so
    // trailing blanks are dropped: "a b  ," gives "a b". An escaped blank is added directly and
    // stays.
    std::size_t held_blanks = 0;
    auto release_blanks = [&] {
        for (; held_blanks > 0; --held_blanks)
            value.add(U' ');
    };
    while (!r.done()) {
        const char32_t c = r.peek();
        if (c == U' ') {
            ++held_blanks;
            ++r.p;
        } else if (c == U',' || c == U';' || c == U'+') {
            if (c == U'+')
                return std::unexpected(invalid_dn("multi-valued RDNs are not supported", r.dn));
            ++r.p;
            break;
        } else if (c == U'\\') {
            release_blanks();
            VELLUM_TRY(r.escape_into(value));
        } else {
            release_blanks();
            value.add(c);
            ++r.p;
        }
    }
    return value.take();
}

} // namespace

Result<std::vector<DnAttribute>> parse_dn(std::string_view dn)
{
    if (dn.empty())
        return std::unexpected(invalid_dn("empty", dn));
    const std::u32string chars = text::utf8_decode(dn);
    DnReader r{.chars = chars, .dn = dn};
    std::vector<DnAttribute> out;
    // Each pass reads one type and its value with the separator after it. A trailing comma
    // therefore ends the loop with no extra attribute, and "CN=" gives an empty value.
    while (!r.done()) {
        std::string type = VELLUM_TRY(read_attribute_type(r));
        r.skip_blanks();
        std::string value;
        if (r.done()) {
            // An empty value at the end of the text.
        } else if (r.peek() == U'"') {
            value = VELLUM_TRY(read_quoted_value(r));
        } else if (r.peek() == U'#') {
            return std::unexpected(invalid_dn("hex-encoded values are not supported", dn));
        } else {
            value = VELLUM_TRY(read_plain_value(r));
        }
        out.push_back(DnAttribute{std::move(type), std::move(value)});
    }
    return out;
}

std::vector<std::string> collect_ou_values(const std::vector<DnAttribute>& attributes)
{
    std::vector<std::string> out;
    // Walks from the last attribute back, so the result lists OUs last to first. The type must be
    // exactly "OU".
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it)
        if (it->type == "OU")
            out.push_back(it->value);
    return out;
}

namespace {

std::optional<std::string> take_first(std::vector<std::string>& ous, auto&& matches)
{
    // Takes the first match in the list's order, which is the one nearest the DN's end. It removes
    // that match so later steps cannot take it again.
    auto it = std::find_if(ous.begin(), ous.end(), matches);
    if (it == ous.end())
        return std::nullopt;
    std::string value = std::move(*it);
    ous.erase(it);
    return value;
}

Result<std::string> last_of(const std::vector<DnAttribute>& attributes, std::string_view type, std::string_view dn)
{
    // When a type repeats, its last occurrence in text order wins.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it)
        if (it->type == type)
            return it->value;
    return std::unexpected(CoreError::crypto(fmt::format("eHealth DN without {}: {}", type, dn)));
}

} // namespace

std::optional<std::string> take_platform_ou(std::vector<std::string>& ous)
{
    return take_first(ous, [](const std::string& v) { return v == platform_ou; });
}

Result<std::string> require_platform_ou(std::optional<std::string> ou, std::string_view dn)
{
    if (!ou)
        return std::unexpected(CoreError::crypto(fmt::format("eHealth DN without the platform OU: {}", dn)));
    return std::move(*ou);
}

std::optional<std::string> take_identifier_ou(std::vector<std::string>& ous)
{
    // Any OU holding '=' qualifies. In csr_subject_from_dn this runs after the platform OU has
    // been taken.
    return take_first(ous, [](const std::string& v) { return v.find('=') != std::string::npos; });
}

Result<std::string> require_identifier_ou(std::optional<std::string> ou, std::string_view dn)
{
    if (!ou)
        return std::unexpected(CoreError::crypto(fmt::format("eHealth DN without an identifier OU: {}", dn)));
    return std::move(*ou);
}

std::optional<std::string> take_ou_within(std::vector<std::string>& ous, std::string_view cn)
{
    // An OU matches when its text appears anywhere in the CN, so an empty OU matches any CN.
    return take_first(ous, [cn](const std::string& v) { return cn.find(v) != std::string_view::npos; });
}

Result<CsrSubject> csr_subject_from_dn(std::string_view dn)
{
    const std::vector<DnAttribute> attributes = VELLUM_TRY(parse_dn(dn));
    CsrSubject subject;
    subject.contract_cn = VELLUM_TRY(last_of(attributes, "CN", dn));
    subject.o = VELLUM_TRY(last_of(attributes, "O", dn));
    subject.c = VELLUM_TRY(last_of(attributes, "C", dn));
    std::vector<std::string> ous = collect_ou_values(attributes);
    // Only 3 OUs (no application) or 4 are accepted.
    if (ous.size() != 3 && ous.size() != 4)
        return std::unexpected(
            CoreError::crypto(fmt::format("unexpected eHealth DN shape ({} OU): {}", ous.size(), dn)));
    subject.platform_ou = VELLUM_TRY(require_platform_ou(take_platform_ou(ous), dn));
    subject.identifier_ou = VELLUM_TRY(require_identifier_ou(take_identifier_ou(ous), dn));
    // With 3 OUs, if the one left after the platform and identifier is found inside the CN, it is
    // taken as the application. Nothing then remains for the quality OU, and the check below
    // fails.
    subject.application_id = take_ou_within(ous, subject.contract_cn);
    if (ous.size() != 1)
        return std::unexpected(CoreError::crypto(fmt::format("eHealth DN with an unexpected OU set: {}", dn)));
    subject.quality_ou = std::move(ous.front());
    // The subject goes into the signing request and comes back in every certificate reply.
    for (const auto& [part, value] : {std::pair{"CN", &subject.contract_cn},
                                      {"O", &subject.o},
                                      {"C", &subject.c},
                                      {"platform OU", &subject.platform_ou},
                                      {"quality OU", &subject.quality_ou},
                                      {"identifier OU", &subject.identifier_ou}})
        VELLUM_TRY(text::require_xml_text(fmt::format("the contract DN's {}", part), *value));
    return subject;
}

} // namespace vellum::core::crypto

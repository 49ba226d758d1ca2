/*
 * Reads and writes the text form of distinguished names. parse_dn_text walks the text one
 * attribute at a time. It takes a type up to '=', then either a quoted value or an unquoted one
 * that ends at ',' or ';', and read_escape turns each backslash escape into bytes. escape_dn_value
 * backslash-escapes the characters that would otherwise split or reshape a value. fill_dn_template
 * applies it to each placeholder value, so a value holding a separator or an edge blank survives a
 * later parse of the filled text.
 */
#include "dn.h"

namespace vellum::sim {

namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects c to have passed is_hex; any other character falls into the last branch.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Strips only space characters, not tabs; empty or all-blank input gives an empty string, which
// the caller refuses as a type.
std::string trim_blanks(std::string_view s)
{
    const auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

// Reads one escape after a backslash at text[i]; advances i past it.
bool read_escape(std::string_view text, std::size_t& i, std::string& out)
{
    // A backslash as the very last character has nothing to escape, so the whole parse fails.
    if (i >= text.size())
        return false;
    // Two hex digits make one byte: \2C gives ',' and \C3\A9 gives the two UTF-8 bytes of one
    // character. A single hex digit, as in \4x, falls through and the '4' is taken literally.
    if (i + 1 < text.size() && is_hex(text[i]) && is_hex(text[i + 1])) {
        out.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
        i += 2;
        return true;
    }
    out.push_back(text[i]);
    ++i;
    return true;
}

} // namespace

std::optional<std::vector<DnAttribute>> parse_dn_text(std::string_view text)
{
    std::vector<DnAttribute> result;
    if (text.empty())
        return std::nullopt;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto eq = text.find('=', i);
        if (eq == std::string_view::npos)
            return std::nullopt;
        // Blanks around the type are dropped; a separator inside it fails the text, so "O,CN=x" is
        // refused because its type reads "O,CN".
        std::string type = trim_blanks(text.substr(i, eq - i));
        if (type.empty() || type.find_first_of(",;+") != std::string::npos)
            return std::nullopt;
        i = eq + 1;
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::string value;
        if (i < text.size() && text[i] == '#')
            return std::nullopt;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (!read_escape(text, i, value))
                        return std::nullopt;
                } else {
                    value.push_back(c);
                }
            }
            // A quote that never closes, as in CN="abc, makes the whole text malformed.
            if (!closed)
                return std::nullopt;
            while (i < text.size() && text[i] == ' ')
                ++i;
            // After the closing quote only blanks and then a separator or the end may follow;
            // CN="a"b is refused.
            if (i < text.size()) {
                if (text[i] != ',' && text[i] != ';')
                    return std::nullopt;
                ++i;
            }
        } else {
            // held counts blanks not yet written. They are appended only when a later character
            // arrives, so inner blanks are kept and blanks before a separator or the end are
            // dropped: "CN=a b ,O=x" gives the value "a b". An escaped blank goes through
            // read_escape and is always kept.
            std::size_t held = 0;
            while (i < text.size()) {
                const char c = text[i];
                if (c == ',' || c == ';') {
                    ++i;
                    break;
                }
                if (c == '+')
                    return std::nullopt;
                ++i;
                if (c == ' ') {
                    ++held;
                    continue;
                }
                value.append(held, ' ');
                held = 0;
                if (c == '\\') {
                    if (!read_escape(text, i, value))
                        return std::nullopt;
                } else {
                    value.push_back(c);
                }
            }
        }
        // A trailing separator ends the loop with no further attribute, so "CN=a," gives one
        // attribute; an empty value such as "CN=" is kept as an empty string.
        result.emplace_back(std::move(type), std::move(value));
    }
    return result;
}

std::string escape_dn_value(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool edge_blank = c == ' ' && (i == 0 || i + 1 == value.size());
        if (c == ',' || c == ';' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || edge_blank ||
            (i == 0 && c == '#')) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string fill_dn_template(std::string_view tmpl, std::string_view ssin, std::string_view first_names,
                             std::string_view last_name)
{
    // Keys are tried in this order at each position, and substituted values are not scanned again,
    // so a value holding "{ssin}" is copied literally (escaped) rather than replaced.
    const std::pair<std::string_view, std::string_view> fields[] = {{"{ssin}", ssin},
                                                                    {"{firstNames}", first_names},
                                                                    {"{lastName}", last_name}};
    std::string out;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        bool replaced = false;
        for (const auto& [key, value] : fields) {
            if (tmpl.substr(i, key.size()) == key) {
                out += escape_dn_value(value);
                i += key.size();
                replaced = true;
                break;
            }
        }
        // Text that matches no key, including unknown braces, is copied unescaped one character at
        // a time: with lastName "Doe, J", "CN={lastName},C=BE" becomes "CN=Doe\, J,C=BE".
        if (!replaced)
            out.push_back(tmpl[i++]);
    }
    return out;
}

} // namespace vellum::sim

#pragma once

// Success replies of a chosen shape, for the tests and the benchmark of the reply bounds. The
// frame around what a shape adds holds frame_elements elements, frame_declarations namespace
// declarations and nests frame_depth deep up to the response element, which holds its Status
// and then what the shape puts there; its one attribute is frame_attributes.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace vellum::core::ra::test {

inline constexpr std::size_t frame_elements = 5;     // Envelope, Body, R, Status, StatusCode
inline constexpr std::size_t frame_declarations = 2; // soap, commons
inline constexpr std::size_t frame_depth = 3;        // Envelope, Body, R
inline constexpr std::size_t frame_attributes = 1;   // StatusCode's Value

// `attributes` goes into the response element's start tag, `content` after its Status.
inline std::string framed_reply(const std::string& attributes, const std::string& content,
                                const std::string& prolog = {})
{
    return prolog +
           R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><R xmlns:c="urn:be:fgov:ehealth:commons:core:v2")" +
           attributes + R"(><c:Status><c:StatusCode Value="urn:be:fgov:ehealth:2.0:status:Success"/></c:Status>)" +
           content + "</R></s:Body></s:Envelope>";
}

inline std::string repeated(std::size_t n, const auto& piece)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece(i);
    return out;
}

// n attributes on the response element.
inline std::string reply_with_attributes(std::size_t n)
{
    return framed_reply(repeated(n, [](std::size_t i) { return fmt::format(" a{}=\"\"", i); }), {});
}

// n attributes more, on children of `per_element` each (the last with what remains).
inline std::string reply_with_attributes_in_all(std::size_t n, std::size_t per_element)
{
    std::string content;
    for (std::size_t done = 0; done < n;) {
        const std::size_t here = std::min(per_element, n - done);
        content += "<e" + repeated(here, [](std::size_t i) { return fmt::format(" a{}=\"\"", i); }) + "/>";
        done += here;
    }
    return framed_reply({}, content);
}

// n namespace declarations more on the response element.
inline std::string reply_with_declarations(std::size_t n)
{
    return framed_reply(repeated(n, [](std::size_t i) { return fmt::format(" xmlns:p{}=\"urn:p\"", i); }), {});
}

// n children of the response element, each declaring a namespace of its own.
inline std::string reply_with_declaring_children(std::size_t n)
{
    return framed_reply({}, repeated(n, [](std::size_t) { return std::string(R"(<e xmlns:p="urn:p"/>)"); }));
}

// n empty elements more.
inline std::string reply_with_elements(std::size_t n)
{
    return framed_reply({}, repeated(n, [](std::size_t) { return std::string("<e/>"); }));
}

// n comments in the response element.
inline std::string reply_with_comments(std::size_t n)
{
    return framed_reply({}, repeated(n, [](std::size_t) { return std::string("<!---->"); }));
}

// n elements nested in the response element.
inline std::string reply_with_nesting(std::size_t n)
{
    return framed_reply({}, repeated(n, [](std::size_t) { return std::string("<d>"); }) +
                                repeated(n, [](std::size_t) { return std::string("</d>"); }));
}

// elements of `per_element` attributes each, prefixed by one of `declarations` namespaces
// declared on the response element: the costliest shape within the bounds, for its size.
inline std::string reply_at_the_bounds(std::size_t elements, std::size_t per_element, std::size_t declarations)
{
    const std::string attributes = repeated(per_element, [](std::size_t i) { return fmt::format(" a{}=\"\"", i); });
    return framed_reply(repeated(declarations,
                                 [](std::size_t i) { return fmt::format(" xmlns:p{}=\"urn:p{}\"", i, i); }),
                        repeated(elements, [&](std::size_t) { return "<p0:e" + attributes + "/>"; }));
}

// A reply of `size` bytes whose first element is followed by nothing but a fault, over and
// over, in its content or in one of its attribute values: no tag after it, so nothing the
// bounds count, and a fault for the parser every few bytes.
struct ErrorDenseReply {
    const char* name;
    std::string text;
};

inline std::vector<ErrorDenseReply> error_dense_replies(std::size_t size)
{
    const std::string root = R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")";
    const auto fill = [&](std::string head, std::string_view piece, std::string_view tail) {
        while (head.size() + piece.size() + tail.size() <= size)
            head += piece;
        return head + std::string(tail);
    };
    const auto in_content = [&](std::string_view piece) { return fill(root + ">", piece, ""); };
    const auto in_attribute = [&](std::string_view piece) { return fill(root + " a=\"", piece, "\"/>"); };
    return {
        {"control bytes in content", in_content("\x01")},
        {"bare ampersands in content", in_content("&")},
        {"undefined entities in content", in_content("&a;")},
        {"control bytes in an attribute", in_attribute("\x01")},
        {"bare ampersands in an attribute", in_attribute("&")},
        {"undefined entities in an attribute", in_attribute("&a;")},
    };
}

// A UTF-8 text as UTF-16 (width 2) or UTF-32 (width 4) code units, for texts of the Basic
// Multilingual Plane.
inline std::string code_units(const std::string& utf8, std::size_t width, bool big_endian)
{
    std::string out;
    for (const char32_t cp : text::utf8_decode(utf8)) {
        for (std::size_t k = 0; k < width; ++k)
            out += static_cast<char>((cp >> (8 * (big_endian ? width - 1 - k : k))) & 0xFF);
    }
    return out;
}

} // namespace vellum::core::ra::test

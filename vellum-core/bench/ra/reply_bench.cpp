// The reply reader (parse, body, status) on replies of the largest size the transport admits,
// one of each hostile shape, and on normal replies: refused or read, each in some milliseconds.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ra/reply.h"
#include "ra/reply_text.h"
#include "ra/transport.h"
#include "reply_shapes.h"

namespace {

using namespace vellum::core::ra;
using namespace vellum::core::ra::test;

// Every shape is sized against this bound, which is also the limit reply_text applies to body
// shapes.
const std::size_t size = RaSettings{}.max_reply_size;

std::string certificate_info(std::size_t i)
{
    // Formatting i as a 40-digit hex identifier and as a decimal serial makes each certificate
    // entry distinct.
    return fmt::format(
        "<CertificateInfo><RequestedDate>2026-01-05T09:07:03.000Z</RequestedDate><PublicKeyIdentifier>{:040X}"
        "</PublicKeyIdentifier><AuthenticationCertificateStatus>VALID_ACTIVE</AuthenticationCertificateStatus>"
        "<ETKStatus>VALID_ACTIVE</ETKStatus><AutomaticallyValidated>true</AutomaticallyValidated>"
        "<AuthenticationCertificateDetails><SerialNumber>{}</SerialNumber><DN>CN=SSIN=85073003328,C=BE</DN>"
        "<IssuerDN>CN=CA</IssuerDN><ValidNotBefore>2026-01-05T09:06:03.000Z</ValidNotBefore>"
        "<ValidNotAfter>2029-01-04T09:06:03.000Z</ValidNotAfter></AuthenticationCertificateDetails>"
        "<Revocable>true</Revocable><Replaceable>false</Replaceable></CertificateInfo>",
        i, i);
}

struct Shape {
    std::string name;
    std::string text;
    bool body = false; // bytes the transport reads in their encoding first
};

// Pieces appended until the reply would pass the transport's size bound.
std::string filled(const auto& piece, std::size_t more = 0)
{
    // The budget is the bound minus what an empty frame takes, minus more bytes the caller
    // reserves. For example, more = 13 reserves room for "<Text>" (6) and "</Text>" (7).
    const std::size_t budget = size - framed_reply({}, {}).size() - more;
    std::string out;
    for (std::size_t i = 0;; ++i) {
        const std::string next = piece(i);
        // The loop stops before the first piece that would overflow, so the result never exceeds
        // the budget. If the first piece is already too large, the result is empty.
        if (out.size() + next.size() > budget)
            return out;
        out += next;
    }
}

std::vector<Shape> shapes()
{
    const auto attribute = [](std::size_t i) { return fmt::format(" a{}=\"\"", i); };
    const auto declaration = [](std::size_t i) { return fmt::format(" xmlns:p{}=\"urn:p\"", i); };
    const auto fixed = [](const char* text) { return [text](std::size_t) { return std::string(text); }; };
    // Each "<d></d>" is 7 bytes, so this counts the pairs that fit. Nesting then uses as many
    // "<d>" as "</d>", for the same total bytes.
    const std::size_t levels = filled(fixed("<d></d>")).size() / 7;
    // The DTD declares an internal entity. Its size is reserved below because framed_reply adds it
    // to the reply.
    const std::string dtd = R"(<!DOCTYPE s:Envelope [<!ENTITY st "VALID_ACTIVE">]>)";
    std::vector<Shape> out{
        {"normal: 20 certificates", framed_reply({}, repeated(20, certificate_info))},
        {"normal: 4 MiB certificate text",
         framed_reply({}, "<X509Certificate>" + filled(fixed("A")).substr(35) + "</X509Certificate>")},
        {"hostile: attributes on one element", framed_reply(filled(attribute), {})},
        {"hostile: namespace declarations on one element", framed_reply(filled(declaration), {})},
        {"hostile: empty elements", framed_reply({}, filled(fixed("<e/>")))},
        {"hostile: comments", framed_reply({}, filled(fixed("<!---->")))},
        {"hostile: nesting", framed_reply({}, repeated(levels, fixed("<d>")) + repeated(levels, fixed("</d>")))},
        {"hostile: children declaring a namespace", framed_reply({}, filled(fixed(R"(<e xmlns:p="urn:p"/>)")))},
        {"hostile: elements of 32 attributes",
         framed_reply({},
                      filled([&](std::size_t) { return "<e" + repeated(max_element_attributes, attribute) + "/>"; }))},
        {"hostile: document type declaration", framed_reply({}, filled(fixed("&st; "), dtd.size()), dtd)},
        {"within the bounds: 50 000 attributes under 256 namespaces",
         reply_at_the_bounds((max_reply_attributes - frame_attributes) / max_element_attributes, max_element_attributes,
                             max_reply_declarations - frame_declarations)},
        {"within the bounds: 20 000 elements", reply_with_elements(max_reply_elements - frame_elements)},
        // A fault that leaves the text well-formed does not end the parse: one report an element.
        {"within the bounds: 20 000 elements of an invalid xml:id",
         framed_reply({}, repeated(max_reply_elements - frame_elements, fixed(R"(<e xml:id="1"/>)")))},
    };
    for (auto& dense : error_dense_replies(size))
        out.push_back({fmt::format("error-dense: {}", dense.name), std::move(dense.text)});
    // out[1] is the 4 MiB certificate reply, which is read again here through reply_text. This
    // depends on the order of the list above.
    out.push_back({"body in UTF-8: 4 MiB certificate text", out[1].text, true});
    out.push_back({"normal: 4 MiB of text in letters of two bytes",
                   framed_reply({}, "<Text>" + filled(fixed("\xC3\xA9"), 13) + "</Text>")});
    const std::string latin1 = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";
    // The reservation covers the encoding declaration and the 13 bytes of the Text tags. Each
    // piece is one byte that takes two in UTF-8.
    const std::string letters = filled(fixed("\xE9"), latin1.size() + 13);
    out.push_back({"body in ISO-8859-1: 2 MiB of text, each byte a letter of two in UTF-8",
                   framed_reply({}, "<Text>" + letters.substr(size / 2) + "</Text>", latin1), true});
    out.push_back(
        {"body in ISO-8859-1: 4 MiB of such text", framed_reply({}, "<Text>" + letters + "</Text>", latin1), true});
    out.push_back({"body in UTF-8: 4 MiB of bytes that are none",
                   framed_reply({}, "<Text>" + filled(fixed("\xFF"), 13) + "</Text>"), true});
    // The UTF-8 text comes to size/2 − 1 bytes. As two-byte code units it takes size − 2 bytes,
    // and the two-byte FF FE byte order mark brings it exactly to size.
    const std::string text = framed_reply({}, "<Text>" + filled(fixed("A")).substr(size / 2 + 14) + "</Text>");
    out.push_back({"body in UTF-16: 4 MiB of text", "\xFF\xFE" + code_units(text, 2, false), true});
    // The same halving applies here: the bound is size/2 − 1 so that the UTF-16 form, with its
    // mark, stays within size.
    auto dense = error_dense_replies(size / 2 - 1).front();
    out.push_back(
        {fmt::format("body in UTF-16: 4 MiB of {}", dense.name), "\xFF\xFE" + code_units(dense.text, 2, false), true});
    return out;
}

void read_reply(benchmark::State& state, const Shape& shape)
{
    bool read = false;
    for (auto _ : state) {
        if (shape.body) {
            // As the transport reads a body: a text refused is not parsed.
            auto text = detail::reply_text(shape.text, size);
            read = !text.fault && read_checked_reply(text.text).has_value();
            benchmark::DoNotOptimize(text);
        } else {
            auto reply = read_checked_reply(shape.text);
            read = reply.has_value();
            benchmark::DoNotOptimize(reply);
        }
    }
    // The label gives the shape's byte count and the outcome of the last iteration.
    state.SetLabel(fmt::format("{} bytes, {}", shape.text.size(), read ? "read" : "refused"));
}

// Registration runs during static initialisation, before BENCHMARK_MAIN's main parses the command
// line.
const bool registered = [] {
    for (auto& shape : shapes()) {
        // The name is copied before the shape is moved into the capture, because the evaluation
        // order of the arguments is unspecified.
        const std::string name = shape.name;
        benchmark::RegisterBenchmark(name.c_str(), [shape = std::move(shape)](benchmark::State& state) {
            read_reply(state, shape);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();

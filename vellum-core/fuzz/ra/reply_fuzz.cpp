// Reply parsing as every operation does it: parse, body, status, warnings, and each
// CertificateInfo of the response element, of the input as a text and of the text the transport
// reads from it as a body (in UTF-8 always). A reply that is read holds no more than the bounds
// allow (reply.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <libxml/tree.h>

#include "core/text.h"
#include "ra/reply.h"
#include "ra/reply_text.h"
#include "ra/transport.h"
#include "soap_input.h"

namespace {

using namespace vellum::core::ra;

void check_bounds(const XmlDocument& doc)
{
    std::size_t elements = 0;
    std::size_t all_attributes = 0;
    std::size_t declarations = 0;
    const auto walk = [&](auto&& self, const xmlNode* first, std::size_t depth) -> void {
        for (const xmlNode* c = first; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            std::size_t attributes = 0;
            for (const xmlAttr* a = c->properties; a; a = a->next)
                ++attributes;
            all_attributes += attributes;
            for (const xmlNs* ns = c->nsDef; ns; ns = ns->next)
                ++declarations;
            if (++elements > max_reply_elements || attributes > max_element_attributes ||
                all_attributes > max_reply_attributes || declarations > max_reply_declarations ||
                depth + 1 > max_reply_depth)
                std::abort();
            self(self, c->children, depth + 1);
        }
    };
    walk(walk, doc.get()->children, 0);
}

void read(std::string_view text)
{
    auto input = vellum::fuzz::soap_input(text);
    if (!input)
        return;
    check_bounds(input->doc);
    const XmlElement response = input->response;
    (void)check_status(response);
    (void)warnings_from_status_detail(response);
    for (XmlElement info : certificate_info_elements(response))
        (void)parse_certificate_info(info);
    (void)child_text(response, "PublicKeyIdentifier");
}

} // namespace

// The input as a text, and as a body the transport reads in the encoding it declares.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read(bytes);
    const auto body = detail::reply_text(bytes, RaSettings{}.max_reply_size);
    if (!vellum::core::text::is_utf8(body.text))
        std::abort();
    if (!body.fault)
        read(body.text);
    return 0;
}

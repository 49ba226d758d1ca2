/*
 * Signs an XML message with an enveloped XML-DSig signature. The message is parsed, the element
 * whose Id (or id) matches is found, and its exclusive canonical form is hashed with SHA-256. A
 * ds:Signature holding SignedInfo and Reference is built as that element's last child; the
 * canonical SignedInfo is signed through Signer; SignatureValue and KeyInfo with the certificate
 * chain are added; the document is then serialised. Detached owns each subtree until it is
 * attached, so a failed step frees the nodes built so far. The digest must come before the
 * Signature is inserted, and the signing must come after SignedInfo is complete.
 */
#include "ra/xmldsig.h"

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/digest.h"
#include "ra/xml_detail.h"
#include "ra/xml_ptr.h"

#include <libxml/xmlsave.h>

namespace vellum::core::ra {

namespace {

using detail::as_view;
using detail::as_xml;

// Every failure of a building step becomes a `crypto` error; for example, "serialize" gives
// "XML-DSig: serialize failed".
CoreError step_failed(std::string_view step)
{
    return CoreError::crypto(fmt::format("XML-DSig: {} failed", step));
}

// Matches on the attribute's local name only, whatever its namespace, and stops at the first
// attribute of that name. `*present` tells the caller whether that attribute exists, even when its
// value differs.
bool attribute_equals(const xmlNode* element, const char* name, std::string_view value, bool* present)
{
    for (xmlAttr* a = element->properties; a; a = a->next) {
        if (as_view(a->name) != name)
            continue;
        *present = true;
        // The value is read with entity references substituted. A null result reads as the empty
        // text.
        XmlCharPtr v(xmlNodeListGetString(element->doc, a->children, 1));
        return as_view(v.get()) == value;
    }
    *present = false;
    return false;
}

// Depth first, an element before its children: the first element whose Id (or, lacking an
// Id attribute, id) equals `id`.
xmlNode* find_by_id(xmlNode* root, std::string_view id)
{
    // Iterative pre-order walk, so no recursion depth grows with the document.
    xmlNode* n = root;
    while (n) {
        if (detail::is_element(n)) {
            bool has_upper = false;
            if (attribute_equals(n, "Id", id, &has_upper))
                return n;
            // Lowercase id is consulted only when no Id attribute exists: an Id with another value
            // hides an id that would match.
            if (!has_upper) {
                bool has_lower = false;
                if (attribute_equals(n, "id", id, &has_lower))
                    return n;
            }
            // Descends into any child node, text included. Non-element nodes are skipped by the
            // climb below.
            if (n->children) {
                n = n->children;
                continue;
            }
        }
        // Climbs until an ancestor has a next sibling, never above `root`.
        while (n && n != root && !n->next)
            n = n->parent;
        // Reaching `root` means its whole subtree has been searched. Siblings of `root` are never
        // visited.
        if (!n || n == root)
            return nullptr;
        n = n->next;
    }
    return nullptr;
}

// True when `apex` is the node itself or one of its ancestors. A null node gives false.
bool within(const xmlNode* node, const xmlNode* apex) noexcept
{
    for (; node; node = node->parent) {
        if (node == apex)
            return true;
    }
    return false;
}

// The node set of a same-document reference to `apex` (XML-DSig section 4.3.3.3): the
// element, its descendant elements, and every attribute, namespace, text or other node whose
// parent is one of them.
int subtree_visible(void* user_data, xmlNode* node, xmlNode* parent)
{
    // Called by the canonicaliser for every node. An element is judged by its own ancestry; an
    // attribute, namespace or text node is judged by the ancestry of the `parent` it is given.
    const auto* apex = static_cast<const xmlNode*>(user_data);
    if (node && node->type == XML_ELEMENT_NODE)
        return within(node, apex) ? 1 : 0;
    return within(parent, apex) ? 1 : 0;
}

// Exclusive XML Canonicalization 1.0 without comments, no inclusive prefixes.
std::expected<std::string, CoreError> canonical_subtree(xmlDoc* doc, xmlNode* apex)
{
    // A buffer with no encoder, so the canonical bytes accumulate in memory as produced.
    xmlOutputBuffer* out = xmlAllocOutputBuffer(nullptr);
    if (!out)
        return std::unexpected(step_failed("subtree c14n"));
    // No inclusive namespace prefixes (nullptr) and 0 for "without comments".
    const int rc = xmlC14NExecute(doc, &subtree_visible, apex, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, out);
    std::string bytes;
    // The content is read only on success. The buffer is closed on both paths before returning, so
    // nothing leaks on failure.
    if (rc >= 0) {
        const xmlChar* content = xmlOutputBufferGetContent(out);
        bytes.assign(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(out));
    }
    xmlOutputBufferClose(out);
    if (rc < 0)
        return std::unexpected(step_failed("subtree c14n"));
    return bytes;
}

// A ds element that declares xmlns:ds itself (Signature, SignedInfo, KeyInfo, X509Data).
std::expected<xmlNode*, CoreError> new_declaring_element(xmlDoc* doc, const char* name)
{
    // The element declares xmlns:ds itself. Its exclusive canonical form then carries the
    // declaration wherever the element sits in the tree.
    xmlNode* e = xmlNewDocNode(doc, nullptr, as_xml(name), nullptr);
    if (!e)
        return std::unexpected(step_failed("create element"));
    xmlNs* ns = xmlNewNs(e, as_xml(dsig_namespace.data()), as_xml("ds"));
    if (!ns) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("declare ds ns"));
    }
    xmlSetNs(e, ns);
    // Each node is checked to be really bound to the namespace; an unattached node is freed here
    // because nothing else owns it.
    if (e->ns != ns) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("bind ds ns"));
    }
    return e;
}

// An algorithm element (CanonicalizationMethod, SignatureMethod, Transform, DigestMethod).
Result<void> add_method(xmlNode* parent, xmlNs* ns, const char* name, std::string_view algorithm)
{
    xmlNode* e = xmlNewDocNode(parent->doc, nullptr, as_xml(name), nullptr);
    if (!e)
        return std::unexpected(step_failed("method element"));
    xmlSetNs(e, ns);
    if (e->ns != ns) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("method ns"));
    }
    // Copied so that `c_str` gives a null-terminated text; a string_view need not end in one.
    const std::string value(algorithm);
    if (!xmlNewProp(e, as_xml("Algorithm"), as_xml(value.c_str()))) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("method Algorithm"));
    }
    // Until this succeeds the new element is unowned, so every earlier failure frees it.
    if (!xmlAddChild(parent, e)) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("attach method"));
    }
    return {};
}

// A ds text element (SignatureValue, X509Certificate) bound to the parent's own declaration.
Result<void> add_text_child(xmlNode* parent, const char* name, const std::string& text)
{
    // Takes the first namespace declared on the parent. It therefore works only for parents made
    // by new_declaring_element, such as Signature and X509Data.
    xmlNs* ns = parent->nsDef;
    if (!ns)
        return std::unexpected(step_failed("parent missing ds namespace"));
    xmlNode* e = xmlNewDocNode(parent->doc, nullptr, as_xml(name), nullptr);
    if (!e)
        return std::unexpected(step_failed("create element"));
    xmlSetNs(e, ns);
    if (e->ns != ns) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("bind ds ns"));
    }
    xmlNode* t = xmlNewDocText(parent->doc, as_xml(text.c_str()));
    if (!t || !xmlAddChild(e, t)) {
        if (t)
            xmlFreeNode(t);
        xmlFreeNode(e);
        return std::unexpected(step_failed("set content"));
    }
    if (!xmlAddChild(parent, e)) {
        xmlFreeNode(e);
        return std::unexpected(step_failed("attach child"));
    }
    return {};
}

// Owns a built subtree until it is attached to the document.
struct Detached {
    // Frees the subtree when a step returns early. `release` must be called only after a
    // successful xmlAddChild hands ownership to the tree.
    xmlNode* node = nullptr;
    ~Detached()
    {
        if (node)
            xmlFreeNode(node);
    }
    xmlNode* release() noexcept { return std::exchange(node, nullptr); }
};

// Builds `<Reference URI="#id">` with its transforms, DigestMethod and DigestValue, unattached;
// for example, id "body" gives URI "#body". The caller becomes the owner of the returned node and
// attaches it.
Result<xmlNode*> build_reference(xmlNode* signed_info, xmlNs* ns, std::string_view id, const std::string& digest_b64)
{
    xmlDoc* doc = signed_info->doc;
    Detached reference{xmlNewDocNode(doc, nullptr, as_xml("Reference"), nullptr)};
    if (!reference.node)
        return std::unexpected(step_failed("Reference"));
    xmlSetNs(reference.node, ns);
    if (reference.node->ns != ns)
        return std::unexpected(step_failed("Reference ns"));
    const std::string uri = fmt::format("#{}", id);
    if (!xmlNewProp(reference.node, as_xml("URI"), as_xml(uri.c_str())))
        return std::unexpected(step_failed("Reference URI"));

    Detached transforms{xmlNewDocNode(doc, nullptr, as_xml("Transforms"), nullptr)};
    if (!transforms.node)
        return std::unexpected(step_failed("Transforms"));
    xmlSetNs(transforms.node, ns);
    if (transforms.node->ns != ns)
        return std::unexpected(step_failed("Transforms ns"));
    // The enveloped-signature transform comes first, so the Signature is removed before the
    // subtree is canonicalised.
    VELLUM_TRY(add_method(transforms.node, ns, "Transform", enveloped_signature_algorithm));
    VELLUM_TRY(add_method(transforms.node, ns, "Transform", exc_c14n_algorithm));
    if (!xmlAddChild(reference.node, transforms.node))
        return std::unexpected(step_failed("attach Transforms"));
    transforms.release();

    VELLUM_TRY(add_method(reference.node, ns, "DigestMethod", sha256_digest_algorithm));

    Detached digest{xmlNewDocNode(doc, nullptr, as_xml("DigestValue"), nullptr)};
    if (!digest.node)
        return std::unexpected(step_failed("DigestValue"));
    xmlSetNs(digest.node, ns);
    if (digest.node->ns != ns)
        return std::unexpected(step_failed("DigestValue ns"));
    // If the text node cannot be attached it is freed here; the DigestValue element is freed by
    // its Detached.
    xmlNode* text = xmlNewDocText(doc, as_xml(digest_b64.c_str()));
    if (!text || !xmlAddChild(digest.node, text)) {
        if (text)
            xmlFreeNode(text);
        return std::unexpected(step_failed("DigestValue content"));
    }
    if (!xmlAddChild(reference.node, digest.node))
        return std::unexpected(step_failed("attach DigestValue"));
    digest.release();
    return reference.release();
}

Result<std::string> serialise(xmlDoc* doc)
{
    XmlBufferPtr buffer(xmlBufferCreate());
    if (!buffer)
        return std::unexpected(step_failed("serialize"));
    // UTF-8 output with no save options.
    xmlSaveCtxt* ctx = xmlSaveToBuffer(buffer.get(), "UTF-8", 0);
    if (!ctx)
        return std::unexpected(step_failed("serialize"));
    const long written = xmlSaveDoc(ctx, doc);
    // Both results are checked: the close flushes into the buffer, so the content is read only
    // after it.
    if (xmlSaveClose(ctx) < 0 || written < 0)
        return std::unexpected(step_failed("serialize"));
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

} // namespace

Result<std::string> sign_enveloped(std::string_view message, std::string_view id, Signer& signer)
{
    // What the parser would drop or change (a control character, U+FFFF, a broken sequence)
    // must not silently change what is signed.
    if (const auto found = text::first_non_xml_char(message))
        return std::unexpected(
            CoreError::crypto(fmt::format("XML-DSig: cannot parse input: {} at byte {} is not allowed in XML 1.0",
                                          text::describe(*found), found->offset)));
    // Refuses any text that is not well-formed rather than signing what a recovering parse would
    // make of it.
    auto parsed = detail::parse_well_formed(message);
    if (!parsed)
        return std::unexpected(CoreError::crypto(fmt::format("XML-DSig: cannot parse input: {}", parsed.error())));
    XmlDocPtr doc = std::move(*parsed);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // The root itself may be the target, since find_by_id checks it first.
    xmlNode* target = root ? find_by_id(root, id) : nullptr;
    if (!target)
        return std::unexpected(CoreError::crypto(fmt::format("XML-DSig: no element with Id=\"{}\" found", id)));

    // The digest is taken before the Signature exists: what a verifier gets after the
    // enveloped-signature transform (XML-DSig section 6.6.4).
    const std::string canonical = VELLUM_TRY(canonical_subtree(doc.get(), target));
    const std::span<const std::uint8_t> canonical_bytes(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                                        canonical.size());
    const std::string digest_b64 = text::base64_encode(
        VELLUM_TRY(crypto::digest(crypto::DigestAlgorithm::sha256, canonical_bytes)));

    // Copied out of the signer before building, because the Signature needs the text it gives.
    const std::string method(signer.signature_method());

    // Signature and SignedInfo each declare xmlns:ds. The children of SignedInfo are bound to the
    // Signature's declaration, which is an ancestor once SignedInfo is attached.
    Detached signature{VELLUM_TRY(new_declaring_element(doc.get(), "Signature"))};
    Detached signed_info{VELLUM_TRY(new_declaring_element(doc.get(), "SignedInfo"))};
    xmlNs* ds = signature.node->nsDef;
    if (!ds)
        return std::unexpected(step_failed("Signature namespace"));
    VELLUM_TRY(add_method(signed_info.node, ds, "CanonicalizationMethod", exc_c14n_algorithm));
    VELLUM_TRY(add_method(signed_info.node, ds, "SignatureMethod", method));
    Detached reference{VELLUM_TRY(build_reference(signed_info.node, ds, id, digest_b64))};
    if (!xmlAddChild(signed_info.node, reference.node))
        return std::unexpected(step_failed("attach Reference"));
    reference.release();
    if (!xmlAddChild(signature.node, signed_info.node))
        return std::unexpected(step_failed("attach SignedInfo"));
    signed_info.release();
    // The Signature becomes the target's last child, inside the subtree already digested.
    if (!xmlAddChild(target, signature.node))
        return std::unexpected(step_failed("attach Signature"));
    xmlNode* sig = signature.release();

    // SignedInfo is canonicalised only once it is attached and complete, so the bytes signed are
    // its final form in the document.
    xmlNode* info = detail::first_child_named(sig, "SignedInfo");
    if (!info)
        return std::unexpected(step_failed("SignedInfo missing after build"));
    const std::string canonical_info = VELLUM_TRY(canonical_subtree(doc.get(), info));
    // The signer receives the canonical SignedInfo bytes, not the digest alone.
    const Bytes to_sign(canonical_info.begin(), canonical_info.end());
    const Bytes signature_value = VELLUM_TRY(signer.sign(to_sign));
    VELLUM_TRY(add_text_child(sig, "SignatureValue", text::base64_encode(signature_value)));

    const auto chain = VELLUM_TRY(signer.certificate_chain());
    Detached key_info{VELLUM_TRY(new_declaring_element(doc.get(), "KeyInfo"))};
    Detached x509_data{VELLUM_TRY(new_declaring_element(doc.get(), "X509Data"))};
    // Each certificate of the chain, in the order the signer gives them, becomes one base64
    // X509Certificate; an empty chain leaves X509Data empty.
    for (const auto& der : chain)
        VELLUM_TRY(add_text_child(x509_data.node, "X509Certificate", text::base64_encode(der)));
    if (!xmlAddChild(key_info.node, x509_data.node))
        return std::unexpected(step_failed("attach X509Data"));
    x509_data.release();
    if (!xmlAddChild(sig, key_info.node))
        return std::unexpected(step_failed("attach KeyInfo"));
    key_info.release();

    // The serialised text includes the Signature, while the DigestValue covers the target without
    // it.
    return serialise(doc.get());
}

} // namespace vellum::core::ra

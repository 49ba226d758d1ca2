#include "ra/contract.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ra/request_text.h"
#include "ra/xml_detail.h"
#include "ra/xml_ptr.h"

namespace vellum::core::ra {

namespace {

using detail::as_view;

CoreError fragment_error(std::string_view step)
{
    return CoreError::protocol(fmt::format("contract fragment: {}", step));
}

// The namespaces in force at `node`, innermost declaration of each prefix first, without
// "xml" and without empty namespace names; the default namespace has the empty prefix.
std::vector<std::pair<std::string, std::string>> in_scope_namespaces(xmlDoc* doc, xmlNode* node)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    XmlNsArrayPtr list(xmlGetNsList(doc, node));
    if (!list)
        return pairs;
    for (xmlNs** p = list.get(); *p; ++p) {
        const std::string_view prefix = as_view((*p)->prefix);
        const std::string_view href = as_view((*p)->href);
        if (prefix == "xml" || href.empty())
            continue;
        pairs.emplace_back(prefix, href);
    }
    return pairs;
}

std::string root_prefix(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view target_prefix,
                        std::string_view target_namespace)
{
    std::string candidate(target_prefix);
    unsigned counter = 0;
    for (;;) {
        bool clash = false;
        for (const auto& [prefix, href] : pairs) {
            if (prefix == candidate && href != target_namespace) {
                clash = true;
                break;
            }
        }
        if (!clash)
            return candidate;
        candidate = fmt::format("{}{}", target_prefix, counter++);
    }
}

bool declares(const xmlNode* node, std::string_view prefix)
{
    for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
        if (as_view(ns->prefix) == prefix)
            return true;
    }
    return false;
}

bool uses(const xmlNode* node, std::string_view prefix)
{
    if (node->ns && as_view(node->ns->prefix) == prefix)
        return true;
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        if (a->ns && as_view(a->ns->prefix) == prefix)
            return true;
    }
    return false;
}

// Whether the elements under `root` need no declaration of `prefix` from outside: one of them
// declares it, and every element or attribute that uses it lies below such a declaration. The
// text alone cannot tell: a declaration on one child does not serve its siblings, and a text
// value may quote one.
bool declared_within(const xmlNode* root, std::string_view prefix)
{
    bool declared = false;
    bool used_outside = false;
    const auto walk = [&](auto&& self, const xmlNode* node, bool bound) -> void {
        for (const xmlNode* c = node->children; c; c = c->next) {
            if (!detail::is_element(c))
                continue;
            const bool here = declares(c, prefix);
            declared = declared || here;
            if (uses(c, prefix) && !(bound || here))
                used_outside = true;
            self(self, c, bound || here);
        }
    };
    walk(walk, root, declares(root, prefix));
    return (declared || declares(root, prefix)) && !used_outside;
}

} // namespace

Result<ContractDocument> extract_contract(XmlElement response, XmlDocument& document, std::string_view target_prefix,
                                          std::string_view target_namespace)
{
    auto contract = find_child(response, "Contract");
    if (!contract)
        return std::unexpected(CoreError::protocol("response has no Contract element"));
    auto dn = child_text(*contract, "DN");
    if (!dn)
        return std::unexpected(CoreError::protocol("contract has no DN element"));

    xmlDoc* doc = document.get();
    xmlNode* old_contract = contract->node();
    const auto pairs = in_scope_namespaces(doc, old_contract);
    const std::string prefix = root_prefix(pairs, target_prefix, target_namespace);

    xmlNode* created = xmlNewDocNode(doc, nullptr, detail::as_xml("Contract"), nullptr);
    if (!created)
        return std::unexpected(fragment_error("cannot create root"));
    if (!xmlAddPrevSibling(old_contract, created)) {
        xmlFreeNode(created);
        return std::unexpected(fragment_error("cannot attach root"));
    }
    const std::string ns_name(target_namespace);
    xmlNs* ns = xmlNewNs(created, detail::as_xml(ns_name.c_str()), detail::as_xml(prefix.c_str()));
    if (!ns)
        return std::unexpected(fragment_error("cannot declare target namespace"));
    xmlSetNs(created, ns);
    if (created->ns != ns)
        return std::unexpected(fragment_error("cannot set target namespace"));

    std::vector<xmlNode*> children;
    for (xmlNode* c = old_contract->children; c; c = c->next) {
        if (detail::is_element(c))
            children.push_back(c);
    }
    for (xmlNode* c : children) {
        xmlUnlinkNode(c);
        if (!xmlAddChild(created, c)) {
            xmlFreeNode(c);
            return std::unexpected(fragment_error("cannot move child"));
        }
    }

    // The moved children keep pointing at the declarations of the old Contract and its
    // ancestors, which stay in the document; the dump therefore does not repeat them, and the
    // completion below adds to the root every one the moved elements do not declare themselves.
    XmlBufferPtr buffer(xmlBufferCreate());
    if (!buffer || xmlNodeDump(buffer.get(), doc, created, 0, 0) < 0)
        return std::unexpected(fragment_error("cannot serialize"));
    std::string text(as_view(xmlBufferContent(buffer.get())));

    std::string addition;
    for (const auto& [p, href] : pairs) {
        const std::string start = p.empty() ? std::string("xmlns=\"") : fmt::format("xmlns:{}=\"", p);
        if (!declared_within(created, p)) {
            addition += ' ';
            addition += start;
            // A namespace name is attribute text: escape it so that a quote in it cannot end
            // the declaration early.
            addition += xml_escape(href);
            addition += '"';
        }
    }
    if (!addition.empty()) {
        std::size_t gt = text.find('>');
        if (gt != std::string::npos) {
            if (gt > 0 && text[gt - 1] == '/')
                --gt;
            text.insert(gt, addition);
        }
    }
    return ContractDocument{std::move(text), std::move(*dn)};
}

} // namespace vellum::core::ra

#include "ra/contract.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/xml_ptr.h"
#include "ra/xml_detail.h"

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
    // completion below adds each of them to the new root, whose own prefix it declares already.
    // Whatever the text holds besides (a DN that reads like a declaration, a child that binds
    // the prefix again for itself) declares nothing for the rest of the fragment.
    XmlBufferPtr buffer(xmlBufferCreate());
    if (!buffer || xmlNodeDump(buffer.get(), doc, created, 0, 0) < 0)
        return std::unexpected(fragment_error("cannot serialize"));
    std::string text(as_view(xmlBufferContent(buffer.get())));

    std::string addition;
    for (const auto& [p, href] : pairs) {
        // root_prefix chose a prefix that no pair binds to another namespace.
        if (p != prefix) {
            addition += ' ';
            addition += p.empty() ? std::string("xmlns=\"") : fmt::format("xmlns:{}=\"", p);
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

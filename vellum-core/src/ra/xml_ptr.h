#pragma once

// One owner type per libxml2 handle the core uses. Include only from ra's sources and from
// headers internal to it: raw libxml2 types do not cross its public interface.

#include <memory>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

#include "core/c_handle.h"

namespace vellum::core::ra {

using XmlDocPtr = std::unique_ptr<xmlDoc, FreeWith<xmlFreeDoc>>;
using XmlNodePtr = std::unique_ptr<xmlNode, FreeWith<xmlFreeNode>>;
using XmlBufferPtr = std::unique_ptr<xmlBuffer, FreeWith<xmlBufferFree>>;
using XmlNodeSetPtr = std::unique_ptr<xmlNodeSet, FreeWith<xmlXPathFreeNodeSet>>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, FreeWith<xmlFreeParserCtxt>>;

// xmlFree is a variable (a function pointer), so it cannot be a template argument.
struct XmlCharFree {
    void operator()(xmlChar* p) const noexcept { xmlFree(p); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// xmlGetNsList returns an array owned by the caller; the namespaces in it stay the tree's.
struct XmlNsArrayFree {
    void operator()(xmlNs** p) const noexcept { xmlFree(static_cast<void*>(p)); }
};
using XmlNsArrayPtr = std::unique_ptr<xmlNs*, XmlNsArrayFree>;

} // namespace vellum::core::ra

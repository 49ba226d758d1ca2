#pragma once

// Owners for the C handles of the simulator: OpenSSL (shared with the core), libxml2 and
// libxmlsec1. Raw handles stay inside the simulator's sources.

#include <memory>

#include <libxml/tree.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmldsig.h>

#include "core/openssl_ptr.h"
#include "core/xml_ptr.h"

namespace vellum::sim {

using core::Asn1IntegerPtr;
using core::BignumPtr;
using core::BioPtr;
using core::CmsPtr;
using core::EvpPkeyCtxPtr;
using core::EvpPkeyPtr;
using core::FreeWith;
using core::X509ExtensionPtr;
using core::X509NamePtr;
using core::X509Ptr;
using core::X509ReqPtr;
using core::X509StackPtr;

using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;

using core::XmlBufferPtr;
using core::XmlCharPtr;
using core::XmlDocPtr;

using XmlSecKeysMngrPtr = std::unique_ptr<xmlSecKeysMngr, FreeWith<xmlSecKeysMngrDestroy>>;
using XmlSecDSigCtxPtr = std::unique_ptr<xmlSecDSigCtx, FreeWith<xmlSecDSigCtxDestroy>>;

} // namespace vellum::sim

#pragma once

// Owners for the C handles of the simulator: OpenSSL (shared with the core), libxml2 and
// libxmlsec1. Raw handles stay inside the simulator's sources.

#include <memory>

#include <libxml/tree.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmldsig.h>

#include "crypto/openssl_ptr.h"
#include "ra/xml_ptr.h"

namespace vellum::sim {

using core::FreeWith;
using core::crypto::Asn1IntegerPtr;
using core::crypto::BignumPtr;
using core::crypto::BioPtr;
using core::crypto::CmsPtr;
using core::crypto::EvpPkeyCtxPtr;
using core::crypto::EvpPkeyPtr;
using core::crypto::X509ExtensionPtr;
using core::crypto::X509NamePtr;
using core::crypto::X509Ptr;
using core::crypto::X509ReqPtr;
using core::crypto::X509StackPtr;

using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, FreeWith<ASN1_OBJECT_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, FreeWith<ASN1_OCTET_STRING_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;

using core::ra::XmlBufferPtr;
using core::ra::XmlCharPtr;
using core::ra::XmlDocPtr;

using XmlSecKeysMngrPtr = std::unique_ptr<xmlSecKeysMngr, FreeWith<xmlSecKeysMngrDestroy>>;
using XmlSecDSigCtxPtr = std::unique_ptr<xmlSecDSigCtx, FreeWith<xmlSecDSigCtxDestroy>>;

} // namespace vellum::sim

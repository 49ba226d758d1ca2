/*
 * Verifies the one enveloped XML-DSig signature on a request element with libxmlsec1 and sorts its
 * signing certificate into card-issued or simulator-issued. create() initialises libxmlsec1 once
 * per process, loads both CA sets as trusted into an xmlsec keys manager, and also builds one
 * OpenSSL store per set for the later sorting. verify() first checks structure: a single
 * Signature, exact certificate DER, and a unique Id registered as an XML ID. It then lets xmlsec
 * check digest and signature, confirms the single Reference targets that Id, and fills SignerInfo
 * from the leaf certificate. Texts that xmlsec reports during the call are collected per thread
 * and appended to the failure message.
 */
#include "signature.h"

#include <mutex>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include "xml_read.h"

namespace vellum::sim {

namespace {

// libxmlsec1 reports through a callback; its texts for the current verification are
// collected per thread and handed back with the failure.
thread_local std::string t_xmlsec_errors;

// Builds "func (object/subject): msg" and joins entries with "; ". A missing func prints "?", and
// the slash appears only with a subject, so func "f", no object, subject "s", msg "m" gives "f
// (/s): m". File, line and reason are dropped.
void collect_xmlsec_error(const char* /*file*/, int /*line*/, const char* func, const char* object, const char* subject,
                          int /*reason*/, const char* msg)
{
    if (!t_xmlsec_errors.empty())
        t_xmlsec_errors += "; ";
    t_xmlsec_errors += fmt::format("{} ({}{}{}): {}", func != nullptr ? func : "?", object != nullptr ? object : "",
                                   subject != nullptr ? "/" : "", subject != nullptr ? subject : "",
                                   msg != nullptr ? msg : "");
}

// call_once makes every caller share the result of the first attempt: a failure text kept in the
// static is returned again each time, and initialisation is never retried. The error callback is
// installed even when a step failed.
Expected<void> init_xmlsec_once()
{
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        xmlInitParser();
        if (xmlSecInit() < 0) {
            failure = "xmlSecInit failed";
        } else if (xmlSecCheckVersion() != 1) {
            failure = "libxmlsec1 version mismatch";
        } else if (xmlSecCryptoAppInit(nullptr) < 0) {
            failure = "xmlSecCryptoAppInit failed";
        } else if (xmlSecCryptoInit() < 0) {
            failure = "xmlSecCryptoInit failed";
        }
        xmlSecErrorsSetCallback(collect_xmlsec_error);
    });
    if (!failure.empty())
        return std::unexpected(failure);
    return {};
}

// An empty list yields an empty store, against which no certificate chains.
Expected<X509StorePtr> store_of(const std::vector<X509*>& certs)
{
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return std::unexpected(openssl_failure("X509 store"));
    for (X509* c : certs) {
        if (X509_STORE_add_cert(store.get(), c) != 1) {
            return std::unexpected(openssl_failure("trusted certificate"));
        }
    }
    return store;
}

// untrusted supplies intermediates that may help build the path but are not anchors. The error
// queue is cleared because a failed verification leaves entries there that would otherwise show up
// in later OpenSSL calls on this thread.
bool chains_to(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted)
{
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1)
        return false;
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

// Counts the elements whose Id (or, without one, id) attribute equals the value: a second
// element with the signed Id would let a verifier and a reader see different elements.
int count_id(const xmlNode* node, const std::string& id)
{
    int n = 0;
    for (const xmlNode* c = node; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        auto value = attribute(c, "Id");
        if (!value)
            value = attribute(c, "id");
        if (value && *value == id)
            ++n;
        // Recursing into the children of every sibling covers the whole subtree, so a call on the
        // root counts the whole document. An element that has both attributes is matched on Id
        // only.
        n += count_id(c->children, id);
    }
    return n;
}

// Every ds:X509Certificate under the signature: one certificate's DER and nothing after it, as
// eHealth's parser wants it (a certificate file's trailing bytes copied along are refused).
Expected<void> certificates_are_exact(const xmlNode* node)
{
    // The recursion below reaches certificates nested at any depth under the Signature, such as
    // those in KeyInfo/X509Data.
    for (xmlNode* c : child_elements(node)) {
        if (local_name(c) == "X509Certificate" && namespace_uri(c) == reinterpret_cast<const char*>(xmlSecDSigNs)) {
            // xmlsec1 breaks its Base64 into lines.
            std::string text = text_content(c);
            std::erase_if(text, [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
            const auto der = base64_decode(text);
            if (!der)
                return std::unexpected(std::string("an X509Certificate is no Base64"));
            // d2i_X509 advances p past the bytes it consumed, so p short of the end means trailing
            // data. For example, 1200 bytes of certificate followed by 2 extra bytes leaves p 2
            // short and reports "2 byte(s)".
            const unsigned char* p = der->data();
            X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
            ERR_clear_error();
            if (!cert)
                return std::unexpected(std::string("an X509Certificate holds no certificate"));
            if (p != der->data() + der->size())
                return std::unexpected(fmt::format("an X509Certificate holds {} byte(s) after its certificate",
                                                   der->data() + der->size() - p));
        }
        auto inner = certificates_are_exact(c);
        if (!inner)
            return inner;
    }
    return {};
}

bool key_usage_bit(X509* cert, std::uint32_t bit)
{
    const std::uint32_t usage = X509_get_key_usage(cert);
    // OpenSSL returns UINT32_MAX when the keyUsage extension is absent; that counts as every bit
    // set, matching the true defaults in SignerInfo.
    return usage == UINT32_MAX || (usage & bit) != 0;
}

} // namespace

SignatureVerifier::~SignatureVerifier() = default;

Expected<SignatureVerifier> SignatureVerifier::create(const std::vector<X509*>& card_trust,
                                                      const std::vector<X509*>& own_cas)
{
    if (auto r = init_xmlsec_once(); !r)
        return std::unexpected(r.error());
    SignatureVerifier v;
    v.m_keys.reset(xmlSecKeysMngrCreate());
    if (!v.m_keys || xmlSecCryptoAppDefaultKeysMngrInit(v.m_keys.get()) < 0) {
        return std::unexpected(std::string("cannot create the xmlsec keys manager"));
    }
    // Both sets go into the xmlsec keys manager so that xmlsec accepts a signing certificate under
    // either one. Which set it belongs to is decided afterwards with the two separate stores.
    std::vector<X509*> all = card_trust;
    all.insert(all.end(), own_cas.begin(), own_cas.end());
    for (X509* c : all) {
        auto der = certificate_der(c);
        if (!der)
            return std::unexpected(der.error());
        if (xmlSecCryptoAppKeysMngrCertLoadMemory(v.m_keys.get(), der->data(), static_cast<xmlSecSize>(der->size()),
                                                  xmlSecKeyDataFormatDer, xmlSecKeyDataTypeTrusted) < 0) {
            return std::unexpected(std::string("cannot load a trusted certificate into xmlsec"));
        }
    }
    auto card = store_of(card_trust);
    if (!card)
        return std::unexpected(card.error());
    auto own = store_of(own_cas);
    if (!own)
        return std::unexpected(own.error());
    v.m_card_store = std::move(*card);
    v.m_own_store = std::move(*own);
    return v;
}

bool SignatureVerifier::is_signed(const xmlNode* request)
{
    // Only direct children count, matching how verify() looks for the Signature.
    for (xmlNode* c : child_elements(request)) {
        if (local_name(c) == "Signature" && namespace_uri(c) == reinterpret_cast<const char*>(xmlSecDSigNs)) {
            return true;
        }
    }
    return false;
}

Expected<SignerInfo> SignatureVerifier::verify(xmlDoc* doc, xmlNode* request) const
{
    xmlNode* signature = nullptr;
    for (xmlNode* c : child_elements(request)) {
        if (local_name(c) == "Signature" && namespace_uri(c) == reinterpret_cast<const char*>(xmlSecDSigNs)) {
            // A second Signature child is refused rather than choosing one of them.
            if (signature != nullptr)
                return std::unexpected(std::string("more than one Signature"));
            signature = c;
        }
    }
    if (signature == nullptr)
        return std::unexpected(std::string("request element is not signed"));
    // The DER check runs before any cryptography, so malformed certificates fail with their own
    // message.
    if (auto exact = certificates_are_exact(signature); !exact)
        return std::unexpected(exact.error());

    // The attribute node is needed for xmlAddID below; its value is read separately.
    xmlAttr* id_attr = xmlHasProp(request, reinterpret_cast<const xmlChar*>("Id"));
    if (id_attr == nullptr)
        return std::unexpected(std::string("request element has no Id"));
    const std::string id = attribute(request, "Id").value_or("");
    // The request's own element accounts for one match, so any other element carrying the same
    // value in Id or id makes the count 2 or more.
    if (count_id(xmlDocGetRootElement(doc), id) != 1) {
        return std::unexpected(fmt::format("Id \"{}\" is not unique in the document", id));
    }
    // Registering the value as an XML ID lets xmlsec resolve the "#id" reference. Registration is
    // skipped when the document already knows that ID.
    if (xmlGetID(doc, reinterpret_cast<const xmlChar*>(id.c_str())) == nullptr &&
        xmlAddID(nullptr, doc, reinterpret_cast<const xmlChar*>(id.c_str()), id_attr) == nullptr) {
        return std::unexpected(std::string("cannot register the request Id"));
    }

    XmlSecDSigCtxPtr ctx(xmlSecDSigCtxCreate(m_keys.get()));
    if (!ctx)
        return std::unexpected(std::string("cannot create the xmlsec context"));
    // Only references into this document: nothing is fetched from elsewhere.
    ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    // Cleared so the failure message carries only this verification's texts.
    t_xmlsec_errors.clear();
    const int rc = xmlSecDSigCtxVerify(ctx.get(), signature);
    ERR_clear_error();
    // A negative rc means processing itself failed; a completed run still needs a Succeeded
    // status, which covers digest and signature mismatches.
    if (rc < 0) {
        return std::unexpected("signature processing failed: " + t_xmlsec_errors);
    }
    if (ctx->status != xmlSecDSigStatusSucceeded) {
        return std::unexpected("signature or digest does not match: " + t_xmlsec_errors);
    }
    if (xmlSecPtrListGetSize(&ctx->signedInfoReferences) != 1) {
        return std::unexpected(std::string("the signature must hold exactly one Reference"));
    }
    auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
    const std::string uri = ref != nullptr && ref->uri != nullptr ? reinterpret_cast<const char*>(ref->uri) : "";
    // For Id "req-1" the URI must be exactly "#req-1"; an empty URI, or one pointing at another
    // element, is refused.
    if (uri != "#" + id) {
        return std::unexpected(fmt::format("the Reference \"{}\" does not point at the request element", uri));
    }

    xmlSecKeyDataPtr x509 = ctx->signKey != nullptr ? xmlSecKeyGetData(ctx->signKey, xmlSecOpenSSLKeyDataX509Id)
                                                    : nullptr;
    X509* leaf = x509 != nullptr ? xmlSecOpenSSLKeyDataX509GetKeyCert(x509) : nullptr;
    if (leaf == nullptr)
        return std::unexpected(std::string("the signing key has no certificate"));

    // Other certificates from the signature's key data become untrusted intermediates. Each gets
    // its own reference via X509_up_ref before it is pushed onto the stack.
    X509StackPtr untrusted(sk_X509_new_null());
    const xmlSecSize n = xmlSecOpenSSLKeyDataX509GetCertsSize(x509);
    for (xmlSecSize i = 0; i < n; ++i) {
        X509* c = xmlSecOpenSSLKeyDataX509GetCert(x509, i);
        if (c != nullptr && X509_up_ref(c) == 1)
            sk_X509_push(untrusted.get(), c);
    }

    SignerInfo info;
    // The card store is tried first, so a certificate that chains to both sets counts as card.
    if (chains_to(m_card_store.get(), leaf, untrusted.get())) {
        info.kind = SignerKind::card;
    } else if (chains_to(m_own_store.get(), leaf, untrusted.get())) {
        info.kind = SignerKind::issued;
    } else {
        return std::unexpected(std::string("the signing certificate chains to no trusted CA"));
    }
    auto der = certificate_der(leaf);
    if (!der)
        return std::unexpected(der.error());
    info.der = std::move(*der);
    info.subject = name_text(X509_get_subject_name(leaf));
    info.issuer = name_text(X509_get_issuer_name(leaf));
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr));
    if (serial) {
        // BN_bn2hex gives uppercase hex without a prefix, so serial 4096 becomes "1000". If the
        // conversion fails, serial_number stays empty.
        char* hex = BN_bn2hex(serial.get());
        info.serial_number = hex != nullptr ? hex : "";
        OPENSSL_free(hex);
    }
    info.ssin = subject_serial_number(leaf);
    auto pki = public_key_identifier(X509_get0_pubkey(leaf));
    // The identifier stays empty when it cannot be computed from the key.
    if (pki)
        info.public_key_identifier = *pki;
    info.digital_signature = key_usage_bit(leaf, KU_DIGITAL_SIGNATURE);
    info.non_repudiation = key_usage_bit(leaf, KU_NON_REPUDIATION);
    return info;
}

} // namespace vellum::sim

// sign_enveloped against libxmlsec1 on the same GenerateCertificateRequest and the same key:
// parse, sign, serialise. Prints the ratio of CPU time per key type (target: at most 1.1).

#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/rand.h>
#include <xmlsec/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include "../ratio_report.h"
#include "crypto/keystore_signer.h"
#include "ra/certra.h"
#include "ra/xmldsig.h"
#include "test_signer.h"

namespace {

using namespace vellum::core;
using ra::test::KeyType;
using ra::test::TestSigner;

// A request of the size the request flow sends: a 2048-bit key's CSR and a contract.
ra::OutgoingRequest certificate_request()
{
    // The 1100 bytes are filled by RAND_bytes, which gives the request the CSR size the comment
    // above describes.
    std::vector<std::uint8_t> csr(1100);
    RAND_bytes(csr.data(), static_cast<int>(csr.size()));
    std::string contract =
        R"(<core:Contract xmlns:core="urn:be:fgov:ehealth:certra:core:v2"><core:DN>CN="SSIN=85073003328", OU=eHealth-platform Belgium, OU=Anne Dupont, OU="SSIN=85073003328", O=Federal Government, C=BE</core:DN>)";
    // Twelve clauses are appended, each with its own version number from i, so that the contract
    // reaches the size of a real one.
    for (int i = 0; i < 12; ++i)
        contract += "<core:Clause>I agree that eHealth issues a certificate in my name for the purposes listed in the "
                    "conditions of use, version " +
                    std::to_string(i) + ".</core:Clause>";
    contract += "</core:Contract>";
    const ra::ContactData contact{"anne.dupont@example.be", std::nullopt, "+32 2 123 45 67", std::nullopt};
    // The returned request carries both the message and the id that each benchmark signs.
    return ra::generate_certificate_request(contact, csr, contract, {});
}

// Holds one key in the forms each side needs: the test key pair, our signer built from it, and an
// xmlsec key loaded from the same PEM. Both benchmarks of a key type therefore sign with the same
// key and certificates.
struct Material {
    TestSigner keys;
    crypto::KeystoreSigner signer;
    xmlSecKeyPtr xmlsec_key = nullptr;

    // Members are initialised in declaration order, so keys exists before signer is built from it.
    explicit Material(KeyType type) : keys(type), signer(ra::test::keystore_signer_from(keys))
    {
        const std::string key = keys.key_pem();
        // The private key is read as PEM with no password and no callbacks.
        xmlsec_key = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(key.data()),
                                                  static_cast<xmlSecSize>(key.size()), xmlSecKeyDataFormatPem, nullptr,
                                                  nullptr, nullptr);
        // The certificate and then the CA certificate are attached to the key. The null test runs
        // inside the loop, so a failed key load throws before any certificate is loaded.
        for (const std::string& cert : {keys.certificate_pem(), keys.ca_pem()}) {
            if (!xmlsec_key ||
                xmlSecCryptoAppKeyCertLoadMemory(xmlsec_key, reinterpret_cast<const xmlSecByte*>(cert.data()),
                                                 static_cast<xmlSecSize>(cert.size()), xmlSecKeyDataFormatPem) < 0)
                throw std::runtime_error("xmlsec: cannot load the key");
        }
    }
    // The key is destroyed only here; each signing context only borrows it.
    ~Material() { xmlSecKeyDestroy(xmlsec_key); }
};

// Builds each key type's Material once, on first use, and returns the same instance afterwards.
// Both benchmarks call this outside their timed loop, so key generation and loading are never
// timed.
Material& material(KeyType type)
{
    // A unique_ptr keeps each Material at one address, and the signer and xmlsec key inside it are
    // never copied.
    static std::map<KeyType, std::unique_ptr<Material>> all;
    auto& m = all[type];
    if (!m)
        m = std::make_unique<Material>(type);
    return *m;
}

// The same work with libxmlsec1: parse, register the Id, template, sign, serialise.
std::string xmlsec_sign(const ra::OutgoingRequest& request, Material& m, bool ec)
{
    xmlDoc* doc = xmlReadMemory(request.message.data(), static_cast<int>(request.message.size()), nullptr, nullptr,
                                XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Starting from the root's second child skips its first node. xmlSecGetNextElementNode then
    // steps over any text nodes to the body element.
    xmlNode* body = xmlSecGetNextElementNode(xmlDocGetRootElement(doc)->children->next);
    // The first element inside the body is the one signed.
    xmlNode* element = xmlSecGetNextElementNode(body->children);
    xmlAttr* id = xmlHasProp(element, BAD_CAST "Id");
    // Without a DTD, "Id" is not an ID attribute to libxml2. Registering it is what lets the "#id"
    // reference resolve to this element.
    xmlAddID(nullptr, doc, BAD_CAST request.id.c_str(), id);

    // The ec flag chooses ECDSA-SHA384; otherwise RSA-SHA256 is used. SignedInfo is canonicalised
    // with exclusive C14N.
    xmlNode* signature = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId,
                                                   ec ? xmlSecTransformEcdsaSha384Id : xmlSecTransformRsaSha256Id,
                                                   nullptr);
    // The Signature becomes the signed element's last child, which makes the signature enveloped.
    xmlAddChild(element, signature);
    const std::string uri = "#" + request.id;
    xmlNode* reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                         BAD_CAST uri.c_str(), nullptr);
    // The enveloped transform drops the Signature from the digest input before exclusive C14N runs
    // on it.
    xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId);
    xmlSecTmplReferenceAddTransform(reference, xmlSecTransformExclC14NId);
    // The X509Data is left empty in the template; xmlsec fills it while signing, from the
    // certificates loaded into the key.
    xmlNode* key_info = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
    xmlSecTmplKeyInfoAddX509Data(key_info);

    // The key with its certificates is built once, as our signer's is: the context borrows it.
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = m.xmlsec_key;
    const int signed_rc = xmlSecDSigCtxSign(ctx, signature);
    // signKey is cleared before the context is destroyed, so that destroying it leaves the shared
    // key alive for the next iteration.
    ctx->signKey = nullptr;
    xmlSecDSigCtxDestroy(ctx);
    // The result is tested only after the context is destroyed, so the context is freed on both
    // paths.
    if (signed_rc < 0)
        throw std::runtime_error("xmlsec: signing failed");

    xmlChar* out = nullptr;
    int size = 0;
    // The serialised bytes are copied into the string, and then both the buffer and the document
    // are freed.
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
    xmlFree(out);
    xmlFreeDoc(doc);
    return text;
}

void sign_enveloped_bench(benchmark::State& state, KeyType type)
{
    Material& m = material(type);
    // The request is built once; each iteration times only the parse, sign and serialise steps
    // inside sign_enveloped.
    const auto request = certificate_request();
    for (auto _ : state) {
        auto signed_text = ra::sign_enveloped(request.message, request.id, m.signer);
        // A failed signing marks the benchmark as errored, and the ratio report leaves errored
        // runs out.
        if (!signed_text)
            state.SkipWithError(signed_text.error().message().c_str());
        benchmark::DoNotOptimize(signed_text);
    }
}

void xmlsec_bench(benchmark::State& state, KeyType type)
{
    Material& m = material(type);
    const auto request = certificate_request();
    for (auto _ : state) {
        // Only ec_p384 selects the ECDSA template; every other key type signs with RSA.
        auto signed_text = xmlsec_sign(request, m, type == KeyType::ec_p384);
        benchmark::DoNotOptimize(signed_text);
    }
}

// These names, function and capture joined by "/", are the keys that main's ratio table looks up.
// Renaming either side silently drops its ratio.
BENCHMARK_CAPTURE(sign_enveloped_bench, rsa, KeyType::rsa_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(xmlsec_bench, rsa, KeyType::rsa_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(sign_enveloped_bench, ec, KeyType::ec_p384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(xmlsec_bench, ec, KeyType::ec_p384)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    xmlInitParser();
    // Calls are made in the order libxmlsec1 needs: the library, then the crypto app, then the
    // crypto engine. The shutdown calls below undo them in reverse.
    if (xmlSecInit() < 0 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
        std::fprintf(stderr, "cannot initialise libxmlsec1\n");
        return 1;
    }
    // Each entry pairs our benchmark with the libxmlsec1 one for the same key type, with a target
    // ratio of at most 1.1.
    const int rc = vellum::bench::run_with_ratios(
        argc, argv,
        {{"sign_enveloped_bench/rsa", "xmlsec_bench/rsa", "sign_enveloped / libxmlsec1 (rsa)", 1.1},
         {"sign_enveloped_bench/ec", "xmlsec_bench/ec", "sign_enveloped / libxmlsec1 (ec)", 1.1}});
    xmlSecCryptoShutdown();
    xmlSecCryptoAppShutdown();
    xmlSecShutdown();
    return rc;
}

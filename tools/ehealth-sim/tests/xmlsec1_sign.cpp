/*
 * Builds an XML signature template and signs messages with the external xmlsec1 command, so tests
 * get signatures made apart from the product's own signer. A caller puts the output of
 * signature_template into the request, then passes the message to xmlsec1_sign. That function
 * writes the message into a temporary folder, runs xmlsec1 on it and reads the signed file back.
 */
#include "xmlsec1_sign.h"

#include <fmt/format.h>

#include "sim_harness.h"

namespace vellum::sim::testing {

// ec selects ECDSA-SHA384 as the signature method and otherwise RSA-SHA256, while the digest stays
// SHA-256 either way. DigestValue, SignatureValue and X509Data are left empty for xmlsec1 to fill
// in.
std::string signature_template(const std::string& id, bool ec)
{
    return fmt::format("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
                       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                       "<ds:SignatureMethod Algorithm=\"{}\"/>"
                       "<ds:Reference URI=\"#{}\"><ds:Transforms>"
                       "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                       "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
                       "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
                       "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo>"
                       "</ds:Signature>",
                       ec ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"
                          : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                       id);
}

std::string xmlsec1_sign(const std::string& message, const std::string& element_name,
                         const std::filesystem::path& key_pem, const std::vector<std::filesystem::path>& certs)
{
    // The temporary folder holds both in.xml and out.xml for the length of the call.
    TempDir dir;
    const auto in = dir.path() / "in.xml";
    const auto out = dir.path() / "out.xml";
    write_text(in, message);
    std::string keys = key_pem.string();
    // The key and the certificates are joined with commas into one --privkey-pem value, with the
    // key first.
    for (const auto& c : certs)
        keys += "," + c.string();
    // --id-attr:Id lets xmlsec1 resolve the "#id" reference through the Id attribute of
    // element_name.
    const std::string cmd = fmt::format("xmlsec1 --sign --id-attr:Id {} --privkey-pem {} --output {} {}",
                                        shell_quote(element_name), shell_quote(keys), shell_quote(out.string()),
                                        shell_quote(in.string()));
    // A failed run returns an empty string rather than throwing, so callers test for emptiness.
    if (run(cmd) != 0)
        return {};
    return read_text(out);
}

} // namespace vellum::sim::testing

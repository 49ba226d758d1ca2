/*
 * Builds and reads the contract XML used by the simulator's certificate and revocation contracts.
 * The *_contract_texts functions render one record's terms as French, Dutch, German and English
 * texts. contract_xml writes the record as a v2:Contract element, escaping every value through
 * xml_text. contract_terms reads such an element back into a record, and same_terms compares two
 * records. A contract received as XML can therefore be parsed and checked against a record issued
 * earlier.
 */
#include "contracts.h"

#include <fmt/format.h>

#include "replies.h"
#include "xml_read.h"

namespace vellum::sim {

namespace {

std::optional<std::string> xml_lang(const xmlNode* node)
{
    // Looks the attribute up in the XML namespace, so only xml:lang matches, not an unprefixed
    // lang. An absent attribute yields nullopt.
    XmlCharPtr value(xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("lang"), XML_XML_NAMESPACE));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

} // namespace

// Puts single spaces only between names. {"Ann", "Marie"} gives "Ann Marie", and an empty list
// gives "".
std::string joined_names(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) {
        if (!out.empty())
            out += ' ';
        out += n;
    }
    return out;
}

// Writes the SSIN id, each first name in order, then the last name, all escaped. The element name
// itself is inserted as given.
std::string actor_xml(std::string_view element, const std::string& ssin, const std::vector<std::string>& first_names,
                      const std::string& last_name)
{
    std::string out = fmt::format("<{}><common:Id Type=\"SSIN\">{}</common:Id>", element, xml_text(ssin));
    for (const auto& f : first_names)
        out += fmt::format("<common:FirstName>{}</common:FirstName>", xml_text(f));
    out += fmt::format("<common:Name>{}</common:Name></{}>", xml_text(last_name), element);
    return out;
}

std::vector<LocalisedText> certificate_contract_texts(const ContractRecord& c)
{
    // For first names {"Ann", "Marie"} and last name "Dupont", this gives "Ann Marie Dupont". With
    // no first names it starts with a space.
    const std::string who = joined_names(c.first_names) + " " + c.last_name;
    // The values go in unescaped. contract_xml escapes them only when the texts are written as
    // XML.
    return {
        {"fr", fmt::format("Contrat {}. Je soussigné(e), {} (NISS {}), demande à la plate-forme eHealth un certificat "
                           "d’authentification au nom distinctif {} et m’engage à en protéger la clé privée.",
                           c.id, who, c.ssin, c.dn)},
        {"nl",
         fmt::format(
             "Contract {}. Ondergetekende, {} (INSZ {}), vraagt het eHealth-platform een authenticatiecertificaat "
             "met de naam {} en verbindt zich ertoe de private sleutel ervan te beschermen.",
             c.id, who, c.ssin, c.dn)},
        {"de", fmt::format("Vertrag {}. Der/Die Unterzeichnete, {} (ENSS {}), beantragt bei der eHealth-Plattform ein "
                           "Authentifizierungszertifikat mit dem Namen {} und verpflichtet sich, dessen privaten "
                           "Schlüssel zu schützen.",
                           c.id, who, c.ssin, c.dn)},
        {"en",
         fmt::format("Contract {}. The undersigned, {} (SSIN {}), requests from the eHealth platform an authentication "
                     "certificate with the distinguished name {} and undertakes to protect its private key.",
                     c.id, who, c.ssin, c.dn)},
    };
}

std::vector<LocalisedText> revocation_contract_texts(const ContractRecord& c)
{
    const std::string who = joined_names(c.first_names) + " " + c.last_name;
    return {
        {"fr",
         fmt::format("Contrat {}. Je soussigné(e), {} (NISS {}), demande la révocation du certificat eHealth {} au nom "
                     "distinctif {} pour le motif « {} ».",
                     c.id, who, c.ssin, c.public_key_identifier, c.dn, c.reason)},
        {"nl",
         fmt::format(
             "Contract {}. Ondergetekende, {} (INSZ {}), vraagt de intrekking van het eHealth-certificaat {} met de "
             "naam {} om de reden '{}'.",
             c.id, who, c.ssin, c.public_key_identifier, c.dn, c.reason)},
        {"de",
         fmt::format(
             "Vertrag {}. Der/Die Unterzeichnete, {} (ENSS {}), beantragt den Widerruf des eHealth-Zertifikats {} "
             "mit dem Namen {} aus dem Grund „{}“.",
             c.id, who, c.ssin, c.public_key_identifier, c.dn, c.reason)},
        {"en", fmt::format(
                   "Contract {}. The undersigned, {} (SSIN {}), requests the revocation of the eHealth certificate {} "
                   "with the distinguished name {} for the reason \"{}\".",
                   c.id, who, c.ssin, c.public_key_identifier, c.dn, c.reason)},
    };
}

std::string contract_xml(const ContractRecord& c)
{
    std::string out = fmt::format("<v2:Contract><core:DN>{}</core:DN>", xml_text(c.dn));
    out += actor_xml("core:Signer", c.ssin, c.first_names, c.last_name);
    // A reason element is written only when kind is exactly "revocation". Any other kind omits it.
    if (c.kind == "revocation")
        out += fmt::format("<core:RevocationReason>{}</core:RevocationReason>", xml_text(c.reason));
    out += "<core:Text>";
    // Each text keeps its order and carries its language in xml:lang.
    for (const auto& t : c.texts)
        out += fmt::format("<core:Value xml:lang=\"{}\">{}</core:Value>", xml_text(t.lang), xml_text(t.text));
    out += "</core:Text></v2:Contract>";
    return out;
}

// A missing DN, Name or RevocationReason leaves an empty string. The SSIN is taken only when the
// id's Type is "SSIN", and otherwise stays empty. Fields with no XML counterpart, such as id and
// kind, are left at their defaults.
ContractRecord contract_terms(const xmlNode* contract)
{
    ContractRecord c;
    c.dn = child_text(contract, "DN").value_or("");
    const xmlNode* signer = first_child(contract, "Signer");
    const xmlNode* id = first_child(signer, "Id");
    if (attribute(id, "Type") == std::optional<std::string>("SSIN"))
        c.ssin = text_content(id);
    for (const xmlNode* f : children_named(signer, "FirstName"))
        c.first_names.push_back(text_content(f));
    c.last_name = child_text(signer, "Name").value_or("");
    c.reason = child_text(contract, "RevocationReason").value_or("");
    for (const xmlNode* v : children_named(first_child(contract, "Text"), "Value"))
        c.texts.push_back({xml_lang(v).value_or(""), text_content(v)});
    return c;
}

bool same_terms(const ContractRecord& handed_out, const ContractRecord& carried_back)
{
    // The order of first names and texts matters. id, kind and public_key_identifier are not
    // compared.
    return handed_out.dn == carried_back.dn && handed_out.ssin == carried_back.ssin &&
           handed_out.first_names == carried_back.first_names && handed_out.last_name == carried_back.last_name &&
           handed_out.reason == carried_back.reason && handed_out.texts == carried_back.texts;
}

} // namespace vellum::sim

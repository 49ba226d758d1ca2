/*
 * Checks the structure of an incoming request element against a fixed table of shapes:
 * request_shape_error picks the Shape whose namespace and local name match and walks it
 * recursively through check. A Shape lists required attributes with a value kind, and either
 * text-only content, an ordered sequence of parts with minimum and maximum counts, or content left
 * unexamined. The first problem found is returned as text, prefixed by the slash-separated path of
 * local names. The part lists kActor and kContactData are copied into the groups built from them,
 * so they must stay defined before those groups.
 */
#include "request_shapes.h"

#include <regex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libxml/tree.h>

#include "replies.h"
#include "xml_read.h"

namespace vellum::sim {

namespace {

constexpr std::string_view kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

enum class Content {
    text,     // character data only
    elements, // the parts, in order; white space between them
    any,      // not looked into here (the signature, which its verifier reads)
};

enum class Value {
    any,
    id,        // an XML ID (NCName)
    date_time, // xs:dateTime
    language,  // xs:language
};

struct Attribute {
    std::string_view ns; // empty: no namespace
    std::string_view name;
    Value value = Value::any;
};

struct Shape;

// A run of consecutive elements of one shape, at least min and at most max of them; a part with
// min 0 may be absent.
struct Part {
    const Shape* shape;
    int min = 1;
    int max = 1; // -1: unbounded
};

// parts are used only when content is elements. Each listed attribute is required, and attributes
// not listed are allowed without any check.
struct Shape {
    std::string_view ns;
    std::string_view name;
    Content content = Content::text;
    std::vector<Part> parts;
    std::vector<Attribute> attributes;
};

Shape text(std::string_view ns, std::string_view name, std::vector<Attribute> attributes = {})
{
    return {ns, name, Content::text, {}, std::move(attributes)};
}

Shape group(std::string_view ns, std::string_view name, std::vector<Part> parts, std::vector<Attribute> attributes = {})
{
    return {ns, name, Content::elements, std::move(parts), std::move(attributes)};
}

// Used as a Part's max, it lifts the upper bound on that part's count.
constexpr int kUnbounded = -1;

// ---- the pieces the requests share ----

const Shape kCommonsId = text(kCommonsNs, "Id", {{"", "Type"}});
const Shape kCommonsFirstName = text(kCommonsNs, "FirstName");
const Shape kCommonsName = text(kCommonsNs, "Name");
// An actor: one or more identifiers, the first names, the name.
const std::vector<Part> kActor = {{&kCommonsId, 1, kUnbounded}, {&kCommonsFirstName, 0, kUnbounded}, {&kCommonsName}};

const Shape kEmailPrivate = text(kCertRaCoreNs, "EmailPrivate");
const Shape kEmailGeneral = text(kCertRaCoreNs, "EmailGeneral");
const Shape kPhonePrivate = text(kCertRaCoreNs, "PhonePrivate");
const Shape kPhoneGeneral = text(kCertRaCoreNs, "PhoneGeneral");
// Private email and phone are required, the general ones optional; the same list serves both
// ContactData elements, in the protocol and in the core namespace.
const std::vector<Part> kContactData = {
    {&kEmailPrivate}, {&kEmailGeneral, 0, 1}, {&kPhonePrivate}, {&kPhoneGeneral, 0, 1}};

// No attributes and content any: nothing inside the signature is checked here.
const Shape kSignature = {kDsigNs, "Signature", Content::any, {}, {}};

// A contract as generateContract and generateRevocationContract hand it out, carried back
// unchanged: its text in one Value per language.
const Shape kContractDn = text(kCertRaCoreNs, "DN");
const Shape kContractSigner = group(kCertRaCoreNs, "Signer", kActor);
// Each Value must carry xml:lang, looked up by the XML namespace URI and checked as a language
// tag.
const Shape kContractValue = text(kCertRaCoreNs, "Value", {{kXmlNs, "lang", Value::language}});
const Shape kContractText = group(kCertRaCoreNs, "Text", {{&kContractValue, 1, kUnbounded}});
const Shape kContractRevocationReason = text(kCertRaCoreNs, "RevocationReason");

// ---- CertRa ----

const Shape kSsin = text(kCertRaNs, "SSIN");
const Shape kPublicKeyIdentifier = text(kCertRaNs, "PublicKeyIdentifier");
const Shape kRevocationReason = text(kCertRaNs, "RevocationReason");
const Shape kSigner = group(kCertRaNs, "Signer", kActor);
const Shape kProtocolContactData = group(kCertRaNs, "ContactData", kContactData);
const Shape kActorElement = group(kCertRaCoreNs, "Actor", kActor);
const Shape kApplicationId = text(kCertRaCoreNs, "ApplicationId");
// One core Actor, then an optional ApplicationId.
const Shape kCertificateIdentifier = group(kCertRaNs, "CertificateIdentifier",
                                           {{&kActorElement}, {&kApplicationId, 0, 1}});

const Shape kCoreContactData = group(kCertRaCoreNs, "ContactData", kContactData);
const Shape kCsr = text(kCertRaCoreNs, "CSR");
// DN, Signer and Text; the revocation contract below adds RevocationReason between Signer and
// Text.
const Shape kCertificateContract = group(kCertRaCoreNs, "Contract",
                                         {{&kContractDn}, {&kContractSigner}, {&kContractText}});
const Shape kBaseServiceUsage = text(kCertRaCoreNs, "BaseServiceUsage");
// ContactData, CSR and Contract once each, then any number of BaseServiceUsage.
const Shape kEHealthCsr =
    group(kCertRaNs, "EHealthCSR",
          {{&kCoreContactData}, {&kCsr}, {&kCertificateContract}, {&kBaseServiceUsage, 0, kUnbounded}});

const Shape kRevocationContract =
    group(kCertRaNs, "Contract", {{&kContractDn}, {&kContractSigner}, {&kContractRevocationReason}, {&kContractText}});

// ---- EtkRa ----

const Shape kPublicEncryptionKey = text(kEtkRaNs, "PublicEncryptionKey");
const Shape kToBeRegistered = text(kEtkRaNs, "ToBeRegistered");

// ---- the request elements ----

Shape request(std::string_view ns, std::string_view name, std::vector<Part> parts)
{
    // Every request element must carry an Id that is an NCName and an IssueInstant that is an
    // xs:dateTime.
    return group(ns, name, std::move(parts), {{"", "Id", Value::id}, {"", "IssueInstant", Value::date_time}});
}

// The names here are distinct, so at most one shape matches a request. A request without a
// Signature part rejects one: a Signature after GetCertificateRequest's PublicKeyIdentifier is
// reported as expecting the end.
const Shape kRequests[] = {
    request(kCertRaNs, "GetActorQualitiesRequest", {{&kSsin}, {&kSignature}}),
    request(kCertRaNs, "GenerateContractRequest", {{&kProtocolContactData}, {&kSigner}, {&kCertificateIdentifier}}),
    request(kCertRaNs, "GenerateCertificateRequest", {{&kEHealthCsr}, {&kSignature}}),
    request(kCertRaNs, "GetCertificateRequest", {{&kPublicKeyIdentifier}}),
    request(kCertRaNs, "GenerateRevocationContractRequest",
            {{&kPublicKeyIdentifier}, {&kSigner}, {&kRevocationReason}}),
    request(kCertRaNs, "RevokeRequest", {{&kPublicKeyIdentifier}, {&kRevocationContract}, {&kSignature}}),
    request(kCertRaNs, "GetCertificateInfoForCitizenRequest", {{&kSignature}}),
    request(kCertRaNs, "GetCertificateInfoForAuthenticationCertificateRequest", {{&kSignature}}),
    request(kEtkRaNs, "StartETKRegistrationRequest", {{&kPublicEncryptionKey}, {&kSignature}}),
    request(kEtkRaNs, "CompleteETKRegistrationRequest", {{&kToBeRegistered}, {&kSignature}}),
    request(kEtkRaNs, "ActivateETKRequest", {{&kSignature}}),
};

// Clark notation: {namespace}name, or the bare name when there is no namespace. It is used only in
// error messages.
std::string qualified(std::string_view ns, std::string_view name)
{
    return ns.empty() ? std::string(name) : fmt::format("{{{}}}{}", ns, name);
}

std::string qualified(const xmlNode* node)
{
    return qualified(namespace_uri(node), local_name(node));
}

// Both the namespace URI and the local name must agree; the prefix the request used plays no part.
bool is(const xmlNode* node, const Shape& shape)
{
    return local_name(node) == shape.name && namespace_uri(node) == shape.ns;
}

// Empty text counts as blank; only the four XML white-space characters are allowed.
bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// xs:dateTime: its shape, and fields that name a moment (a day of that month, 24:00:00 for the
// end of a day, an offset of at most 14 hours).
bool valid_date_time(const std::string& value)
{
    // The year has at least four digits and may be negative, the fraction may have any length, and
    // the time zone is optional.
    static const std::regex date_time(
        R"((-?\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))?)");
    std::smatch m;
    if (!std::regex_match(value, m, date_time))
        return false;
    // Only two-digit fields go through number, so stoi cannot overflow; the year, which may be
    // longer, is cut to its last four digits first.
    const auto number = [&](int i) { return std::stoi(m[i].str()); };
    // Leap years repeat every 400 years, so the last four digits tell, however long the year.
    const std::string year_text = m[1].str();
    // Example: "12024" is read as 2024, a leap year, which 12024 is too, since the rule repeats
    // every 400 years.
    const int year = std::stoi(year_text.substr(year_text.size() - 4));
    const int month = number(2);
    const int day = number(3);
    if (month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Example: 2024-02-29 passes, since 28 + 1 = 29; 2023-02-29 and 2100-02-29 fail.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    const int hour = number(4);
    const int minute = number(5);
    const int second = number(6);
    // 24:00:00 passes only with no fraction or an all-zero one: "24:00:00.000" passes,
    // "24:00:00.5" fails. An unmatched fraction gives empty text, which counts as all zeros.
    const bool end_of_day = hour == 24 && minute == 0 && second == 0 &&
                            m[7].str().find_first_not_of(".0") == std::string::npos;
    if ((hour > 23 && !end_of_day) || minute > 59 || second > 59)
        return false;
    // Group 9 is matched only for a numeric offset, not for Z. "+14:00" gives 840 and passes;
    // "+14:01" and "+13:60" fail.
    if (m[9].matched) {
        const int offset = number(9) * 60 + number(10);
        if (number(10) > 59 || offset > 14 * 60)
            return false;
    }
    return true;
}

// Longer than any date or language tag a request has reason to carry; std::regex would recurse
// once per character of it.
constexpr std::size_t kLongestValue = 64;

// The length limit comes before any regex, so long input never reaches one; ids are checked by
// libxml2's NCName test instead, which takes no limit.
bool valid_value(Value kind, const std::string& value)
{
    if ((kind == Value::date_time || kind == Value::language) && value.size() > kLongestValue)
        return false;
    switch (kind) {
    case Value::any: return true;
    // libxml2 returns 0 for a valid NCName; the second argument 0 forbids surrounding spaces.
    case Value::id: return xmlValidateNCName(reinterpret_cast<const xmlChar*>(value.c_str()), 0) == 0;
    case Value::date_time: return valid_date_time(value);
    case Value::language: {
        static const std::regex language(R"([a-zA-Z]{1,8}(-[a-zA-Z0-9]{1,8})*)");
        return std::regex_match(value, language);
    }
    }
    // Reached only for a value outside the enumeration.
    return false;
}

// check and check_elements call each other to descend the tree.
std::optional<std::string> check(const xmlNode* node, const Shape& shape, const std::string& path);

// What an entity stands for would be read as content, unseen by the checks here.
std::optional<std::string> entity_reference_in(const xmlNode* node, const std::string& path)
{
    // Only direct children are looked at; deeper ones are seen when check descends into them.
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE)
            return fmt::format("{}: unexpected entity reference &{};", path, local_name(c));
    }
    return std::nullopt;
}

std::optional<std::string> check_attributes(const xmlNode* node, const Shape& shape, const std::string& path)
{
    // Attributes are checked in the shape's order, and the first missing or invalid one is
    // reported.
    for (const Attribute& a : shape.attributes) {
        const std::string name(a.name);
        const std::string ns(a.ns);
        XmlCharPtr value(xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name.c_str()),
                                      ns.empty() ? nullptr : reinterpret_cast<const xmlChar*>(ns.c_str())));
        const std::string shown = a.ns == kXmlNs ? "xml:" + name : name;
        if (!value)
            return fmt::format("{}: missing attribute {}", path, shown);
        const std::string text(reinterpret_cast<const char*>(value.get()));
        if (!valid_value(a.value, text))
            return fmt::format("{}: attribute {} has no valid value: \"{}\"", path, shown, text);
    }
    return std::nullopt;
}

// Greedy, with no backtracking: an element joins the current part while it matches and the part is
// not full; otherwise the part is closed, which fails if it took fewer than min, and the element
// is tried on the next part. Example, for an actor's Id, Id, Name: part Id takes two, then Name
// skips FirstName (min 0) and is taken by Name.
std::optional<std::string> check_elements(const xmlNode* node, const Shape& shape, const std::string& path)
{
    std::size_t part = 0;
    int count = 0; // elements taken by the current part
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        // CDATA is treated like text; comments and processing instructions are skipped below.
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (!is_blank(text_content(c)))
                return fmt::format("{}: unexpected text between its elements", path);
            continue;
        }
        if (c->type != XML_ELEMENT_NODE)
            continue;
        for (;;) {
            // Every part is used up, so any further element is extra.
            if (part == shape.parts.size()) {
                return fmt::format("{}: unexpected element {}, expected the end of {}", path, qualified(c), shape.name);
            }
            const Part& p = shape.parts[part];
            // A matching element that would go past max moves on instead. Example: a second SSIN
            // closes the SSIN part and fails the Signature part with "expected Signature".
            if (is(c, *p.shape) && (p.max == kUnbounded || count < p.max)) {
                ++count;
                // The path grows by local name, e.g. "GenerateCertificateRequest/EHealthCSR/CSR".
                if (auto e = check(c, *p.shape, path + "/" + local_name(c)))
                    return e;
                break;
            }
            if (count < p.min) {
                return fmt::format("{}: unexpected element {}, expected {}", path, qualified(c),
                                   qualified(p.shape->ns, p.shape->name));
            }
            ++part;
            count = 0;
        }
    }
    // Each remaining part with a minimum above zero is missing; count is reset so that only the
    // current part counts what it took.
    for (; part < shape.parts.size(); ++part, count = 0) {
        const Part& p = shape.parts[part];
        if (count < p.min)
            return fmt::format("{}: missing element {}", path, qualified(p.shape->ns, p.shape->name));
    }
    return std::nullopt;
}

std::optional<std::string> check(const xmlNode* node, const Shape& shape, const std::string& path)
{
    if (auto e = check_attributes(node, shape, path))
        return e;
    // Unexamined content is not even searched for entity references; only the shape's attributes
    // are checked.
    if (shape.content == Content::any)
        return std::nullopt;
    if (auto e = entity_reference_in(node, path))
        return e;
    switch (shape.content) {
    case Content::any: return std::nullopt;
    case Content::elements: return check_elements(node, shape, path);
    case Content::text:
        // The loop returns at the first child element; the text itself may have any value.
        for (const xmlNode* c : child_elements(node))
            return fmt::format("{}: unexpected element {} in a text-only element", path, qualified(c));
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Both a request that passes and one whose name is not in the table give no error, so the result
// does not tell these cases apart.
std::optional<std::string> request_shape_error(const xmlNode* request)
{
    for (const Shape& shape : kRequests) {
        if (is(request, shape))
            return check(request, shape, std::string(shape.name));
    }
    return std::nullopt;
}

} // namespace vellum::sim

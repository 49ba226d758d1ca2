/*
 * Answers the simulated CertRa and EtkRa requests. answer() checks each request in a fixed order:
 * XML, body element, operation, path, SOAPAction, shape, signature and required signer. It then
 * takes the scenario's injections, runs the operation's handler and reshapes the serialized reply
 * as the injections ask. Every request is logged in m_requests together with its reply. Handlers
 * change the Store (contracts, certificate records, ETK state) and persist after each change.
 * Public methods lock m_mutex, while answer and the handlers run under that lock without taking
 * it, so the retried case can call answer again.
 */
#include "service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "contracts.h"
#include "dn.h"
#include "replies.h"
#include "request_shapes.h"
#include "xml_read.h"

namespace vellum::sim {

namespace {

// What an operation requires of the request's signer: nothing, the eID card's authentication or
// non-repudiation key, or a certificate this simulator issued.
enum class Needs { nothing, card_authentication, card_non_repudiation, issued };

// The status code every Outcome::refuse carries.
constexpr std::string_view kRequester = "urn:be:fgov:ehealth:2.0:status:Requester";

// The only reasons generateRevocationContract accepts; any other text is refused with
// INVALID_REVOCATION_REASON.
const char* const kRevocationReasons[] = {"keyCompromise", "affiliationChanged", "superseded", "cessationOfOperation"};

std::string bool_text(bool b)
{
    return b ? "true" : "false";
}

std::vector<std::string> first_names_of(const xmlNode* person)
{
    std::vector<std::string> out;
    for (const xmlNode* n : children_named(person, "FirstName"))
        out.push_back(text_content(n));
    return out;
}

// The signer as the request log shows it, with the certificate as Base64 DER.
nlohmann::json signer_json(const SignerInfo& s)
{
    return {{"kind", s.kind == SignerKind::card ? "card" : "issued"},
            {"subject", s.subject},
            {"issuer", s.issuer},
            {"serialNumber", s.serial_number},
            {"ssin", s.ssin},
            {"publicKeyIdentifier", s.public_key_identifier},
            {"certificate", base64_encode(s.der)}};
}

// The open contract of that kind whose terms a carried-back contract holds.
const ContractRecord* handed_out(const Store& store, std::string_view kind, const ContractRecord& terms)
{
    // Matches by kind and by same_terms rather than by id, so a contract the client altered no
    // longer matches. The pointer points into the store's map and is invalidated when that entry
    // is erased.
    for (const auto& [id, c] : store.contracts) {
        if (c.kind == kind && same_terms(c, terms))
            return &c;
    }
    return nullptr;
}

// The reply with the text of the elements named by an element_text injection changed.
std::string with_element_text(std::string reply, const Injection& i)
{
    // element_text_span gives a [first, second) byte range of the element's text, and names not
    // found are skipped. Each later name is looked up again in the already changed reply, so
    // earlier length changes do not shift it. Example: padded turns "ABC" into " \n\tABC\t\n ".
    // Any variant other than lower_case or padded replaces the text with the escaped body.
    for (const auto& name : i.elements) {
        const auto span = element_text_span(reply, name);
        if (!span)
            continue;
        std::string text = reply.substr(span->first, span->second - span->first);
        if (i.variant == "lower_case")
            std::ranges::transform(text, text.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        else if (i.variant == "padded")
            text = " \n\t" + text + "\t\n ";
        else
            text = xml_text(i.body);
        reply.replace(span->first, span->second - span->first, text);
    }
    return reply;
}

// The status of a status or status_after_acting injection.
Status injected_status(const Injection& i)
{
    return Status{i.status_code, i.status_message, i.details, i.status_code_namespace};
}

// What the hang_up, delay and truncate injections make of the delivery of a normal answer.
void deliver_as(const Injection& i, HttpReply& reply)
{
    // Called once per injection, so the effects add up. Two delays of 2 and 3 seconds hold the
    // reply for 5. A truncate cuts keep bytes past the start of the first named element's text,
    // capped at the body size. Example: text starting at offset 400 with keep 5 gives a cut at
    // 405, either shrinking the body (short) or recorded for deliver (closed).
    if (i.kind == "hang_up")
        reply.hang_up = true;
    if (i.kind == "delay")
        reply.delay += std::chrono::seconds(i.seconds);
    if (i.kind != "truncate" || i.elements.empty())
        return;
    const auto span = element_text_span(reply.body, i.elements.front());
    if (!span)
        return;
    const std::size_t cut = std::min(reply.body.size(), span->first + static_cast<std::size_t>(i.keep));
    if (i.variant == "closed")
        reply.close_after = cut;
    else
        reply.body.resize(cut);
}

// Reads the time as UTC through timegm, and text after the seconds is ignored. An unparsable text
// gives 0, the epoch.
std::int64_t parse_time_text(const std::string& text)
{
    std::tm tm{};
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr)
        return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

// A certificate of the request's key issued under that authority, Base64 of its DER.
Expected<std::string> certificate_for(const CertificateRecord& record, const Authority& issuer,
                                      const IssueParams& params)
{
    // Rebuilds the requester's key from the stored Base64 SPKI and issues a certificate for it
    // under the given authority. The first failing step's text becomes the error.
    auto spki = base64_decode(record.public_key);
    if (!spki)
        return std::unexpected(std::string("stored public key is not base64"));
    auto key = public_key_from_spki(*spki);
    if (!key)
        return std::unexpected(key.error());
    auto cert = issue_certificate(issuer, key->get(), params);
    if (!cert)
        return std::unexpected(cert.error());
    auto der = certificate_der(cert->get());
    if (!der)
        return std::unexpected(der.error());
    return base64_encode(*der);
}

} // namespace

// The handler's result. inner is the XML placed inside the response element after the status.
// refuse gives a Requester status whose message is also the single detail's message, with code as
// the detail's code.
struct Service::Outcome {
    Status status;
    std::string inner;
    bool fault = false;
    std::optional<std::string> faultcode;
    std::optional<std::string> faultstring;
    int http_status = 200;

    static Outcome refuse(std::string code, std::string message)
    {
        Outcome o;
        o.status.code = std::string(kRequester);
        o.status.message = message;
        o.status.details.push_back({std::move(code), std::move(message), {}, false});
        return o;
    }
    static Outcome soap_fault(std::string code, std::string text)
    {
        Outcome o;
        o.fault = true;
        o.faultcode = std::move(code);
        o.faultstring = std::move(text);
        o.http_status = 500;
        return o;
    }
};

// Per-request context. doc and element belong to the parsed document held in answer and are valid
// only during that call. injections are the copies that take handed out.
struct Service::Request {
    const Operation* op = nullptr;
    std::string id;
    xmlDoc* doc = nullptr;
    xmlNode* element = nullptr;
    std::optional<SignerInfo> signer;
    std::vector<Injection> injections;

    // Returns the first injection of that kind only; later ones of the same kind are not seen
    // through this lookup.
    const Injection* injection(std::string_view kind) const
    {
        for (const auto& i : injections) {
            if (i.kind == kind)
                return &i;
        }
        return nullptr;
    }
};

struct Service::Operation {
    const char* name;
    const char* element;
    bool etkra;
    Needs signer;
    Outcome (Service::*handle)(Request&);

    // GetCertificateRequest -> GetCertificateResponse
    [[nodiscard]] std::string response_name() const
    {
        // Swaps the trailing seven characters "Request" for "Response"; every element in the
        // operations table ends that way.
        std::string response = element;
        response.replace(response.size() - std::string_view("Request").size(), std::string_view::npos, "Response");
        return response;
    }
};

// Looks up by local name alone; the caller checks the namespace against the entry's etkra flag.
const Service::Operation* Service::operation_for_element(const std::string& element)
{
    // clang-format off
    static constexpr Operation operations[] = {
        {"getActorQualities", "GetActorQualitiesRequest", false, Needs::card_authentication,
         &Service::get_actor_qualities},
        {"generateContract", "GenerateContractRequest", false, Needs::nothing, &Service::generate_contract},
        {"generateCertificate", "GenerateCertificateRequest", false, Needs::card_non_repudiation,
         &Service::generate_certificate},
        {"getCertificate", "GetCertificateRequest", false, Needs::nothing, &Service::get_certificate},
        {"generateRevocationContract", "GenerateRevocationContractRequest", false, Needs::nothing,
         &Service::generate_revocation_contract},
        {"revoke", "RevokeRequest", false, Needs::card_non_repudiation, &Service::revoke},
        {"getCertificateInfoForCitizen", "GetCertificateInfoForCitizenRequest", false, Needs::card_authentication,
         &Service::certificate_info_for_citizen},
        {"getCertificateInfoForAuthenticationCertificate", "GetCertificateInfoForAuthenticationCertificateRequest",
         false, Needs::issued, &Service::certificate_info_for_authentication_certificate},
        {"startETKRegistration", "StartETKRegistrationRequest", true, Needs::issued,
         &Service::start_etk_registration},
        {"completeETKregistration", "CompleteETKRegistrationRequest", true, Needs::issued,
         &Service::complete_etk_registration},
        {"activateETK", "ActivateETKRequest", true, Needs::issued, &Service::activate_etk},
    };
    // clang-format on
    for (const auto& op : operations) {
        if (element == op.element)
            return &op;
    }
    return nullptr;
}

// The scenario is kept twice: the live one, which injections count down, and the starting one that
// reset() restores.
Service::Service(Authority ca, Authority second_ca, SignatureVerifier verifier, Store store, Scenario scenario)
    : m_ca(std::move(ca)), m_second_ca(std::move(second_ca)), m_verifier(std::move(verifier)),
      m_store(std::move(store)), m_scenario(scenario), m_initial_scenario(std::move(scenario))
{
}

// A failed save is only printed. The in-memory store keeps the change, and the request goes on.
void Service::persist()
{
    std::string error;
    if (!m_store.save(error))
        fmt::print(stderr, "ehealth-sim: {}\n", error);
}

HttpReply Service::version_file()
{
    std::lock_guard lock(m_mutex);
    // Each request, even the version file, takes the next sequence number under the same lock as
    // the SOAP requests.
    m_requests.push_back({{"seq", ++m_sequence},
                          {"time", now_text()},
                          {"method", "GET"},
                          {"path", "/JWS/DORI/version.txt"},
                          {"operation", "version"},
                          {"httpStatus", m_scenario.settings.version_http_status}});
    return {m_scenario.settings.version_http_status, "text/plain; charset=utf-8", m_scenario.settings.version_text};
}

HttpReply Service::soap(const std::string& path, const std::string& soap_action, const std::string& body)
{
    std::lock_guard lock(m_mutex);
    return answer(path, soap_action, body);
}

HttpReply Service::answer(const std::string& path, const std::string& soap_action, const std::string& body)
{
    // The log entry starts with nulls for what is not known yet and is filled in as the checks
    // pass. finish records it, with status code "" for faults and bare HTTP replies.
    nlohmann::json entry = {
        {"seq", ++m_sequence},       {"time", now_text()},        {"method", "POST"}, {"path", path},
        {"soapAction", soap_action}, {"operation", nullptr},      {"body", body},     {"signed", false},
        {"signatureValid", nullptr}, {"signatureError", nullptr}, {"signer", nullptr}};
    const auto finish = [&](HttpReply reply, const std::string& status_code) {
        entry["httpStatus"] = reply.status;
        entry["statusCode"] = status_code;
        entry["reply"] = reply.body;
        m_requests.push_back(std::move(entry));
        return reply;
    };
    const auto fault = [&](const std::string& code, const std::string& text) {
        return finish({500, "text/xml; charset=utf-8", fault_reply(code, text)}, "");
    };

    XmlDocPtr doc = parse_request_xml(body);
    if (!doc)
        return fault("soapenv:Client", "the request is not well-formed XML");
    xmlNode* element = soap_body_element(doc.get());
    if (element == nullptr)
        return fault("soapenv:Client", "the request has no SOAP Body element");
    const Operation* op = operation_for_element(local_name(element));
    // The EtkRa namespace is expected only for a known EtkRa operation. For an unknown element op
    // is null, and the fault below follows anyway.
    const std::string service_ns{op != nullptr && op->etkra ? kEtkRaNs : kCertRaNs};
    if (op == nullptr || namespace_uri(element) != service_ns) {
        return fault("soapenv:Client",
                     fmt::format("unknown request element {{{}}}{}", namespace_uri(element), local_name(element)));
    }
    // The operation is recorded before the path and SOAPAction checks, so faults from those checks
    // still name it in the log.
    entry["operation"] = op->name;
    if (path != (op->etkra ? "/EtkRa/v2" : "/CertRa/v2")) {
        return fault("soapenv:Client", fmt::format("{} is not served at {}", op->name, path));
    }
    // The SOAPAction must be the quoted service namespace, a colon and the operation name,
    // compared exactly.
    const std::string expected_action = fmt::format("\"{}:{}\"", service_ns, op->name);
    if (soap_action != expected_action) {
        return fault("soapenv:Client",
                     fmt::format("SOAPAction {} does not match the request {}", soap_action, expected_action));
    }
    // The shape is checked before the signature, so a malformed request is refused without being
    // verified.
    if (auto departure = request_shape_error(element))
        return fault("soapenv:Client", "the request departs from the published shape: " + *departure);

    Request r;
    r.op = op;
    r.doc = doc.get();
    r.element = element;
    r.id = attribute(element, "Id").value_or("");
    // A signature that is present is always verified, even for operations that need none, and an
    // invalid one is always a fault.
    if (SignatureVerifier::is_signed(element)) {
        entry["signed"] = true;
        auto signer = m_verifier.verify(doc.get(), element);
        entry["signatureValid"] = signer.has_value();
        if (!signer) {
            entry["signatureError"] = signer.error();
            return fault("soapenv:Client", "invalid signature: " + signer.error());
        }
        entry["signer"] = signer_json(*signer);
        r.signer = std::move(*signer);
    }
    // After this switch, every operation that needs a signer has r.signer set. The handlers
    // dereference it without checking.
    switch (op->signer) {
    case Needs::nothing: break;
    case Needs::card_authentication:
    case Needs::card_non_repudiation: {
        if (!r.signer)
            return fault("soapenv:Client", fmt::format("{} must be signed", op->name));
        if (r.signer->kind != SignerKind::card) {
            return fault("soapenv:Client", fmt::format("{} must be signed with the eID card", op->name));
        }
        const bool auth = op->signer == Needs::card_authentication;
        if (auth ? !r.signer->digital_signature : !r.signer->non_repudiation) {
            return fault("soapenv:Client", fmt::format("{} must be signed with the card's {} key", op->name,
                                                       auth ? "authentication" : "non-repudiation"));
        }
        break;
    }
    case Needs::issued:
        if (!r.signer)
            return fault("soapenv:Client", fmt::format("{} must be signed", op->name));
        if (r.signer->kind != SignerKind::issued) {
            return fault("soapenv:Client", fmt::format("{} must be signed with an eHealth certificate", op->name));
        }
        break;
    }

    // Injections are taken only after every check has passed, so refused requests do not count
    // against after or times.
    r.injections = m_scenario.take(op->name);
    // The first fault, http, malformed or status injection, in the order added, replaces the whole
    // reply before the handler runs, so the store is left unchanged. fault defaults to HTTP 500,
    // malformed to 200 with a non-SOAP body, and status to 200.
    for (const auto& i : r.injections) {
        if (i.kind == "fault") {
            return finish({i.http_status != 0 ? i.http_status : 500, "text/xml; charset=utf-8",
                           fault_reply(i.faultcode, i.faultstring)},
                          "");
        }
        if (i.kind == "http")
            return finish({i.http_status, i.content_type, i.body}, "");
        if (i.kind == "malformed") {
            return finish({i.http_status != 0 ? i.http_status : 200, "text/xml; charset=utf-8",
                           i.body.empty() ? std::string("this is not a SOAP message <") : i.body},
                          "");
        }
        if (i.kind == "status") {
            return finish({i.http_status != 0 ? i.http_status : 200, "text/xml; charset=utf-8",
                           soap_reply(op->etkra, op->response_name(), i.in_response_to.value_or(r.id),
                                      injected_status(i), "")},
                          i.status_code.value_or(""));
        }
    }

    // Calls the operation's handler through its member pointer.
    Outcome out = (this->*op->handle)(r);
    if (out.fault) {
        return finish({out.http_status, "text/xml; charset=utf-8", fault_reply(out.faultcode, out.faultstring)}, "");
    }
    std::string in_response_to = r.id;
    // status_after_acting comes after the handler, so the store changes stand while the reply
    // claims a failure. If several apply, the last one wins.
    for (const auto& i : r.injections) {
        if (i.kind == "status_after_acting") {
            out.status = injected_status(i);
            in_response_to = i.in_response_to.value_or(r.id);
        }
    }
    // Each warnings injection appends its details repeat times. Example: repeat 2 with 3 details
    // adds 6 entries, while repeat 0 or less adds none.
    for (const auto& i : r.injections) {
        if (i.kind == "warnings") {
            for (int n = 0; n < std::max(i.repeat, 0); ++n) {
                for (DetailEntry d : i.details) {
                    d.bare = i.variant == "bare";
                    out.status.details.push_back(std::move(d));
                }
            }
        }
    }
    std::string reply = soap_reply(op->etkra, op->response_name(), in_response_to, out.status, out.inner);
    // omit and element_text run on the serialized reply, in the order the injections were added.
    for (const auto& i : r.injections) {
        if (i.kind == "omit")
            reply = without_elements(reply, i.elements);
        if (i.kind == "element_text")
            reply = with_element_text(reply, i);
    }
    HttpReply http{out.http_status, "text/xml; charset=utf-8", std::move(reply)};
    for (const auto& i : r.injections)
        deliver_as(i, http);
    // The first answer is logged before the repeat. The second pass calls take again and gets the
    // next sequence number, so it counts as a separate request against every injection.
    HttpReply made = finish(std::move(http), out.status.code.value_or(""));
    // What the first answer did stays done; the client reads the second.
    if (r.injection("retried") != nullptr)
        return answer(path, soap_action, body);
    return made;
}

Service::Outcome Service::get_actor_qualities(Request& r)
{
    const auto ssin = child_text(r.element, "SSIN");
    if (!ssin || ssin->empty())
        return Outcome::refuse("MISSING_SSIN", "the request carries no SSIN");
    // A card signer without a national number skips the comparison; otherwise the SSIN asked about
    // must be the signer's.
    if (!r.signer->ssin.empty() && r.signer->ssin != *ssin) {
        return Outcome::refuse("SSIN_MISMATCH", "the SSIN is not the signer's");
    }
    Outcome o;
    o.inner = fmt::format("<v2:NaturalPersonAuthorization>{}</v2:NaturalPersonAuthorization>",
                          xml_text(m_scenario.settings.natural_person_authorization));
    return o;
}

// Needs no signature, but the Signer's Id must equal the actor's Id. The contract is stored under
// "C" plus 24 hex digits from 12 random bytes. Its DN comes from the contract_dn setting with the
// SSIN and names filled in.
Service::Outcome Service::generate_contract(Request& r)
{
    const xmlNode* signer = first_child(r.element, "Signer");
    const xmlNode* actor = first_child(first_child(r.element, "CertificateIdentifier"), "Actor");
    if (signer == nullptr || actor == nullptr) {
        return Outcome::refuse("INVALID_REQUEST", "the request needs Signer and CertificateIdentifier/Actor");
    }
    const std::string ssin = child_text(actor, "Id").value_or("");
    if (ssin.empty())
        return Outcome::refuse("MISSING_SSIN", "the actor carries no SSIN");
    if (child_text(signer, "Id").value_or("") != ssin) {
        return Outcome::refuse("SSIN_MISMATCH", "the signer is not the actor");
    }
    ContractRecord c;
    c.id = "C" + hex_upper(random_bytes(12));
    c.kind = "certificate";
    c.ssin = ssin;
    c.first_names = first_names_of(actor);
    c.last_name = child_text(actor, "Name").value_or("");
    c.dn = fill_dn_template(m_scenario.settings.contract_dn, ssin, joined_names(c.first_names), c.last_name);
    c.texts = certificate_contract_texts(c);
    m_store.contracts.emplace(c.id, c);
    persist();
    // The children use prefixes declared on the envelope (common) and on the response element
    // (core), as the real service does: the client must carry those declarations along.
    Outcome o;
    o.inner = contract_xml(c);
    return o;
}

// Issues under the main CA with the validity_days setting, then marks the record VALID_ACTIVE and
// approved. On failure the record is left as it was and error is set.
bool Service::issue(CertificateRecord& record, std::string& error)
{
    auto cert = certificate_for(record, m_ca, {record.dn, m_scenario.settings.validity_days, 60});
    if (!cert) {
        error = cert.error();
        return false;
    }
    record.certificate = std::move(*cert);
    record.status = "VALID_ACTIVE";
    record.approved = true;
    return true;
}

// Checks run in order: a CSR that decodes and parses, a Contract matching one handed out, the
// signer's SSIN, a key not already requested (DUPLICATE_PUBLIC_KEY), and the key's SPKI. The
// record takes its identity from the contract, not from the CSR. With manual_validation the
// certificate is left for /sim/approve.
Service::Outcome Service::generate_certificate(Request& r)
{
    const xmlNode* csr_holder = first_child(r.element, "EHealthCSR");
    if (csr_holder == nullptr)
        return Outcome::refuse("INVALID_REQUEST", "the request has no EHealthCSR");
    const auto csr_text = child_text(csr_holder, "CSR");
    const auto csr_der = csr_text ? base64_decode(*csr_text) : std::nullopt;
    if (!csr_der || csr_der->empty())
        return Outcome::refuse("INVALID_CSR", "CSR is missing or not base64");
    auto csr = parse_csr(*csr_der);
    if (!csr)
        return Outcome::refuse("INVALID_CSR", csr.error());

    const xmlNode* contract = first_child(csr_holder, "Contract");
    if (contract == nullptr)
        return Outcome::refuse("INVALID_CONTRACT", "the request carries no Contract");
    const ContractRecord* known = handed_out(m_store, "certificate", contract_terms(contract));
    if (known == nullptr) {
        return Outcome::refuse("INVALID_CONTRACT", "the contract is not one this service handed out, or was changed");
    }
    // The id is copied because known points into the contracts map. The contract is erased only
    // after every refusal point has passed, so a refused request can reuse it.
    const std::string contract_id = known->id;
    if (!r.signer->ssin.empty() && r.signer->ssin != known->ssin) {
        return Outcome::refuse("SSIN_MISMATCH", "the contract is not the signer's");
    }
    auto pki = public_key_identifier(X509_REQ_get0_pubkey(csr->get()));
    if (!pki)
        return Outcome::refuse("INVALID_CSR", pki.error());
    if (m_store.find(*pki) != nullptr) {
        return Outcome::refuse("DUPLICATE_PUBLIC_KEY", "a certificate was already requested for this key");
    }
    auto spki = spki_der(X509_REQ_get0_pubkey(csr->get()));
    if (!spki)
        return Outcome::refuse("INVALID_CSR", spki.error());

    CertificateRecord record;
    record.public_key_identifier = *pki;
    record.ssin = known->ssin;
    record.first_names = known->first_names;
    record.last_name = known->last_name;
    record.dn = known->dn;
    for (const xmlNode* d : child_elements(first_child(csr_holder, "ContactData")))
        record.contact_data.emplace_back(local_name(d), text_content(d));
    record.requested_date = now_text();
    record.automatically_validated = !m_scenario.settings.manual_validation;
    record.deliver_after = m_scenario.settings.deliver_after;
    record.public_key = base64_encode(*spki);
    for (const xmlNode* u : children_named(csr_holder, "BaseServiceUsage")) {
        record.base_service_usages.push_back(text_content(u));
    }
    if (record.automatically_validated) {
        std::string error;
        if (!issue(record, error))
            return Outcome::refuse("INTERNAL", error);
    }
    m_store.contracts.erase(contract_id);
    m_store.certificates.push_back(record);
    persist();
    Outcome o;
    o.inner = fmt::format("<v2:PublicKeyIdentifier>{}</v2:PublicKeyIdentifier>"
                          "<v2:AutomaticallyValidated>{}</v2:AutomaticallyValidated>",
                          record.public_key_identifier, bool_text(record.automatically_validated));
    return o;
}

Service::Outcome Service::get_certificate(Request& r)
{
    const std::string pki = child_text(r.element, "PublicKeyIdentifier").value_or("");
    CertificateRecord* record = m_store.find(pki);
    if (record == nullptr)
        return Outcome::refuse("UNKNOWN_PUBLIC_KEY_IDENTIFIER", "no request for this public key");
    // Every call counts and is saved, even a refused one. Example: with deliverAfter 2, calls 1
    // and 2 get CERT_NOT_YET_DELIVERED and call 3 gets the certificate.
    const int call = ++record->get_certificate_calls;
    persist();
    if (!record->approved || record->certificate.empty() || call <= record->deliver_after) {
        return Outcome::refuse("CERT_NOT_YET_DELIVERED", "the certificate has not been delivered yet");
    }
    const Injection* huge_ca = r.injection("huge_ca_certificate");
    // A negative size is raised to 0 before padding.
    auto ca_der = huge_ca != nullptr
                      ? padded_authority_certificate(m_ca, static_cast<std::size_t>(std::max(huge_ca->size, 0)))
                      : certificate_der(m_ca.cert.get());
    if (!ca_der)
        return Outcome::refuse("INTERNAL", ca_der.error());
    Outcome o;
    std::string delivered;
    // Delivers the CA certificate in the requester's place and leaves the stored record untouched.
    if (r.injection("other_key_certificate") != nullptr) {
        delivered = base64_encode(*ca_der);
    } else {
        auto misissued = misissued_certificate(r, *record);
        if (!misissued)
            return Outcome::refuse("INTERNAL", misissued.error());
        // Issued is issued: the EtkRa takes what was delivered, as eHealth would.
        if (*misissued) {
            m_sound_certificates.try_emplace(pki, record->certificate);
            record->certificate = std::move(**misissued);
            persist();
        } else if (auto sound = m_sound_certificates.find(pki); sound != m_sound_certificates.end()) {
            record->certificate = std::move(sound->second);
            m_sound_certificates.erase(sound);
            persist();
        }
        delivered = record->certificate;
    }
    o.inner = fmt::format("<v2:X509Certificate>{}</v2:X509Certificate>", delivered);
    // The CA certificate follows as the second X509Certificate unless one_certificate asks to
    // leave it out.
    if (r.injection("one_certificate") == nullptr) {
        o.inner += fmt::format("<v2:X509Certificate>{}</v2:X509Certificate>", base64_encode(*ca_der));
    }
    return o;
}

Expected<std::optional<std::string>> Service::misissued_certificate(const Request& r, const CertificateRecord& record)
{
    // The checks run in order: expired, then not yet valid, then foreign CA. Only the first one
    // present applies, and nullopt means none does. Expired uses a negative validity with a
    // two-day backdate; not yet valid uses a backdate of minus one day, which starts validity in
    // the future.
    IssueParams params{record.dn, m_scenario.settings.validity_days, 60};
    const Authority* issuer = &m_ca;
    if (r.injection("expired_certificate") != nullptr) {
        params.valid_days = -1;
        params.backdate_seconds = 2 * 86400;
    } else if (r.injection("not_yet_valid_certificate") != nullptr) {
        params.backdate_seconds = -86400;
    } else if (r.injection("foreign_ca_certificate") != nullptr) {
        issuer = &m_second_ca;
    } else {
        return std::nullopt;
    }
    auto cert = certificate_for(record, *issuer, params);
    if (!cert)
        return std::unexpected(cert.error());
    return std::optional<std::string>(std::move(*cert));
}

Service::Outcome Service::generate_revocation_contract(Request& r)
{
    const std::string pki = child_text(r.element, "PublicKeyIdentifier").value_or("");
    const std::string reason = child_text(r.element, "RevocationReason").value_or("");
    const xmlNode* signer = first_child(r.element, "Signer");
    // The reason is checked first, so a bad reason is refused even for an unknown key.
    if (std::find(std::begin(kRevocationReasons), std::end(kRevocationReasons), reason) ==
        std::end(kRevocationReasons)) {
        return Outcome::refuse("INVALID_REVOCATION_REASON", "unknown revocation reason");
    }
    CertificateRecord* record = m_store.find(pki);
    if (record == nullptr)
        return Outcome::refuse("UNKNOWN_PUBLIC_KEY_IDENTIFIER", "no certificate for this public key");
    if (signer == nullptr || child_text(signer, "Id").value_or("") != record->ssin) {
        return Outcome::refuse("SSIN_MISMATCH", "the certificate is not the signer's");
    }
    if (record->status != "VALID_ACTIVE") {
        return Outcome::refuse("CERTIFICATE_NOT_REVOCABLE", "the certificate is " + record->status);
    }
    ContractRecord c;
    // Revocation contracts get an "R" prefix, and their names come from the request's Signer
    // rather than the record.
    c.id = "R" + hex_upper(random_bytes(12));
    c.kind = "revocation";
    c.dn = record->dn;
    c.ssin = record->ssin;
    c.first_names = first_names_of(signer);
    c.last_name = child_text(signer, "Name").value_or("");
    c.public_key_identifier = pki;
    c.reason = reason;
    c.texts = revocation_contract_texts(c);
    m_store.contracts.emplace(c.id, c);
    persist();
    Outcome o;
    o.inner = contract_xml(c);
    return o;
}

Service::Outcome Service::revoke(Request& r)
{
    const std::string pki = child_text(r.element, "PublicKeyIdentifier").value_or("");
    const xmlNode* contract = first_child(r.element, "Contract");
    if (contract == nullptr)
        return Outcome::refuse("INVALID_CONTRACT", "the request carries no Contract");
    const ContractRecord* known = handed_out(m_store, "revocation", contract_terms(contract));
    // The contract must have been handed out for this very key. A revocation contract for another
    // certificate is refused as invalid.
    if (known == nullptr || known->public_key_identifier != pki) {
        return Outcome::refuse("INVALID_CONTRACT",
                               "the contract is not one this service handed out for this certificate, or was changed");
    }
    const std::string contract_id = known->id;
    CertificateRecord* record = m_store.find(pki);
    if (record == nullptr)
        return Outcome::refuse("UNKNOWN_PUBLIC_KEY_IDENTIFIER", "no certificate for this public key");
    if (!r.signer->ssin.empty() && r.signer->ssin != record->ssin) {
        return Outcome::refuse("SSIN_MISMATCH", "the certificate is not the signer's");
    }
    record->status = "REVOKED";
    record->revocation_reason = known->reason;
    // The ETK is revoked with the certificate unless one was never requested.
    if (record->etk.status != "NOT_REQUESTED")
        record->etk.status = "REVOKED";
    m_store.contracts.erase(contract_id);
    persist();
    // An empty Outcome: the status as Status defaults it, and no inner elements.
    return {};
}

// Fields come from the record and the decoded certificate. info_overrides then replace them by
// key, and null removes the element. Elements with no value are left out.
// ReplacementPeriodStartDate is notAfter minus replacement_period_days; example: 90 days moves it
// 7,776,000 seconds earlier.
std::string Service::certificate_info_xml(const CertificateRecord& record)
{
    // Each field by its override key, in the order of the published CertificateInfo; the
    // groups (entity, details, contact data, usages) stand after the field named with them.
    struct Field {
        const char* key;
        const char* element;
        std::optional<std::string> value;
    };
    std::vector<Field> top = {
        {"requestedDate", "RequestedDate", record.requested_date},
        {"publicKeyIdentifier", "PublicKeyIdentifier", record.public_key_identifier},
        {"authenticationCertificateStatus", "AuthenticationCertificateStatus", record.status},
        {"etkStatus", "ETKStatus", record.etk.status},
        {"automaticallyValidated", "AutomaticallyValidated", bool_text(record.automatically_validated)},
        {"revocable", "Revocable", bool_text(record.status == "VALID_ACTIVE")},
        {"replaceable", "Replaceable", bool_text(false)},
        {"replacementPeriodStartDate", "ReplacementPeriodStartDate", std::nullopt},
    };
    std::vector<Field> details = {
        {"serialNumber", "SerialNumber", std::nullopt},   {"dn", "DN", std::nullopt},
        {"issuerDn", "IssuerDN", std::nullopt},           {"validNotBefore", "ValidNotBefore", std::nullopt},
        {"validNotAfter", "ValidNotAfter", std::nullopt},
    };
    bool has_details = false;
    if (!record.certificate.empty()) {
        auto der = base64_decode(record.certificate);
        // A certificate that does not decode takes the failure branch with an empty error, and no
        // details are shown.
        auto cert = der ? certificate_from_der(*der) : Expected<X509Ptr>(std::unexpected(std::string()));
        if (cert) {
            BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr));
            // BN_bn2dec allocates the decimal text, which OPENSSL_free releases below after it has
            // been copied.
            char* dec = serial ? BN_bn2dec(serial.get()) : nullptr;
            const std::string not_after = asn1_time_text(X509_get0_notAfter(cert->get()));
            details[0].value = dec != nullptr ? dec : "";
            details[1].value = record.dn;
            details[2].value = name_text(X509_get_issuer_name(cert->get()));
            details[3].value = asn1_time_text(X509_get0_notBefore(cert->get()));
            details[4].value = not_after;
            OPENSSL_free(dec);
            has_details = true;
            // top[7] is replacementPeriodStartDate. An unparsable notAfter gives 0 and so a date
            // before the epoch.
            top[7].value = time_text(parse_time_text(not_after) - m_scenario.settings.replacement_period_days * 86400);
        }
    }
    std::vector<std::string> usages = record.base_service_usages;
    // Booleans become "true" or "false", strings are used as they are, and other values are
    // written as JSON text. For example, 42 becomes "42".
    const auto value_of = [](const nlohmann::json& v) -> std::optional<std::string> {
        if (v.is_null())
            return std::nullopt;
        if (v.is_boolean())
            return v.get<bool>() ? "true" : "false";
        if (v.is_string())
            return v.get<std::string>();
        return v.dump();
    };
    for (const auto& [key, value] : record.info_overrides.items()) {
        // A baseServiceUsages array replaces the usages outright. A non-array value matches no
        // field below and is ignored.
        if (key == "baseServiceUsages" && value.is_array()) {
            usages.clear();
            for (const auto& u : value)
                usages.push_back(value_of(u).value_or(""));
            continue;
        }
        for (Field& f : top) {
            if (key == f.key)
                f.value = value_of(value);
        }
        for (Field& f : details) {
            if (key == f.key) {
                // Details of a certificate not issued yet: a test may still set them.
                f.value = value_of(value);
                // Overriding any detail field shows the details group, even for a record without a
                // certificate.
                has_details = true;
            }
        }
    }
    // An explicit null for authenticationCertificateDetails hides the whole group, whatever else
    // set it.
    if (record.info_overrides.contains("authenticationCertificateDetails") &&
        record.info_overrides["authenticationCertificateDetails"].is_null()) {
        has_details = false;
    }
    const auto element = [](const Field& f) -> std::string {
        return f.value ? fmt::format("<core:{0}>{1}</core:{0}>", f.element, xml_text(*f.value)) : std::string();
    };

    std::string out = "<v2:CertificateInfo>";
    for (const Field& f : top) {
        out += element(f);
        const std::string_view key = f.key;
        // Groups follow their anchor fields: the entity after PublicKeyIdentifier, and the details
        // after AutomaticallyValidated.
        if (key == "publicKeyIdentifier") {
            out += "<core:CertificateEntity EntityType=\"NaturalPerson\"><core:CertificateIdentifier>" +
                   actor_xml("core:Actor", record.ssin, record.first_names, record.last_name) +
                   "</core:CertificateIdentifier></core:CertificateEntity>";
        } else if (key == "automaticallyValidated" && has_details) {
            out += "<core:AuthenticationCertificateDetails>";
            for (const Field& d : details)
                out += element(d);
            out += "</core:AuthenticationCertificateDetails>";
        }
    }
    // EmailPrivate and PhonePrivate are required, empty when a request left them empty.
    std::string contact;
    // Contact elements go out in this fixed order, using the first stored value for each name.
    for (const char* name : {"EmailPrivate", "EmailGeneral", "PhonePrivate", "PhoneGeneral"}) {
        const std::string_view n = name;
        const auto given = std::find_if(record.contact_data.begin(), record.contact_data.end(),
                                        [&](const auto& d) { return d.first == n; });
        if (given != record.contact_data.end())
            contact += fmt::format("<core:{0}>{1}</core:{0}>", n, xml_text(given->second));
        else if (n == "EmailPrivate" || n == "PhonePrivate")
            contact += fmt::format("<core:{}/>", n);
    }
    out += "<core:ContactData>" + contact + "</core:ContactData>";
    for (const auto& u : usages)
        out += fmt::format("<core:BaseServiceUsage>{}</core:BaseServiceUsage>", xml_text(u));
    out += "</v2:CertificateInfo>";
    return out;
}

Service::Outcome Service::certificate_info_for_citizen(Request& r)
{
    // Lists every record with the signer's SSIN in store order. No match gives an empty success,
    // not a refusal.
    if (r.signer->ssin.empty()) {
        return Outcome::refuse("UNKNOWN_CITIZEN", "the signing certificate names no national number");
    }
    Outcome o;
    for (const auto& c : m_store.certificates) {
        if (c.ssin == r.signer->ssin)
            o.inner += certificate_info_xml(c);
    }
    return o;
}

CertificateRecord* Service::signer_record(Request& r, Outcome& failure)
{
    CertificateRecord* record = m_store.find(r.signer->public_key_identifier);
    // The signing certificate must be exactly the one stored for its key, compared as Base64 DER,
    // so a replaced or foreign certificate is refused.
    if (record == nullptr || record->certificate != base64_encode(r.signer->der)) {
        failure = Outcome::refuse("UNKNOWN_CERTIFICATE", "the signing certificate was not issued here");
        return nullptr;
    }
    return record;
}

Service::Outcome Service::certificate_info_for_authentication_certificate(Request& r)
{
    Outcome failure;
    CertificateRecord* record = signer_record(r, failure);
    if (record == nullptr)
        return failure;
    Outcome o;
    o.inner = certificate_info_xml(*record);
    return o;
}

Service::Outcome Service::start_etk_registration(Request& r)
{
    Outcome failure;
    CertificateRecord* record = signer_record(r, failure);
    if (record == nullptr)
        return failure;
    if (record->status != "VALID_ACTIVE") {
        return Outcome::refuse("CERTIFICATE_NOT_ACTIVE", "the certificate is " + record->status);
    }
    // second_etk_refused takes effect only when an ETK is already waiting or active; otherwise
    // registration proceeds.
    if (r.injection("second_etk_refused") != nullptr &&
        (record->etk.status == "WAIT_FOR_ACTIVATION" || record->etk.status == "VALID_ACTIVE")) {
        return Outcome::refuse("ETK_ALREADY_REGISTERED", "an ETK is registered for this certificate");
    }
    const auto spki = base64_decode(child_text(r.element, "PublicEncryptionKey").value_or(""));
    if (!spki || spki->empty())
        return Outcome::refuse("INVALID_PUBLIC_KEY", "PublicEncryptionKey is missing or not base64");
    auto key = public_key_from_spki(*spki);
    if (!key)
        return Outcome::refuse("INVALID_PUBLIC_KEY", key.error());
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
        return Outcome::refuse("INVALID_PUBLIC_KEY", "the encryption key must be an RSA key");
    }

    // The challenge is RSA(serial) followed by SHA-256(serial), with a 16-byte random serial.
    // wrong_length encrypts only 15 bytes, too_short sends 32 random bytes, and wrong_digest flips
    // the last bit of the digest. The full serial is stored whatever the variant.
    const Bytes serial = random_bytes(16);
    const Injection* bad = r.injection("bad_challenge");
    const std::string variant = bad != nullptr ? bad->variant : "";
    Bytes plaintext = serial;
    if (variant == "wrong_length")
        plaintext.pop_back();
    Bytes challenge;
    if (variant == "too_short") {
        challenge = random_bytes(32);
    } else {
        auto cipher = rsa_encrypt(key->get(), plaintext);
        if (!cipher)
            return Outcome::refuse("INVALID_PUBLIC_KEY", cipher.error());
        challenge = std::move(*cipher);
        const Bytes digest = sha256(plaintext);
        challenge.insert(challenge.end(), digest.begin(), digest.end());
        if (variant == "wrong_digest")
            challenge.back() ^= 0x01;
    }
    // A registered ETK keeps its status and key while a new registration is started; otherwise the
    // record goes to IN_REQUEST with the old key and certificate cleared.
    const bool registered = record->etk.status == "WAIT_FOR_ACTIVATION" || record->etk.status == "VALID_ACTIVE";
    if (!registered) {
        record->etk.status = "IN_REQUEST";
        record->etk.public_key.clear();
        record->etk.certificate.clear();
    }
    record->etk.challenge_serial = base64_encode(serial);
    record->etk.started_public_key = base64_encode(*spki);
    persist();
    Outcome o;
    // The registration state is saved even when the Challenge element is left out.
    if (variant == "missing")
        return o;
    const std::string text = variant == "bad_base64" ? "not*base64*" : base64_encode(challenge);
    // Line breaks around the value, as a pretty-printing service would send them.
    o.inner = fmt::format("<v2:Challenge>\n{}\n</v2:Challenge>", text);
    return o;
}

Service::Outcome Service::complete_etk_registration(Request& r)
{
    Outcome failure;
    CertificateRecord* record = signer_record(r, failure);
    if (record == nullptr)
        return failure;
    // started_public_key is what startETKRegistration left behind, and this call clears it at the
    // end, so a second complete is refused here.
    if (record->etk.started_public_key.empty()) {
        return Outcome::refuse("NO_ETK_REGISTRATION_IN_PROGRESS", "startETKRegistration was not called");
    }
    const auto der = base64_decode(child_text(r.element, "ToBeRegistered").value_or(""));
    if (!der || der->empty())
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", "ToBeRegistered is missing or not base64");
    auto etk = certificate_from_der(*der);
    if (!etk)
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", etk.error());
    auto auth = certificate_from_der(r.signer->der);
    if (!auth)
        return Outcome::refuse("INTERNAL", auth.error());

    // The certificate's serial number must equal the challenge's bytes read as a big-endian
    // number.
    const auto expected_serial = base64_decode(record->etk.challenge_serial).value_or(Bytes{});
    BignumPtr want(BN_bin2bn(expected_serial.data(), static_cast<int>(expected_serial.size()), nullptr));
    BignumPtr got(ASN1_INTEGER_to_BN(X509_get0_serialNumber(etk->get()), nullptr));
    if (!want || !got || BN_cmp(want.get(), got.get()) != 0) {
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", "the serial number is not the challenge's");
    }
    auto etk_spki = spki_der(X509_get0_pubkey(etk->get()));
    if (!etk_spki || base64_encode(*etk_spki) != record->etk.started_public_key) {
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", "the public key is not the one registered");
    }
    if (X509_NAME_cmp(X509_get_subject_name(etk->get()), X509_get_subject_name(auth->get())) != 0) {
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", "the subject is not the authentication certificate's");
    }
    if (X509_verify(etk->get(), X509_get0_pubkey(auth->get())) != 1) {
        // Clears OpenSSL's error queue so this failure is not seen by later OpenSSL calls.
        ERR_clear_error();
        return Outcome::refuse("INVALID_ETK_CERTIFICATE", "not signed with the authentication key");
    }
    const Injection* bad = r.injection("bad_etk");
    const std::string variant = bad != nullptr ? bad->variant : "";
    std::optional<Bytes> ca_der;
    if (variant == "other_key") {
        auto d = certificate_der(m_ca.cert.get());
        if (!d)
            return Outcome::refuse("INTERNAL", d.error());
        ca_der = std::move(*d);
    }
    // The token is a CA-signed CMS over the registered certificate, or over the CA's own
    // certificate for other_key.
    auto token = cms_signed_data(m_ca, ca_der ? *ca_der : *der);
    if (!token)
        return Outcome::refuse("INTERNAL", token.error());
    const bool to_be_activated = m_scenario.settings.to_be_activated;
    // The state is committed even when the variant spoils the ETK in the reply. ToBeActivated
    // follows the setting.
    record->etk.public_key = std::exchange(record->etk.started_public_key, {});
    record->etk.certificate = base64_encode(*der);
    record->etk.status = to_be_activated ? "WAIT_FOR_ACTIVATION" : "VALID_ACTIVE";
    persist();

    Outcome o;
    if (variant != "missing") {
        std::string text = base64_encode(*token);
        if (variant == "bad_base64")
            text = "not*base64*";
        if (variant == "malformed_token")
            text = base64_encode(Bytes{0x30});
        o.inner = fmt::format("<v2:ETK>\n{}\n</v2:ETK>", text);
    }
    o.inner += fmt::format("<v2:ToBeActivated>{}</v2:ToBeActivated>", bool_text(to_be_activated));
    return o;
}

Service::Outcome Service::activate_etk(Request& r)
{
    Outcome failure;
    CertificateRecord* record = signer_record(r, failure);
    if (record == nullptr)
        return failure;
    // Allowed from WAIT_FOR_ACTIVATION or VALID_ACTIVE, so a repeated activate succeeds.
    if (record->etk.status != "WAIT_FOR_ACTIVATION" && record->etk.status != "VALID_ACTIVE") {
        return Outcome::refuse("ETK_NOT_REGISTERED", "the ETK is " + record->etk.status);
    }
    record->etk.status = "VALID_ACTIVE";
    persist();
    return {};
}

nlohmann::json Service::requests(const std::string& operation_filter)
{
    std::lock_guard lock(m_mutex);
    if (operation_filter.empty())
        return m_requests;
    nlohmann::json out = nlohmann::json::array();
    // Entries with a null operation, from faults before the operation was known, show up only
    // without a filter.
    for (const auto& r : m_requests) {
        if (r["operation"].is_string() && r["operation"].get<std::string>() == operation_filter)
            out.push_back(r);
    }
    return out;
}

void Service::clear_requests()
{
    std::lock_guard lock(m_mutex);
    m_requests = nlohmann::json::array();
}

nlohmann::json Service::state()
{
    std::lock_guard lock(m_mutex);
    return m_store.to_json();
}

nlohmann::json Service::scenario()
{
    std::lock_guard lock(m_mutex);
    return m_scenario.to_json();
}

std::optional<std::string> Service::apply_settings(const nlohmann::json& j)
{
    std::lock_guard lock(m_mutex);
    return m_scenario.apply_settings(j);
}

std::optional<std::string> Service::add_injections(const nlohmann::json& j)
{
    std::lock_guard lock(m_mutex);
    return m_scenario.add_injections(j);
}

void Service::clear_injections()
{
    std::lock_guard lock(m_mutex);
    m_scenario.injections.clear();
}

std::optional<std::string> Service::approve(const std::string& public_key_identifier)
{
    std::lock_guard lock(m_mutex);
    // An empty identifier approves every unapproved IN_PROGRESS record. The first issue error
    // stops the loop, leaving earlier ones issued in memory. approved 0, for an unknown key or one
    // already approved, is an error.
    int approved = 0;
    for (auto& c : m_store.certificates) {
        if (!public_key_identifier.empty() && c.public_key_identifier != public_key_identifier)
            continue;
        if (c.approved || c.status != "IN_PROGRESS")
            continue;
        std::string error;
        if (!issue(c, error))
            return error;
        ++approved;
    }
    if (approved == 0)
        return std::string("no pending request to approve");
    persist();
    return std::nullopt;
}

std::optional<std::string> Service::update_certificate(const std::string& public_key_identifier,
                                                       const nlohmann::json& j)
{
    std::lock_guard lock(m_mutex);
    if (!j.is_object())
        return std::string("the update must be an object");
    CertificateRecord* record = m_store.find(public_key_identifier);
    if (record == nullptr)
        return std::string("unknown public key identifier");
    // status and etkStatus strings set the record directly. Every other key, or a non-string value
    // for those two, goes into info_overrides for certificate_info_xml. Example:
    // {"status":"REVOKED","revocable":"true"}.
    for (const auto& [key, value] : j.items()) {
        if (key == "status" && value.is_string())
            record->status = value.get<std::string>();
        else if (key == "etkStatus" && value.is_string())
            record->etk.status = value.get<std::string>();
        else
            record->info_overrides[key] = value;
    }
    persist();
    return std::nullopt;
}

void Service::reset()
{
    std::lock_guard lock(m_mutex);
    // Restores the starting scenario and empties the log; the store is left as it is.
    m_scenario = m_initial_scenario;
    m_requests = nlohmann::json::array();
}

} // namespace vellum::sim

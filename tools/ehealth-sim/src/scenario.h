#pragma once

// Scenario controls: how the simulated services behave (settings) and one-shot or lasting
// deviations injected into the replies of an operation (injections). Both are read from and
// written as JSON by the control endpoint and the command line.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellum::sim {

struct DetailEntry {
    std::string code;
    std::string message;
    std::vector<std::pair<std::string, std::string>> parameters; // name, value
    bool bare = false;                                           // an Error element with nothing in it
};

// Kinds of injection:
//   status           the reply carries a failure status (statusCode, null to leave it out;
//                    statusCodeNamespace, when not the commons one; statusMessage, details), in
//                    response to the request's Id or to inResponseTo
//   warnings         a success reply that carries status detail entries (details, each
//                    repeated "repeat" times; variant bare: each an empty Error element)
//   fault            a SOAP fault (faultcode, faultstring; either may be null to leave it
//                    out) with httpStatus (default 500)
//   http             a bare HTTP reply: httpStatus, body, contentType
//   malformed        status 200 with a body that is not a SOAP message (body)
//   omit             the reply without its elements named in "elements" (local names)
//   one_certificate  getCertificate delivers the certificate without the CA certificate
//   other_key_certificate
//                    getCertificate delivers, in the requester's certificate's place, one
//                    that certifies another key (the CA's own certificate)
//   expired_certificate, not_yet_valid_certificate, foreign_ca_certificate
//                    getCertificate delivers a certificate of the requester's key that
//                    expired a day ago, that is valid only from a day ahead, or that the
//                    second CA (same name, a key of its own) issued; it becomes the request's
//                    certificate, until a getCertificate without such an injection delivers
//                    the sound one again
//   huge_ca_certificate
//                    getCertificate delivers, in the CA certificate's place, the CA's own
//                    certificate re-signed with "size" bytes of padding (default 2200000)
//   bad_challenge    startETKRegistration: variant missing, bad_base64, too_short,
//                    wrong_length, wrong_digest
//   bad_etk          completeETKregistration: variant missing, bad_base64, malformed_token,
//                    other_key (a token of the CA's own certificate)
//   element_text     the text of the elements named in "elements": variant lower_case, padded
//                    (white space around it), replace (by "body")
// and the kinds that act as the normal answer does but do not deliver it whole:
//   hang_up          the connection closed before the first byte of the reply
//   delay            the reply held back for "seconds" (less when the client hangs up first)
//   truncate         the reply ends "keep" characters into the text of the first element named
//                    in "elements": variant short (the default; the headers announce the cut
//                    reply) or closed (they announce the whole reply; the connection closes
//                    after the cut)
//   status_after_acting
//                    the reply carries the status a status injection gives (its fields, and
//                    inResponseTo) in the normal one's place, the operation's own elements kept
//   retried          the request is taken twice, as a proxy that sends it again does: the first
//                    answer is dropped, the second is the one delivered (both are recorded)
struct Injection {
    std::string operation; // operation name, or "*" for every SOAP operation
    std::string kind;
    int times = 1; // replies it changes; -1: every one
    int after = 0; // matching requests let through unchanged first
    std::optional<std::string> status_code = "urn:be:fgov:ehealth:2.0:status:Requester";
    std::optional<std::string> status_code_namespace;
    std::optional<std::string> in_response_to;
    std::optional<std::string> status_message;
    std::vector<DetailEntry> details;
    std::optional<std::string> faultcode = "soapenv:Server";
    std::optional<std::string> faultstring = "simulated fault";
    int http_status = 0;
    std::string body;
    std::string content_type = "text/html";
    std::string variant;
    std::vector<std::string> elements;
    int seconds = 0;
    int keep = 0;
    int repeat = 1;
    int size = 2200000;
};

struct Settings {
    std::string version_text = "2025.1.0";
    int version_http_status = 200;
    bool manual_validation = false;
    int deliver_after = 0;
    std::string natural_person_authorization = "true";
    bool to_be_activated = false;
    std::string contract_dn =
        "CN=SSIN={ssin},OU=eHealth-platform Belgium,OU=DOCTOR,OU=SSIN={ssin},O=Federal Government,C=BE";
    long validity_days = 1095;
    long replacement_period_days = 90;
};

class Scenario {
public:
    Settings settings;
    std::vector<Injection> injections;

    // Merges the keys present in a settings object; an unknown key or a wrong type is an error.
    [[nodiscard]] std::optional<std::string> apply_settings(const nlohmann::json& j);
    // Adds one injection (object) or several (array).
    [[nodiscard]] std::optional<std::string> add_injections(const nlohmann::json& j);

    // The injections that change this request of the operation, in the order they were
    // added; counts the request against every matching injection.
    [[nodiscard]] std::vector<Injection> take(const std::string& operation);

    [[nodiscard]] nlohmann::json to_json() const;
};

[[nodiscard]] std::optional<std::string> parse_injection(const nlohmann::json& j, Injection& out);
[[nodiscard]] nlohmann::json injection_json(const Injection& i);
[[nodiscard]] nlohmann::json settings_json(const Settings& s);

} // namespace vellum::sim

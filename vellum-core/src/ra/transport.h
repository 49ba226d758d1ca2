#pragma once

// HTTPS to the eHealth registration authorities and web host, through libcurl with OpenSSL.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/error.h"
#include "ra/client_identity.h"
#include "ra/reply.h"

namespace vellum::core::ra {

// Where the client connects and what it trusts. The defaults are the real eHealth hosts;
// `ra_settings_from_environment` lets the environment variables below override them.
struct RaSettings {
    std::string services_production = "https://services.ehealth.fgov.be";      // VELLUM_SERVICES_PRODUCTION
    std::string services_acceptance = "https://services-acpt.ehealth.fgov.be"; // VELLUM_SERVICES_ACCEPTANCE
    std::string web_production = "https://www.ehealth.fgov.be";                // VELLUM_WEB_PRODUCTION
    std::string web_acceptance = "https://wwwacc.ehealth.fgov.be";             // VELLUM_WEB_ACCEPTANCE
    // VELLUM_CA_FILE: when set, exactly the certificates of this PEM file are trusted (no
    // system roots); unset, the system's public roots.
    std::optional<std::string> ca_file;
    // A dead or silent server must not hang a command: connecting is limited, and a transfer
    // that moves less than one byte per second for `stall_limit` is aborted.
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_limit{60};
    // Neither can a server that trickles: each exchange (connecting, sending, the whole reply)
    // ends at this deadline. The largest real reply is some tens of KiB and the services
    // answer within seconds, so even a poor mobile link stays far inside it.
    std::chrono::seconds call_deadline{300};
    // Nor one that sends without end: a reply body above this size is abandoned as it
    // arrives (or at once when its Content-Length says so), about a hundred times the
    // largest real reply (a certificate list or chain), and small enough that reading and
    // parsing it stays within a few tens of MiB (some 200 MiB for a text of nothing but
    // empty elements, each a node of the parsed tree).
    std::size_t max_reply_size = std::size_t{4} << 20;
};

// The defaults with every variable above that is set and not empty applied.
[[nodiscard]] RaSettings ra_settings_from_environment();

// The HTTPS origin (no path) of the services host of the environment.
[[nodiscard]] const std::string& service_origin(const RaSettings& settings, Environment environment) noexcept;
// The HTTPS origin of the web host of the environment (for the version file).
[[nodiscard]] const std::string& web_origin(const RaSettings& settings, Environment environment) noexcept;

// The HTTP client for eHealth, built per flow for one environment. Copies share one
// connection pool; exchanges through one client are serialised.
class RaClient {
public:
    [[nodiscard]] Environment environment() const noexcept { return m_environment; }
    [[nodiscard]] const RaSettings& settings() const noexcept;

    struct Impl;
    RaClient(std::shared_ptr<Impl> impl, Environment environment) : m_impl(std::move(impl)), m_environment(environment)
    {
    }
    [[nodiscard]] Impl& impl() const noexcept { return *m_impl; }

private:
    std::shared_ptr<Impl> m_impl;
    Environment m_environment;
};

// Builds the client with the stored ClientIdentity (else the default one) and the settings
// of the environment variables. Fails with `transport` "invalid From header: failed to parse
// header value" or "cannot build HTTP client: {}".
[[nodiscard]] Result<RaClient> build_http_client(Environment environment);
[[nodiscard]] Result<RaClient> build_http_client(Environment environment, RaSettings settings);
[[nodiscard]] Result<RaClient> build_http_client(Environment environment, RaSettings settings,
                                                 const ClientIdentity& identity);

// POSTs the message to the environment's origin + `service_path` with Content-Type
// "text/xml; charset=utf-8" and SOAPAction "\"{soap_action}\"", and gives the reply text in
// UTF-8 (detail::reply_text: read in the encoding the body declares, or as UTF-8 with malformed
// sequences replaced by U+FFFD). No redirect is followed: a 3xx answer is a status outside
// 200-299 like any other. Failures, tested in this order:
//   `transport` "SOAP call to {url} failed: {client error}"  (not sent / no response)
//   `transport` "cannot read SOAP response: {client error}"   (also a body above
//               max_reply_size: "reply body larger than {n} bytes", and the call deadline)
//   `protocol`  "SOAP fault {faultcode}: {faultstring}"     (any HTTP status)
//   `transport` "SOAP call to {url} returned HTTP {status}"  (status outside 200-299)
// libcurl sends a request again by itself when the pooled connection it went out on closes
// before any answer; a request that acts on eHealth's state must leave at most once (eHealth
// may have acted on it and then lost the connection), so `once` gives it a connection of its own.
// The reply is parsed once (parse_reply, xml_detail.h), for the fault check and the reader;
// a reply beyond the bounds of reply.h, or with a document type declaration, is not parsed and
// so has no fault, nor has one that is not well-formed, nor one that its declared encoding
// does not read (whose text is the body as UTF-8; the parse refuses it with "cannot parse SOAP
// response: not valid {encoding} text (line {})").
enum class Sending : std::uint8_t { may_repeat, once };
[[nodiscard]] Result<std::string> soap_call(RaClient& client, std::string_view service_path,
                                            std::string_view soap_action, std::string_view message,
                                            Sending sending = Sending::may_repeat);

// soap_call, then its parsed reply as parse_response_xml gives a text (reply.h), without a
// second parse.
[[nodiscard]] Result<XmlDocument> parsed_soap_call(RaClient& client, std::string_view service_path,
                                                   std::string_view soap_action, std::string_view message,
                                                   Sending sending = Sending::may_repeat);

// soap_call, then its parsed reply read as read_checked_reply reads a text (reply.h), without
// a second parse.
[[nodiscard]] Result<CheckedReply> checked_soap_call(RaClient& client, std::string_view service_path,
                                                     std::string_view soap_action, std::string_view message,
                                                     Sending sending = Sending::may_repeat);

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
[[nodiscard]] std::string http_status_text(long code);

namespace detail {

// One exchange as the transport saw it.
struct HttpReply {
    long status = 0;
    std::string body; // raw bytes
};
struct HttpFailure {
    enum class Stage : std::uint8_t { send, read } stage = Stage::send;
    long status = 0; // known when stage == read
    std::string text;
};

// The SOAP 1.1 Fault of a reply text, when it has one: `protocol` "SOAP fault {faultcode}:
// {faultstring}" ("unknown" and "no faultstring" for missing parts). A text beyond the bounds
// of reply.h, or not well-formed, has none.
[[nodiscard]] std::optional<CoreError> soap_fault(std::string_view text);

// A GET of `url` through the client (its headers and limits), following at most 10 redirects,
// each to an HTTPS URL.
[[nodiscard]] std::expected<HttpReply, HttpFailure> http_get(RaClient& client, const std::string& url);

} // namespace detail

} // namespace vellum::core::ra

/*
 * Runs the HTTP exchanges of the registration-authority client over one reused libcurl easy handle
 * and turns SOAP replies into text, parsed documents or errors. build_http_client checks the
 * header values, loads the curl library and creates the handle inside a shared Impl. perform locks
 * the Impl's mutex, applies the common and per-request options, and collects the body into a
 * bounded sink. soap_exchange builds on it: it checks the message, posts it, converts the body to
 * UTF-8 with reply_text, parses it once, reports a SOAP Fault before looking at the HTTP status,
 * and accepts only 2xx. The three soap_call variants differ only in what part of that reply they
 * return.
 */
#include "ra/transport.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "ra/curl_ptr.h"
#include "ra/reply_text.h"
#include "ra/xml_detail.h"

namespace vellum::core::ra {

// Created once in build_http_client behind a shared pointer; all exchanges of the client run
// through its single easy handle, whose connection pool outlives each request.
struct RaClient::Impl {
    RaSettings settings;
    std::string user_agent;
    // nullopt sends no From header; an empty string sends an empty one.
    std::optional<std::string> from;
    std::mutex mutex; // one exchange at a time on the pooled handle
    const CurlLibrary* curl = nullptr;
    CurlEasyPtr easy;
};

namespace {

// A value the HTTP field syntax accepts (RFC 9110 section 5.5): no control character other
// than tab, no DEL.
bool valid_header_value(std::string_view v) noexcept
{
    // A CR or LF would end the header line early, so "agent\r\nX: 1" is rejected while "agent\t1"
    // passes.
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

void apply_env(std::string& target, const char* name)
{
    // An unset or empty variable leaves the default in place.
    if (const char* v = std::getenv(name); v && *v)
        target = v;
}

// The reply body as it arrives, never more than `limit` bytes of it.
struct BodySink {
    std::string body;
    std::size_t limit = 0;
    // Set by collect_body so that perform can tell its own refusal apart from other write errors.
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // The body never exceeds the limit, so the subtraction cannot wrap, and comparing this way
    // avoids overflowing size + n. With limit 1000 and 900 bytes held, a 200-byte chunk is
    // refused, while a 100-byte chunk that reaches the limit exactly is accepted.
    if (n > sink.limit - sink.body.size()) {
        sink.too_large = true;
        return 0; // libcurl aborts the transfer with CURLE_WRITE_ERROR
    }
    // Grow by doubling, but never to a capacity above the limit.
    if (sink.body.size() + n > sink.body.capacity())
        sink.body.reserve(std::min(sink.limit, std::max(sink.body.capacity() * 2, sink.body.size() + n)));
    sink.body.append(data, n);
    return n;
}

std::string curl_error_text(const CurlLibrary& curl, CURLcode code, const char* errbuf)
{
    // errbuf is the buffer registered through CURLOPT_ERRORBUFFER; when libcurl wrote a detail
    // there, it is appended to the generic text for the code.
    if (errbuf && *errbuf)
        return fmt::format("{} ({})", curl.easy_strerror(code), errbuf);
    return curl.easy_strerror(code);
}

// Sets the options every exchange of the client shares.
CURLcode set_common(CURL* h, const RaClient::Impl& impl, char* errbuf)
{
    // The first option that fails stops all later sets, and its code is returned, so a caller sees
    // one error. libcurl reads the timeout longs as seconds. LOW_SPEED_LIMIT of 1 byte per second
    // for stall_limit seconds aborts a stalled transfer, and MAXFILESIZE lets libcurl refuse an
    // announced length above the bound before the sink sees any data.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK)
            rc = impl.curl->easy_setopt(h, opt, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_USERAGENT, impl.user_agent.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_ACCEPT_ENCODING, nullptr);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(impl.settings.connect_timeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(impl.settings.stall_limit.count()));
    set(CURLOPT_TIMEOUT, static_cast<long>(impl.settings.call_deadline.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl.settings.max_reply_size));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl.settings.ca_file) {
        // Exactly this file: no CA directory and no other bundle.
        set(CURLOPT_CAINFO, impl.settings.ca_file->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return rc;
}

// url is held by reference and body by view; libcurl does not copy CURLOPT_POSTFIELDS, so both
// must outlive perform.
struct Request {
    const std::string& url;
    bool post = false;
    std::string_view body;
    std::vector<std::string> headers;
    Sending sending = Sending::may_repeat;
    bool follow_redirects = false;
};

std::expected<detail::HttpReply, detail::HttpFailure> perform(RaClient::Impl& impl, const Request& request)
{
    // The lock covers the whole exchange, including reading the body, because the handle holds one
    // request's options and state at a time.
    std::lock_guard lock(impl.mutex);
    const CurlLibrary& curl = *impl.curl;
    CURL* h = impl.easy.get();
    curl.easy_reset(h); // keeps the connection pool, forgets the previous request's options
    // Registered with the handle in set_common, so it must stay in scope through easy_perform and
    // curl_error_text; the next easy_reset drops it.
    char errbuf[CURL_ERROR_SIZE] = {};
    BodySink sink{{}, impl.settings.max_reply_size, false};

    CurlSlistPtr header_list;
    // A copy, so that adding From does not change the caller's request.
    std::vector<std::string> headers = request.headers;
    if (impl.from)
        headers.push_back(impl.from->empty() ? std::string("From;") : "From: " + *impl.from);
    for (const auto& line : headers) {
        // slist_append returns the head of the list. Releasing and then resetting keeps exactly
        // one owner whichever pointer comes back, and when it fails the list built so far is still
        // owned and freed.
        curl_slist* next = curl.slist_append(header_list.get(), line.c_str());
        if (!next)
            return std::unexpected(detail::HttpFailure{detail::HttpFailure::Stage::send, 0, "out of memory"});
        (void)header_list.release();
        header_list.reset(next);
    }

    // Per-request options continue the same rc chain, so a failure anywhere skips the rest and is
    // reported once below.
    CURLcode rc = set_common(h, impl, errbuf);
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK)
            rc = curl.easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPHEADER, header_list.get());
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, &sink);
    // Only a request sent on a reused connection is ever sent again.
    if (request.sending == Sending::once)
        set(CURLOPT_FRESH_CONNECT, 1L);
    // A SOAP call goes to the service asked for and nowhere else: a redirect would re-post the
    // card-signed request to a host of the server's choosing. The version file may move, but
    // over HTTPS only.
    if (request.follow_redirects) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    // The explicit size lets the body be sent without libcurl measuring it with strlen.
    if (request.post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, request.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    // A failure to build the request counts as a send failure with status 0, since nothing left
    // the client.
    if (rc != CURLE_OK)
        return std::unexpected(detail::HttpFailure{detail::HttpFailure::Stage::send, 0,
                                                   fmt::format("error building request for url ({}): {}", request.url,
                                                               curl_error_text(curl, rc, errbuf))});

    rc = curl.easy_perform(h);
    // Read even when the transfer failed; it stays 0 when no response line arrived.
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // Both size limits end up here: the sink's refusal (reported as a write error) and
        // libcurl's own check against the announced length. Either way it is a read failure that
        // carries the status.
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                detail::HttpFailure{detail::HttpFailure::Stage::read, status,
                                    fmt::format("reply body larger than {} bytes", impl.settings.max_reply_size)});
        const std::string detail_text = curl_error_text(curl, rc, errbuf);
        // A known status means the answer arrived and its body failed, unless it is a redirect
        // that is being followed: then following it failed (the redirect limit or a protocol other
        // than HTTPS included), which is a failure to send.
        char* location = nullptr;
        // With redirects followed, a 302 whose Location uses http makes libcurl refuse the
        // protocol while the status is 302 and a redirect URL is known. That case is reported as a
        // send failure, not as a bad body.
        const bool following = request.follow_redirects && status >= 300 && status <= 399 &&
                               curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                               location != nullptr;
        if (status != 0 && !following)
            return std::unexpected(detail::HttpFailure{detail::HttpFailure::Stage::read, status,
                                                       fmt::format("error decoding response body: {}", detail_text)});
        return std::unexpected(
            detail::HttpFailure{detail::HttpFailure::Stage::send, 0,
                                fmt::format("error sending request for url ({}): {}", request.url, detail_text)});
    }
    // Any status succeeds here; judging the status is left to the caller.
    return detail::HttpReply{status, std::move(sink.body)};
}


// The phrases and every failure text here are fixed: the page shows them, stored logs hold them (docs/architecture.md).
std::string_view reason_phrase(long code) noexcept
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes not listed, such as 306 or 999, get this placeholder.
    default: return "<unknown status code>";
    }
}

} // namespace

// Starts from RaSettings' defaults; each variable replaces its field only when it is set and not
// empty.
RaSettings ra_settings_from_environment()
{
    RaSettings s;
    apply_env(s.services_production, "VELLUM_SERVICES_PRODUCTION");
    apply_env(s.services_acceptance, "VELLUM_SERVICES_ACCEPTANCE");
    apply_env(s.web_production, "VELLUM_WEB_PRODUCTION");
    apply_env(s.web_acceptance, "VELLUM_WEB_ACCEPTANCE");
    if (const char* v = std::getenv("VELLUM_CA_FILE"); v && *v)
        s.ca_file = v;
    return s;
}

// Returns a reference into settings, which must outlive its use.
const std::string& service_origin(const RaSettings& settings, Environment environment) noexcept
{
    return environment == Environment::production ? settings.services_production : settings.services_acceptance;
}

const std::string& web_origin(const RaSettings& settings, Environment environment) noexcept
{
    return environment == Environment::production ? settings.web_production : settings.web_acceptance;
}

const RaSettings& RaClient::settings() const noexcept
{
    return m_impl->settings;
}

std::string http_status_text(long code)
{
    // {:03} pads to three digits: 404 gives "404 Not Found", and 7 gives "007 <unknown status
    // code>".
    return fmt::format("{:03} {}", code, reason_phrase(code));
}

Result<RaClient> build_http_client(Environment environment)
{
    return build_http_client(environment, ra_settings_from_environment(), client_identity());
}

Result<RaClient> build_http_client(Environment environment, RaSettings settings)
{
    return build_http_client(environment, std::move(settings), client_identity());
}

Result<RaClient> build_http_client(Environment environment, RaSettings settings, const ClientIdentity& identity)
{
    // From is checked before the user agent, and each has its own fixed error text; nothing is
    // loaded or allocated until both pass.
    if (identity.from && !valid_header_value(*identity.from))
        return std::unexpected(CoreError::transport("invalid From header: failed to parse header value"));
    if (!valid_header_value(identity.user_agent))
        return std::unexpected(CoreError::transport("cannot build HTTP client: builder error"));
    const auto curl = curl_library();
    if (!curl)
        return std::unexpected(CoreError::transport("cannot build HTTP client: " + curl.error()));
    auto impl = std::make_shared<RaClient::Impl>();
    impl->curl = *curl;
    impl->settings = std::move(settings);
    impl->user_agent = identity.user_agent;
    impl->from = identity.from;
    // A null handle here means the client cannot be built at all, so it fails now rather than on
    // the first call.
    impl->easy.reset((*curl)->easy_init());
    if (!impl->easy)
        return std::unexpected(CoreError::transport("cannot build HTTP client: cannot create a curl handle"));
    return RaClient(std::move(impl), environment);
}

namespace {

// A reply as soap_call tests it: the text, and that text parsed once for the fault check and
// for whoever reads the reply.
struct SoapReply {
    std::string text;
    detail::ParsedReply parsed;
};

// Declared ahead because soap_exchange uses it and its definition comes after the public soap_call
// functions.
std::optional<CoreError> fault_in(xmlDoc* doc);

Result<SoapReply> soap_exchange(RaClient& client, std::string_view service_path, std::string_view soap_action,
                                std::string_view message, Sending sending)
{
    // The path is appended as is, with no separator added between origin and path.
    const std::string url = service_origin(client.settings(), client.environment()) + std::string(service_path);
    // The message is checked before any network traffic, so text that cannot be sent never reaches
    // the server.
    VELLUM_TRY(text::require_xml_text("the request text", message));
    Request request{url,
                    true,
                    message,
                    {"Content-Type: text/xml; charset=utf-8", fmt::format("SOAPAction: \"{}\"", soap_action),
                     // libcurl would otherwise wait for a 100 Continue before sending a large body.
                     "Expect:"},
                    sending};
    // A read-stage failure means the server answered, so it is worded as a response problem; any
    // other failure names the URL.
    auto reply = perform(client.impl(), request);
    if (!reply) {
        if (reply.error().stage == detail::HttpFailure::Stage::read)
            return std::unexpected(
                CoreError::transport(fmt::format("cannot read SOAP response: {}", reply.error().text)));
        return std::unexpected(
            CoreError::transport(fmt::format("SOAP call to {} failed: {}", url, reply.error().text)));
    }
    auto body = detail::reply_text(reply->body, client.settings().max_reply_size);
    SoapReply answer{std::move(body.text), {}};
    // When reply_text gives a fault (bad encoding or text too large), nothing is parsed: the
    // document is null and the fault text goes into ParsedReply. fault_in then finds no Fault, and
    // the status check decides.
    answer.parsed = body.fault ? detail::ParsedReply{nullptr, std::move(body.fault)} : detail::parse_reply(answer.text);
    // The Fault check comes before the status check because SOAP 1.1 servers send faults with HTTP
    // 500. A fault is therefore reported as a protocol error carrying its code and string, not as
    // "HTTP 500".
    if (auto fault = fault_in(answer.parsed.doc.get()))
        return std::unexpected(std::move(*fault));
    if (reply->status >= 200 && reply->status <= 299)
        return answer;
    return std::unexpected(
        CoreError::transport(fmt::format("SOAP call to {} returned HTTP {}", url, http_status_text(reply->status))));
}

} // namespace

Result<std::string> soap_call(RaClient& client, std::string_view service_path, std::string_view soap_action,
                              std::string_view message, Sending sending)
{
    // Only the text is returned, and the parsed document is dropped.
    auto reply = VELLUM_TRY(soap_exchange(client, service_path, soap_action, message, sending));
    return std::move(reply.text);
}

Result<XmlDocument> parsed_soap_call(RaClient& client, std::string_view service_path, std::string_view soap_action,
                                     std::string_view message, Sending sending)
{
    auto reply = VELLUM_TRY(soap_exchange(client, service_path, soap_action, message, sending));
    // The document parsed in soap_exchange is handed over, so the reply is not parsed a second
    // time.
    return detail::document_of(std::move(reply.parsed));
}

Result<CheckedReply> checked_soap_call(RaClient& client, std::string_view service_path, std::string_view soap_action,
                                       std::string_view message, Sending sending)
{
    auto reply = VELLUM_TRY(soap_exchange(client, service_path, soap_action, message, sending));
    return detail::checked_reply_of(std::move(reply.parsed));
}

namespace {

// The SOAP 1.1 Fault of a reply, when the reply has one (section 4.4 of the SOAP 1.1 note).
std::optional<CoreError> fault_in(xmlDoc* doc)
{
    // Finds Body under the root element, then Fault under Body; a null document, such as one whose
    // encoding failed, has no fault.
    if (!doc)
        return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc);
    xmlNode* body = detail::first_child_named(root, "Body");
    xmlNode* fault = detail::first_child_named(body, "Fault");
    if (!fault)
        return std::nullopt;
    xmlNode* code = detail::first_child_named(fault, "faultcode");
    xmlNode* message = detail::first_child_named(fault, "faultstring");
    // A missing faultcode or faultstring gets a fixed placeholder instead of failing.
    return CoreError::protocol(fmt::format("SOAP fault {}: {}", code ? detail::node_text(code) : "unknown",
                                           message ? detail::node_text(message) : "no faultstring"));
}

} // namespace

namespace detail {

std::optional<CoreError> soap_fault(std::string_view text)
{
    // Parses the text on its own; unlike soap_exchange, no encoding conversion is done first.
    return fault_in(parse_reply(text).doc.get());
}

std::expected<HttpReply, HttpFailure> http_get(RaClient& client, const std::string& url)
{
    // A GET with no body and no extra headers, which may be repeated and follows up to 10
    // redirects, over HTTPS only.
    return perform(client.impl(), Request{url, false, {}, {}, Sending::may_repeat, true});
}

} // namespace detail

} // namespace vellum::core::ra

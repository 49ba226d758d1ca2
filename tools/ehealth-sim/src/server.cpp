/*
 * Serves the simulator over HTTPS on the loopback interface through a cpp-httplib SSLServer. The
 * two SOAP paths share one handler that passes the path, SOAPAction and body to Service::soap.
 * deliver then turns the returned HttpReply into the response, carrying out delays, hang-ups and
 * cut-off bodies at the socket. The /sim/ routes wrap the Service's control methods in JSON
 * replies. Handlers capture the Service by reference, so it must outlive the Server. The call
 * order is construct, then bind, then serve, which blocks until stop is called from another
 * thread.
 */
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vellum::sim {

namespace {

void json_reply(httplib::Response& res, const nlohmann::json& j, int status = 200)
{
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// Control errors are {"error": text}, with status 400 unless another is given.
void json_error(httplib::Response& res, const std::string& error, int status = 400)
{
    json_reply(res, {{"error", error}}, status);
}

// The body as JSON; an empty body is an empty object.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res)
{
    // An empty body counts as {}. For example, POST /sim/approve with no body passes an empty
    // identifier and so approves every pending request. parse with exceptions off marks bad input
    // as discarded instead of throwing.
    if (req.body.empty())
        return nlohmann::json::object();
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        json_error(res, "the body is not JSON");
        return std::nullopt;
    }
    return j;
}

// nullopt means success and gives {"ok":true}; otherwise the text goes back as a 400 error.
void answer(httplib::Response& res, const std::optional<std::string>& error)
{
    if (error)
        json_error(res, *error);
    else
        json_reply(res, {{"ok", true}});
}

// The socket under the request's TLS session.
int socket_of(const httplib::Request& req)
{
    // Only TLS requests have a socket here; otherwise -1. poll ignores a negative descriptor, so
    // hold_back then simply waits out the whole delay.
    return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
}

// Waits that long, or until the client has closed its end of the connection.
void hold_back(const httplib::Request& req, std::chrono::seconds delay)
{
    // Polls in slices of at most 1000 ms until the deadline. Example: a 3 s delay takes about
    // three polls. POLLRDHUP, POLLHUP or POLLERR means the client has gone, so the wait ends
    // early. An interrupted poll (EINTR) is retried, and any other poll error ends the wait.
    const auto until = std::chrono::steady_clock::now() + delay;
    pollfd p{socket_of(req), POLLRDHUP, 0};
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return;
        if (n < 0 && errno != EINTR)
            return;
    }
}

// The delay comes first, so a request with both delay and hang_up injections is held and then
// dropped.
void deliver(const httplib::Request& req, httplib::Response& res, HttpReply reply)
{
    if (reply.delay.count() > 0)
        hold_back(req, reply.delay);
    // Shutting down both directions makes httplib's later write of the response fail, so no byte
    // reaches the client. The 500 is what the request log shows.
    if (reply.hang_up) {
        // Nothing of the reply gets through: what the server writes next fails.
        if (const int fd = socket_of(req); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        res.status = 500;
        return;
    }
    res.status = reply.status;
    // Without close_after this is an ordinary reply. A "short" truncation has already cut the
    // body, so the announced length matches what is sent.
    if (!reply.close_after) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    // The whole length announced, the cut part written, then the provider gives up: the server
    // closes the connection.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const std::size_t cut = std::min(*reply.close_after, body->size());
    res.set_content_provider(body->size(), reply.content_type,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= cut)
                                     return false;
                                 return sink.write(body->data() + offset, cut - offset);
                             });
}

} // namespace

// Keeps httplib out of server.h. The SSLServer is built from the identity's certificate and key,
// and a failure there shows up as is_valid() false in bind.
struct Server::Impl {
    Impl(const ServerIdentity& identity) : http(identity.cert.get(), identity.key.get()) {}
    httplib::SSLServer http;
};

Server::Server(Service& service, const ServerIdentity& identity, bool log_requests)
    : m_impl(std::make_unique<Impl>(identity))
{
    auto& http = m_impl->http;
    // Both SOAP paths use this handler. Service::answer refuses an operation posted to the other
    // service's path.
    const auto soap = [&service](const httplib::Request& req, httplib::Response& res) {
        HttpReply reply = service.soap(req.path, req.get_header_value("SOAPAction"), req.body);
        deliver(req, res, std::move(reply));
    };
    http.Post("/CertRa/v2", soap);
    http.Post("/EtkRa/v2", soap);
    // The version file bypasses deliver and the SOAP injections; only the settings shape it.
    http.Get("/JWS/DORI/version.txt", [&service](const httplib::Request&, httplib::Response& res) {
        HttpReply reply = service.version_file();
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    });

    http.Get("/sim/health", [](const httplib::Request&, httplib::Response& res) { json_reply(res, {{"ok", true}}); });
    // Without an "operation" parameter the filter is empty, and every recorded request is
    // returned.
    http.Get("/sim/requests", [&service](const httplib::Request& req, httplib::Response& res) {
        json_reply(res, service.requests(req.get_param_value("operation")));
    });
    http.Delete("/sim/requests", [&service](const httplib::Request&, httplib::Response& res) {
        service.clear_requests();
        json_reply(res, {{"ok", true}});
    });
    http.Get("/sim/state",
             [&service](const httplib::Request&, httplib::Response& res) { json_reply(res, service.state()); });
    http.Get("/sim/scenario",
             [&service](const httplib::Request&, httplib::Response& res) { json_reply(res, service.scenario()); });
    http.Post("/sim/settings", [&service](const httplib::Request& req, httplib::Response& res) {
        if (auto j = json_body(req, res))
            answer(res, service.apply_settings(*j));
    });
    http.Post("/sim/injections", [&service](const httplib::Request& req, httplib::Response& res) {
        if (auto j = json_body(req, res))
            answer(res, service.add_injections(*j));
    });
    http.Delete("/sim/injections", [&service](const httplib::Request&, httplib::Response& res) {
        service.clear_injections();
        json_reply(res, {{"ok", true}});
    });
    // An absent publicKeyIdentifier becomes an empty string, which Service::approve takes as
    // "every pending request".
    http.Post("/sim/approve", [&service](const httplib::Request& req, httplib::Response& res) {
        auto j = json_body(req, res);
        if (!j)
            return;
        if (!j->is_object())
            return json_error(res, "the body must be an object");
        const auto pki = j->value("publicKeyIdentifier", std::string());
        answer(res, service.approve(pki));
    });
    // The hexadecimal identifier in the path is captured and passed as matches[1].
    http.Post(R"(/sim/certificates/([0-9A-Fa-f]+))", [&service](const httplib::Request& req, httplib::Response& res) {
        if (auto j = json_body(req, res))
            answer(res, service.update_certificate(req.matches[1], *j));
    });
    http.Post("/sim/reset", [&service](const httplib::Request&, httplib::Response& res) {
        service.reset();
        json_reply(res, {{"ok", true}});
    });

    if (log_requests) {
        // Prints method, path, SOAPAction and the final status to stderr, one line per request.
        http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            fmt::print(stderr, "ehealth-sim: {} {} {} -> {}\n", req.method, req.path,
                       req.get_header_value("SOAPAction"), res.status);
        });
    }
}

Server::~Server() = default;

// An invalid TLS context is reported before any bind is tried. Port 0 lets the system choose a
// free port and returns it, and a result of zero or less is an error. A given port is bound only
// on 127.0.0.1.
Expected<int> Server::bind(int port)
{
    if (!m_impl->http.is_valid())
        return std::unexpected(std::string("the TLS context could not be set up"));
    if (port == 0) {
        const int bound = m_impl->http.bind_to_any_port("127.0.0.1");
        if (bound <= 0)
            return std::unexpected(std::string("cannot bind 127.0.0.1"));
        return bound;
    }
    if (!m_impl->http.bind_to_port("127.0.0.1", port)) {
        return std::unexpected(fmt::format("cannot bind 127.0.0.1:{}", port));
    }
    return port;
}

// Blocks on the socket bound by bind, which must have succeeded first.
bool Server::serve()
{
    return m_impl->http.listen_after_bind();
}

void Server::stop()
{
    m_impl->http.stop();
}

} // namespace vellum::sim

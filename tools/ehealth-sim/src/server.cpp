#include "server.h"

#include <fmt/format.h>
#include <httplib.h>

namespace vellum::sim {

namespace {

void json_reply(httplib::Response& res, const nlohmann::json& j, int status = 200)
{
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

void json_error(httplib::Response& res, const std::string& error, int status = 400)
{
    json_reply(res, {{"error", error}}, status);
}

// The body as JSON; an empty body is an empty object.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res)
{
    if (req.body.empty())
        return nlohmann::json::object();
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        json_error(res, "the body is not JSON");
        return std::nullopt;
    }
    return j;
}

void answer(httplib::Response& res, const std::optional<std::string>& error)
{
    if (error)
        json_error(res, *error);
    else
        json_reply(res, {{"ok", true}});
}

} // namespace

struct Server::Impl {
    Impl(const ServerIdentity& identity) : http(identity.cert.get(), identity.key.get()) {}
    httplib::SSLServer http;
};

Server::Server(Service& service, const ServerIdentity& identity, bool log_requests)
    : m_impl(std::make_unique<Impl>(identity))
{
    auto& http = m_impl->http;
    const auto soap = [&service](const httplib::Request& req, httplib::Response& res) {
        HttpReply reply = service.soap(req.path, req.get_header_value("SOAPAction"), req.body);
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    };
    http.Post("/CertRa/v2", soap);
    http.Post("/EtkRa/v2", soap);
    http.Get("/JWS/DORI/version.txt", [&service](const httplib::Request&, httplib::Response& res) {
        HttpReply reply = service.version_file();
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    });

    http.Get("/sim/health", [](const httplib::Request&, httplib::Response& res) { json_reply(res, {{"ok", true}}); });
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
    http.Post("/sim/approve", [&service](const httplib::Request& req, httplib::Response& res) {
        auto j = json_body(req, res);
        if (!j)
            return;
        if (!j->is_object())
            return json_error(res, "the body must be an object");
        const auto pki = j->value("publicKeyIdentifier", std::string());
        answer(res, service.approve(pki));
    });
    http.Post(R"(/sim/certificates/([0-9A-Fa-f]+))", [&service](const httplib::Request& req, httplib::Response& res) {
        if (auto j = json_body(req, res))
            answer(res, service.update_certificate(req.matches[1], *j));
    });
    http.Post("/sim/reset", [&service](const httplib::Request&, httplib::Response& res) {
        service.reset();
        json_reply(res, {{"ok", true}});
    });

    if (log_requests) {
        http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            fmt::print(stderr, "ehealth-sim: {} {} {} -> {}\n", req.method, req.path,
                       req.get_header_value("SOAPAction"), res.status);
        });
    }
}

Server::~Server() = default;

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

bool Server::serve()
{
    return m_impl->http.listen_after_bind();
}

void Server::stop()
{
    m_impl->http.stop();
}

} // namespace vellum::sim

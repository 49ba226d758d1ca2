/*
 * Runs a cpp-httplib HTTPS server on an ephemeral loopback port in a background thread and sends
 * every GET and POST to one handler. The handler records each request under m_mutex and looks up
 * the reply scripted for its exact path. It then sends a fixed body, hangs up, stalls until
 * destruction, or streams a generated body through a content provider. The test thread may call
 * reply and requests while handlers run, because both take the same mutex. The destructor sets
 * m_stopping and wakes stalled handlers before it stops the server, so listen returns and the
 * thread can be joined.
 */
#include "test_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <httplib.h>

namespace vellum::core::ra::test {

// Returns the value of the first header whose name matches case-insensitively, in the multimap's
// order. When none matches it returns an empty string, which looks the same as an empty value;
// has_header tells the two apart.
std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [k, v] : headers) {
        if (::strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    }
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const
{
    for (const auto& [k, v] : headers) {
        if (::strcasecmp(k.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

TestServer::TestServer(const TlsFiles& tls)
    : m_server(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str()))
{
    // Makes one handler per method that forwards to handle with the method name. handle takes
    // untyped pointers, which lets test_server.h only forward-declare httplib.
    auto route = [this](const char* method) {
        return [this, method](const httplib::Request& req, httplib::Response& res) { handle(method, &req, &res); };
    };
    // The pattern .* routes every path here, so an unscripted path gets its 404 from handle, where
    // it is still recorded.
    m_server->Get(".*", route("GET"));
    m_server->Post(".*", route("POST"));
    // Short keep-alive so that stopping does not wait on idle connections.
    m_server->set_keep_alive_timeout(1);
    m_server->set_read_timeout(1, 0);
    // Binds loopback only, on a port the system picks; origin() reports it.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Spins until the listener runs, so a request made right after construction finds it
    // accepting.
    while (!m_server->is_running())
        std::this_thread::yield();
}

TestServer::~TestServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so the wait predicate of a stalled handler sees it. stop() alone
        // would not wake a handler blocked on the condition variable, and join would then hang.
        m_stopping = true;
    }
    m_stopping_cv.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string TestServer::origin() const
{
    // Uses the IP form, which the server certificate from write_tls_files names in its subject
    // alternative name.
    return "https://127.0.0.1:" + std::to_string(m_port);
}

void TestServer::reply(const std::string& path, ScriptedReply reply)
{
    std::lock_guard lock(m_mutex);
    // A later reply for the same path replaces the earlier one from the next request on.
    m_replies[path] = std::move(reply);
}

std::vector<RecordedRequest> TestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can inspect it while handlers keep appending.
    return m_requests;
}

void TestServer::handle(const std::string& method, const void* request, void* response)
{
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);
    ScriptedReply reply;
    {
        std::unique_lock lock(m_mutex);
        // Recorded before the lookup, so unscripted paths, hang-ups and stalls also appear in
        // requests().
        RecordedRequest r{method, req.path, {}, req.body};
        for (const auto& [k, v] : req.headers)
            r.headers.emplace(k, v);
        m_requests.push_back(std::move(r));
        auto it = m_replies.find(req.path);
        if (it == m_replies.end()) {
            res.status = 404;
            res.set_content("<html><body>Not Found</body></html>", "text/html");
            return;
        }
        // Copied so the rest runs outside the lock and a concurrent reply() cannot change it
        // mid-stream.
        reply = it->second;
        if (reply.hang_up) {
            ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
            res.status = 500;
            return;
        }
        if (reply.stall) {
            // The wait releases m_mutex, so other handlers and the test thread keep working while
            // this request hangs.
            m_stopping_cv.wait(lock, [this] { return m_stopping; });
            return;
        }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
        res.set_header(k, v);
    if (reply.stream_bytes == 0 && reply.trickle.count() == 0) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    // Writes the body, then the made-up rest in pieces; stops when the client has gone or the
    // server stops.
    auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stopping;
    };
    // head is true only on the first call, which sends body; sent counts generated bytes. The
    // offset is ignored. stopping is checked on every call, so a stream ends once the destructor
    // runs.
    auto provider = [reply, stopping, head = true, sent = std::size_t{0}](std::size_t,
                                                                          httplib::DataSink& sink) mutable {
        if (stopping())
            return false;
        if (std::exchange(head, false) && !reply.body.empty())
            return sink.write(reply.body.data(), reply.body.size());
        if (reply.trickle.count() > 0) {
            std::this_thread::sleep_for(reply.trickle);
            sent += 1;
            return sink.write(" ", 1);
        }
        static const std::string piece(64 * 1024, 'x');
        // The inner min keeps the subtraction from wrapping. For example, with stream_bytes =
        // 4194305, 64 full pieces send 4194304 bytes, then n is 1, then 0 ends the stream.
        const std::size_t n = std::min(piece.size(), reply.stream_bytes - std::min(sent, reply.stream_bytes));
        if (n == 0) {
            sink.done();
            return true;
        }
        sent += n;
        return sink.write(piece.data(), n);
    };
    // Trickle has no end, so it always uses chunked encoding. Otherwise the total length, body
    // plus stream_bytes, is announced up front in Content-Length.
    if (reply.chunked || reply.trickle.count() > 0)
        res.set_chunked_content_provider(reply.content_type, provider);
    else
        res.set_content_provider(reply.body.size() + reply.stream_bytes, reply.content_type,
                                 [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                                     return provider(offset, sink);
                                 });
}

} // namespace vellum::core::ra::test

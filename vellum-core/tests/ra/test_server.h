#pragma once

// A small HTTPS server on 127.0.0.1 for transport tests: it answers every request with the
// scripted reply of its path and records what it received.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_signer.h"

namespace httplib {
class SSLServer;
}

namespace vellum::core::ra::test {

struct ScriptedReply {
    ScriptedReply() = default;
    ScriptedReply(int status_, std::string body_, std::string content_type_ = "text/xml; charset=utf-8",
                  std::vector<std::pair<std::string, std::string>> headers_ = {}, bool stall_ = false)
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), headers(std::move(headers_)),
          stall(stall_)
    {
    }
    int status = 200;
    std::string body;
    std::string content_type = "text/xml; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    bool stall = false;   // never answer (until the server stops)
    bool hang_up = false; // close the connection without a byte of answer
    // Misbehaving servers. `stream_bytes` > 0: after `body`, that many more bytes, made as
    // they are sent (so the server holds none of them), with a Content-Length unless
    // `chunked`. `trickle` > 0: after `body`, one byte every `trickle` without end.
    std::size_t stream_bytes = 0;
    bool chunked = false;
    std::chrono::milliseconds trickle{0};
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers; // names as sent
    std::string body;
    [[nodiscard]] std::string header(const std::string& name) const;
    [[nodiscard]] bool has_header(const std::string& name) const;
};

class TestServer {
public:
    explicit TestServer(const TlsFiles& tls);
    ~TestServer();

    [[nodiscard]] std::string origin() const; // https://127.0.0.1:PORT
    void reply(const std::string& path, ScriptedReply reply);
    [[nodiscard]] std::vector<RecordedRequest> requests() const;

private:
    void handle(const std::string& method, const void* request, void* response);

    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_cv;
    bool m_stopping = false;
    std::map<std::string, ScriptedReply> m_replies;
    std::vector<RecordedRequest> m_requests;
};

} // namespace vellum::core::ra::test

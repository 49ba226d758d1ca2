#pragma once

// A TLS server on 127.0.0.1 that answers every connection with the scripted bytes as they are
// (status line, headers and body: no HTTP framing of its own) and then closes it, for answers
// that a well-behaved HTTP server never gives: bodies cut short, bodies delimited only by the
// end of the connection, more bytes after the reply. It counts the connections it accepts.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_signer.h"

namespace vellum::core::ra::test {

struct RawReply {
    std::string bytes;
    // End the TLS session with a close_notify before closing the socket; else only close it,
    // as a server that crashes or a cut line does.
    bool close_notify = true;
};

class RawTlsServer {
public:
    explicit RawTlsServer(const TlsFiles& tls);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    [[nodiscard]] std::string origin() const; // https://127.0.0.1:PORT
    void reply(RawReply reply);
    // Accepted TCP connections, a handshake or not.
    [[nodiscard]] int connections() const noexcept { return m_connections.load(); }
    // Each request as read: head and body.
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    void serve();
    void answer(int fd);

    struct Sockets; // the TLS context and the listening socket
    std::unique_ptr<Sockets> m_sockets;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    RawReply m_reply;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace vellum::core::ra::test

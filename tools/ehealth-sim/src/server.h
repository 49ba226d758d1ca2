#pragma once

// The HTTPS front of the simulator: the two SOAP services, the version file and the
// control endpoint (JSON under /sim/), all on one loopback port.

#include <functional>
#include <memory>
#include <string>

#include "pki.h"
#include "service.h"

namespace vellum::sim {

class Server {
public:
    Server(Service& service, const ServerIdentity& identity, bool log_requests);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port (0: a free port); the bound port, or an error.
    [[nodiscard]] Expected<int> bind(int port);
    // Serves until stop() is called from another thread.
    bool serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vellum::sim

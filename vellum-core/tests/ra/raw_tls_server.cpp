#include "raw_tls_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/ssl.h>

#include "crypto/openssl_ptr.h"

namespace vellum::core::ra::test {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;

// The value of Content-Length in a request head, 0 when there is none.
std::size_t content_length(const std::string& head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return std::stoul(lower.substr(at + 17));
}

} // namespace

struct RawTlsServer::Sockets {
    Sockets(SslCtxPtr c, int fd) noexcept : ctx(std::move(c)), listener(fd) {}
    SslCtxPtr ctx;
    Fd listener;
};

RawTlsServer::RawTlsServer(const TlsFiles& tls)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_file(ctx.get(), tls.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot set up the TLS context");
    m_sockets = std::make_unique<Sockets>(std::move(ctx), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = m_sockets->listener.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RawTlsServer::~RawTlsServer()
{
    m_stopping = true;
    m_thread.join();
}

std::string RawTlsServer::origin() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

void RawTlsServer::reply(RawReply reply)
{
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
}

std::vector<std::string> RawTlsServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawTlsServer::serve()
{
    while (!m_stopping) {
        pollfd p{m_sockets->listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_sockets->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        answer(fd);
    }
}

void RawTlsServer::answer(int raw_fd)
{
    const Fd fd(raw_fd);
    const timeval limit{5, 0}; // a client that stops sending does not hold the server
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SslPtr ssl(SSL_new(m_sockets->ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_accept(ssl.get()) != 1)
        return;
    std::string request;
    std::size_t head_end = std::string::npos;
    char buffer[16 * 1024];
    while (head_end == std::string::npos ||
           request.size() < head_end + 4 + content_length(request.substr(0, head_end))) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end == std::string::npos)
            head_end = request.find("\r\n\r\n");
    }
    RawReply reply;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        reply = m_reply;
    }
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
        const int n = SSL_write(ssl.get(), reply.bytes.data() + sent,
                                static_cast<int>(std::min<std::size_t>(reply.bytes.size() - sent, 1 << 20)));
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
    if (reply.close_notify)
        SSL_shutdown(ssl.get());
    // The end of the stream, with or without the TLS session's own end before it.
    ::shutdown(fd.get(), SHUT_WR);
}

} // namespace vellum::core::ra::test

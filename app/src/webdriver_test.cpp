// The real application window driven by WebKitWebDriver (run under a display).
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Binding to port 0 on loopback lets the kernel pick a port, which getsockname reads back before
// the socket is closed.
int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

class Driver {
public:
    // Members initialise in declaration order (m_pid, m_port, m_client), so m_port is set before
    // the client is built with it.
    Driver() : m_port(free_port()), m_client("127.0.0.1", m_port)
    {
        const std::string port = "--port=" + std::to_string(m_port);
        const char* argv[] = {"WebKitWebDriver", "--host=127.0.0.1", port.c_str(), nullptr};
        // posix_spawnp searches PATH; if the spawn fails, m_pid is set back to 0, so running() is
        // false and the wait loop is skipped.
        if (posix_spawnp(&m_pid, "WebKitWebDriver", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        m_client.set_read_timeout(60, 0);
        // Polls /status up to 100 times, 100 ms apart (about 10 s), and returns on the first 200;
        // if none comes, the constructor still returns.
        for (int i = 0; i < 100 && m_pid; ++i) {
            if (auto r = m_client.Get("/status"); r && r->status == 200)
                return;
            std::this_thread::sleep_for(100ms);
        }
    }
    ~Driver()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    [[nodiscard]] bool running() const { return m_pid > 0; }
    httplib::Client& client() { return m_client; }

    // Any method other than "GET" or "DELETE" is sent as a POST with the body as JSON; the default
    // null body is sent as "null".
    nlohmann::ordered_json call(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = nullptr)
    {
        httplib::Result r = method == "GET"      ? m_client.Get(path)
                            : method == "DELETE" ? m_client.Delete(path)
                                                 : m_client.Post(path, body.dump(), "application/json");
        // A missing answer and a body that is not JSON both come back wrapped as
        // {"value":{"error":...}}, so callers can always index "value".
        if (!r)
            return {{"value", {{"error", "no answer"}}}};
        auto parsed = nlohmann::ordered_json::parse(r->body, nullptr, false);
        return parsed.is_discarded() ? nlohmann::ordered_json{{"value", {{"error", r->body}}}} : parsed;
    }

private:
    pid_t m_pid = 0;
    int m_port;
    httplib::Client m_client;
};

nlohmann::ordered_json capabilities(std::vector<std::string> args)
{
    return {{"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", ORVALIS_TAVRIN_BINARY}, {"args", args}}}}}}}};
}

// Takes the string of the first member of the "value" object as the element id, and returns an
// empty string for any other shape.
std::string element_id(const nlohmann::ordered_json& reply)
{
    const auto& v = reply["value"];
    return v.is_object() && !v.empty() && v.begin()->is_string() ? v.begin()->get<std::string>() : std::string();
}

TEST(WebDriver, DrivesTheRealWindow)
{
    Driver driver;
    ASSERT_TRUE(driver.running()) << "WebKitWebDriver did not start (Debian package webkit2gtk-driver)";
    auto session = driver.call("POST", "/session", capabilities({"--automation"}));
    ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
    const std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();

    EXPECT_EQ(driver.call("GET", base + "/url")["value"], "app://localhost/index.html");
    EXPECT_EQ(driver.call("GET", base + "/title")["value"], "Certificats eHealth — Orvalis");

    // A call from the page through the bridge reaches the plug-in "vellum" and is answered.
    const auto readers = driver.call(
        "POST", base + "/execute/async",
        {{"script", "const done = arguments[arguments.length - 1];"
                    "window.__VELLUM_BRIDGE__.invoke('plugin:vellum|list_readers', {})"
                    ".then(v => done({ ok: true, v }), e => done({ ok: false, v: e }));"},
         {"args", nlohmann::ordered_json::array()}});
    const auto& answer = readers["value"];
    ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << readers.dump();
    std::printf("list_readers answered %s\n", answer.dump().c_str());
    // Both outcomes pass: with a reader service the answer is an array, and without one it is the
    // error record checked below.
    if (answer["ok"].get<bool>()) {
        EXPECT_TRUE(answer["v"].is_array()) << answer.dump();
    } else {
        // Without a PC/SC service the plug-in's error record comes back as the object itself.
        const auto& e = answer["v"];
        ASSERT_TRUE(e.is_object()) << answer.dump();
        for (const char* key : {"code", "message", "retriesLeft", "statusCodes"})
            EXPECT_TRUE(e.contains(key)) << key << " in " << answer.dump();
    }

    const auto button = element_id(driver.call("POST", base + "/element", {{"using", "css selector"}, {"value", "button"}}));
    ASSERT_FALSE(button.empty()) << "the page shows no button";
    const auto clicked = driver.call("POST", base + "/element/" + button + "/click", nlohmann::ordered_json::object());
    EXPECT_TRUE(clicked["value"].is_null()) << clicked.dump();

    const auto shot = driver.call("GET", base + "/screenshot");
    ASSERT_TRUE(shot["value"].is_string()) << shot.dump();
    const auto& b64 = shot["value"].get_ref<const std::string&>();
    std::vector<unsigned char> png(b64.size());
    // EVP_DecodeBlock returns the decoded length (padding counted as zero bytes), so more than
    // 1000 bytes plus the 8-byte PNG signature shows that a real image came back.
    const int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 1000);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");

    // Deleting the session closes the driven application window.
    driver.call("DELETE", base);
}

TEST(WebDriver, WithoutTheFlagTheWindowCannotBeDriven)
{
    Driver driver;
    ASSERT_TRUE(driver.running());
    // The read timeout is cut from 60 s to 8 s because the session request is expected to fail
    // rather than open a window.
    driver.client().set_read_timeout(8, 0);
    const auto session = driver.call("POST", "/session", capabilities({}));
    EXPECT_FALSE(session["value"].contains("sessionId")) << session.dump();
}

} // namespace

// The real application window driven by WebKitWebDriver (run under a display).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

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
    // `env` replaces entries of the environment that the driver and the application get.
    explicit Driver(const std::vector<std::string>& env = {}) : m_port(free_port()), m_client("127.0.0.1", m_port)
    {
        const std::string port = "--port=" + std::to_string(m_port);
        const char* argv[] = {"WebKitWebDriver", "--host=127.0.0.1", port.c_str(), nullptr};
        std::vector<std::string> text(env);
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const bool replaced = std::ranges::any_of(env, [&](const std::string& v) {
                return entry.starts_with(v.substr(0, v.find('=') + 1));
            });
            if (!replaced)
                text.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (auto& t : text)
            envp.push_back(t.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&m_pid, "WebKitWebDriver", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0)
            m_pid = 0;
        m_client.set_read_timeout(60, 0);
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

    nlohmann::ordered_json call(const std::string& method, const std::string& path,
                                const nlohmann::ordered_json& body = nullptr)
    {
        httplib::Result r = method == "GET"      ? m_client.Get(path)
                            : method == "DELETE" ? m_client.Delete(path)
                                                 : m_client.Post(path, body.dump(), "application/json");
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

nlohmann::ordered_json capabilities(std::vector<std::string> args, bool wait_for_load = true)
{
    nlohmann::ordered_json always{{"webkitgtk:browserOptions", {{"binary", ORVALIS_TAVRIN_BINARY}, {"args", args}}}};
    if (!wait_for_load)
        always["pageLoadStrategy"] = "none";
    return {{"capabilities", {{"alwaysMatch", always}}}};
}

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
    const auto readers = driver.call("POST", base + "/execute/async",
                                     {{"script", "const done = arguments[arguments.length - 1];"
                                                 "window.__VELLUM_BRIDGE__.invoke('plugin:vellum|list_readers', {})"
                                                 ".then(v => done({ ok: true, v }), e => done({ ok: false, v: e }));"},
                                      {"args", nlohmann::ordered_json::array()}});
    const auto& answer = readers["value"];
    ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << readers.dump();
    std::printf("list_readers answered %s\n", answer.dump().c_str());
    if (answer["ok"].get<bool>()) {
        EXPECT_TRUE(answer["v"].is_array()) << answer.dump();
    } else {
        // Without a PC/SC service the plug-in's error record comes back as the object itself.
        const auto& e = answer["v"];
        ASSERT_TRUE(e.is_object()) << answer.dump();
        for (const char* key : {"code", "message", "retriesLeft", "statusCodes"})
            EXPECT_TRUE(e.contains(key)) << key << " in " << answer.dump();
    }

    const auto button = element_id(
        driver.call("POST", base + "/element", {{"using", "css selector"}, {"value", "button"}}));
    ASSERT_FALSE(button.empty()) << "the page shows no button";
    const auto clicked = driver.call("POST", base + "/element/" + button + "/click", nlohmann::ordered_json::object());
    EXPECT_TRUE(clicked["value"].is_null()) << clicked.dump();

    const auto shot = driver.call("GET", base + "/screenshot");
    ASSERT_TRUE(shot["value"].is_string()) << shot.dump();
    const auto& b64 = shot["value"].get_ref<const std::string&>();
    std::vector<unsigned char> png(b64.size());
    const int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    ASSERT_GT(n, 1000);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");

    driver.call("DELETE", base);
}

// A screenshot of the window's page as RGBA rows.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    [[nodiscard]] bool uniform() const
    {
        for (std::size_t i = 4; i < rgba.size(); i += 4)
            if (!std::equal(rgba.begin(), rgba.begin() + 4, rgba.begin() + static_cast<long>(i)))
                return false;
        return true;
    }
};

// Kept for a look when a comparison fails: in VELLUM_TEST_OUTPUT when it is set.
void keep(const Shot& shot, const std::string& name)
{
    const char* dir = std::getenv("VELLUM_TEST_OUTPUT");
    if (!dir || shot.rgba.empty())
        return;
    std::filesystem::create_directories(dir);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, shot.width, shot.height,
                                                 shot.width * 4, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, (std::filesystem::path(dir) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

struct Rect {
    int x, y, w, h;
};

std::optional<Shot> decode_png(const std::string& b64)
{
    std::vector<unsigned char> png(b64.size());
    const int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n <= 0)
        return std::nullopt;
    const auto padding = static_cast<int>(std::count(b64.end() - std::min<std::size_t>(2, b64.size()), b64.end(), '='));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), static_cast<gsize>(n - padding), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<Shot> shot;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); written && closed && pixbuf) {
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        shot = Shot{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
        for (int y = 0; y < shot->height; ++y)
            shot->rgba.insert(shot->rgba.end(), pixels + y * stride, pixels + y * stride + shot->width * 4);
        g_object_unref(rgba);
    }
    g_object_unref(loader);
    return shot;
}

// The web view may paint one tile of the same page a level or two lighter, or smooth a few edge
// pixels of a corner or a glyph otherwise, from one paint to the next. A text of another language
// differs by thousands of pixels.
constexpr int shading_tolerance = 8;
constexpr long stray_pixels = 64;

// Pixels where two screenshots differ, outside the given rectangles.
long differing_pixels(const Shot& a, const Shot& b, const std::vector<Rect>& ignored)
{
    if (a.width != b.width || a.height != b.height)
        return static_cast<long>(a.width) * a.height + 1;
    long differ = 0;
    int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (std::ranges::any_of(ignored, [&](const Rect& r) {
                    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
                }))
                continue;
            const auto at = (static_cast<std::size_t>(y) * a.width + x) * 4;
            const bool same = std::ranges::all_of(std::views::iota(at, at + 4), [&](std::size_t i) {
                return std::abs(int{a.rgba[i]} - int{b.rgba[i]}) <= shading_tolerance;
            });
            if (!same) {
                ++differ;
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
        }
    }
    if (differ)
        std::printf("%ld pixels differ within (%d, %d) .. (%d, %d)\n", differ, x0, y0, x1, y1);
    return differ;
}

// One run of the application on the given profile, its page watched from the moment the window
// shows until the page has taken the document over.
class WatchedStart {
public:
    explicit WatchedStart(const std::filesystem::path& profile)
        : m_driver({"HOME=" + profile.string(), "XDG_DATA_HOME=" + (profile / "data").string(),
                    "XDG_CACHE_HOME=" + cache_home()})
    {
    }

    [[nodiscard]] bool start()
    {
        if (!m_driver.running())
            return false;
        // No waiting for the page's load: the first screenshot comes as soon as the window shows.
        const auto session = m_driver.call("POST", "/session", capabilities({"--automation"}, false));
        if (!session["value"].contains("sessionId"))
            return false;
        m_base = "/session/" + session["value"]["sessionId"].get<std::string>();
        return true;
    }

    ~WatchedStart()
    {
        if (!m_base.empty())
            m_driver.call("DELETE", m_base);
    }

    std::optional<Shot> screenshot()
    {
        const auto shot = m_driver.call("GET", m_base + "/screenshot");
        return shot["value"].is_string() ? decode_png(shot["value"].get<std::string>()) : std::nullopt;
    }

    nlohmann::ordered_json script(const std::string& body)
    {
        return m_driver.call("POST", m_base + "/execute/sync",
                             {{"script", body}, {"args", nlohmann::ordered_json::array()}})["value"];
    }

    // Where the page is: its document has been read (its body is there), and the boot script's
    // mark on the root element ("shown", "hidden", or "" once the page has taken over).
    struct State {
        bool read = false;
        std::string boot;
    };
    State state()
    {
        const auto v = script(
            "return [location.href.startsWith('app://localhost/') && document.readyState !== 'loading',"
            " document.documentElement.getAttribute('data-vlm-boot') ?? ''];");
        if (!v.is_array() || v.size() != 2 || !v[0].is_boolean() || !v[1].is_string())
            return {};
        return {v[0].get<bool>(), v[1].get<std::string>()};
    }

    // The page has removed the boot script's mark: its script runs and has drawn the page.
    [[nodiscard]] bool taken_over()
    {
        return script("return document.readyState !== 'loading' && document.querySelector('h1') !== null && "
                      "!document.documentElement.hasAttribute('data-vlm-boot');") == true;
    }

    // The settled page, two frames after its take-over.
    std::optional<Shot> settled()
    {
        m_driver.call("POST", m_base + "/execute/async",
                      {{"script",
                        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"},
                       {"args", nlohmann::ordered_json::array()}});
        return screenshot();
    }

    std::string heading()
    {
        return script("return document.querySelector('h1').textContent.trim();").get<std::string>();
    }

    // Left out of comparisons: the logos, which load as images of their own and may come a frame
    // later, and the strip at the right edge where the window's overlay scroll indicator fades.
    // The icons are glyphs of the page's icon font and are compared like any text.
    std::vector<Rect> left_out()
    {
        std::vector<Rect> rects;
        const auto found = script(
            "return [...document.images].map(i => { const r = i.getBoundingClientRect();"
            " return [Math.floor(r.x), Math.floor(r.y), Math.ceil(r.width) + 1, Math.ceil(r.height) + 1]; })"
            ".concat([[innerWidth - 12, 0, 12, innerHeight]]);");
        for (const auto& r : found)
            rects.push_back({r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()});
        return rects;
    }

    Driver& driver() { return m_driver; }
    const std::string& base() const { return m_base; }

private:
    static std::string cache_home()
    {
        if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c)
            return c;
        const char* home = std::getenv("HOME");
        return std::string(home ? home : "/tmp") + "/.cache";
    }

    Driver m_driver;
    std::string m_base;
};

class FreshProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string dir = (std::filesystem::temp_directory_path() / "vellum-first-frame-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        m_profile = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_profile); }
    std::filesystem::path m_profile;
};

constexpr auto start_timeout = 60s;

TEST_F(FreshProfile, TheFirstPaintedFrameHoldsTheFrenchMenuAndWithDutchStoredNoFrameShowsFrench)
{
    Shot french;
    {
        WatchedStart app(m_profile);
        ASSERT_TRUE(app.start()) << "WebKitWebDriver did not start the application";
        // Until the page's document has been read the window shows nothing of it (one colour);
        // the first frame after that must already be the menu as it stays.
        std::optional<Shot> first;
        for (const auto until = std::chrono::steady_clock::now() + start_timeout;
             std::chrono::steady_clock::now() < until;) {
            const bool read_before = app.state().read;
            auto shot = app.screenshot();
            if (!shot)
                continue;
            if (read_before) {
                first = std::move(shot);
                break;
            }
            // A page read between the two looks may be on this screenshot, whole or not.
            if (!app.state().read) {
                ASSERT_TRUE(shot->uniform()) << "the window showed something before the page was read";
            }
        }
        ASSERT_TRUE(first.has_value()) << "the page was not read";
        EXPECT_FALSE(first->uniform()) << "the first frame of the page shows nothing";
        for (const auto until = std::chrono::steady_clock::now() + start_timeout;
             !app.taken_over() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(app.taken_over());
        EXPECT_EQ(app.heading(), "Menu principal");
        const auto settled = app.settled();
        ASSERT_TRUE(settled.has_value());
        EXPECT_LE(differing_pixels(*first, *settled, app.left_out()), stray_pixels)
            << "the first painted frame differs from the French menu the page settles on";
        if (HasFailure()) {
            keep(*first, "first-frame-fr");
            keep(*settled, "settled-fr");
        }
        french = *settled;

        // Dutch is chosen and stored as the language buttons do; the storage is written behind.
        app.script("document.querySelector('button[lang=nl]').click(); return null;");
        EXPECT_EQ(app.heading(), "Hoofdmenu");
        EXPECT_EQ(app.script("return localStorage.getItem('locale');"), "nl");
        std::this_thread::sleep_for(2s);
    }

    WatchedStart app(m_profile);
    ASSERT_TRUE(app.start());
    std::vector<Shot> frames;
    std::size_t hidden = 0;
    for (const auto until = std::chrono::steady_clock::now() + start_timeout;
         !app.taken_over() && std::chrono::steady_clock::now() < until;) {
        const auto state = app.state();
        if (auto shot = app.screenshot()) {
            frames.push_back(std::move(*shot));
            hidden += state.boot == "hidden" ? 1 : 0;
        }
    }
    ASSERT_TRUE(app.taken_over());
    EXPECT_EQ(app.heading(), "Hoofdmenu");
    const auto dutch = app.settled();
    ASSERT_TRUE(dutch.has_value());
    const auto images = app.left_out();
    ASSERT_GT(differing_pixels(french, *dutch, images), stray_pixels);
    std::printf("%zu screenshots before the page took over, %zu of them while it hid itself\n", frames.size(), hidden);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Either nothing is shown yet, or the Dutch menu as it stays.
        EXPECT_TRUE(frames[i].uniform() || differing_pixels(frames[i], *dutch, images) <= stray_pixels)
            << "a frame before the take-over shows something else than the Dutch menu";
        if (HasFailure()) {
            keep(frames[i], "frame-nl-" + std::to_string(i));
            keep(*dutch, "settled-nl");
        }
    }
}

TEST(WebDriver, WithoutTheFlagTheWindowCannotBeDriven)
{
    Driver driver;
    ASSERT_TRUE(driver.running());
    driver.client().set_read_timeout(8, 0);
    const auto session = driver.call("POST", "/session", capabilities({}));
    EXPECT_FALSE(session["value"].contains("sessionId")) << session.dump();
}

} // namespace

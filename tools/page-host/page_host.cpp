// page-host: the application page and its invoke protocol over HTTP on 127.0.0.1, for browser
// tests. Calls are POST /__vellum/invoke ({"cmd", "args"} -> {"ok", "value"}), events are
// server-sent from /__vellum/events; both go through the application's permission table as
// the window "main". The file dialog and the opener are stand-ins: the dialog reports on standard
// error the folder the application's dialog would open in and the call, and answers the path
// given with --dialog-answer, or the first line of the file given with --dialog-answer-file as
// it reads at that moment (so a test can choose each time; missing or empty: cancelled), else
// null, as if cancelled; the opener only reports its calls on standard error.
// --dist serves the files of a page build folder instead of the embedded page (same lookup).
//   page-host [--port N] [--dialog-answer PATH | --dialog-answer-file FILE] [--dist FOLDER]
#include <brotli/encode.h>
#include <fmt/core.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "app_context.h"
#include "application.h"
#include "bridge.h"
#include "dispatch/plugin.h"
#include "keystore/directory.h"
#include "page_assets.h"
#include "plugins/log_plugin.h"
#include "wipe.h"

namespace vellum::page_host {

namespace {

// Fans events out to every open event stream.
class EventHub {
public:
    struct Subscriber {
        std::deque<std::string> queue;
    };

    Subscriber* subscribe()
    {
        std::lock_guard lock(m_mutex);
        return &m_subscribers.emplace_back();
    }

    void unsubscribe(Subscriber* s)
    {
        std::lock_guard lock(m_mutex);
        m_subscribers.remove_if([s](const Subscriber& x) { return &x == s; });
    }

    void publish(std::string data)
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto& s : m_subscribers)
                s.queue.push_back(data);
        }
        m_changed.notify_all();
    }

    // The next event of the subscriber, or nothing after the wait.
    std::optional<std::string> next(Subscriber* s, std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, wait, [s] { return !s->queue.empty(); }))
            return std::nullopt;
        auto data = std::move(s->queue.front());
        s->queue.pop_front();
        return data;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Subscriber> m_subscribers;
};

class HttpBackend final : public shell::Backend {
public:
    explicit HttpBackend(EventHub& hub) : m_hub(hub) {}
    shell::ShellResult<void> create_window(shell::Application&) override { return {}; }
    void deliver_event(const std::string&, const std::string& event, const std::string& payload) override
    {
        auto parsed = nlohmann::ordered_json::parse(payload, nullptr, false);
        m_hub.publish(nlohmann::ordered_json{{"event", event}, {"payload", std::move(parsed)}}.dump());
    }
    int run() override { return 0; }

private:
    EventHub& m_hub;
};

struct DialogAnswer {
    std::optional<std::string> path;
    std::optional<std::filesystem::path> file;

    [[nodiscard]] std::optional<std::string> now() const
    {
        if (!file)
            return path;
        std::ifstream in(*file);
        std::string line;
        if (!in || !std::getline(in, line) || line.empty())
            return std::nullopt;
        return line;
    }
};

shell::Plugin dialog_stand_in(DialogAnswer answer)
{
    shell::Plugin p;
    p.name = "dialog";
    p.invoke = [answer = std::move(answer)](std::string_view command, shell::InvokeMessage& m) {
        if (command != "open")
            return false;
        const auto folder = m.app() ? plugin::keystore_dialog_folder(*m.app()) : std::filesystem::path();
        fmt::print(stderr, "page-host: dialog open in {}: {}\n", folder.string(), m.args().dump());
        const auto chosen = answer.now();
        m.resolve(chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json(nullptr));
        return true;
    };
    return p;
}

shell::Plugin opener_stand_in()
{
    shell::Plugin p;
    p.name = "opener";
    p.invoke = [](std::string_view command, shell::InvokeMessage& m) {
        if (command != "reveal_item_in_dir" && command != "open_url")
            return false;
        fmt::print(stderr, "page-host: opener {} {}\n", command, m.args().dump());
        m.resolve(nullptr);
        return true;
    };
    return p;
}

// A page build folder as an asset table, compressed as the executable embeds it.
class FolderAssets {
public:
    bool load(const std::filesystem::path& root)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            return false;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file())
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string plain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            auto& packed = m_bytes.emplace_back(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
            std::size_t size = packed.size();
            if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                       reinterpret_cast<const std::uint8_t*>(plain.data()), &size, packed.data()))
                return false;
            packed.resize(size);
            m_paths.push_back("/" + fs::relative(e.path(), root).generic_string());
        }
        for (std::size_t i = 0; i < m_paths.size(); ++i)
            m_entries.push_back({m_paths[i], m_bytes[i]});
        return true;
    }
    [[nodiscard]] shell::AssetTable table() const { return shell::AssetTable(m_entries, {}); }

private:
    std::deque<std::string> m_paths;
    std::deque<std::vector<std::uint8_t>> m_bytes;
    std::vector<shell::AssetEntry> m_entries;
};

std::string with_bootstrap(std::string html)
{
    const std::string tag = "<script>" + shell::bootstrap_script(shell::BridgeTransport::http) + "</script>";
    // Before every other script of the document, as the web view's document-start script runs.
    auto head = html.find("<head>");
    if (head != std::string::npos)
        html.insert(head + 6, tag);
    else
        html.insert(0, tag);
    return html;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    DialogAnswer dialog_answer;
    std::optional<std::string> dist;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--dialog-answer" && i + 1 < argc)
            dialog_answer.path = argv[++i];
        else if (a == "--dialog-answer-file" && i + 1 < argc)
            dialog_answer.file = argv[++i];
        else if (a == "--dist" && i + 1 < argc)
            dist = argv[++i];
        else {
            fmt::print(
                stderr,
                "usage: page-host [--port N] [--dialog-answer PATH | --dialog-answer-file FILE] [--dist FOLDER]\n");
            return 2;
        }
    }

    EventHub hub;
    shell::Builder builder;
    builder.plugin(shell::make_log_plugin({.level = shell::LogLevel::info, .to_stdout = true, .file = std::nullopt}));
    builder.plugin(dialog_stand_in(dialog_answer));
    builder.plugin(opener_stand_in());
    builder.plugin(plugin::make_vellum_plugin(std::nullopt));
    FolderAssets folder;
    if (dist && !folder.load(*dist)) {
        fmt::print(stderr, "page-host: cannot read the page folder {}\n", *dist);
        return 1;
    }
    auto built = builder.build(app::app_context(dist ? folder.table() : app::page_assets()),
                               std::make_unique<HttpBackend>(hub));
    if (!built) {
        fmt::print(stderr, "page-host: {}\n", built.error().text());
        return 1;
    }
    auto& application = **built;
    const auto& context = application.context();

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port < 0) {
        fmt::print(stderr, "page-host: cannot listen on 127.0.0.1\n");
        return 1;
    }
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    const std::string host = fmt::format("127.0.0.1:{}", port);

    // Only the page of this origin is the application's own page: the Host header guards
    // against another name resolving to loopback, the Origin header against other pages.
    auto own_page = [&](const httplib::Request& req) {
        if (req.get_header_value("Host") != host)
            return false;
        return !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    };

    // A body past the call text's size limit is not even kept: httplib answers one whose length
    // says so as too large, and of a chunked one, which has no length, the handler keeps one byte
    // past the limit and reads the rest away; the reply is then the shell's rejection, as the
    // window gives it.
    server.set_payload_max_length(shell::max_call_text_size);
    server.set_error_handler(httplib::Server::HandlerWithResponse([&](const httplib::Request& req,
                                                                      httplib::Response& res) {
        if (res.status != 413 || req.path != "/__vellum/invoke")
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(shell::reply_text(shell::shell_rejection(shell::ShellError(shell::call_beyond_limits_text()))),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));

    server.Post("/__vellum/invoke", [&](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read_body) {
        // The body may carry a PIN or a password: it goes into one buffer that never grows (a
        // buffer that grows leaves copies behind), which parse_call_text wipes in place, as it
        // does the window's text.
        std::string body;
        body.reserve(shell::max_call_text_size + 1);
        const bool whole = read_body([&](const char* data, std::size_t size) {
            body.append(data, std::min(size, body.capacity() - body.size()));
            return true;
        });
        if (!whole) {
            // Too large by its length (the error handler answers), or the body did not arrive.
            shell::wipe_text(body);
            return;
        }
        auto parsed = shell::parse_call_text(std::span(body.data(), body.size()));
        std::promise<shell::InvokeReply> promise;
        auto reply = promise.get_future();
        std::string cmd = "?";
        if (!parsed) {
            promise.set_value(shell::shell_rejection(std::move(parsed.error())));
        } else {
            cmd = nlohmann::ordered_json(parsed->cmd).dump();
            shell::PageCall call{std::move(parsed->cmd), std::move(parsed->args), context.window.label, own_page(req)};
            application.invoke(std::move(call), [&promise](shell::InvokeReply r) { promise.set_value(std::move(r)); });
        }
        const auto r = reply.get();
        fmt::print(stderr, "page-host: {} {}\n", cmd, r.ok ? "resolved" : "rejected");
        res.set_content(shell::reply_text(r), "application/json");
    });

    server.Get("/__vellum/events", [&](const httplib::Request& req, httplib::Response& res) {
        if (!own_page(req)) {
            res.status = 403;
            return;
        }
        res.set_header("Cache-Control", "no-store");
        auto* subscriber = hub.subscribe();
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, subscriber, started = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!started) {
                    started = true;
                    const std::string hello = ": events\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (auto data = hub.next(subscriber, std::chrono::seconds(10))) {
                    const std::string frame = "data: " + *data + "\n\n";
                    return sink.write(frame.data(), frame.size());
                }
                const std::string keepalive = ": keep-alive\n\n";
                return sink.write(keepalive.data(), keepalive.size());
            },
            [&hub, subscriber](bool) { hub.unsubscribe(subscriber); });
    });

    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        auto asset = shell::serve_asset(context.assets, req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        std::string body(asset->bytes.begin(), asset->bytes.end());
        if (asset->content_type.starts_with("text/html"))
            body = with_bootstrap(std::move(body));
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(body), asset->content_type);
    });

    fmt::print("page-host: listening on {}/\n", origin);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

} // namespace vellum::page_host

int main(int argc, char** argv)
{
    return vellum::page_host::main(argc, argv);
}

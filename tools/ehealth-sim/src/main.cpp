// ehealth-sim: a stand-in for the eHealth CertRa v2 / EtkRa v2 services and the version file,
// over HTTPS on 127.0.0.1, for tests. See the README beside this folder for flags and the
// control API.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pki.h"
#include "server.h"
#include "service.h"

namespace {

using namespace vellum::sim;

// Printed to stdout on --help and to stderr after an unknown argument.
constexpr const char* kUsage = "usage: ehealth-sim --state-dir DIR [--port N] [--port-file PATH] [--ca-file PATH]\n"
                               "                   [--trust PEMFILE]... [--version-text TEXT] [--manual-validation]\n"
                               "                   [--deliver-after N] [--to-be-activated] [--settings JSON]\n"
                               "                   [--inject JSON]... [--log]\n";

// Command-line result. Every scenario flag is folded into settings as a JSON key, so --settings
// and the single flags feed one object, later handed to Scenario::apply_settings.
struct Options {
    std::filesystem::path state_dir;
    // Stays 0 when --port is absent; the value goes to Server::bind as is.
    int port = 0;
    std::filesystem::path port_file;
    std::filesystem::path ca_file;
    std::vector<std::filesystem::path> trust;
    nlohmann::json settings = nlohmann::json::object();
    // Each --inject value in command-line order, later passed one by one to
    // Scenario::add_injections.
    std::vector<nlohmann::json> injections;
    bool log = false;
};

// Writes PATH.tmp and renames it over PATH, so a process polling for the file sees either nothing
// or the whole text, never a partial write.
bool write_atomically(const std::filesystem::path& path, const std::string& text)
{
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        // Checked after writing, so a full disk or an unwritable directory is reported; the stream
        // closes at the end of the block, before the rename.
        if (!out)
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the outer loop resumes after the value; a
        // flag in last position gets nothing and the whole parse fails.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                fmt::print(stderr, "ehealth-sim: {} needs a value\n", arg);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        const auto json_value = [&]() -> std::optional<nlohmann::json> {
            auto v = value();
            if (!v)
                return std::nullopt;
            // Parses without exceptions: bad JSON yields a discarded value instead of throwing.
            auto j = nlohmann::json::parse(*v, nullptr, false);
            if (j.is_discarded()) {
                fmt::print(stderr, "ehealth-sim: {} is not JSON: {}\n", arg, *v);
                return std::nullopt;
            }
            return j;
        };
        if (arg == "--state-dir") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.state_dir = *v;
        } else if (arg == "--port") {
            auto v = value();
            if (!v)
                return std::nullopt;
            try {
                // stoi throws when there is no number or on overflow; the throw is mapped to -1 so
                // it fails the range check below with the same message.
                o.port = std::stoi(*v);
            } catch (const std::exception&) {
                o.port = -1;
            }
            if (o.port < 0 || o.port > 65535) {
                fmt::print(stderr, "ehealth-sim: bad port {}\n", *v);
                return std::nullopt;
            }
        } else if (arg == "--port-file") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.port_file = *v;
        } else if (arg == "--ca-file") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.ca_file = *v;
        } else if (arg == "--trust") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.trust.emplace_back(*v);
        } else if (arg == "--version-text") {
            auto v = value();
            if (!v)
                return std::nullopt;
            o.settings["versionText"] = *v;
        } else if (arg == "--manual-validation") {
            o.settings["manualValidation"] = true;
        } else if (arg == "--to-be-activated") {
            o.settings["toBeActivated"] = true;
        } else if (arg == "--deliver-after") {
            auto v = value();
            if (!v)
                return std::nullopt;
            try {
                o.settings["deliverAfter"] = std::stoi(*v);
            } catch (const std::exception&) {
                fmt::print(stderr, "ehealth-sim: bad count {}\n", *v);
                return std::nullopt;
            }
        } else if (arg == "--settings") {
            auto j = json_value();
            if (!j || !j->is_object())
                return std::nullopt;
            // update merges keys over what earlier flags set, and later flags overwrite them in
            // turn. "--deliver-after 3 --settings {"deliverAfter":5}" ends with 5, and the reverse
            // order ends with 3. A JSON value that is not an object is refused.
            o.settings.update(*j);
        } else if (arg == "--inject") {
            auto j = json_value();
            if (!j)
                return std::nullopt;
            o.injections.push_back(std::move(*j));
        } else if (arg == "--log") {
            o.log = true;
        } else if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            // Exits at once with status 0, without looking at the remaining arguments or requiring
            // --state-dir.
            std::exit(0);
        } else {
            fmt::print(stderr, "ehealth-sim: unknown argument {}\n{}", arg, kUsage);
            return std::nullopt;
        }
    }
    if (o.state_dir.empty()) {
        fmt::print(stderr, "ehealth-sim: --state-dir is required\n{}", kUsage);
        return std::nullopt;
    }
    return o;
}

int run(const Options& o)
{
    std::string error;
    // Each step ends the run with status 1 and its message on the first failure; nothing is served
    // until all of them succeed.
    auto store = Store::open(o.state_dir, error);
    if (!store) {
        fmt::print(stderr, "ehealth-sim: {}\n", error);
        return 1;
    }
    auto ca = load_or_create_authority(o.state_dir);
    if (!ca) {
        fmt::print(stderr, "ehealth-sim: {}\n", ca.error());
        return 1;
    }
    // Made under the first authority's subject name, so a fresh state directory holds two CAs with
    // the same name and different keys.
    auto second_ca = load_or_create_second_authority(o.state_dir, *ca);
    if (!second_ca) {
        fmt::print(stderr, "ehealth-sim: {}\n", second_ca.error());
        return 1;
    }
    // Only the first authority's certificate is written out.
    if (!o.ca_file.empty() && !write_atomically(o.ca_file, certificate_pem(ca->cert.get()))) {
        fmt::print(stderr, "ehealth-sim: cannot write {}\n", o.ca_file.string());
        return 1;
    }
    // Owns the certificates from every --trust file for the whole of run; trusted_raw only borrows
    // pointers into it.
    std::vector<X509Ptr> trusted;
    for (const auto& path : o.trust) {
        auto certs = certificates_from_pem_file(path);
        if (!certs) {
            fmt::print(stderr, "ehealth-sim: {}\n", certs.error());
            return 1;
        }
        for (auto& c : *certs)
            trusted.push_back(std::move(c));
    }
    std::vector<X509*> trusted_raw;
    for (const auto& c : trusted)
        trusted_raw.push_back(c.get());
    auto verifier = SignatureVerifier::create(trusted_raw, {ca->cert.get(), second_ca->cert.get()});
    if (!verifier) {
        fmt::print(stderr, "ehealth-sim: {}\n", verifier.error());
        return 1;
    }
    Scenario scenario;
    // Settings are applied before injections, and injections in flag order; the first error stops
    // the run.
    if (auto err = scenario.apply_settings(o.settings)) {
        fmt::print(stderr, "ehealth-sim: --settings: {}\n", *err);
        return 1;
    }
    for (const auto& j : o.injections) {
        if (auto err = scenario.add_injections(j)) {
            fmt::print(stderr, "ehealth-sim: --inject: {}\n", *err);
            return 1;
        }
    }
    // Must come before the move into Service below, after which ca must not be read.
    auto identity = make_server_identity(*ca);
    if (!identity) {
        fmt::print(stderr, "ehealth-sim: {}\n", identity.error());
        return 1;
    }

    Service service(std::move(*ca), std::move(*second_ca), std::move(*verifier), std::move(*store),
                    std::move(scenario));
    Server server(service, *identity, o.log);
    auto port = server.bind(o.port);
    if (!port) {
        fmt::print(stderr, "ehealth-sim: {}\n", port.error());
        return 1;
    }
    // The port file appears last: once it is there, the CA file and the listener are ready.
    if (!o.port_file.empty() && !write_atomically(o.port_file, fmt::format("{}\n", *port))) {
        fmt::print(stderr, "ehealth-sim: cannot write {}\n", o.port_file.string());
        return 1;
    }
    fmt::print(stderr, "ehealth-sim: listening on https://127.0.0.1:{}\n", *port);

    // The same set that main blocked before any thread started. sigwait takes a pending SIGINT or
    // SIGTERM from it and returns, and the server is then stopped from this thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    std::thread waiter([&server, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        server.stop();
    });
    // serve blocks until stop is called or listening fails; a false result means it ended on its
    // own.
    const bool ok = server.serve();
    if (!ok) {
        // listen ended without a signal: wake the waiter so it can be joined.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    // On either path the waiter has returned or has a signal pending for its sigwait, so join does
    // not hang.
    waiter.join();
    // Status 0 after a signal-driven stop and 1 otherwise; main returns 2 for bad arguments.
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Signals are taken by one waiting thread; every other thread (the server's) blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread exists, since new threads inherit the mask; otherwise a SIGINT
    // could reach a server thread and end the process instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignored, so writing to a peer that closed its connection fails that write instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto options = parse_options(argc, argv);
    if (!options)
        return 2;
    return run(*options);
}

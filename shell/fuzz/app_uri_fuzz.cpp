// The origin check of navigations and scheme requests, and the page's asset lookup with its
// fallbacks, on a small table of assets. Input: a URI or a request path.
#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app_origin.h"
#include "assets.h"

namespace {

using vellum::shell::AssetEntry;

// Compresses into a buffer of Brotli's worst-case size for this input, then shrinks it to the size
// the encoder wrote back; an encoder failure ends the run.
std::vector<std::uint8_t> compress(std::string_view text)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

// Each asset's body is its own path compressed, so the final check can compare the served bytes
// with the served path.
constexpr std::array<std::string_view, 5> paths{"/index.html", "/about.html", "/docs/index.html", "/_app/start.js",
                                                "/logo.png"};

const vellum::shell::AssetTable& table()
{
    // Built once per process; bodies comes first because each entry is made from the body at the
    // same index.
    static const auto bodies = [] {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto path : paths)
            out.push_back(compress(path));
        return out;
    }();
    static const auto entries = [] {
        std::vector<AssetEntry> out;
        for (std::size_t i = 0; i < paths.size(); ++i)
            out.push_back(AssetEntry{paths[i], bodies[i]});
        return out;
    }();
    static const vellum::shell::AssetTable t(entries, {});
    return t;
}

// Whether the path is exactly one of the table's assets.
bool known(std::string_view path)
{
    for (auto p : paths)
        if (p == path)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Inputs longer than 4096 bytes are ignored.
    if (size > 4096)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using vellum::shell::app_origin;

    if (vellum::shell::on_app_origin(input)) {
        const std::string_view rest = input.substr(app_origin.size());
        if (!input.starts_with(app_origin) || !(rest.empty() || rest.front() == '/'))
            std::abort();
    }
    // is_app_uri must accept exactly the origin's URIs and the two frame documents.
    if (vellum::shell::is_app_uri(input) !=
        (vellum::shell::on_app_origin(input) || input == "about:blank" || input == "about:srcdoc"))
        std::abort();

    // The first existing of: the path (made absolute), it with ".html", it as a folder with
    // "index.html", then "/index.html" itself; with that asset's own bytes and content type.
    std::string wanted = input.empty() ? std::string("/index.html") : std::string(input);
    // Example: "docs/" becomes "/docs/", folder "/docs", so the candidates are "/docs/",
    // "/docs/.html", "/docs/index.html" (found) and "/index.html".
    if (wanted.front() != '/')
        wanted.insert(wanted.begin(), '/');
    const std::string folder = wanted.back() == '/' ? wanted.substr(0, wanted.size() - 1) : wanted;
    std::string expected;
    for (const std::string& candidate :
         {wanted, wanted + ".html", folder + "/index.html", std::string("/index.html")}) {
        if (known(candidate)) {
            expected = candidate;
            break;
        }
    }
    // serve_asset gets the raw input, so its own normalisation must reach the same asset as the
    // loop above.
    auto asset = vellum::shell::serve_asset(table(), input);
    if (!asset || asset->path != expected ||
        std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()) != asset->path ||
        asset->content_type != vellum::shell::content_type_for(asset->path))
        std::abort();
    return 0;
}

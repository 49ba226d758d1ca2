/*
 * Serves the embedded page assets. Each lookup scans the table for an exact path and
 * brotli-decompresses that entry into a fresh buffer. serve_asset runs a fixed list of fallback
 * paths through that lookup and pairs the first hit with a content type taken from its extension.
 * Nothing is cached, so every request decompresses again.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "common/free_with.h"

namespace vellum::shell {

namespace {

using BrotliDecoderPtr = std::unique_ptr<BrotliDecoderState, common::FreeWith<BrotliDecoderDestroyInstance>>;

} // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed)
{
    // The three nulls select the default allocators; the pointer's deleter destroys the decoder on
    // every return path.
    BrotliDecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    // The compressed size is only a first guess at the output size; the vector grows past it as
    // needed.
    out.reserve(compressed.size());
    const std::uint8_t* next_in = compressed.data();
    std::size_t avail_in = compressed.size();
    // The decoder writes at most one chunk per call, and whatever it wrote is appended before the
    // result is examined, so the output of the final call is kept.
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                          nullptr);
        out.insert(out.end(), chunk.data(), next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // An error, or input that ends before the stream does.
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const
{
    // Exact, case-sensitive comparison in table order; the first entry with that path decides, and
    // a failed decompression is not retried with a later duplicate.
    for (const auto& entry : m_entries) {
        if (entry.path == path)
            return brotli_decompress(entry.compressed);
    }
    return std::nullopt;
}

std::vector<std::string> AssetTable::script_hashes_for(std::string_view /*html_path*/) const
{
    // No HTML asset carries hashes of its own: every page gets the script hashes only.
    return {m_script_hashes.begin(), m_script_hashes.end()};
}

std::string content_type_for(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array types{
        // The page build writes UTF-8; saying so keeps scripts from being read as Latin-1.
        Type{".html", "text/html; charset=utf-8"},
        Type{".htm", "text/html; charset=utf-8"},
        Type{".js", "text/javascript; charset=utf-8"},
        Type{".mjs", "text/javascript; charset=utf-8"},
        Type{".css", "text/css; charset=utf-8"},
        Type{".json", "application/json"},
        Type{".png", "image/png"},
        Type{".svg", "image/svg+xml"},
        Type{".ico", "image/vnd.microsoft.icon"},
        Type{".woff2", "font/woff2"},
        Type{".txt", "text/plain; charset=utf-8"},
    };
    // The first extension in table order that ends the path decides, and matching is
    // case-sensitive, so "logo.PNG" falls through to the octet-stream default.
    for (const auto& type : types) {
        if (path.ends_with(type.extension))
            return std::string(type.mime);
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path)
{
    std::string wanted = path.empty() ? std::string("/index.html") : std::string(path);
    // A path without a leading slash gets one, so "about" is looked up as "/about".
    if (!wanted.starts_with('/'))
        wanted.insert(wanted.begin(), '/');

    // For "/docs/" base is "/docs", giving "/docs/", "/docs/.html", "/docs/index.html" and
    // "/index.html"; the last candidate makes any unknown path fall back to the main page.
    const std::string base = wanted.ends_with('/') ? wanted.substr(0, wanted.size() - 1) : wanted;
    const std::array candidates{wanted, wanted + ".html", base + "/index.html", std::string("/index.html")};
    for (const auto& candidate : candidates) {
        if (auto bytes = table.get(candidate))
            return ServedAsset{candidate, std::move(*bytes), content_type_for(candidate)};
    }
    return std::nullopt;
}

} // namespace vellum::shell

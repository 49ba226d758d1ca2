#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellum::shell {

// One page asset as the executable embeds it: its path (beginning with "/") and its bytes
// compressed with brotli.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
};

// The read-only table of page assets. Assets stay compressed; every lookup decompresses into
// a buffer of its own, so the table is safe to read from any thread.
class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
        : m_entries(entries), m_script_hashes(script_hashes)
    {
    }

    // The decompressed bytes of the asset at exactly this path, or nothing when no asset has
    // that path or its bytes do not decompress.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every (path, compressed bytes) entry.
    [[nodiscard]] std::span<const AssetEntry> entries() const noexcept { return m_entries; }

    // The hashes of every script asset, followed by the HTML asset's own (there are none).
    [[nodiscard]] std::vector<std::string> script_hashes_for(std::string_view html_path) const;

private:
    std::span<const AssetEntry> m_entries;
    std::span<const std::string_view> m_script_hashes;
};

// A served asset: which path answered, its bytes and content type.
struct ServedAsset {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// The content type of a file by its extension (HTML, script, style sheet, JSON, PNG, ...).
[[nodiscard]] std::string content_type_for(std::string_view path);

// Answers a request of the page for a path: the exact asset, else the path with ".html",
// else the path followed by "/index.html", else "/index.html". Nothing when even that is
// missing. An empty path stands for "/index.html".
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// Brotli decompression into a new buffer; nothing when the bytes are not a valid stream.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

} // namespace vellum::shell

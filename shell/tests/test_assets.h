/*
 * Compresses each given text with Brotli at construction and stores the paths and bytes in deques,
 * whose elements keep their addresses as more are appended. The entries are built only after every
 * file is stored, and table() wraps them.
 */
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "assets.h"

namespace vellum::shell::test {

// An asset table built from plain texts, for tests; owns the compressed bytes.
class TestAssets {
public:
    TestAssets(std::vector<std::pair<std::string, std::string>> files)
    {
        for (auto& [path, text] : files) {
            m_paths.push_back(path);
            // The buffer is sized to Brotli's worst case plus 16 spare bytes. size passes in the
            // capacity and comes back as the compressed length, which resize then trims to.
            auto& out = m_bytes.emplace_back(BrotliEncoderMaxCompressedSize(text.size()) + 16);
            std::size_t size = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
            out.resize(size);
        }
        for (std::size_t i = 0; i < m_paths.size(); ++i)
            m_entries.push_back({m_paths[i], m_bytes[i]});
    }

    [[nodiscard]] AssetTable table() const { return AssetTable(m_entries, {}); }

private:
    std::deque<std::string> m_paths;
    std::deque<std::vector<std::uint8_t>> m_bytes;
    std::vector<AssetEntry> m_entries;
};

} // namespace vellum::shell::test

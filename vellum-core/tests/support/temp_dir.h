#pragma once

// The tests' one temporary directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vellum::tests {

// A fresh directory under the system's temporary directory ("{prefix}-XXXXXX"), removed with
// its content on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vellum-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] std::filesystem::path file(const std::string& name) const { return m_path / name; }
    // Writes `content` to path()/name and gives the full path.
    std::filesystem::path write(const std::string& name, const std::string& content) const
    {
        const auto p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path m_path;
};

} // namespace vellum::tests

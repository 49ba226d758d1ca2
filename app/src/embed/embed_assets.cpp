// Build-time tool: turns the page build's folder into the C++ source of the asset table
// (brotli-compressed entries sorted by path, and the SHA-256 hash of every script).
//   embed_assets <page folder> <output .cpp>
#include <brotli/encode.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::vector<unsigned char>& plain, std::vector<unsigned char>& out)
{
    out.resize(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               plain.data(), &size, out.data()))
        return false;
    out.resize(size);
    return true;
}

std::string script_hash(const std::vector<unsigned char>& plain)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr);
    std::string b64(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::string cpp_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\{:03o}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: embed_assets <page folder> <output .cpp>\n", stderr);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    if (!fs::is_directory(root)) {
        fmt::print(stderr, "embed_assets: {} is not a folder\n", root.string());
        return 1;
    }

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files.emplace_back("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
    }
    std::ranges::sort(files, {}, &std::pair<std::string, fs::path>::first);

    std::ostringstream src;
    src << "// Generated from the page build by embed_assets; do not edit.\n"
           "#include <array>\n#include <cstdint>\n#include <string_view>\n\n#include \"page_assets.h\"\n\n"
           "namespace vellum::app {\n\nnamespace {\n\n";
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto plain = read_file(files[i].second);
        std::vector<unsigned char> packed;
        if (!compress(plain, packed)) {
            fmt::print(stderr, "embed_assets: cannot compress {}\n", files[i].second.string());
            return 1;
        }
        if (files[i].first.ends_with(".js"))
            hashes.push_back(script_hash(plain));
        src << "constexpr std::array<std::uint8_t, " << packed.size() << "> asset_" << i << "{";
        for (std::size_t b = 0; b < packed.size(); ++b)
            src << (b % 32 == 0 ? "\n    " : "") << static_cast<unsigned>(packed[b]) << ",";
        src << "\n};\n\n";
    }
    src << "constexpr std::array<shell::AssetEntry, " << files.size() << "> entries{{\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        src << "    {" << cpp_string(files[i].first) << ", asset_" << i << "},\n";
    src << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size() << "> script_hashes{{\n";
    for (const auto& h : hashes)
        src << "    " << cpp_string(h) << ",\n";
    src << "}};\n\n} // namespace\n\n"
           "const shell::AssetTable& page_assets()\n{\n"
           "    static const shell::AssetTable table(entries, script_hashes);\n    return table;\n}\n\n"
           "} // namespace vellum::app\n";

    // Rewrite only on change, so an unchanged page does not rebuild the executable.
    const std::string text = src.str();
    if (fs::exists(output)) {
        const auto old = read_file(output);
        if (std::string(old.begin(), old.end()) == text)
            return 0;
    }
    fs::create_directories(output.parent_path());
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}

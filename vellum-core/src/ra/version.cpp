#include "ra/version.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace vellum::core::ra {

namespace {

// A page in place of the file (a proxy's or a portal's, HTML or XML) is no version: its text
// would otherwise read as a version this program does not know and ask for an update.
bool declares_document_type(std::string_view text)
{
    constexpr std::string_view mark = "<!doctype";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto found = std::ranges::search(text, mark, [&](char a, char b) { return lower(a) == b; });
    return !found.empty();
}

} // namespace

std::string version_file_url(const RaClient& client, Environment environment)
{
    return web_origin(client.settings(), environment) + std::string(version_file_path);
}

ManagerVersion classify_server_version(std::string_view text)
{
    const std::string_view v = text::trim_space(text);
    if (v == "2023.2.0")
        return ManagerVersion::rsa_2048;
    if (v == "2025.1.0")
        return ManagerVersion::ec_p384;
    return ManagerVersion::update_required;
}

Result<ManagerVersion> check_server_version(RaClient& client, Environment environment)
{
    const std::string url = version_file_url(client, environment);
    auto reply = detail::http_get(client, url);
    if (!reply) {
        const auto& failure = reply.error();
        // An answer whose status is already an error is reported by its status, body unread.
        if (failure.stage == detail::HttpFailure::Stage::read && (failure.status < 200 || failure.status > 299))
            return std::unexpected(
                CoreError::version_unreachable(fmt::format("{}: HTTP {}", url, http_status_text(failure.status))));
        return std::unexpected(CoreError::version_unreachable(fmt::format("{}: {}", url, failure.text)));
    }
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(
            CoreError::version_unreachable(fmt::format("{}: HTTP {}", url, http_status_text(reply->status))));
    if (declares_document_type(reply->body))
        return std::unexpected(
            CoreError::version_unreachable(fmt::format("{}: document type declaration not allowed", url)));
    const std::string text = text::utf8_lossy(reply->body);
    const std::string trimmed(text::trim_space(text));
    const ManagerVersion version = classify_server_version(trimmed);
    if (version == ManagerVersion::update_required)
        return std::unexpected(CoreError::update_required(trimmed));
    return version;
}

} // namespace vellum::core::ra

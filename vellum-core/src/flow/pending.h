#pragma once

// The pending-request sidecar (format version 3): the JSON file beside a pending keystore
// that keeps what the keystore cannot hold, and the records derived from a submitted request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "core/utc_instant.h"
#include "ra/records.h"

namespace vellum::core::flow {

using AntiPatternWarning = ra::AntiPatternWarning;

struct CertificateRequest;
struct CertificateFetch; // flow/request.h

inline constexpr unsigned sidecar_format_version = 3;

// What a sidecar keeps of an answer's warnings: the first max_sidecar_warnings, each text (code,
// message, parameter) cut to max_sidecar_warning_text bytes. eHealth gives one or two, of some
// tens of characters; kept whole, a hostile answer's would outgrow what the sidecar's reader
// takes (max_read_size), and its request would be listed no more. At the bounds, every text
// escaped at six bytes a character, a sidecar stays under 2 MB.
inline constexpr std::size_t max_sidecar_warnings = 100;
inline constexpr std::size_t max_sidecar_warning_text = 1024;

struct SidecarRecord {
    std::string common_name;
    std::string ssin;
    std::string last_name;
    std::string first_names;
    std::string public_key_identifier; // upper-case hexadecimal
    std::vector<AntiPatternWarning> warnings;
    UtcInstant created_at{};
    Environment environment = Environment::production;
    std::optional<bool> automatically_validated; // absent when the service gave no answer
    // The ETK registration whose completion may have reached eHealth: Base64 of a keystore
    // (under the keystore's password) holding its key and the certificate submitted for it.
    // Written only while one is under way, so other sidecars keep the keys they always had.
    std::optional<std::string> etk_registration;

    friend bool operator==(const SidecarRecord&, const SidecarRecord&) = default;
};

// The sidecar text: pretty-printed JSON (two blanks per level), keys in format order,
// `created_at` in RFC 3339 UTC with "+00:00", the warnings within the bounds above. `io`
// "pending request: cannot serialize: ..." when a text is no valid UTF-8, created_at lies
// outside the years 0000 to 9999 or the text would be larger than max_read_size.
[[nodiscard]] Result<std::string> write_sidecar_json(const SidecarRecord& record);

// Reads a sidecar. Checks, in order: the JSON and its shape (an object, or an array of the
// values in key order; unknown keys skipped; duplicates refused), the version, the
// environment, `created_at` (an instant outside the years 0000 to 9999 in UTC is out of
// range). `io` "pending request: ..." naming the first fault.
[[nodiscard]] Result<SidecarRecord> read_sidecar_json(std::string_view bytes);

// Whether a sidecar's text says that a newer program wrote it, whatever else it holds: it is
// JSON whose version (the object's member, or the array's first value) is a number above
// sidecar_format_version. Such a sidecar may keep what this program cannot read and must not
// lose (a newer form of an ETK key under way): `io` "pending request: unsupported format version
// {} (expected {}): a newer version of this program wrote it; resume the request with that
// version". None for any other text, readable or not.
[[nodiscard]] std::optional<CoreError> sidecar_of_newer_format(std::string_view bytes);

[[nodiscard]] SidecarRecord sidecar_record_from_request(const CertificateRequest& request);
[[nodiscard]] CertificateFetch make_certificate_fetch(const CertificateRequest& request);
[[nodiscard]] std::vector<AntiPatternWarning> clone_warnings(const std::vector<AntiPatternWarning>& warnings);

} // namespace vellum::core::flow

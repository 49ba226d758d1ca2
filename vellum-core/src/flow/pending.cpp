/*
 * Writes and reads the JSON sidecar kept beside a pending keystore, and builds the records that a
 * submitted request leaves. write_sidecar_json fills an ordered JSON object in format order, cuts
 * the warnings to their bounds and refuses any text its reader would not take. read_sidecar_json
 * goes through read_raw_sidecar, which reads the tree with read_json_tree and the fields with
 * JsonRecordReader, then checks the version, the environment and created_at in that order.
 * sidecar_of_newer_format looks at the version alone, so a sidecar from a newer format is named as
 * such rather than as unreadable.
 */
#include "flow/pending.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_text.h"
#include "core/file_limit.h"
#include "core/rfc3339.h"
#include "flow/certificate_request.h"
#include "flow/json_record.h"
#include "flow/json_tree.h"
#include "flow/request.h"

namespace vellum::core::flow {

namespace {

using Presence = JsonRecordReader::Presence;
using Field = JsonRecordReader::Field;

// A well-formed sidecar whose values are still to be checked.
struct RawSidecar {
    SidecarRecord record;
    // Version, environment and created_at stay as read so that read_sidecar_json can check and
    // convert them in its own order; every other value lands in record directly.
    std::uint32_t version = 0;
    std::string environment;
    std::string created_at;
};

JsonRecordReader::Read<AntiPatternWarning> read_warning(const JsonRecordReader& r, const JsonNode& n)
{
    AntiPatternWarning w;
    // code and message must be present; parameter may be left out.
    const Field fields[] = {
        {.key = "code", .presence = Presence::required, .read = r.into(w.code, &JsonRecordReader::text)},
        {.key = "message", .presence = Presence::required, .read = r.into(w.message, &JsonRecordReader::text)},
        {.key = "parameter",
         .presence = Presence::may_be_missing,
         .read = r.into(w.parameter, &JsonRecordReader::optional_text)},
    };
    // The name passed to record is the type name its faults use; a fault comes back as the
    // reader's error text unchanged.
    if (auto read = r.record(n, "struct AntiPatternWarning", fields); !read)
        return std::unexpected(std::move(read).error());
    return w;
}

// The JSON and its shape; faults carry the place where they were found.
std::expected<RawSidecar, std::string> read_raw_sidecar(std::string_view bytes)
{
    // A syntax fault returns at once, already placed by json_fault; r keeps the bytes so that
    // faults in the values can be placed as well.
    const JsonNode root = VELLUM_TRY(read_json_tree(bytes));
    const JsonRecordReader r(bytes);
    const auto warnings = [&r](const JsonRecordReader*, const JsonNode& n) {
        // Reads each element of the warnings array with read_warning.
        return r.sequence<AntiPatternWarning>(n, [&r](const JsonNode& w) { return read_warning(r, w); });
    };
    RawSidecar raw;
    SidecarRecord& s = raw.record;
    // The table lists the sidecar's ten values in format order, the order an array form must give
    // them in.
    const Field fields[] = {
        {.key = "version", .presence = Presence::required, .read = r.into(raw.version, &JsonRecordReader::u32)},
        {.key = "common_name", .presence = Presence::required, .read = r.into(s.common_name, &JsonRecordReader::text)},
        {.key = "ssin", .presence = Presence::required, .read = r.into(s.ssin, &JsonRecordReader::text)},
        {.key = "last_name", .presence = Presence::required, .read = r.into(s.last_name, &JsonRecordReader::text)},
        {.key = "first_names", .presence = Presence::required, .read = r.into(s.first_names, &JsonRecordReader::text)},
        {.key = "public_key_identifier",
         .presence = Presence::required,
         .read = r.into(s.public_key_identifier, &JsonRecordReader::text)},
        {.key = "automatically_validated",
         .presence = Presence::may_be_missing,
         .read = r.into(s.automatically_validated, &JsonRecordReader::optional_bool)},
        {.key = "environment",
         .presence = Presence::required,
         .read = r.into(raw.environment, &JsonRecordReader::text)},
        {.key = "created_at", .presence = Presence::required, .read = r.into(raw.created_at, &JsonRecordReader::text)},
        {.key = "warnings", .presence = Presence::may_be_missing, .read = r.into(s.warnings, warnings)},
    };
    VELLUM_TRY(r.record(root, "struct SidecarFile", fields));
    // Only ever written as a member: the array form stays the ten values it always was.
    if (root.kind == JsonNode::Kind::object) {
        // A second pass over the same object with only this key: the first pass skips it as an
        // unknown key, and an array never carries it.
        const Field etk[] = {
            {.key = "etk_registration",
             .presence = Presence::may_be_missing,
             .read = r.into(s.etk_registration, &JsonRecordReader::optional_text)},
        };
        VELLUM_TRY(r.record(root, "struct SidecarFile", etk));
    }
    return raw;
}

// At most max_sidecar_warning_text bytes of the text, cut before a character that would not fit
// whole (a text that is no valid UTF-8 stays for the writer to refuse).
std::string bounded_text(const std::string& text)
{
    // A text within the bound comes back whole. Otherwise the cut starts at the bound and steps
    // back over UTF-8 continuation bytes (10xxxxxx) to the start of the character the bound
    // splits: with a three-byte character at bytes 1022 to 1024, bytes 1024 and 1023 are
    // continuations, so 1022 bytes are kept.
    if (text.size() <= max_sidecar_warning_text)
        return text;
    std::size_t end = max_sidecar_warning_text;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

Result<std::string> write_sidecar_json(const SidecarRecord& record)
{
    using Json = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the keys come out in the order they are set here.
    Json doc = Json::object();
    doc["version"] = sidecar_format_version;
    doc["common_name"] = record.common_name;
    doc["ssin"] = record.ssin;
    doc["last_name"] = record.last_name;
    doc["first_names"] = record.first_names;
    doc["public_key_identifier"] = record.public_key_identifier;
    // Written as null when absent, so the key is present in every written sidecar.
    doc["automatically_validated"] = record.automatically_validated ? Json(*record.automatically_validated)
                                                                    : Json(nullptr);
    doc["environment"] = environment_name(record.environment);
    // A sidecar that its own reader refuses would block the resume of its request for good.
    if (!rfc3339_year_range(record.created_at))
        return std::unexpected(
            CoreError::io("pending request: cannot serialize: created_at lies outside the years 0000 to 9999"));
    doc["created_at"] = rfc3339_utc(record.created_at);
    Json warnings = Json::array();
    // At most max_sidecar_warnings are kept: of 150 warnings, the first 100 are written, in order.
    const std::size_t kept = std::min(record.warnings.size(), max_sidecar_warnings);
    for (const AntiPatternWarning& w : std::span(record.warnings).first(kept)) {
        Json item = Json::object();
        item["code"] = bounded_text(w.code);
        item["message"] = bounded_text(w.message);
        // A missing parameter is written as null; a present one is cut like the other texts.
        item["parameter"] = w.parameter ? Json(bounded_text(*w.parameter)) : Json(nullptr);
        warnings.push_back(std::move(item));
    }
    doc["warnings"] = std::move(warnings);
    if (record.etk_registration)
        doc["etk_registration"] = *record.etk_registration;
    std::string text;
    try {
        // The arguments give an indent of two blanks and no escaping of non-ASCII, and the strict
        // handler throws on a text that is no valid UTF-8; that throw becomes the io error below.
        text = doc.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(CoreError::io(fmt::format("pending request: cannot serialize: {}", e.what())));
    }
    // The check is on the serialised text, the size the reader will be handed.
    if (text.size() > max_read_size)
        return std::unexpected(
            CoreError::io(fmt::format("pending request: cannot serialize: {} bytes, more than the {} its reader takes",
                                      text.size(), max_read_size)));
    return text;
}

Result<SidecarRecord> read_sidecar_json(std::string_view bytes)
{
    // Shape faults come first, so a malformed sidecar is never judged by its version.
    auto raw = read_raw_sidecar(bytes);
    if (!raw)
        return std::unexpected(CoreError::io("pending request: unreadable JSON: " + raw.error()));
    // Any version other than this one is refused here, older or newer; sidecar_of_newer_format is
    // what tells a newer one apart.
    if (raw->version != sidecar_format_version)
        return std::unexpected(CoreError::io(fmt::format("pending request: unsupported format version {} (expected {})",
                                                         raw->version, sidecar_format_version)));
    const auto environment = environment_from_name(raw->environment);
    if (!environment)
        return std::unexpected(
            CoreError::io(fmt::format("pending request: unknown environment {}", debug_quoted(raw->environment))));
    auto created_at = parse_rfc3339(raw->created_at);
    // A text of year 9999 or 0000 with an offset, or a leap second, can denote an instant
    // outside those years, which no RFC 3339 text holds: the listing could not show it.
    if (created_at && !rfc3339_year_range(*created_at))
        created_at = std::unexpected(std::string("input is out of range"));
    // The range fault joins the parse faults under one message.
    if (!created_at)
        return std::unexpected(CoreError::io(fmt::format("pending request: bad created_at: {}", created_at.error())));
    // The checked record takes the converted environment and instant in place of the texts left in
    // RawSidecar.
    SidecarRecord record = std::move(raw->record);
    record.environment = *environment;
    record.created_at = *created_at;
    return record;
}

std::optional<CoreError> sidecar_of_newer_format(std::string_view bytes)
{
    // Only the version is looked at: a newer format may have changed everything else.
    const auto root = read_json_tree(bytes);
    // A text that is not JSON says nothing of its version, so it is not reported as newer.
    if (!root)
        return std::nullopt;
    const JsonNode* version = nullptr;
    if (root->kind == JsonNode::Kind::object) {
        // The first member named version is taken, even when the object repeats the key.
        const auto member = std::ranges::find(root->members, "version", &JsonMember::key);
        if (member != root->members.end())
            version = &member->value;
    } else if (root->kind == JsonNode::Kind::array && !root->items.empty()) {
        version = &root->items.front();
    }
    if (version == nullptr)
        return std::nullopt;
    // number stays 0, and so is not newer, for a negative or zero integer and for any kind that is
    // not an integer: a floating 4.0 or a string "4" passes as not newer.
    std::uint64_t number = 0;
    if (version->kind == JsonNode::Kind::unsigned_integer)
        number = version->unsigned_integer;
    else if (version->kind == JsonNode::Kind::integer && version->integer > 0)
        number = static_cast<std::uint64_t>(version->integer);
    // Only a number above sidecar_format_version is reported: with 3 current, 4 gives the error
    // and 2 or 3 give none.
    if (number <= sidecar_format_version)
        return std::nullopt;
    return CoreError::io(fmt::format("pending request: unsupported format version {} (expected {}): a newer version "
                                     "of this program wrote it; resume the request with that version",
                                     number, sidecar_format_version));
}

std::vector<AntiPatternWarning> clone_warnings(const std::vector<AntiPatternWarning>& warnings)
{
    // Builds each warning anew from its three fields, keeping their order.
    std::vector<AntiPatternWarning> out;
    out.reserve(warnings.size());
    for (const AntiPatternWarning& w : warnings)
        out.push_back(AntiPatternWarning{w.code, w.message, w.parameter});
    return out;
}

SidecarRecord sidecar_record_from_request(const CertificateRequest& request)
{
    // etk_registration is not set here and stays empty.
    SidecarRecord r;
    r.common_name = request.common_name;
    r.ssin = request.identity.ssin;
    r.last_name = request.identity.last_name;
    r.first_names = request.identity.first_names;
    r.public_key_identifier = request.public_key_identifier;
    r.warnings = clone_warnings(request.warnings);
    r.created_at = request.created_at;
    r.environment = request.environment;
    r.automatically_validated = request.automatically_validated;
    return r;
}

CertificateFetch make_certificate_fetch(const CertificateRequest& request)
{
    return CertificateFetch{request.public_key_identifier, clone_warnings(request.warnings), request.key};
}

} // namespace vellum::core::flow

/*
 * Builds the static command table and its lookup. Each argument type lists its fields as
 * member-pointer and key pairs. decode_as walks that tuple in order, reads each key with the
 * reader its member's type selects, and stops at the first failure. match_command first filters by
 * the range of the names' lengths, computed once, and only then compares.
 */
#include "dispatch/command_table.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vellum::plugin {

namespace {

// One decoded argument: the key the page sends and the member it fills; the member's type
// picks the reader.
template <class Args, class T>
struct Field {
    T Args::* member;
    std::string_view key;
};

// The key every keystore password arrives under, shared by the field lists and the rows'
// secret_arguments so that both name it the same way.
constexpr std::string_view password = "p12Password";

// The arguments of each type, in the order the command takes them (the first failing key
// is the one reported).
template <class Args>
constexpr std::tuple<> fields{};

// clang-format off
template <>
constexpr auto fields<SubmitPinArgs> = std::tuple{
    Field{&SubmitPinArgs::pin, "pin"}};

template <>
constexpr auto fields<RequestCertificateArgs> = std::tuple{
    Field{&RequestCertificateArgs::contact, "contact"},
    Field{&RequestCertificateArgs::environment, "environment"},
    Field{&RequestCertificateArgs::p12_password, password}};

// The old keystore's path and password come before the new request's fields, so a missing old path
// is the error reported even when later keys are missing too.
template <>
constexpr auto fields<RenewCertificateArgs> = std::tuple{
    Field{&RenewCertificateArgs::old_p12_path, "oldP12Path"},
    Field{&RenewCertificateArgs::old_p12_password, "oldP12Password"},
    Field{&RenewCertificateArgs::contact, "contact"},
    Field{&RenewCertificateArgs::environment, "environment"},
    Field{&RenewCertificateArgs::p12_password, password}};

// None of these keys is secret, and the row wipes nothing and reads no file.
template <>
constexpr auto fields<RevokeCertificateArgs> = std::tuple{
    Field{&RevokeCertificateArgs::public_key_identifier, "publicKeyIdentifier"},
    Field{&RevokeCertificateArgs::reason, "reason"},
    Field{&RevokeCertificateArgs::environment, "environment"}};

// certificate_status and activate_etk: a keystore and the environment it belongs to.
template <class Args>
    requires requires { &Args::p12_path; }
// The constraint tests only for p12_path; a type it selects must also have p12_password and
// environment, or this specialization fails to compile.
constexpr auto fields<Args> = std::tuple{
    Field{&Args::p12_path, "p12Path"},
    Field{&Args::p12_password, password},
    Field{&Args::environment, "environment"}};

template <>
constexpr auto fields<ListCertificatesArgs> = std::tuple{
    Field{&ListCertificatesArgs::environment, "environment"}};

// The commands on a keystore file and its password.
template <class Args>
    requires requires { &Args::keystore_path, &Args::p12_password; }
// For its own type, an explicit specialization such as the next one is preferred over this partial
// one, whatever members that type has.
constexpr auto fields<Args> = std::tuple{
    Field{&Args::keystore_path, "keystorePath"},
    Field{&Args::p12_password, password}};

// Only the path: this row wipes no secret and reads no file.
template <>
constexpr auto fields<DiscardPendingRequestArgs> = std::tuple{
    Field{&DiscardPendingRequestArgs::keystore_path, "keystorePath"}};
// clang-format on

template <class T>
Decoded<T> read(const ArgReader& r, std::string_view key)
{
    // The branch is chosen at compile time from the member's type; the dependent static_assert
    // fires only for a type with no reader that is actually instantiated.
    if constexpr (std::is_same_v<T, std::string>)
        return r.text(key);
    else if constexpr (std::is_same_v<T, core::SecretString>)
        return r.secret(key);
    else if constexpr (std::is_same_v<T, core::Environment>)
        return r.environment(key);
    else if constexpr (std::is_same_v<T, RevocationReason>)
        return r.revocation_reason(key);
    else if constexpr (std::is_same_v<T, ContactDataDto>)
        return r.contact(key);
    else
        static_assert(sizeof(T) == 0, "no reader for this argument type");
}

template <class Args>
ArgResult decode_as(const ArgReader& r, CommandArgs& out)
{
    // The fields are filled in a local object that moves into out only after every field has
    // decoded, so a failure leaves out untouched.
    Args a{};
    ArgResult result;
    const auto decode_one = [&]<class T>(const Field<Args, T>& field) {
        auto value = read<T>(r, field.key);
        if (!value) {
            result = std::unexpected(std::move(value.error()));
            // Returning false stops the fold at this key, so later keys are never read.
            return false;
        }
        a.*field.member = std::move(*value);
        return true;
    };
    // The && fold calls decode_one left to right and short-circuits. For NoArgs and any type that
    // has no specialization, fields is the empty primary tuple, so nothing runs and decoding
    // succeeds.
    std::apply([&](const auto&... field) { (void)(decode_one(field) && ...); }, fields<Args>);
    if (!result)
        return result;
    out = std::move(a);
    return {};
}

// clang-format off
const CommandRow rows[] = {
    {.name = "submit_pin", .decode = decode_as<SubmitPinArgs>, .body = commands::submit_pin,
     .secret_arguments = {"pin"}, .needs_pin_state = true, .runs_on = RunsOn::handler},
    {.name = "cancel_pin_request", .decode = decode_as<NoArgs>, .body = commands::cancel_pin_request,
     .needs_pin_state = true, .runs_on = RunsOn::handler},
    {.name = "list_readers", .decode = decode_as<NoArgs>, .body = commands::list_readers},
    {.name = "read_eid_identity", .decode = decode_as<NoArgs>, .body = commands::read_eid_identity},
    {.name = "request_certificate", .decode = decode_as<RequestCertificateArgs>, .body = commands::request_certificate,
     .secret_arguments = {password}, .needs_pin_state = true},
    {.name = "resume_certificate_request", .decode = decode_as<ResumeCertificateRequestArgs>,
     .body = commands::resume_certificate_request, .secret_arguments = {password}, .file_argument = "keystorePath",
     .task_step = commands::prepare_resume_certificate_request},
    {.name = "renew_certificate", .decode = decode_as<RenewCertificateArgs>, .body = commands::renew_certificate,
     .secret_arguments = {"oldP12Password", password}, .file_argument = "oldP12Path", .needs_pin_state = true},
    {.name = "revoke_certificate", .decode = decode_as<RevokeCertificateArgs>, .body = commands::revoke_certificate,
     .needs_pin_state = true},
    {.name = "certificate_status", .decode = decode_as<CertificateStatusArgs>, .body = commands::certificate_status,
     .secret_arguments = {password}, .file_argument = "p12Path"},
    {.name = "list_certificates", .decode = decode_as<ListCertificatesArgs>, .body = commands::list_certificates,
     .needs_pin_state = true},
    {.name = "inspect_keystore", .decode = decode_as<InspectKeystoreArgs>, .body = commands::inspect_keystore,
     .secret_arguments = {password}, .file_argument = "keystorePath"},
    {.name = "list_pending_requests", .decode = decode_as<NoArgs>, .body = commands::list_pending_requests},
    {.name = "discard_pending_request", .decode = decode_as<DiscardPendingRequestArgs>,
     .body = commands::discard_pending_request},
    {.name = "activate_etk", .decode = decode_as<ActivateEtkArgs>, .body = commands::activate_etk,
     .secret_arguments = {password}, .file_argument = "p12Path"},
    {.name = "complete_etk", .decode = decode_as<CompleteEtkArgs>, .body = commands::complete_etk,
     .secret_arguments = {password}, .file_argument = "keystorePath"},
};
// clang-format on

const auto [shortest_name, longest_name] = [] {
    // Computed at static initialisation from the rows' name lengths. With these rows the range
    // runs from 10 (submit_pin) to 26 (resume_certificate_request), so a 5-byte or a 30-byte name
    // returns null at once.
    auto [lo, hi] = std::ranges::minmax(rows, {}, [](const CommandRow& r) { return r.name.size(); });
    return std::pair{lo.name.size(), hi.name.size()};
}();

} // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const CommandRow> command_table() noexcept
{
    return rows;
}

const CommandRow* match_command(std::string_view name) noexcept
{
    // The length first: a name of no command's length is unknown without a comparison.
    if (name.size() < shortest_name || name.size() > longest_name)
        return nullptr;
    // A linear scan in table order: the size test skips rows of other lengths cheaply, and the
    // first exact match wins.
    for (const auto& row : rows)
        if (row.name.size() == name.size() && row.name == name)
            return &row;
    // Reached by an in-range length with no equal name, for example "list_reader" at 11 bytes.
    return nullptr;
}

} // namespace vellum::plugin

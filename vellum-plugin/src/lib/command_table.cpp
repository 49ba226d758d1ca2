/*
 * Builds the static table of plug-in commands. Each row pairs a command name with a decoder that
 * fills the command's argument struct from an ArgReader, the command body, the argument keys that
 * hold secrets, the key naming a file to read, whether PIN state is needed and where the command
 * runs. decode_as wraps each decode_args overload so every row has one decoder signature, and
 * stores the struct in the CommandArgs variant only on success. match_command first rejects names
 * outside the length range of all table names, which is computed once at static initialisation,
 * then scans the rows for an exact match.
 */
#include "lib/command_table.h"

#include <algorithm>
#include <utility>

namespace vellum::plugin {

namespace {

// Evaluates the reader call once. On failure it returns that error from the enclosing decoder, so
// later keys are never read; on success it moves the value into the field. The do/while(false)
// keeps the macro a single statement, even after an if.
#define VELLUM_ARG(field, expr)                                                                                        \
    do {                                                                                                               \
        auto vellum_arg_ = (expr);                                                                                     \
        if (!vellum_arg_)                                                                                              \
            return std::unexpected(std::move(vellum_arg_.error()));                                                    \
        (field) = std::move(*vellum_arg_);                                                                             \
    } while (false)

// One decoder per argument type; keys in the order the command takes them.
ArgResult decode_args(const ArgReader&, NoArgs&)
{
    // There are no keys to read, so decoding always succeeds and the struct stays
    // value-initialised.
    return {};
}

ArgResult decode_args(const ArgReader& r, SubmitPinArgs& a)
{
    VELLUM_ARG(a.pin, r.secret("pin"));
    return {};
}

ArgResult decode_args(const ArgReader& r, RequestCertificateArgs& a)
{
    // The contact is read first, so a call missing every key is rejected naming `contact`.
    VELLUM_ARG(a.contact, r.contact("contact"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    return {};
}

ArgResult decode_args(const ArgReader& r, RenewCertificateArgs& a)
{
    // Keys are read in this order, so a call carrying only oldP12Password is rejected for the
    // missing oldP12Path before any secret is decoded.
    VELLUM_ARG(a.old_p12_path, r.text("oldP12Path"));
    VELLUM_ARG(a.old_p12_password, r.secret("oldP12Password"));
    VELLUM_ARG(a.contact, r.contact("contact"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    return {};
}

ArgResult decode_args(const ArgReader& r, RevokeCertificateArgs& a)
{
    // This command has no secret and no file argument; the three keys are required in this order.
    VELLUM_ARG(a.public_key_identifier, r.text("publicKeyIdentifier"));
    VELLUM_ARG(a.reason, r.revocation_reason("reason"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    return {};
}

// The constraint picks this overload for any argument struct with a p12_path member; it reads the
// path, the password and the environment in that order.
template <class Args>
    requires requires(Args a) { a.p12_path; }
ArgResult decode_args(const ArgReader& r, Args& a)
{
    VELLUM_ARG(a.p12_path, r.text("p12Path"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    VELLUM_ARG(a.environment, r.environment("environment"));
    return {};
}

ArgResult decode_args(const ArgReader& r, ListCertificatesArgs& a)
{
    VELLUM_ARG(a.environment, r.environment("environment"));
    return {};
}

// The constraint picks this overload for any argument struct with both keystore_path and
// p12_password members; both keys are required.
template <class Args>
    requires requires(Args a) { a.keystore_path, a.p12_password; }
ArgResult decode_args(const ArgReader& r, Args& a)
{
    VELLUM_ARG(a.keystore_path, r.text("keystorePath"));
    VELLUM_ARG(a.p12_password, r.secret("p12Password"));
    return {};
}

ArgResult decode_args(const ArgReader& r, DiscardPendingRequestArgs& a)
{
    VELLUM_ARG(a.keystore_path, r.text("keystorePath"));
    return {};
}

#undef VELLUM_ARG

// Decodes into a local struct and assigns it to the variant only if every key decoded, so a failed
// decode leaves `out` unchanged. The error is returned as it came from decode_args.
template <class Args>
ArgResult decode_as(const ArgReader& r, CommandArgs& out)
{
    Args a{};
    if (auto decoded = decode_args(r, a); !decoded)
        return decoded;
    out = std::move(a);
    return {};
}

// One spelling of the password key, shared by the secret_arguments of most rows.
constexpr std::string_view password = "p12Password";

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
     .body = commands::discard_pending_request, .runs_on = RunsOn::task},
    {.name = "activate_etk", .decode = decode_as<ActivateEtkArgs>, .body = commands::activate_etk,
     .secret_arguments = {password}, .file_argument = "p12Path"},
    {.name = "complete_etk", .decode = decode_as<CompleteEtkArgs>, .body = commands::complete_etk,
     .secret_arguments = {password}, .file_argument = "keystorePath"},
};
// clang-format on

const auto [shortest_name, longest_name] = [] {
    // Finds the extremes of name length over the table. The names run from 10 characters
    // (`submit_pin`) to 26 (`resume_certificate_request`), so a name of length 9 or 27 is rejected
    // without comparing any bytes.
    auto [lo, hi] = std::ranges::minmax(rows, {}, [](const CommandRow& r) { return r.name.size(); });
    // Only the two lengths are kept. std::ranges::minmax needs a non-empty range, which the fixed
    // table provides.
    return std::pair{lo.name.size(), hi.name.size()};
}();

} // namespace

// The span views the static array, so it stays valid for the program's lifetime.
std::span<const CommandRow> command_table() noexcept
{
    return rows;
}

const CommandRow* match_command(std::string_view name) noexcept
{
    // The length first: a name of no command's length is unknown without a comparison.
    if (name.size() < shortest_name || name.size() > longest_name)
        return nullptr;
    // A linear scan. Comparing sizes first skips most rows cheaply, and the first exact match is
    // returned, so a second row with the same name would never be reached.
    for (const auto& row : rows)
        if (row.name.size() == name.size() && row.name == name)
            return &row;
    // Returns null for any name of a valid length that no row has. For example, `Submit_pin` fails
    // because the comparison is byte for byte.
    return nullptr;
}

} // namespace vellum::plugin

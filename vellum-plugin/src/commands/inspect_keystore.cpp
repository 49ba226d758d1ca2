/*
 * Answers inspect_keystore without asking any service. It opens the keystore file the dispatcher
 * read with the given password and tells an issued certificate from a pending request. It then
 * builds one ordered JSON object: the path, the environment and common name taken from the file
 * name, the certificate's subject and validity, its public key identifier and whether it holds an
 * ETK.
 */
#include "commands/commands.h"
#include "commands/outcome.h"
#include "core/keystore_name.h"
#include "crypto/certificate.h"
#include "crypto/keystore_reader.h"
#include "keystore/names.h"

namespace vellum::plugin::commands {

namespace {

using json = nlohmann::ordered_json;

// An absent text becomes JSON null, so its key is present either way.
json nullable(const std::optional<std::string>& text)
{
    return text ? json(*text) : json(nullptr);
}

PluginResult<json> inspect(CommandContext& ctx)
{
    auto& args = ctx.args_as<InspectKeystoreArgs>();
    // Both are released here whatever the outcome: the password wiped, the bytes freed.
    const core::SecretString password = std::move(args.p12_password);
    const std::vector<std::uint8_t> bytes = std::move(ctx.file);

    // Taken from the file name alone, never from the certificate.
    const std::string name = keystore_name_text(args.keystore_path);
    const auto environment = environment_of_keystore_name(name);
    // A name that does not parse leaves this empty, and commonName becomes null.
    const auto parsed = core::parse_keystore_file_name(name);

    auto contents = core::crypto::inspect_keystore_file(bytes, password.view());
    if (!contents)
        return std::unexpected(PluginError(std::move(contents).error()));

    // A pending keystore keeps these defaults: subject, notBefore and notAfter stay null, hasEtk
    // stays false, and only the identifier comes from its contents.
    std::string state = "pending";
    std::optional<std::string> subject, not_before, not_after;
    std::string identifier;
    bool has_etk = false;
    if (const auto* issued = std::get_if<core::crypto::IssuedContents>(&*contents)) {
        state = "issued";
        subject = core::crypto::subject_text(issued->certificate);
        not_before = core::crypto::not_before_text(issued->certificate);
        not_after = core::crypto::not_after_text(issued->certificate);
        identifier = issued->public_key_identifier;
        has_etk = issued->has_etk;
    } else {
        identifier = std::get<core::crypto::PendingContents>(*contents).public_key_identifier;
    }

    // ordered_json keeps insertion order, so the reply lists the keys as assigned here.
    json info;
    info["path"] = args.keystore_path;
    info["environment"] = std::string(core::environment_name(environment));
    info["state"] = state;
    info["commonName"] = parsed ? json(parsed->common_name) : json(nullptr);
    info["subject"] = nullable(subject);
    info["notBefore"] = nullable(not_before);
    info["notAfter"] = nullable(not_after);
    info["publicKeyIdentifier"] = identifier;
    info["hasEtk"] = has_etk;
    return info;
}

} // namespace

shell::InvokeReply inspect_keystore(CommandContext& ctx)
{
    return resolve_value_reply(inspect(ctx), [](const json& info) { return info; });
}

} // namespace vellum::plugin::commands

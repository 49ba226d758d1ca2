/*
 * Answers read-eid-identity. It connects to the eID card, reads the identity file, parses it, and
 * replies with the holder's SSIN, names and card number as JSON. An error at any step ends the
 * read and becomes the reply's error.
 */
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "eid/card_session.h"
#include "eid/read.h"

namespace vellum::plugin::commands {

namespace {

// The session is released (card reset, context released) when this returns, whatever the
// outcome of the read.
PluginResult<core::eid::EidIdentity> read_eid_identity_blocking(const core::eid::CardPlatform& platform)
{
    auto session = core::eid::connect_eid_card(platform);
    if (!session)
        return std::unexpected(PluginError(std::move(session.error())));
    // Only the identity file is read; the parsed identity is the one source of every field in the
    // reply.
    auto file = core::eid::read_eid_file(*session, core::eid::EidFile::of(core::eid::EidFileKind::Identity));
    if (!file)
        return std::unexpected(PluginError(std::move(file.error())));
    auto identity = core::eid::parse_identity_file(*file);
    if (!identity)
        return std::unexpected(PluginError(std::move(identity.error())));
    return std::move(*identity);
}

// A missing middle name or card number becomes JSON null, so both keys appear in every reply.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

shell::InvokeReply read_eid_identity(CommandContext& ctx)
{
    return resolve_value_reply(read_eid_identity_blocking(ctx.card_platform),
                               [](const core::eid::EidIdentity& identity) {
                                   // The reply starts as an empty object, so the keys come out in
                                   // the order they are set below.
                                   nlohmann::ordered_json out = nlohmann::ordered_json::object();
                                   out["ssin"] = identity.ssin;
                                   out["lastName"] = identity.last_name;
                                   out["firstNames"] = identity.first_names;
                                   out["middleName"] = optional_text(identity.middle_name);
                                   out["cardNumber"] = optional_text(identity.card_number);
                                   return out;
                               });
}

} // namespace vellum::plugin::commands

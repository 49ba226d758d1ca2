#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "core/text.h"
#include "eid/card_session.h"
#include "eid/read.h"

namespace vellum::plugin::commands {

namespace {

// The reader names as PC/SC lists them; a name that is not UTF-8 gets U+FFFD in place of the
// bad bytes rather than being dropped.
PluginResult<std::vector<std::string>> list_readers_blocking(const core::eid::CardPlatform& platform)
{
    auto context = core::eid::establish_context(platform);
    if (!context)
        return std::unexpected(PluginError(std::move(context.error())));
    auto names = core::eid::list_readers(*context);
    if (!names)
        return std::unexpected(PluginError(std::move(names.error())));
    std::vector<std::string> out;
    out.reserve(names->size());
    for (const auto& name : *names)
        out.push_back(core::text::utf8_lossy(name));
    return out;
}

} // namespace

shell::InvokeReply list_readers(CommandContext& ctx)
{
    return resolve_value_reply(list_readers_blocking(ctx.card_platform), [](const std::vector<std::string>& names) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& name : names)
            out.push_back(name);
        return out;
    });
}

} // namespace vellum::plugin::commands

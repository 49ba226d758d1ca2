/*
 * Resolves capabilities against manifests into a PermittedSet and answers per-call checks from it.
 * resolve_permitted_set runs one Resolver per capability, all writing into a single PermittedSet.
 * Each "plugin:name" reference is split at its colon and its manifest is found by plugin name. The
 * name is looked up first as a permission, then as a set whose members recurse. Granting a
 * permission turns its allow list into "plugin:<plugin>|<command>" keys for each of the
 * capability's windows, its deny list into window-independent denials and its scope patterns into
 * per-plugin URL globs, which admit and scope_allows then read.
 */
#include "permissions.h"

#include <algorithm>

namespace vellum::shell {

const Permission* PermissionManifest::find_permission(std::string_view identifier) const
{
    auto it = std::ranges::find(permissions, identifier, &Permission::identifier);
    // The pointer points into the vector and stays valid only while permissions is unchanged; with
    // duplicate identifiers the first wins.
    return it == permissions.end() ? nullptr : &*it;
}

const PermissionSet* PermissionManifest::find_set(std::string_view identifier) const
{
    auto it = std::ranges::find(sets, identifier, &PermissionSet::identifier);
    return it == sets.end() ? nullptr : &*it;
}

Admission PermittedSet::admit(std::string_view key, std::string_view window, bool from_app_origin) const
{
    // A denial from any capability wins over every allow, for every window.
    if (!from_app_origin || m_denied.contains(key))
        return Admission::denied;
    auto it = m_entries.find(key);
    // The window is copied to std::string because Entry::windows uses the default comparator, not
    // a transparent one.
    if (it == m_entries.end() || !it->second.windows.contains(std::string(window)))
        return Admission::denied;
    return Admission::allowed;
}

bool PermittedSet::scope_allows(std::string_view plugin, std::string_view url) const
{
    auto it = m_scopes.find(plugin);
    if (it == m_scopes.end())
        return false;
    // A plug-in with no scope entry gives false; otherwise any one matching pattern is enough.
    return std::ranges::any_of(it->second, [&](const std::string& p) { return glob_match(p, url); });
}

namespace {

struct Resolver {
    const std::vector<PermissionManifest>& manifests;
    const Capability& capability;
    // Shared by the resolvers of all capabilities, so grants accumulate across them.
    PermittedSet& out;

    const PermissionManifest* manifest(std::string_view plugin) const
    {
        auto it = std::ranges::find(manifests, plugin, &PermissionManifest::plugin);
        return it == manifests.end() ? nullptr : &*it;
    }

    void grant(const PermissionManifest& m, const Permission& p)
    {
        // A capability with no windows adds no allow key, though its denials and scopes below are
        // still added.
        for (const auto& window : capability.windows) {
            for (const auto& command : p.allow)
                out.add("plugin:" + m.plugin + "|" + command, window);
        }
        for (const auto& command : p.deny)
            out.add_denied("plugin:" + m.plugin + "|" + command);
        for (const auto& pattern : p.scope_allow)
            out.add_scope(m.plugin, pattern);
    }

    // A reference names a permission, or a set whose members may be sets of the same manifest.
    ShellResult<void> resolve(const PermissionManifest& m, std::string_view name, int depth)
    {
        // A capability reference starts at 0 and each set member adds 1, so at most eight levels
        // of set nesting resolve; this also stops a set that lists itself.
        if (depth > 8)
            return fail("permission sets nest too deeply at " + m.plugin + ":" + std::string(name));
        // Permissions are searched before sets, so a set with the same identifier as a permission
        // is never reached.
        if (const auto* p = m.find_permission(name)) {
            grant(m, *p);
            return {};
        }
        if (const auto* s = m.find_set(name)) {
            for (const auto& member : s->permissions) {
                // A member may name another manifest ("app:default" inside "core:default").
                auto resolved = member.find(':') != std::string::npos ? resolve_reference(member, depth + 1)
                                                                      : resolve(m, member, depth + 1);
                // The first failing member stops the set; resolve_permitted_set then discards
                // everything granted so far.
                if (!resolved)
                    return resolved;
            }
            return {};
        }
        return fail("unknown permission " + m.plugin + ":" + std::string(name));
    }

    ShellResult<void> resolve_reference(std::string_view reference, int depth)
    {
        const auto colon = reference.find(':');
        if (colon == std::string_view::npos)
            return fail("permission reference without plug-in: " + std::string(reference));
        const auto* m = manifest(reference.substr(0, colon));
        if (!m)
            return fail("unknown plug-in in permission reference: " + std::string(reference));
        // Depth passes through unchanged, so only set membership counts: "core:default" resolves
        // at 0, "app:default" at 1, its "allow-version" at 2.
        return resolve(*m, reference.substr(colon + 1), depth);
    }

    static ShellResult<void> fail(std::string text) { return std::unexpected(ShellError(std::move(text))); }
};

} // namespace

ShellResult<PermittedSet> resolve_permitted_set(const std::vector<PermissionManifest>& manifests,
                                                const std::vector<Capability>& capabilities)
{
    PermittedSet out;
    for (const auto& capability : capabilities) {
        // A fresh resolver binds this capability's windows while writing into the shared out.
        Resolver resolver{manifests, capability, out};
        for (const auto& reference : capability.permissions) {
            // A reference without a colon fails here instead of being read as a permission of some
            // default manifest.
            if (auto resolved = resolver.resolve_reference(reference, 0); !resolved)
                return std::unexpected(std::move(resolved.error()));
        }
    }
    return out;
}

PermissionManifest make_command_manifest(std::string plugin, const std::vector<std::string>& commands,
                                         const std::vector<std::string>& default_commands)
{
    // E.g. "app_show" gives the identifier "allow-app-show", while the allowed command stays
    // "app_show", yielding key "plugin:app|app_show".
    auto dashed = [](std::string s) {
        std::ranges::replace(s, '_', '-');
        return s;
    };
    PermissionManifest m{std::move(plugin), {}, {}};
    for (const auto& command : commands) {
        m.permissions.push_back({"allow-" + dashed(command), {command}, {}, {}});
        m.permissions.push_back({"deny-" + dashed(command), {}, {command}, {}});
    }
    // The set is added even when default_commands is empty, so find_set("default") finds it in
    // every manifest built here.
    PermissionSet defaults{"default", "", {}};
    for (const auto& command : default_commands)
        defaults.permissions.push_back("allow-" + dashed(command));
    m.sets.push_back(std::move(defaults));
    return m;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matcher with one backtrack point: linear enough for short URL patterns.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remember the star and the text position it starts from, first covering nothing.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            // With no star seen, no earlier choice can be revised: "tel:*" fails on "mailto:x" at
            // the first character.
            return false;
        }
    }
    // Trailing stars match an empty rest, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<CommandKey> parse_command_key(std::string_view key)
{
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix))
        return std::nullopt;
    key.remove_prefix(prefix.size());
    const auto bar = key.find('|');
    // Rejects a missing bar, an empty plug-in ("plugin:|log") and an empty command
    // ("plugin:log|"); later bars stay in the command.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size())
        return std::nullopt;
    return CommandKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

} // namespace vellum::shell

#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell_error.h"

namespace vellum::shell {

// One permission of a plug-in's manifest: the commands it allows or denies, and for some an
// URL scope ("allow" patterns such as "https://*").
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> scope_allow;
};

// A named list of permissions of one manifest ("default" is the plug-in's default set).
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

// What a plug-in (or the shell's core, under several names) declares it can be permitted.
struct PermissionManifest {
    std::string plugin;
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;

    [[nodiscard]] const Permission* find_permission(std::string_view identifier) const;
    [[nodiscard]] const PermissionSet* find_set(std::string_view identifier) const;
};

// Which permissions a window of the application's own page is given, as "plugin:permission"
// references (for example "vellum:default", "dialog:allow-open", "core:default").
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// The verdict on one call of the page.
enum class Admission { allowed, denied };

// The resolved result of the capabilities: every command the page may call, keyed
// "plugin:NAME|COMMAND", each admitted only from the listed windows of the application's own
// page; and the URL scopes that belong to plug-ins.
class PermittedSet {
public:
    struct Entry {
        std::set<std::string> windows;
    };

    void add(std::string key, std::string window) { m_entries[std::move(key)].windows.insert(std::move(window)); }
    void add_scope(const std::string& plugin, std::string pattern) { m_scopes[plugin].push_back(std::move(pattern)); }
    void add_denied(std::string key) { m_denied.insert(std::move(key)); }

    // Allowed only when the key is permitted for that window, the call comes from the
    // application's own page and the key is not denied.
    [[nodiscard]] Admission admit(std::string_view key, std::string_view window, bool from_app_origin) const;

    [[nodiscard]] const std::map<std::string, Entry, std::less<>>& entries() const noexcept { return m_entries; }
    [[nodiscard]] const std::set<std::string, std::less<>>& denied() const noexcept { return m_denied; }
    [[nodiscard]] bool contains(std::string_view key) const { return m_entries.contains(key); }

    // True when the URL matches one of the plug-in's scope patterns.
    [[nodiscard]] bool scope_allows(std::string_view plugin, std::string_view url) const;

private:
    std::map<std::string, Entry, std::less<>> m_entries;
    std::set<std::string, std::less<>> m_denied;
    std::map<std::string, std::vector<std::string>, std::less<>> m_scopes;
};

// Resolves capabilities against the manifests. Fails with a text naming the first reference
// that names no plug-in, permission or set (a build-time mistake of the configuration).
[[nodiscard]] ShellResult<PermittedSet> resolve_permitted_set(const std::vector<PermissionManifest>& manifests,
                                                              const std::vector<Capability>& capabilities);

// A manifest holding, for each command, "allow-<command>" and "deny-<command>" (underscores
// written as dashes), and the set "default" of the listed commands' allow permissions.
[[nodiscard]] PermissionManifest make_command_manifest(std::string plugin, const std::vector<std::string>& commands,
                                                       const std::vector<std::string>& default_commands);

// Glob match where "*" stands for any run of characters (no other metacharacter).
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Splits "plugin:NAME|COMMAND" into its plug-in name and command; nothing when malformed.
struct CommandKey {
    std::string plugin;
    std::string command;
};
[[nodiscard]] std::optional<CommandKey> parse_command_key(std::string_view key);

} // namespace vellum::shell

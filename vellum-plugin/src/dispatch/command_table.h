#pragma once

// The plug-in's commands, one row each. Everything the dispatcher does for a command comes
// from its row: name matching, argument decoding, the PIN state, wiping the call's copies of
// secrets, the file read before the work starts, and where the work runs. The shell's
// permitted set is the rows' names. Adding a command is one row, one argument type in
// commands/commands.h and one body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/args.h"
#include "commands/commands.h"
#include "invoke_message.h"

namespace vellum::plugin {

enum class RunsOn : std::uint8_t {
    // Answered inside the invoke handler, before it returns.
    handler,
    // The task decodes and reads the file, then the body runs on a blocking-pool thread.
    blocking_pool,
};

// Decodes the command's arguments, in the order the command takes them, into its type.
using Decode = ArgResult (*)(const ArgReader&, CommandArgs&);
using Body = shell::InvokeReply (*)(CommandContext&);
// A step in the command task after the file is read; an error ends the call there.
using TaskStep = PluginResult<void> (*)(CommandContext&);

struct CommandRow {
    std::string_view name;
    Decode decode;
    Body body;
    // Argument keys holding secrets: the call's copies are wiped once decoded.
    std::array<std::string_view, 2> secret_arguments{};
    // The path argument whose whole file the task reads before anything else runs; empty: none.
    std::string_view file_argument{};
    // Whether the body gets the shared PinState (a call without it managed is refused).
    bool needs_pin_state = false;
    RunsOn runs_on = RunsOn::blocking_pool;
    TaskStep task_step = nullptr;
};

// The rows of command_table.cpp, one per command.
[[nodiscard]] std::span<const CommandRow> command_table() noexcept;

// The row of that exact name (byte for byte, case-sensitive, no prefix or alias), or null.
// Names outside the table's lengths are refused before any comparison.
[[nodiscard]] const CommandRow* match_command(std::string_view name) noexcept;

} // namespace vellum::plugin

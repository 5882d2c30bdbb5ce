// The one command table of the program and its dispatcher: 65 commands, each
// with a fixed name, arguments, answer and execution mode.
#pragma once

#include "main/ipc_args.hpp"
#include "platform/framework/app.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quon_lumora::main::ipc {

using platform::IpcAnswer;

enum class Mode { Sync, Async };

// A command's decoding and body. It answers by returning.
using Handler = IpcAnswer (*)(CommandCall& call);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    Handler handler;
};

inline constexpr std::size_t command_count = 65;

// The entries in registration order.
const std::array<CommandEntry, command_count>& command_table();

// Exact, case-sensitive lookup of a command name; allocates nothing.
const CommandEntry* find_command(std::string_view name);

// "{command with spaces} task failed: {reason}", the answer of a command
// whose body ended with an exception or could not be started.
std::string task_failure_text(std::string_view command, std::string_view reason);

// The program's command handler: false (and the invocation untouched) for a
// name that is not one of the 65.
bool dispatch_ipc_command(const platform::AppHandle& app, platform::Invocation& invocation);

// The answer of a command whose body is not part of this build yet.
IpcAnswer not_available(const CommandCall& call);

// Answers built from a body's result.
inline IpcAnswer answer_null() { return platform::IpcReply(Json(nullptr)); }
inline IpcAnswer answer_json(Json value) { return platform::IpcReply(std::move(value)); }
inline IpcAnswer answer_status(const Status& status) {
    if (!status) return fail(status.error());
    return answer_null();
}

// A result that may hold nothing: null then; a string as itself, any other
// value through the `to_json` of the module that defines it.
template <class T>
IpcAnswer answer_optional(const Result<std::optional<T>>& result) {
    if (!result) return fail(result.error());
    if (!*result) return answer_null();
    if constexpr (std::is_same_v<T, std::string>) {
        return answer_json(Json(**result));
    } else {
        return answer_json(to_json(**result));
    }
}

}  // namespace quon_lumora::main::ipc

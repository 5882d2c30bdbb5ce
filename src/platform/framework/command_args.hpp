// Reading the arguments of framework commands and answering them, shared by
// the built-in command sets.
#pragma once

#include "platform/framework/app.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quon_lumora::platform {

// The command part of "plugin:component|command", for error texts.
inline std::string_view short_name(std::string_view key) {
    auto bar = key.find('|');
    return bar == std::string_view::npos ? key : key.substr(bar + 1);
}

inline std::string invalid_args(const Invocation& invocation, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, short_name(invocation.request.command), reason);
}

inline const Json* argument(const Invocation& invocation, std::string_view key) {
    const auto* args = std::get_if<Json>(&invocation.request.payload);
    if (args == nullptr || !args->is_object()) return nullptr;
    auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
}

inline Result<const Json*> required(const Invocation& invocation, std::string_view key) {
    const Json* value = argument(invocation, key);
    if (value == nullptr) {
        return fail(invalid_args(invocation, key, fmt::format("command {} missing required key {}",
                                                              short_name(invocation.request.command), key)));
    }
    return value;
}

inline void answer(Invocation& invocation, Result<Json> result) {
    if (!result) {
        invocation.responder.respond(fail(result.error()));
    } else {
        invocation.responder.respond(IpcReply(std::move(*result)));
    }
}

}  // namespace quon_lumora::platform

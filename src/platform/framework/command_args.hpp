// Reading the arguments of framework commands and answering them, shared by
// the built-in command sets.
#pragma once

#include "platform/framework/app.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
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
        return fail(invalid_args(
            invocation, key,
            fmt::format("command {} missing required key {}", short_name(invocation.request.command), key)));
    }
    return value;
}

// Typed readers: each reads one argument and gives the same error texts the
// page has always seen for a missing or mistyped value.
inline Result<std::string> string_arg(const Invocation& invocation, std::string_view key) {
    QL_TRY_ASSIGN(const Json* value, required(invocation, key));
    if (!value->is_string()) return fail(invalid_args(invocation, key, "expected a string"));
    return value->get<std::string>();
}

// Absent and null both mean "none".
inline Result<std::optional<std::string>> optional_string_arg(const Invocation& invocation, std::string_view key) {
    const Json* value = argument(invocation, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return fail(invalid_args(invocation, key, "expected a string or null"));
    return std::optional<std::string>(value->get<std::string>());
}

inline Result<bool> bool_arg(const Invocation& invocation, std::string_view key) {
    QL_TRY_ASSIGN(const Json* value, required(invocation, key));
    if (!value->is_boolean()) return fail(invalid_args(invocation, key, "expected a boolean"));
    return value->get<bool>();
}

inline Result<std::uint32_t> u32_arg(const Invocation& invocation, std::string_view key) {
    QL_TRY_ASSIGN(const Json* value, required(invocation, key));
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
        return fail(invalid_args(invocation, key, "expected u32"));
    }
    return value->get<std::uint32_t>();
}

// A resource id given as a plain number.
inline Result<std::uint32_t> rid_arg(const Invocation& invocation, std::string_view key = "rid") {
    return u32_arg(invocation, key);
}

inline void answer(Invocation& invocation, Result<Json> result) {
    if (!result) {
        invocation.responder.respond(fail(result.error()));
    } else {
        invocation.responder.respond(IpcReply(std::move(*result)));
    }
}

}  // namespace quon_lumora::platform

// Decoding of IPC arguments: one JSON key at a time, in the order of the
// body's parameters, with the framework's error texts.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::supervision {
class ArrivalPlace;
}

namespace quon_lumora::main::ipc {

using platform::Json;

// The reader's texts for a value of the wrong type or range, in the words of
// the JSON reader the page's framework speaks: `invalid type: string "x",
// expected u16`.
std::string describe_unexpected(const Json& value);

template <class T>
struct Decoder;

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Json& value);
};
template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Json& value);
};
template <>
struct Decoder<std::uint16_t> {
    static Result<std::uint16_t> decode(const Json& value);
};
template <>
struct Decoder<std::uint64_t> {
    static Result<std::uint64_t> decode(const Json& value);
};
template <>
struct Decoder<std::vector<std::string>> {
    static Result<std::vector<std::string>> decode(const Json& value);
};

// A string that must be one of a fixed set of names.
Result<std::string> decode_variant(const Json& value, std::initializer_list<std::string_view> names);

// One call, as a command body sees it: the request, the application, and the
// decoding of its arguments.
class CommandCall {
public:
    CommandCall(platform::AppHandle app, platform::IpcRequest request)
        : app_(std::move(app)), request_(std::move(request)) {}

    // Set on arrival for the commands that change the backend's life: their
    // place in the order the calls came in.
    std::shared_ptr<supervision::ArrivalPlace> arrival_place;

    const platform::AppHandle& app() const { return app_; }
    const platform::IpcRequest& request() const { return request_; }
    const std::string& command() const { return request_.command; }
    const std::string& window() const { return request_.window; }

    // Locates the value of `key`: an error for a bytes payload, none when it
    // is absent or the payload is not an object.
    Result<const Json*> find(std::string_view key) const;

    template <class T>
    Result<T> required(std::string_view key) const {
        QL_TRY_ASSIGN(auto found, find(key));
        if (found == nullptr) return fail(invalid(key, missing_key(key)));
        auto value = Decoder<T>::decode(*found);
        if (!value) return fail(invalid(key, value.error()));
        return value;
    }

    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        QL_TRY_ASSIGN(auto found, find(key));
        if (found == nullptr || found->is_null()) return std::optional<T>{};
        auto value = Decoder<T>::decode(*found);
        if (!value) return fail(invalid(key, value.error()));
        return std::optional<T>(std::move(*value));
    }

    Result<std::string> required_variant(std::string_view key, std::initializer_list<std::string_view> names) const;

    // A JSON object argument (a record of optional keys).
    Result<Json> required_object(std::string_view key, std::string_view type_name) const;

    // The main-window rule of the path, dialog, clipboard, folder and layout
    // commands: their first step once the arguments are decoded.
    Status require_main_window() const;

    std::string invalid(std::string_view key, std::string_view reason) const;
    std::string missing_key(std::string_view key) const;

private:
    platform::AppHandle app_;
    platform::IpcRequest request_;
};

inline constexpr std::string_view main_window_only_text = "Native path commands are only available to the main window.";

}  // namespace quon_lumora::main::ipc

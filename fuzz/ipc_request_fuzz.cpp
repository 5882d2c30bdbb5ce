// What the headless program does with its standard input: lines of JSON,
// each a control line or a request, and the decoding of a request's
// arguments as a command body reads them.
//
// Properties: nothing crashes; every line written back is strict JSON; a
// request with an id that cannot be dispatched is answered exactly once,
// with the refusal's text (and one that can be, once, by the responder no
// command took up), and one without an id never; an argument decodes
// as a type only when its JSON value is of that type and range, and every
// refusal of an argument names it and its command.
#include "base/json_strict.hpp"
#include "fuzz_support.hpp"
#include "main/ipc_args.hpp"
#include "main/ipc_dispatch.hpp"
#include "platform/framework/command_args.hpp"
#include "platform/headless/headless_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace headless = quon_lumora::platform::headless;
namespace ipc = quon_lumora::main::ipc;
namespace platform = quon_lumora::platform;
using quon_lumora::json::Json;
using quon_lumora::json::Limits;

// The lines the platform wrote, read back.
std::vector<Json> written_lines(std::string_view output) {
    std::vector<Json> lines;
    while (!output.empty()) {
        const auto end = output.find('\n');
        FUZZ_CHECK(end != std::string_view::npos);
        auto line = quon_lumora::json::parse_strict(output.substr(0, end),
                                                    Limits{.max_depth = 1024, .max_bytes = SIZE_MAX});
        FUZZ_CHECK(line.has_value());
        FUZZ_CHECK(line->is_object());
        lines.push_back(std::move(*line));
        output.remove_prefix(end + 1);
    }
    return lines;
}

void check_refusal(const quon_lumora::Result<std::string>& result, const std::string& key, const std::string& command) {
    if (result) return;
    FUZZ_CHECK(result.error().starts_with("invalid args `" + key + "` for command `" + command + "`: "));
}

template <class T>
void decode_both_ways(const ipc::CommandCall& call, const std::string& key, const Json* value) {
    auto required = call.required<T>(key);
    auto optional = call.optional<T>(key);
    if (value == nullptr) {
        FUZZ_CHECK(!required);
        FUZZ_CHECK(optional && !*optional);
        return;
    }
    if (value->is_null()) FUZZ_CHECK(optional && !*optional);
    if (required) {
        FUZZ_CHECK(optional && *optional && **optional == *required);
        FUZZ_CHECK(*value == Json(*required));
    } else {
        FUZZ_CHECK(required.error().starts_with("invalid args `" + key + "` for command `" + call.command() + "`: "));
    }
}

void decode_arguments(const platform::IpcRequest& request) {
    ipc::CommandCall call(platform::AppHandle{}, request);
    if (const auto* entry = ipc::find_command(request.command)) FUZZ_CHECK(entry->name == request.command);
    FUZZ_CHECK(call.require_main_window().has_value() == (request.window == "main"));

    std::vector<std::string> keys{"path", ""};
    const auto* args = std::get_if<Json>(&request.payload);
    if (args != nullptr && args->is_object()) {
        for (const auto& [key, value] : args->items()) {
            if (keys.size() >= 24) break;
            keys.push_back(key);
        }
    }
    for (const auto& key : keys) {
        auto found = call.find(key);
        if (std::holds_alternative<platform::Bytes>(request.payload)) {
            FUZZ_CHECK(!found);
            continue;
        }
        FUZZ_CHECK(found.has_value());
        const Json* value = *found;
        if (value != nullptr) FUZZ_CHECK(!ipc::describe_unexpected(*value).empty());
        decode_both_ways<bool>(call, key, value);
        decode_both_ways<std::string>(call, key, value);
        decode_both_ways<std::uint16_t>(call, key, value);
        decode_both_ways<std::uint64_t>(call, key, value);
        decode_both_ways<std::vector<std::string>>(call, key, value);

        auto variant = call.required_variant(key, {"light", "dark", "system"});
        check_refusal(variant, key, call.command());
        if (variant) FUZZ_CHECK(*variant == "light" || *variant == "dark" || *variant == "system");

        auto object = call.required_object(key, "Options");
        if (object) FUZZ_CHECK(object->is_object() && value != nullptr && *object == *value);
        else
            FUZZ_CHECK(object.error().starts_with("invalid args `" + key + "` for command `" + call.command() + "`: "));

        // The framework's own commands read their arguments the same way.
        platform::Invocation invocation{request, platform::Responder([](platform::IpcAnswer) {})};
        auto framework_value = platform::required(invocation, key);
        FUZZ_CHECK(framework_value.has_value() == (value != nullptr));
        invocation.responder.respond(quon_lumora::fail(std::string("unused")));
    }
}

// What one line of standard input must lead to, beside not crashing.
void check_line(std::string_view output, const std::string& line) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto lines = written_lines(output);
    if (text.find_first_not_of(" \t") == std::string_view::npos) {
        FUZZ_CHECK(lines.empty());
        return;
    }
    auto parsed = quon_lumora::json::parse_strict(text, Limits{.max_bytes = headless::max_input_line_bytes});
    if (!parsed || !parsed->is_object()) {
        FUZZ_CHECK(lines.empty());
        return;
    }
    if (parsed->contains("control")) return;
    const bool has_id = parsed->contains("id");
    const Json id = has_id ? (*parsed)["id"] : Json();
    auto request = headless::decode_request_line(*parsed);
    if (!has_id) {
        FUZZ_CHECK(lines.empty());
    } else {
        FUZZ_CHECK(lines.size() == 1);
        FUZZ_CHECK(lines[0].size() == 2 && lines[0]["id"] == id);
        // No application is attached here: a request that can be
        // dispatched is answered as one no command took up.
        FUZZ_CHECK(lines[0]["err"] == Json(request ? "the command ended without an answer" : request.error()));
    }
    if (request) decode_arguments(*request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    {
        headless::HeadlessPlatform platform(stdin, out);
        std::string_view input = quon_lumora::fuzz::as_text(data, size);
        while (!input.empty()) {
            const auto end = input.find('\n');
            const std::string line(input.substr(0, end));
            input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
            std::fflush(out);
            const std::size_t before = length;
            platform.handle_line(line);
            std::fflush(out);
            check_line(std::string_view(buffer + before, length - before), line);
        }
    }
    std::fclose(out);
    std::free(buffer);
    return 0;
}

// Every reader of JSON that comes from outside the program refuses nesting
// that once overflowed the stack (48,000 levels, a 96 KB text), whatever the
// direction: IPC, loopback answers, a child's output, files.
#include "ownership/desktop_auth.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/backend_answers.hpp"
#include "ownership/preflight/managed.hpp"
#include "ownership/probe.hpp"
#include "platform/framework/window_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quon_lumora {
namespace {

// Nests an object inside itself under one key: deep_object("kind", 2) gives {"kind":{"kind":1}}.
// The text is well-formed JSON, so a reader that refuses it is not merely reacting to a syntax
// error.
std::string deep_object(const std::string& key, std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"" + key + "\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

TEST(OutsideJson, EveryReaderRefusesDeepNesting) {
    // The parsers return different types, so each is wrapped to say only whether it produced a
    // value. A new reader of outside JSON joins the check with one more entry in the list below.
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> accepts;
    };
    namespace owner = ownership::desktop_backend_owner;
    const std::vector<Reader> readers = {
        {"health answer",
         [](const std::string& t) {
             return ownership::preflight::backend_answers::read_backend_health(t).has_value();
         }},
        {"liveness answer", [](const std::string& t) { return owner::parse_desktop_liveness(t).has_value(); }},
        {"login answer", [](const std::string& t) { return owner::parse_token_response(t).has_value(); }},
        {"auth answer",
         [](const std::string& t) { return ownership::desktop_auth::parse_desktop_auth_response(t).has_value(); }},
        {"capability output",
         [](const std::string& t) { return ownership::preflight::managed::parse_desktop_capability(t).has_value(); }},
        {"owner file", [](const std::string& t) { return owner::metadata_from_json(t).has_value(); }},
        {"window state",
         [](const std::string& t) { return platform::window_state::parse_window_states(t).has_value(); }},
    };
    // The first text nests arrays and is 96,000 bytes long. The second nests objects, at 11 bytes
    // a level for "status", and comes to 528,001 bytes. The last two start with an ordinary outer
    // object and go deep in a nested value.
    const std::vector<std::string> texts = {
        std::string(48'000, '[') + std::string(48'000, ']'),
        deep_object("status", 48'000),
        // Deep under a key each reader looks at.
        R"({"status":"healthy","desktop_owner":)" + deep_object("kind", 48'000) + "}",
        R"({"main":)" + deep_object("width", 48'000) + "}",
    };
    for (const auto& reader : readers) {
        // Seven readers meet four texts, 28 checks in all. A reader that recursed without a limit
        // could bring down the whole test process instead of failing here, so the reader's name
        // would not be printed.
        for (const auto& text : texts) EXPECT_FALSE(reader.accepts(text)) << reader.name;
    }
}

}  // namespace
}  // namespace quon_lumora

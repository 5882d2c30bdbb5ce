// Test-only: the desktop updater's settings for tests, which the entry of a
// test build reads from QUON_LUMORA_TEST_UPDATER (see PROTOCOL.md).
#pragma once

#include "base/json_strict.hpp"

#include <optional>
#include <string_view>

namespace quon_lumora::main {

// The settings when `text` is a JSON object; none for any other text.
inline std::optional<json::Json> parse_test_updater(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace quon_lumora::main

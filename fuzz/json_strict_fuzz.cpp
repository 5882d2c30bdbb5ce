// The bounded JSON reader every outside text goes through. Properties: it
// never crashes or throws; an accepted value is within the depth limit, and
// writing it out and reading it back gives the same value; an error text is a
// short reason, not a copy of the input.
#include "base/json_strict.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using quon_lumora::json::Json;
using quon_lumora::json::Limits;

std::size_t depth_of(const Json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

void check(std::string_view text, const Limits& limits) {
    auto parsed = quon_lumora::json::parse_strict(text, limits);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        // The longest reason names a plain key of at most 64 characters.
        FUZZ_CHECK(parsed.error().size() <= 96);
        return;
    }
    FUZZ_CHECK(text.size() <= limits.max_bytes);
    FUZZ_CHECK(depth_of(*parsed) <= limits.max_depth);
    const std::string written = parsed->dump();
    auto again = quon_lumora::json::parse_strict(written, Limits{.max_depth = limits.max_depth, .max_bytes = SIZE_MAX});
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = quon_lumora::fuzz::as_text(data, size);
    check(text, Limits{});
    // Small limits, so that inputs of a fuzzer's size reach both refusals.
    check(text, Limits{.max_depth = 4, .max_bytes = 512});
    return 0;
}

// How the run's records are timed, named and bounded: the clock they
// carry, the ids of attempts and sessions, and the caps on recorded texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis();

// Keeps ASCII letters, digits, "_", "-" and "."; every other character (one
// UTF-8 character, whatever its byte length) becomes one "_". Used for ids
// and phase-log file names, so neither can leave the logs directory.
std::string sanitize_component(std::string_view text);

// "<prefix>-<unix ms>-<n>" with the prefix passed through
// `sanitize_component` and n from one process-wide counter starting at 1.
std::string new_id(std::string_view prefix);

// Texts recorded in the run history are kept to this many bytes.
constexpr std::size_t recorded_text_cap_bytes = 4096;

// A text of more than `limit` bytes is cut on a character boundary and gets
// `marker` appended; a shorter one is kept as it is.
std::string cap_text(std::string_view text, std::size_t limit, std::string_view marker);

// The run history's cap: 4096 bytes, then " [truncated]".
inline std::string cap_recorded_text(std::string_view text) {
    return cap_text(text, recorded_text_cap_bytes, " [truncated]");
}

}  // namespace quon_lumora::diagnostics

/*
 * Builds ids from a cleaned prefix, the wall clock and a shared counter, and shortens long texts
 * without splitting a UTF-8 character.
 */
#include "diagnostics/records.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quon_lumora::diagnostics {

std::uint64_t unix_millis() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string sanitize_component(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    bool in_multibyte = false;
    for (char c : text) {
        // One "_" per character, not per byte of a multi-byte character; a
        // stray continuation byte still counts as a character of its own.
        const auto byte = static_cast<unsigned char>(c);
        const bool continuation = (byte & 0xC0) == 0x80;
        if (continuation && in_multibyte) continue;
        // A lead byte opens a character whose continuation bytes are skipped, and an ASCII byte
        // closes it: the bytes C3 A9 2F give two underscores.
        in_multibyte = byte >= 0xC0;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        clean.push_back(keep ? c : '_');
    }
    return clean;
}

std::string new_id(std::string_view prefix) {
    // Keeps ids of one process distinct within the same millisecond or after the clock is set
    // back; being atomic, it can be shared by threads.
    static std::atomic<std::uint64_t> counter{1};
    return fmt::format("{}-{}-{}", sanitize_component(prefix), unix_millis(), counter.fetch_add(1));
}

}  // namespace quon_lumora::diagnostics

namespace quon_lumora::diagnostics {

std::string cap_text(std::string_view text, std::size_t limit, std::string_view marker) {
    if (text.size() <= limit) return std::string(text);
    std::string capped(text.substr(0, utf8::floor_char_boundary(text, limit)));
    // The marker comes on top of the limit: a recorded text can reach 4096 + 12 = 4108 bytes.
    capped.append(marker);
    return capped;
}

namespace {}  // namespace

}  // namespace quon_lumora::diagnostics

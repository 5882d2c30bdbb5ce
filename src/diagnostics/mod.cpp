/*
 * Provides the paths, clock, identifiers and text clean-up that diagnostics records are built
 * from. Identifiers join a sanitized prefix, the clock and a process-wide atomic counter, the only
 * state kept here. The text helpers work on raw bytes: one pair cuts on character boundaries and
 * marks the cut, the other checks UTF-8 or replaces ill-formed parts.
 */
#include "diagnostics/mod.hpp"

#include "platform/posix/user.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quon_lumora::diagnostics {

std::optional<std::filesystem::path> home_dir() { return posix::home_dir(); }

std::filesystem::path lumora_dir() {
    return home_dir().value_or(std::filesystem::path(".")) / ".morvane" / "lumora";
}

std::uint64_t unix_millis() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Keeps a component usable inside a file name: "/" is not in the kept set, so the result cannot
// name another directory. Example: "a/é" becomes "a__", because the second byte of "é" is skipped.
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
        // Set only by a lead byte. After an ASCII or stray continuation byte it is false, so the
        // next stray byte gets its own "_".
        in_multibyte = byte >= 0xC0;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-' || c == '.';
        clean.push_back(keep ? c : '_');
    }
    return clean;
}

std::string new_id(std::string_view prefix) {
    static std::atomic<std::uint64_t> counter{1};
    // The counter keeps two ids apart when they are made in the same millisecond. fetch_add
    // returns the value before the increment, so concurrent callers each get a different number.
    return fmt::format("{}-{}-{}", sanitize_component(prefix), unix_millis(), counter.fetch_add(1));
}

}  // namespace quon_lumora::diagnostics

namespace quon_lumora::diagnostics {

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t cut = limit;
    // A UTF-8 character has at most three continuation bytes.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    return cut;
}

// The limit applies to the text alone; the marker comes on top, so a capped result can be longer
// than `limit`. Example: "abcdéf" has 7 bytes, and limit 5 would split "é", so "abcd" plus the
// marker is returned.
std::string cap_text(std::string_view text, std::size_t limit, std::string_view marker) {
    if (text.size() <= limit) return std::string(text);
    std::string capped(text.substr(0, floor_char_boundary(text, limit)));
    capped.append(marker);
    return capped;
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes
// there do not start one.
std::size_t valid_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    auto is_cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && is_cont(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char second = byte(at + 1);
        // The second byte carries the special ranges: E0 and, below, F0 exclude overlong forms, ED
        // excludes surrogates and F4 excludes values above U+10FFFF. The length checks come first
        // so that no byte past the end is read.
        const bool second_ok = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                               : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                              : (second & 0xC0) == 0x80;
        return second_ok && is_cont(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char second = byte(at + 1);
        const bool second_ok = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                               : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                              : (second & 0xC0) == 0x80;
        return second_ok && is_cont(at + 2) && is_cont(at + 3) ? 4 : 0;
    }
    return 0;
}

// How many bytes of an ill-formed sequence at `at` one U+FFFD replaces: the
// longest prefix that could still have begun a well-formed character.
std::size_t invalid_prefix_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t expected = 0;
    if (lead >= 0xC2 && lead <= 0xDF) expected = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) expected = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) expected = 4;
    else return 1;
    std::size_t length = 1;
    while (length < expected && at + length < text.size()) {
        const unsigned char next = byte(at + length);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (length == 1) {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (next < low || next > high) break;
        ++length;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = valid_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = valid_sequence_length(text, at);
        if (length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // The length is at least 1 even for a byte that cannot lead a character, which
            // guarantees progress.
            at += invalid_prefix_length(text, at);
        }
    }
    return out;
}

}  // namespace quon_lumora::diagnostics

/*
 * Walks byte strings as UTF-8 and reports, replaces or steps back over what is ill-formed. The
 * decoding rules sit in sequence_length; the validity check, the error text and the lossy copy
 * advance by its result and, when it is 0, stop or skip by the invalid length it hands back. The
 * boundary search looks only at continuation bits, so it needs no valid text.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace quon_lumora::utf8 {

// `at` must be below text.size(), because the lead byte is read unchecked. Only the first
// continuation byte has a range that depends on the lead.
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& invalid_length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t continuation;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Example: E2 82 at the end of the text passes k = 1 and runs out at k = 2, so both bytes form
    // one ill-formed part; E0 80 fails at k = 1 and gives a part of one byte.
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (at + k >= text.size()) {
            invalid_length = k;
            return 0;
        }
        const unsigned char b = byte(at + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            invalid_length = k;
            return 0;
        }
    }
    return continuation + 1;
}

bool is_valid(std::string_view text) {
    std::size_t at = 0;
    std::size_t invalid = 1;
    while (at < text.size()) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = sequence_length(text, at, invalid);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::optional<std::string> first_error(std::string_view text) {
    std::size_t at = 0;
    std::size_t invalid = 1;
    while (at < text.size()) {
        const std::size_t length = sequence_length(text, at, invalid);
        if (length > 0) {
            at += length;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[at]);
        // A bad byte would itself lie inside the text at `at + invalid`, so reaching the end after
        // an acceptable lead means the sequence was merely cut short.
        if (lead >= 0xC2 && lead <= 0xF4 && at + invalid >= text.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", at);
        }
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", invalid, at);
    }
    return std::nullopt;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::size_t invalid = 1;
    while (at < text.size()) {
        std::size_t ascii = at;
        while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
        out.append(text.substr(at, ascii - at));
        at = ascii;
        if (at >= text.size()) break;
        const std::size_t length = sequence_length(text, at, invalid);
        if (length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            out.append(replacement_character);
            // At least 1, so the loop always advances.
            at += invalid;
        }
    }
    return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    // Example: for the bytes 61 E2 82 AC and limit 3 the cut moves back from AC over 82 to E2,
    // giving 1.
    std::size_t cut = limit;
    // A character has at most three continuation bytes; stray ones beyond
    // that are cut like any other byte.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    return cut;
}

}  // namespace quon_lumora::utf8

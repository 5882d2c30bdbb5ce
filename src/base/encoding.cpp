/*
 * Turns bytes into base64 or hexadecimal text, and reads base64 and JSON byte arrays back into
 * bytes. Encoder and decoder work from the same two alphabet strings, from which the decoder's
 * lookup tables are built at compile time, so the two directions cannot drift apart. Both readers
 * give none at the first thing they do not accept, never the part read so far. Nothing is kept
 * between calls.
 */
#include "base/encoding.hpp"

#include <array>

namespace quon_lumora::encoding {

namespace {

constexpr std::string_view standard_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by a character's unsigned value, so bytes above 127 stay inside the table. Characters of
// the alphabet give their position, 0 to 63; the rest give -1.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view chars) {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < chars.size(); ++i)
        table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto standard_reverse = reverse_table(standard_chars);
constexpr auto url_reverse = reverse_table(url_chars);


// One element of a byte array: digits only, no leading zero, below 256.
bool read_byte(std::string_view text, std::size_t& at, std::uint8_t& out) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        // Checked after each digit, so `value` cannot overflow however long the number is: "256"
        // stops at its third digit, 25 * 10 + 6.
        if (value > 255) return false;
        ++at;
    }
    const std::size_t digits = at - start;
    // "0" passes, while "00" and "07" do not.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    out = static_cast<std::uint8_t>(value);
    return true;
}

void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad) {
    const std::string_view chars = alphabet == Alphabet::Standard ? standard_chars : url_chars;
    std::string out;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        out.push_back(chars[(v >> 6) & 63]);
        out.push_back(chars[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The 8 bits fill one character and the top two bits of the next, whose other four are
        // zero: 0xFF gives 63 and 48, "/w==" in the standard alphabet.
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(chars[(v >> 18) & 63]);
        out.push_back(chars[(v >> 12) & 63]);
        out.push_back(chars[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Alphabet alphabet, bool padded) {
    const auto& table = alphabet == Alphabet::Standard ? standard_reverse : url_reverse;
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        // At most two are removed. A third "=" stays in the text and is refused below, as it is in
        // neither alphabet.
        text.remove_suffix(pads);
    }
    // One character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // The table's -1 marks a character outside the alphabet: the sign is meant.
        const int v = table[static_cast<unsigned char>(c)];  // NOLINT(bugprone-signed-char-misuse)
        if (v < 0) return std::nullopt;
        // Old bits are never cleared: they shift out at the top, and only the lowest `bits` bits
        // still count.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Two or four bits can be left over, and they must be zero: "/w==" gives 0xFF, but "/x==" is
    // refused. Otherwise several texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> parse_byte_array(std::string_view text) {
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at] != '[') return std::nullopt;
    ++at;
    std::vector<std::uint8_t> out;
    // Elements take two characters at least, three and more for most bytes.
    out.reserve(text.size() / 4);
    skip_space(text, at);
    // An empty array is handled apart, because the loop requires an element after each comma and
    // so refuses "[1,]".
    if (at < text.size() && text[at] == ']') {
        ++at;
    } else {
        for (;;) {
            skip_space(text, at);
            std::uint8_t byte = 0;
            if (!read_byte(text, at, byte)) return std::nullopt;
            out.push_back(byte);
            skip_space(text, at);
            if (at >= text.size()) return std::nullopt;
            if (text[at] == ']') {
                ++at;
                break;
            }
            if (text[at] != ',') return std::nullopt;
            ++at;
        }
    }
    skip_space(text, at);
    if (at != text.size()) return std::nullopt;
    return out;
}

}  // namespace quon_lumora::encoding

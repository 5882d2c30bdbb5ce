/*
 * Serves the embedded interface from the generated table. A lookup goes from key to entry by
 * binary search, from entry to stream by index, and then through the brotli decoder, so each
 * successful get() hands out a fresh string. Script hashes come straight from the table without
 * touching the streams.
 */
#include "main/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quon_lumora::main {

// --- table and provider ----------------------------------------------------------

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    // The floor of 64 keeps the doubling below working for an empty input, since twice zero would
    // stay zero. A 10-byte stream starts with 64 bytes of room, then 128, then 256.
    out.resize(std::max<std::size_t>(stream.size(), 64));
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once, so a request for more input means a truncated stream; it
    // ends the loop and is refused below, as a decoding error is.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (written == out.size()) out.resize(out.size() * 2);
        std::size_t available_out = out.size() - written;
        // Computed anew on each pass because resize may have moved the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        written = out.size() - available_out;
    }
    // Released before the result is judged, so the failing return does not leak the decoder.
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early, or carries bytes after its end, is broken.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::span<const unsigned char>> EmbeddedAssets::stored(std::string_view key) const {
    // Relies on the entries being sorted by key. The search yields the first key not less than the
    // one asked for, hence the equality test that follows.
    auto it = std::ranges::lower_bound(table_.entries, key, {}, &EmbeddedEntry::key);
    if (it == table_.entries.end() || it->key != key) return std::nullopt;
    if (it->stream >= table_.streams.size()) return std::nullopt;
    const EmbeddedStream& stream = table_.streams[it->stream];
    return std::span<const unsigned char>(stream.data, stream.size);
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    auto stream = stored(key);
    if (!stream) return std::nullopt;
    return brotli_decompress(*stream);
}

std::vector<std::string> EmbeddedAssets::page_script_hashes(std::string_view key) const {
    // The hashes of all script files go to every page; those of inline content are added only for
    // the page that owns them.
    std::vector<std::string> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
    for (const auto& page : table_.pages) {
        if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

std::vector<std::string_view> EmbeddedAssets::keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(table_.entries.size());
    for (const auto& entry : table_.entries) keys.push_back(entry.key);
    return keys;
}

}  // namespace quon_lumora::main

/*
 * Turns the installer's output lines into the text a failed run reports. A line goes to the
 * observer for its stream, which acts on a leading marker or keeps the line as evidence in a tail
 * both streams share. Clear markers discard evidence gathered so far, so the order of lines
 * decides what survives until the failure message is built. Text is redacted, made printable and
 * capped before it is stored. The context's methods take no lock themselves, so two readers
 * sharing one context must not be inside them at once.
 */
#include "install/install_markers.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "diagnostics/redaction.hpp"

#include <fmt/format.h>

#include <ranges>

namespace quon_lumora::install {

namespace {

// Unicode White_Space, as the markers' texts are trimmed and the error ids
// delimited.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
    // The lead byte alone gives the length, and continuation bytes are not checked, so `at` must
    // be below the size and on a character boundary. E2 80 83, for example, has length 3 and gives
    // 0x2003, a white space character.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as one byte, so callers still advance and
    // never read past the view.
    if (at + length > text.size()) return {U'\uFFFD', 1};
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {c, length};
}

// The length of the white space at `at`, 0 when none starts there.
std::size_t space_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    auto [c, length] = char_at(text, at);
    return is_unicode_space(c) ? length : 0;
}

// The result is a view into `text`, valid only as long as the caller's buffer.
std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (auto n = space_length(text, begin)) begin += n;
    text.remove_prefix(begin);
    // Backwards: find the start of the last character and test it.
    while (!text.empty()) {
        // Continuation bytes have the form 10xxxxxx; stepping back over them reaches the lead
        // byte, so a multi-byte space is removed whole.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (space_length(text, start) != text.size() - start) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string capped(std::string_view text) { return std::string(utf8::prefix(text, failure_line_cap_bytes)); }

// The number of redactions is required by the call but not used here.
std::string redacted(std::string_view text) {
    std::uint64_t count = 0;
    return diagnostics::redact_text(text, count);
}

InstallOutputStream other(InstallOutputStream stream) {
    return stream == InstallOutputStream::Stdout ? InstallOutputStream::Stderr : InstallOutputStream::Stdout;
}

}  // namespace

// The markers passed in this file end with a space, so a line that stops at the closing bracket
// does not match. The returned rest is untrimmed.
std::optional<std::string_view> marker_text(std::string_view line, std::string_view marker) {
    if (!line.starts_with(marker)) return std::nullopt;
    return line.substr(marker.size());
}

// Runs of white space count as one separator and yield no empty parts: " a  b " gives "a" and "b",
// and blank text gives an empty vector.
std::vector<std::string> split_space(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        while (auto n = space_length(text, at)) at += n;
        std::size_t end = at;
        while (end < text.size() && space_length(text, end) == 0) end += char_at(text, end).second;
        if (end > at) parts.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Failure context

// Control bytes (a NUL, an escape) are shown as "\x00", as the shell's log
// shows them: the page and the logs get text, never the raw bytes.
std::string bounded_line(std::string_view text) { return capped(log::printable_message(redacted(text))); }

// Accepts the key, optional space, a colon, optional space, then the id as a whole word.
// "FullyQualifiedErrorId : X,Y" matches the id "X", while "FullyQualifiedErrorId : XZ" does not. A
// failed candidate moves the search on to the next occurrence of the key.
bool is_error_id_value(std::string_view line, std::string_view id) {
    constexpr std::string_view key = "FullyQualifiedErrorId";
    for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (auto n = space_length(line, i)) i += n;
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (auto n = space_length(line, i)) i += n;
        if (line.substr(i, id.size()) != id) continue;
        i += id.size();
        if (i == line.size() || line[i] == ',' || space_length(line, i) > 0) return true;
    }
    return false;
}

// The first block seen is kept; later ones are ignored until clear_failure resets it.
void InstallFailureContext::observe_security_block(std::string_view line) {
    if (security_block != SecurityBlock::None) return;
    if (is_error_id_value(line, "ScriptContainedMaliciousContent")) security_block = SecurityBlock::SecuritySoftware;
    else if (is_error_id_value(line, "ScriptHasAdminBlockedContent")) security_block = SecurityBlock::SecurityPolicy;
}

// Returns true for the markers that only steer this context. An error marker is stored yet returns
// false, like ordinary output.
bool InstallFailureContext::observe_stdout(std::string_view line) {
    constexpr auto out = InstallOutputStream::Stdout;
    // Nothing here resets this, not even a clear marker: it decides whether the message says that
    // steps already ran.
    if (line.starts_with("[TAURI:STEP] ")) installer_started = true;
    observe_security_block(line);
    if (auto token = marker_text(line, "[TAURI:ERROR_CLEAR] ")) {
        clear_failure(out, *token);
        return true;
    }
    if (marker_text(line, "[TAURI:OUTPUT_CLEAR] ")) {
        clear_stream(out);
        return true;
    }
    if (auto message = marker_text(line, "[TAURI:ERROR] ")) {
        auto trimmed = trim_space(*message);
        if (!trimmed.empty()) {
            error_output = bounded_line(trimmed);
            error_output_stream = out;
        }
        return false;
    }
    if (auto summary = marker_text(line, "[TAURI:ERROR_OUTPUT] ")) {
        capture_output_error(out, *summary);
        return true;
    }
    if (auto fallback = marker_text(line, "[TAURI:ERROR_DEFAULT] ")) {
        auto trimmed = trim_space(*fallback);
        if (!trimmed.empty()) default_error = bounded_line(trimmed);
        return true;
    }
    // Remaining marker lines stay out of the tail, where they could otherwise be reported as the
    // cause of the failure.
    if (!line.starts_with("[TAURI:")) push_output(out, line);
    return false;
}

// Step, error and default-error markers are not recognised on this stream; such a line enters the
// tail as plain text.
bool InstallFailureContext::observe_stderr(std::string_view line) {
    constexpr auto err = InstallOutputStream::Stderr;
    observe_security_block(line);
    if (auto token = marker_text(line, "[TAURI:ERROR_CLEAR] ")) {
        clear_failure(err, *token);
        return true;
    }
    if (marker_text(line, "[TAURI:OUTPUT_CLEAR] ")) {
        clear_stream(err);
        return true;
    }
    if (auto summary = marker_text(line, "[TAURI:ERROR_OUTPUT] ")) {
        capture_output_error(err, *summary);
        return true;
    }
    push_output(err, line);
    return false;
}

void InstallFailureContext::push_output(InstallOutputStream stream, std::string_view line) {
    auto trimmed = trim_space(line);
    if (trimmed.empty()) return;
    // The line limit covers both streams together, so much output on one can push out the other's
    // older lines.
    tail.push_back({bounded_line(trimmed), stream});
    while (tail.size() > failure_tail_lines) tail.erase(tail.begin());
}

void InstallFailureContext::clear_stream(InstallOutputStream stream) {
    std::erase_if(tail, [stream](const InstallOutputLine& line) { return line.stream == stream; });
}

// A clear is expected once per stream with the same token, and the pipes may deliver the two in
// either order. If stdout brings "t1" first, it is counted under stdout and resets the security
// block; when stderr brings "t1", that count is used up and the block is left alone. A block seen
// between the two therefore survives.
void InstallFailureContext::clear_failure(InstallOutputStream stream, std::string_view token) {
    bool partner = false;
    auto pending = clear_tokens.find({std::string(token), other(stream)});
    if (pending != clear_tokens.end() && pending->second > 0) {
        --pending->second;
        partner = true;
    } else {
        ++clear_tokens[{std::string(token), stream}];
    }
    std::erase_if(clear_tokens, [](const auto& entry) { return entry.second == 0; });
    // Bounds the memory held by tokens whose partner never comes. After this, a late partner
    // counts as a first clear and resets the block again.
    if (clear_tokens.size() > clear_token_limit) clear_tokens.clear();
    if (!partner) security_block = SecurityBlock::None;
    // An error is dropped only by the stream that set it, so a late clear on one stream cannot
    // erase a newer error from the other.
    if (error_output_stream == stream) {
        error_output.reset();
        error_output_stream.reset();
    }
    // The default error is set from stdout alone, so only that stream's clear removes it.
    if (stream == InstallOutputStream::Stdout) default_error.reset();
    clear_stream(stream);
}

// Joins the summary with the newest tail line of the same stream: "Clone failed" and "no route"
// give "Clone failed: no route". With neither available, the earlier error stays as it was.
void InstallFailureContext::capture_output_error(InstallOutputStream stream, std::string_view text) {
    auto summary = trim_space(text);
    const InstallOutputLine* newest = nullptr;
    for (const auto& line : std::views::reverse(tail)) {
        if (line.stream == stream) {
            newest = &line;
            break;
        }
    }
    if (!newest) {
        if (summary.empty()) return;
        error_output = bounded_line(summary);
    } else if (summary.empty() || summary == newest->text) {
        error_output = newest->text;
    } else {
        // The tail text is already bounded, but joining can exceed the cap, so the result is
        // bounded again.
        error_output = bounded_line(fmt::format("{}: {}", summary, newest->text));
    }
    error_output_stream = stream;
}

// Prefers the explicit error, then the default, then the last tail line of either stream. The exit
// code appears only when all three are missing.
std::string InstallFailureContext::failure_message(int exit_code) const {
    std::optional<std::string> detail = error_output;
    if (!detail) detail = default_error;
    if (!detail && !tail.empty()) detail = tail.back().text;
    std::string message =
        detail ? fmt::format("Installation failed: {}", *detail)
               : fmt::format("Installation failed with exit code {}. Open the installer logs for details.", exit_code);
    std::string_view explanation;
    switch (security_block) {
        case SecurityBlock::None: return message;
        case SecurityBlock::SecuritySoftware:
            explanation = installer_started
                              ? "Security software blocked part of the installer, so setup did not finish and some "
                                "components may already be installed. This is usually a false positive: reinstall "
                                "from an official Vireth Lumora package, and if an unmodified copy is still blocked, "
                                "update your security product's definitions or report it to your vendor. Do not "
                                "disable endpoint protection."
                              : "Security software blocked the installer before it started, so no installation steps "
                                "ran; only diagnostic logs may have been written. This is usually a false positive: "
                                "reinstall from an official Vireth Lumora package, and if an unmodified copy is "
                                "still blocked, update your security product's definitions or report it to your "
                                "vendor. Do not disable endpoint protection.";
            break;
        case SecurityBlock::SecurityPolicy:
            explanation = installer_started
                              ? "This machine's security policy blocked part of the installer, so setup did not "
                                "finish and some components may already be installed. Ask whoever manages the "
                                "device to allow it."
                              : "This machine's security policy blocked the installer before it started, so no "
                                "installation steps ran. Ask whoever manages the device to allow it.";
            break;
    }
    return fmt::format("{} {}", message, explanation);
}

}  // namespace quon_lumora::install

// The installer's output grammar: the "[TAURI:...]" markers each stream
// carries, and the failure evidence one run gathers from them (the last
// lines, the error output, the default error, cleared tokens, a security
// block) for the message of a failed exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::install {

// The text of a marker at the start of the line: what follows the prefix,
// which ends in its one blank.
std::optional<std::string_view> marker_text(std::string_view line, std::string_view marker);
// The words of a marker's text, split at Unicode white space.
std::vector<std::string> split_space(std::string_view text);

enum class InstallOutputStream { Stdout, Stderr };

struct InstallOutputLine {
    std::string text;  // redacted, trimmed, at most 1000 bytes
    InstallOutputStream stream;
    bool operator==(const InstallOutputLine&) const = default;
};

enum class SecurityBlock { None, SecuritySoftware, SecurityPolicy };

inline constexpr std::size_t failure_line_cap_bytes = 1000;
inline constexpr std::size_t failure_tail_lines = 8;
inline constexpr std::size_t clear_token_limit = 64;

// `redact_text`, control bytes escaped as the shell's log escapes them
// ("\x00"), then cut at 1000 bytes on a character boundary.
std::string bounded_line(std::string_view text);

// Whether "FullyQualifiedErrorId", optional white space, ":", optional
// white space and `id` appear, followed by the end, "," or white space.
bool is_error_id_value(std::string_view line, std::string_view id);

// All operations run with `mutex` held by the caller.
struct InstallFailureContext {
    std::mutex mutex;
    std::vector<InstallOutputLine> tail;  // oldest first
    std::optional<std::string> error_output;
    std::optional<InstallOutputStream> error_output_stream;
    std::optional<std::string> default_error;
    std::map<std::pair<std::string, InstallOutputStream>, std::uint32_t> clear_tokens;
    bool installer_started = false;
    SecurityBlock security_block = SecurityBlock::None;

    // True when the line was consumed (logged, but no event).
    bool observe_stdout(std::string_view line);
    bool observe_stderr(std::string_view line);
    void push_output(InstallOutputStream stream, std::string_view line);
    void clear_stream(InstallOutputStream stream);
    void clear_failure(InstallOutputStream stream, std::string_view token);
    void capture_output_error(InstallOutputStream stream, std::string_view text);
    // The message of a failed exit (code -1 for a signal).
    std::string failure_message(int exit_code) const;

private:
    void observe_security_block(std::string_view line);
};

}  // namespace quon_lumora::install

// The log tails of the support report: the end of one log file as a header
// line and a fenced text block, never more than a byte cap read and a line
// cap shown, and the choice of the backend's two newest session logs. Both
// only read; a file that cannot or must not be read (a symbolic link, no
// regular file) becomes one "unavailable" line and a collection warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::diagnostics {

// A longer line of a tail keeps its first 16,384 bytes (cut on a character
// boundary) and " [line truncated]".
constexpr std::size_t tail_line_cap_bytes = 16'384;

// Appends the tail of `path`: "file=... label=... truncated=..." and the
// fenced block, or "file=... unavailable=<reason>" and the warning
// "<path> unavailable: <reason>". The file is opened once, without following
// a symbolic link, and at most `max_bytes` of its end are read.
//
// A tail that starts or ends inside a PEM private-key block (the window cut
// it, or the log was rotated inside it) has that part of the block replaced
// by "<redacted private key>": the redaction of whole blocks cannot see it.
// `redactions` grows by one for each such part.
void append_tail_section_capped(std::string& body, const std::filesystem::path& path, std::string_view label,
                                std::string_view source, std::size_t max_lines, std::uint64_t max_bytes,
                                std::vector<std::string>& warnings, std::uint64_t& redactions);

// The newest two regular "server-*.log" files directly in `directory`,
// newest first (equal times: the greater path first). Links, files of
// another kind, unreadable files and names that cannot be shown are left
// out with a warning; other names silently. A missing directory gives none
// without a warning.
std::vector<std::filesystem::path> newest_server_logs_in(const std::filesystem::path& directory,
                                                         std::vector<std::string>& warnings);

}  // namespace quon_lumora::diagnostics

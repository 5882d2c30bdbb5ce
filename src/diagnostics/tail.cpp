#include "diagnostics/internal/tail.hpp"

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "diagnostics/redaction.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quon_lumora::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string mtime_text(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return "unavailable";
    return std::to_string(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                          static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000);
}

void append_unavailable(std::string& body, const fs::path& path, std::string_view label, std::string_view source,
                        const std::string& reason, std::vector<std::string>& warnings) {
    body += fmt::format("file={} label={} source={} unavailable={}\n", utf8::lossy_path(path), label, source, reason);
    warnings.push_back(fmt::format("{} unavailable: {}", utf8::lossy_path(path), reason));
}

// Opens a log for reading without following a link in its last component,
// and without waiting on a FIFO.
Result<posix::UniqueFd> open_log(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd) return fd;
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return fail(std::string("refusing to read symlink"));
    }
    return fail(posix::errno_text(error));
}

// At most `max_bytes` from `offset` to the end.
Result<std::string> read_from(int fd, std::uint64_t offset, std::uint64_t max_bytes) {
    std::string data;
    data.resize(static_cast<std::size_t>(max_bytes));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(posix::errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

// What replaces the text of a tail that lost its context to a cut: the
// start of the first line when the window began inside it ("rization:
// Bearer eyJ..."), and the word a line cap cut in two
// ("https://bob:PASSW..."). The pipeline's patterns need the part the cut
// took, so the rest would pass them; like the body of a private key whose
// boundary was cut off, the whole part goes.
constexpr std::string_view cut_line_placeholder = "<redacted partial line>";
constexpr std::string_view cut_word_placeholder = "<redacted cut text>";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a tail, and whether a placeholder replaced part of it.
struct TailLine {
    std::string text;
    bool redacted = false;
};

// A line cut at the cap: its prefix up to the last blank stays (what follows
// a blank, a secret's own context included, is whole), the word the cut
// went through becomes the placeholder.
TailLine cut_line(std::string_view line) {
    std::string_view kept = utf8::prefix(line, tail_line_cap_bytes);
    std::size_t word = kept.size();
    while (word > 0 && !is_blank(kept[word - 1])) --word;
    TailLine out{std::string(kept.substr(0, word)), word < kept.size()};
    if (out.redacted) out.text += cut_word_placeholder;
    out.text += " [line truncated]";
    return out;
}

// Lines at each line feed (a carriage return before it dropped), each cut
// at the line cap.
std::vector<TailLine> split_lines(std::string_view text) {
    std::vector<TailLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool fed = end != std::string_view::npos;
        if (!fed) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (fed && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > tail_line_cap_bytes) {
            lines.push_back(cut_line(line));
        } else {
            lines.push_back({std::string(line), false});
        }
        start = end + 1;
    }
    return lines;
}

// Whether the byte before `offset` ends a line: then a window that starts
// at `offset` starts with a whole line.
bool starts_a_line(int fd, std::uint64_t offset) {
    if (offset == 0) return true;
    char before = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &before, 1, static_cast<off_t>(offset - 1));
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && before == '\n';
    }
}

bool has_control_or_backtick(std::string_view name) {
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c < 0x20 || c == 0x7F || c == '`') return true;
        // U+0080 to U+009F: C2 80 .. C2 9F.
        if (c == 0xC2 && at + 1 < name.size() && static_cast<unsigned char>(name[at + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

void append_tail_section_capped(std::string& body, const fs::path& path, std::string_view label,
                                std::string_view source, std::size_t max_lines, std::uint64_t max_bytes,
                                std::vector<std::string>& warnings, std::uint64_t& redactions) {
    auto fd = open_log(path);
    if (!fd) return append_unavailable(body, path, label, source, fd.error(), warnings);
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) {
        return append_unavailable(body, path, label, source, posix::errno_text(errno), warnings);
    }
    if (!S_ISREG(info.st_mode)) return append_unavailable(body, path, label, source, "not a regular file", warnings);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t offset = size > max_bytes ? size - max_bytes : 0;
    auto bytes = read_from(fd->get(), offset, max_bytes);
    const bool starts_mid_line = bytes && !bytes->empty() && !starts_a_line(fd->get(), offset);
    fd->reset();
    if (!bytes) return append_unavailable(body, path, label, source, bytes.error(), warnings);

    std::string text = utf8::lossy(*bytes);
    const bool bytes_truncated = size > max_bytes;
    std::vector<TailLine> lines = split_lines(text);
    // The window's first line lost its start when the window began inside it.
    if (starts_mid_line && !lines.empty()) lines.front() = {std::string(cut_line_placeholder), true};
    if (bytes_truncated) lines.insert(lines.begin(), {fmt::format("[tail truncated to last {} bytes]", max_bytes)});
    const bool lines_truncated = lines.size() > max_lines;
    if (lines_truncated) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
        lines.insert(lines.begin(), {fmt::format("[tail truncated to last {} lines]", max_lines)});
    }
    const bool truncated = bytes_truncated || lines_truncated;

    std::string content;
    for (const auto& line : lines) {
        content += line.text;
        content += '\n';
        if (line.redacted) ++redactions;
    }
    // A marker line is the tail's own; the cut key can only begin after it.
    const std::size_t key_from = truncated ? lines.front().text.size() + 1 : 0;
    const bool starts_with_partial = std::string_view(content).substr(key_from).starts_with(cut_line_placeholder);
    content = redact_cut_private_keys(content, key_from, redactions);
    // A key body that the window cut open swallows the partial line before
    // it in one placeholder, and counts as one.
    if (starts_with_partial && !std::string_view(content).substr(key_from).starts_with(cut_line_placeholder)) {
        --redactions;
    }

    body += fmt::format(
        "file={} label={} source={} size_bytes={} mtime_ms={} included_bytes={} included_lines={} "
        "truncated={}\n",
        utf8::lossy_path(path), label, source, size, mtime_text(info), bytes->size(), lines.size(), truncated);
    body += "```text\n";
    body += content;
    if (content.empty() || content.back() != '\n') body += '\n';
    body += "```\n";
}

std::vector<fs::path> newest_server_logs_in(const fs::path& directory, std::vector<std::string>& warnings) {
    posix::UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        if (errno != ENOENT) {
            warnings.push_back(fmt::format("backend session log dir unavailable: {} ({})", utf8::lossy_path(directory),
                                           posix::errno_text(errno)));
        }
        return {};
    }
    DIR* listing = ::fdopendir(dir_fd.get());
    if (listing == nullptr) {
        warnings.push_back(fmt::format("backend session log dir unavailable: {} ({})", utf8::lossy_path(directory),
                                       posix::errno_text(errno)));
        return {};
    }
    (void)dir_fd.release();  // the listing owns it now

    struct Candidate {
        struct timespec modified;
        fs::path path;
    };
    std::vector<Candidate> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!utf8::is_valid(name) || !name.starts_with("server-") || !name.ends_with(".log")) continue;
        if (has_control_or_backtick(name)) {
            warnings.push_back(
                fmt::format("ignored backend session log with an unprintable name in {}", utf8::lossy_path(directory)));
            continue;
        }
        const fs::path path = directory / std::string(name);
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            warnings.push_back(fmt::format("ignored backend session log symlink: {}", utf8::lossy_path(path)));
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            warnings.push_back(fmt::format("ignored non-regular backend session log: {}", utf8::lossy_path(path)));
            continue;
        }
        posix::UniqueFd file(
            ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!file) {
            warnings.push_back(fmt::format("ignored unreadable backend session log: {} ({})", utf8::lossy_path(path),
                                           posix::errno_text(errno)));
            continue;
        }
        candidates.push_back({info.st_mtim, path});
    }
    ::closedir(listing);

    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.path > b.path;
    });
    std::vector<fs::path> newest;
    for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) newest.push_back(std::move(candidates[i].path));
    return newest;
}

}  // namespace quon_lumora::diagnostics

/*
 * Ties a running process to an install tree by comparing the target of its /proc/PID/exe link with
 * the tree's path and with a list of interpreters. interpreters_of builds that list from the
 * tree's virtual environments, and the caller hands it to origin_of, which tests the path first
 * and the list second. A separate group parses /proc/PID/stat and /proc/stat for start ticks,
 * start time and zombie state, and reads the start time kept in a pid record. The helpers answer
 * nullopt on trouble, which callers turn into nullopt, false, Unknown or the incomplete flag.
 */
#include "backend/process_identity.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/posix/files.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <system_error>

namespace quon_lumora::backend::process_identity {

namespace fs = std::filesystem;

namespace {

// No pid_t can hold a value above this, so the lookups refuse such a pid before they build a /proc
// path from it.
constexpr std::uint32_t max_signed_pid = static_cast<std::uint32_t>(INT_MAX);
constexpr std::size_t max_exe_path_bytes = 4096;
constexpr std::string_view deleted_suffix = " (deleted)";
// What a valid file of each kind can hold: a venv's few "key = value" lines;
// one stat line (a command name of at most 64 bytes among numbers); the
// system's stat with a line per CPU and one count per interrupt.
constexpr std::size_t venv_config_max_bytes = 64 * 1024;
constexpr std::size_t proc_pid_stat_max_bytes = 4096;
constexpr std::size_t proc_stat_max_bytes = 16 * 1024 * 1024;

// Lines end at "\n"; a "\r" before it is dropped; the last line needs no
// line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so its buffer must outlive them. Blank lines are kept, which
    // keeps line positions right: "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Compares paths exactly, so it relies on callers passing canonical ones: "python" and "python3"
// linked to one file then become a single entry.
void add_unique(TreeInterpreters& result, const fs::path& path) {
    if (std::find(result.interpreters.begin(), result.interpreters.end(), path) == result.interpreters.end())
        result.interpreters.push_back(path);
}

// fs::canonical resolves symlinks and needs the file to exist, so none also covers a candidate
// name that is simply absent.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

void examine_environment(const fs::path& env, TreeInterpreters& result) {
    // Both the POSIX and the Windows layout are tried. Finding neither does not make the list
    // incomplete; only the base interpreters looked up below decide that.
    for (const auto& own : {env / "bin" / "python", env / "Scripts" / "python.exe"}) {
        if (auto canonical = canonical_or_none(own)) add_unique(result, *canonical);
    }
    auto config = posix::read_file(env / "pyvenv.cfg", {venv_config_max_bytes, "malformed pyvenv.cfg"});
    // Without the configuration the base interpreter's directory is unknown, and a process running
    // from there could not be told from a foreign one.
    if (!config) {
        result.incomplete = true;
        return;
    }
    std::optional<std::string> home;
    std::optional<std::string> short_version;
    for (auto line : split_lines(*config)) {
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = text::trim_ascii(line.substr(0, equals));
        auto value = text::trim_ascii(line.substr(equals + 1));
        if (key == "home") {
            home = std::string(value);
        } else if (key == "version_info") {
            // "3.12.4.final.0" splits into "3" and "12" and gives "3.12"; a value of just "3.12"
            // gives the same. Without a dot there is no minor version and the line is ignored.
            auto first_dot = value.find('.');
            if (first_dot == std::string_view::npos) continue;
            auto rest = value.substr(first_dot + 1);
            auto minor = rest.substr(0, rest.find('.'));
            short_version = std::string(value.substr(0, first_dot)) + "." + std::string(minor);
        }
    }
    if (!home) {
        result.incomplete = true;
        return;
    }
    // `home` is the directory of the base interpreter, not its file, so the usual names are tried
    // in it. With "3.12" the list also gets "python3.12" and "python3.12.exe".
    std::vector<std::string> names = {"python.exe", "python3.exe", "python", "python3"};
    if (short_version) {
        names.push_back("python" + *short_version);
        names.push_back("python" + *short_version + ".exe");
    }
    bool any = false;
    for (const auto& name : names) {
        if (auto canonical = canonical_or_none(fs::path(*home) / name)) {
            add_unique(result, *canonical);
            any = true;
        }
    }
    // A name that does not resolve is normal, but if none does, the base interpreter remains
    // unidentified.
    if (!any) result.incomplete = true;
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered) {
        // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
        // stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The path's components as text, the root as "/"; empty components (from
// a trailing separator) do not count.
std::vector<std::string> lowered_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        auto text = part.string();
        // "/opt/Lumora/" becomes "/", "opt", "lumora". If the empty last part were kept, a tree
        // written with a trailing slash would never match as a prefix.
        if (text.empty()) continue;
        parts.push_back(lower_ascii(text));
    }
    return parts;
}

// The fields of /proc/PID/stat after the command name: [0] is the state
// (field 3), [19] the start tick (field 22).
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    auto stat = posix::read_file(fs::path("/proc") / std::to_string(pid) / "stat",
                                 {proc_pid_stat_max_bytes, "malformed stat"});
    if (!stat) return std::nullopt;
    // The command name may itself hold spaces and parentheses, so the last ")" is the one that
    // ends it: "12 (a) b) S 1" leaves "S" and "1".
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !text::is_ascii_space(rest[end])) ++end;
        // After trailing white space, such as the final line feed, nothing is left and `end` is 0,
        // so no empty field is added.
        if (end > 0) fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

std::optional<std::uint64_t> boot_time_secs() {
    auto stat = posix::read_file("/proc/stat", {proc_stat_max_bytes, "malformed /proc/stat"});
    if (!stat) return std::nullopt;
    for (auto line : split_lines(*stat)) {
        if (!line.starts_with("btime ")) continue;
        auto value = text::trim_ascii(line.substr(6));
        std::uint64_t secs = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), secs);
        // The whole value must be digits; a number followed by other text counts as unreadable
        // rather than being cut short.
        if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return secs;
    }
    return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) {
    // std::from_chars does not accept a leading "+", so it is removed first: "+12.5" reads as
    // 12.5, while "12x" is refused because parsing stops before the end.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

TreeInterpreters interpreters_of(const fs::path& tree) {
    TreeInterpreters result;
    for (const char* name : {"morvane_lumora", ".venv"}) {
        std::error_code error;
        auto env = tree / name;
        // An absent environment is skipped without setting `incomplete`. A tree with neither
        // directory thus gives an empty but complete list, and origin_of then goes by location
        // alone.
        if (!fs::is_directory(env, error)) continue;
        examine_environment(env, result);
    }
    return result;
}

std::optional<std::string> executable_path(std::uint32_t pid) {
    if (pid > max_signed_pid) return std::nullopt;
    auto link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(max_exe_path_bytes, '\0');
    auto length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0) return std::nullopt;
    // readlink adds no terminating null and reports the byte count, so the buffer is cut to that
    // count.
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

std::string_view executable_named_path(std::string_view link_text) {
    // "/usr/bin/python3.12 (deleted)" yields "/usr/bin/python3.12"; a text that is nothing but the
    // suffix stays whole. The result is a view into the argument.
    if (link_text.size() > deleted_suffix.size() && link_text.ends_with(deleted_suffix))
        link_text.remove_suffix(deleted_suffix.size());
    return link_text;
}

ProcessOrigin origin_of(std::uint32_t pid, const fs::path& tree, const TreeInterpreters& interpreters) {
    if (pid > max_signed_pid) return ProcessOrigin::Unknown;
    auto exe = executable_path(pid);
    if (!exe || !utf8::is_valid(*exe)) return ProcessOrigin::Unknown;
    // An interpreter replaced at its path while the process runs (a system
    // Python upgrade) leaves the link reading "<path> (deleted)": the process
    // still runs what that path named when it started, so the path decides.
    const fs::path named(std::string(executable_named_path(*exe)));

    auto tree_parts = lowered_components(tree);
    auto exe_parts = lowered_components(named);
    // Whole components are compared, so "/opt/lumora" covers "/opt/lumora/bin/x" but not
    // "/opt/lumora2/x". The size test comes first because std::equal would otherwise read past the
    // end of exe_parts. The tree is compared as given, while the link holds a resolved path.
    if (exe_parts.size() >= tree_parts.size() && std::equal(tree_parts.begin(), tree_parts.end(), exe_parts.begin()))
        return ProcessOrigin::InsideTree;

    // With a gap in the list a miss proves nothing, so Foreign cannot be concluded and the process
    // is counted as the tree's.
    if (interpreters.incomplete) return ProcessOrigin::TreeInterpreter;
    const auto exe_text = lower_ascii(simplified(named));
    for (const auto& interpreter : interpreters.interpreters) {
        if (lower_ascii(simplified(interpreter)) == exe_text) return ProcessOrigin::TreeInterpreter;
    }
    return ProcessOrigin::Foreign;
}

std::string simplified(const fs::path& path) {
    auto text = path.string();
    // The UNC form must be tested first, since the shorter prefix matches it too.
    // "\\?\UNC\server\share" becomes "\\server\share", and "\\?\C:\x" becomes "C:\x".
    if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    if (text.starts_with("\\\\?\\")) return text.substr(4);
    return text;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    if (pid > max_signed_pid) return std::nullopt;
    auto fields = stat_fields(pid);
    // Index 19 needs at least 20 fields; a shorter line is treated as unreadable.
    if (!fields || fields->size() < 20) return std::nullopt;
    std::uint64_t ticks = 0;
    const auto& tick_text = (*fields)[19];
    auto [end, error] = std::from_chars(tick_text.data(), tick_text.data() + tick_text.size(), ticks);
    if (error != std::errc() || end != tick_text.data() + tick_text.size()) return std::nullopt;
    return ticks;
}

std::optional<double> process_start_time_secs(std::uint32_t pid) {
    const auto start = process_start_ticks(pid);
    if (!start) return std::nullopt;
    const std::uint64_t ticks = *start;
    auto boot = boot_time_secs();
    const long rate = ::sysconf(_SC_CLK_TCK);
    // sysconf reports failure as -1, and the test also keeps the division away from zero.
    if (!boot || rate <= 0) return std::nullopt;
    // With a boot time of 1700000000, 12345 ticks and a rate of 100, the result is 1700000123.45.
    return static_cast<double>(*boot) + static_cast<double>(ticks) / static_cast<double>(rate);
}

std::optional<double> recorded_pid_start_time(const fs::path& path) {
    auto content = posix::read_file(path, {pid_record_max_bytes, "malformed pid record"});
    if (!content) return std::nullopt;
    auto lines = split_lines(*content);
    // The pid on the first line is not looked at. "812\n1700000123.45\n" gives 1700000123.45,
    // while a record holding only a pid gives none.
    if (lines.size() < 2) return std::nullopt;
    return parse_number(text::trim_ascii(lines[1]));
}

bool is_zombie(std::uint32_t pid) {
    if (pid > max_signed_pid) return false;
    if (auto fields = stat_fields(pid); fields && !fields->empty()) return (*fields)[0] == "Z";
    // No readable entry: the process is gone or was never visible to us.
    return false;
}

const char* origin_name(ProcessOrigin origin) {
    switch (origin) {
        case ProcessOrigin::InsideTree: return "InsideTree";
        case ProcessOrigin::TreeInterpreter: return "TreeInterpreter";
        case ProcessOrigin::Foreign: return "Foreign";
        case ProcessOrigin::Unknown: return "Unknown";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "Unknown";
}

}  // namespace quon_lumora::backend::process_identity

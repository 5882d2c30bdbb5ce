// Whether a process found in a pid record belongs to an install tree: its
// executable lies inside the tree, or it is one of the Python interpreters
// the tree's virtual environments run on. Also the process start times,
// the start time a pid record holds, and the zombie state. Everything is
// read from /proc; nothing here keeps state or fails: every problem is
// folded into the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::backend::process_identity {

struct TreeInterpreters {
    // Canonical paths, each once, in discovery order.
    std::vector<std::filesystem::path> interpreters;
    // Some interpreter of the tree could not be determined, so no process
    // can be excluded by comparing against the list.
    bool incomplete = false;
};

enum class ProcessOrigin { InsideTree, TreeInterpreter, Foreign, Unknown };

// The interpreters of the environments "morvane_lumora" and ".venv" in
// `tree`: their own bin/python (and Scripts/python.exe) and the base
// interpreters named by the "home" and "version_info" lines of their
// pyvenv.cfg.
TreeInterpreters interpreters_of(const std::filesystem::path& tree);

ProcessOrigin origin_of(std::uint32_t pid, const std::filesystem::path& tree, const TreeInterpreters& interpreters);

// The path without a Windows extended-length prefix.
std::string simplified(const std::filesystem::path& path);

// Seconds since the unix epoch: boot time plus the start tick of the
// process divided by the clock-tick rate. None for a pid above the signed
// 32-bit range or a process that cannot be read.
std::optional<double> process_start_time_secs(std::uint32_t pid);

// The start tick of the process since boot (field 22 of /proc/PID/stat): a
// value no change of the wall clock moves, which tells a process from a
// later one on the same pid. None as for `process_start_time_secs`.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// A pid record holds a pid and a start time, a line each; a larger file is
// no record and is not read.
inline constexpr std::size_t pid_record_max_bytes = 4096;

// The second line of a pid record, trimmed and read as a number.
std::optional<double> recorded_pid_start_time(const std::filesystem::path& path);

bool is_zombie(std::uint32_t pid);

// The executable of a process, at most 4096 bytes; none when it cannot be
// read (another user's process, a zombie, an exited one).
std::optional<std::string> executable_path(std::uint32_t pid);

// The path an executable link names: the kernel marks a file unlinked or
// replaced since the exec with a trailing " (deleted)", which is dropped.
std::string_view executable_named_path(std::string_view link_text);

// Readable name of a verdict, for logs and tests.
const char* origin_name(ProcessOrigin origin);

}  // namespace quon_lumora::backend::process_identity

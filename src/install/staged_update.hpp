// What an interrupted background update of the backend left in its home:
// a staging area, a backup of the runtime it replaced with a journal, and
// confirmed or rolled-back markers. At launch and before every update the
// shell forgets a confirmed or rolled-back backup, restores the previous
// runtime of an unconfirmed activation, or defers while a backend still
// runs from the install tree. It never reads the runtimes themselves.
#pragma once

#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon_lumora::install::staged_update {

namespace fs = std::filesystem;

// The runtime entries an activation may replace, in the order they are
// handled; the first four live in the backend home, the rest beside it.
struct RuntimeEntry {
    const char* name;
    bool beside_home;
};
inline constexpr RuntimeEntry runtime_entries[] = {
    {"morvane_lumora", false}, {".venv_t5_530", false}, {".venv_t5_550", false},
    {".venv_t5_510", false},   {"node", true},          {"llama.cpp", true},
    {"whisper.cpp", true},
};

// One restore run's successful renames, undone in reverse when a later one fails.
using MoveLog = std::vector<std::pair<fs::path, fs::path>>;

// How entries are renamed; the system's rename unless a test fails one.
using RenameFn = std::function<Status(const fs::path& from, const fs::path& to)>;

struct Options {
    RenameFn rename;
};

// At every launch, under the runtime launch lock: stale trash, the failed
// marker and the staging area go, then the backup is reconciled. Failures
// are only logged.
void reconcile_legacy_at_launch(const fs::path& home);

// Before every backend update, under the runtime launch lock: an error text
// ends the update.
Status reconcile_before_update(const fs::path& home);

// The decision core over the backup ".update-prev".
Status roll_back_unconfirmed_with(const fs::path& home, bool in_use, const Options& options = {});

// Whether a backend process may still run from the install tree.
bool live_tree_in_use(const fs::path& home);

// What the in-use test asks of the system about one pid; the process
// identity module answers by default.
struct PidQueries {
    // The running process's start time in seconds since the epoch; none when
    // the system does not say.
    std::function<std::optional<double>(std::uint32_t pid)> start_time;
    // Alive by the null signal (any failure but "no such process" counts).
    std::function<bool(std::uint32_t pid)> alive;
    // Not a zombie, and running from the tree or its interpreters (or of an
    // origin that cannot be told).
    std::function<bool(std::uint32_t pid)> may_run_tree;
};
bool live_tree_in_use(const fs::path& home, const PidQueries& queries);

// The pids that pid records in `home` name, after dropping reused ones,
// 0 and 1, ascending and without repeats.
std::vector<std::uint32_t> recorded_candidate_pids(
    const fs::path& home, const std::function<std::optional<double>(std::uint32_t)>& start_time);

void discard_stage(const fs::path& home);

Status rename_tracked(const fs::path& from, const fs::path& to, MoveLog& log, const RenameFn& rename = {});

void remove_stale_trash(const fs::path& home);

// ".update-rollback-{label}-{pid}-{unix ns}-{sequence}".
std::string trash_name(std::string_view label);

}  // namespace quon_lumora::install::staged_update

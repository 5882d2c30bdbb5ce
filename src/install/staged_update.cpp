/*
 * Settles what a staged background update left in the backend home: a stage folder, a backup of
 * the previous runtime with its journal, and trash folders. `reconcile_legacy_at_launch` and
 * `reconcile_before_update` are the ways in; both discard the stage and hand the backup to
 * `roll_back_unconfirmed_with`, which drops it or restores it. Whether the live runtime may be
 * moved depends on `live_tree_in_use`, which checks the pids recorded in the home. Folders to be
 * dropped are mostly renamed to a unique trash name first and deleted in the background, and trash
 * that survives is collected at a later launch.
 */
#include "install/staged_update.hpp"

#include "backend/process_identity.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/tree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ranges>
#include <set>
#include <signal.h>
#include <thread>

namespace quon_lumora::install::staged_update {

namespace {

// Shared by all threads of the process; it keeps two trash names apart even when the clock gives
// both the same time.
std::atomic<std::uint64_t> trash_sequence{0};

constexpr const char* stage_name = ".update-stage";
constexpr const char* backup_name = ".update-prev";
constexpr const char* journal_name = "PENDING.json";
constexpr const char* trash_prefix = ".update-rollback-";

// A bare relative name has an empty parent and a root is its own parent; in both cases the home
// itself is returned.
fs::path parent_of(const fs::path& home) {
    const fs::path parent = home.parent_path();
    return parent.empty() || parent == home ? home : parent;
}

fs::path live_location(const fs::path& home, const RuntimeEntry& entry) {
    return (entry.beside_home ? parent_of(home) : home) / entry.name;
}

// Whether anything is at `path`, links followed (a dangling link is nothing).
bool exists_followed(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Whether anything is at `path` itself, a link included.
bool exists_here(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Links are followed, and an error reads as "not a directory".
bool is_dir(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A rename cannot cross file systems or replace a folder that has contents, so callers must first
// clear the target.
Status system_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
    return {};
}

// The journal's names; none when it is missing or unusable.
std::optional<std::vector<std::string>> read_journal(const fs::path& path) {
    // A list of the entry names of one backend home.
    constexpr std::size_t journal_max_bytes = 1024 * 1024;
    auto text = posix::read_file(path, {journal_max_bytes, json::too_large_text(journal_max_bytes)});
    if (!text) return std::nullopt;
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<std::string> names;
    const json::Json* entries = json::present(*parsed, "previous_entries");
    // A journal without the list is still usable and yields an empty list, while a list of the
    // wrong type, or one name that is not a string, makes the whole journal unusable.
    if (entries == nullptr) return names;
    if (!entries->is_array()) return std::nullopt;
    for (const auto& name : *entries) {
        if (!name.is_string()) return std::nullopt;
        names.push_back(name.get<std::string>());
    }
    return names;
}

// An unsigned 32-bit decimal: one optional "+", digits only, no overflow.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
        // "4294967295" passes, "4294967296" does not.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The pid text a record's name carries, or none for any other name.
std::optional<std::string_view> pid_text_of(std::string_view name) {
    constexpr std::string_view starting = "lumora-starting-";
    constexpr std::string_view marker = ".marker";
    // 23 is the length of prefix and suffix together (16 + 7), so the subtraction cannot wrap;
    // "lumora-starting-77.marker" gives "77".
    if (name.starts_with(starting) && name.ends_with(marker) && name.size() >= 23) {
        return name.substr(starting.size(), name.size() - starting.size() - marker.size());
    }
    constexpr std::string_view prefix = "lumora-";
    constexpr std::string_view suffix = ".pid";
    if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= 11) {
        std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Only what follows the last dash is the pid: "lumora-8000-4242.pid" gives "4242", and
        // "lumora-4242.pid" gives the same.
        if (const auto dash = middle.rfind('-'); dash != std::string_view::npos) middle = middle.substr(dash + 1);
        return middle;
    }
    return std::nullopt;
}

void quarantine_confirmed_previous(const fs::path& home, const RenameFn& rename) {
    const fs::path trash = home / trash_name("confirmed");
    // The rename takes the backup away in one step. Deleted in place, an interrupted removal could
    // lose CONFIRMED.json before the journal, and the rest would look like an unconfirmed update.
    if (rename(home / backup_name, trash)) {
        posix::remove_tree_in_background(trash);
    } else {
        log::warn("[staged-update] could not quarantine the confirmed backup, leaving it for the next launch");
    }
}

}  // namespace

// Each label gets the same prefix, which is what `remove_stale_trash` looks for. Pid, time and
// sequence make the name unique across runs and within one; a clock set before the epoch counts as
// 0.
std::string trash_name(std::string_view label) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0
                           ? std::uint64_t{0}
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const std::uint64_t sequence = trash_sequence.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("{}{}-{}-{}-{}", trash_prefix, label, ::getpid(), nanos, sequence);
}

// An empty `rename` means the system call. A move enters the log only after it succeeded, so the
// log holds exactly what an undo has to reverse.
Status rename_tracked(const fs::path& from, const fs::path& to, MoveLog& log, const RenameFn& rename) {
    const Status moved = rename ? rename(from, to) : system_rename(from, to);
    QL_TRY_WITH(("{} -> {}: {}", from.string(), to.string()), moved);
    log.emplace_back(from, to);
    return {};
}

// Lists first and deletes afterwards on a detached thread, so the caller does not wait for the
// deletion. A home that cannot be listed is left alone.
void remove_stale_trash(const fs::path& home) {
    std::error_code error;
    fs::directory_iterator listing(home, error);
    if (error) return;
    std::vector<fs::path> found;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (utf8::is_valid(name) && name.starts_with(trash_prefix)) found.push_back(it->path());
    }
    if (found.empty()) return;
    try {
        // The thread outlives this call, so it must own the list of paths rather than refer to it.
        std::thread([found = std::move(found)] {
            for (const auto& path : found)
                may_fail(posix::remove_tree(path), "a folder left behind is removed at the next start");
        }).detach();
    } catch (const std::system_error&) {
        // Left for the next launch.
    }
}

void discard_stage(const fs::path& home) {
    const fs::path stage = home / stage_name;
    if (!exists_here(stage)) return;
    const fs::path trash = home / trash_name("stage");
    // After the rename the stage name is free at once; if the rename fails, the stage is deleted
    // under its own name.
    if (system_rename(stage, trash)) {
        posix::remove_tree_in_background(trash);
    } else {
        posix::remove_tree_in_background(stage);
    }
}

// Checks run from the cheapest outcome to the one that moves the live runtime: a confirmed or
// already rolled-back backup is only dropped, an empty one removed, and a restore is put off while
// the runtime is in use. Success therefore does not mean something was restored, and a deferred
// backup stays in place with its journal.
Status roll_back_unconfirmed_with(const fs::path& home, bool in_use, const Options& options) {
    const RenameFn rename = options.rename ? options.rename : RenameFn(system_rename);
    const fs::path backup = home / backup_name;

    // Comes before the `in_use` check because dropping a confirmed backup does not touch the live
    // runtime.
    if (is_plain_file(backup / "CONFIRMED.json")) {
        quarantine_confirmed_previous(home, rename);
        return {};
    }
    if (is_plain_file(backup / "ROLLED_BACK.json")) {
        may_fail(posix::remove_tree(backup), "a rolled-back backup left behind is removed at the next reconciliation");
        return {};
    }

    const auto journal = read_journal(backup / journal_name);
    std::vector<std::string> backed_up;
    // What the backup really holds stands in for the journal when that is unusable or names
    // nothing.
    for (const auto& entry : runtime_entries) {
        if (exists_followed(backup / entry.name)) backed_up.emplace_back(entry.name);
    }
    if (!journal && backed_up.empty()) {
        if (is_dir(backup))
            may_fail(posix::remove_tree(backup),
                     "a backup with nothing to restore left behind is removed at the next reconciliation");
        return {};
    }

    if (in_use) {
        log::info("[staged-update] runtime still in use, deferring the rollback decision");
        return {};
    }

    const std::vector<std::string> restore = journal && !journal->empty() ? *journal : backed_up;
    const auto listed = [&](std::string_view name) { return std::ranges::find(restore, name) != restore.end(); };

    // A journal that names nothing, beside a backup that holds nothing, has
    // nothing to bring back: the live runtime stays as it is rather than
    // being moved away with nothing to replace it.
    const bool restores_something = std::ranges::any_of(runtime_entries, [&](const RuntimeEntry& entry) {
        return listed(entry.name) && exists_followed(backup / entry.name);
    });
    if (!restores_something) {
        may_fail(posix::remove_tree(backup),
                 "a backup with nothing to restore left behind is removed at the next reconciliation");
        return {};
    }

    log::info("[staged-update] restoring the runtime a background update replaced");
    // The trash lies inside the home and is made before the first move, so failing to create it
    // leaves the live runtime as it was.
    const fs::path trash = home / trash_name("rollback");
    QL_TRY(posix::create_directories_with_modes(trash, posix::private_dir_mode));

    MoveLog moves;
    Status outcome;
    for (const auto& entry : runtime_entries) {
        const fs::path saved = backup / entry.name;
        const fs::path live = live_location(home, entry);
        if (listed(entry.name)) {
            // Listed but not in the backup: the live entry stays, since nothing could replace it.
            if (!exists_followed(saved)) continue;
            // A dangling link counts here too, so it is moved aside with the rest. Moving the live
            // entry out first is needed because a folder with contents cannot be renamed over.
            if (exists_here(live)) {
                outcome = rename_tracked(live, trash / entry.name, moves, rename);
                if (!outcome) break;
            }
            outcome = rename_tracked(saved, live, moves, rename);
            if (!outcome) break;
        } else if (!entry.beside_home && exists_here(live)) {
            // Created by the activation, so it leaves the live runtime. Entries
            // beside the home are shared with other tools and never moved
            // unless the journal names them.
            outcome = rename_tracked(live, trash / entry.name, moves, rename);
            if (!outcome) break;
        }
    }

    if (!outcome) {
        // The bindings are swapped on purpose: each logged pair is (source, target), so `to` is
        // where the entry came from. Newest first matters: after live to trash and saved to live,
        // the saved entry must go back to the backup before the old live one can return to its
        // place.
        for (const auto& [to, from] : std::views::reverse(moves))
            may_fail(rename(from, to),
                     "the journal stays, so the next reconciliation restores what this one could not");
        return outcome;
    }

    std::error_code ignored;
    // The journal goes before the rest because `reconcile_before_update` takes a remaining journal
    // as an unfinished rollback.
    fs::remove(backup / journal_name, ignored);
    may_fail(posix::remove_tree(backup),
             "the journal is gone, so the backup left behind is only taken for a stale one");
    posix::remove_tree_in_background(trash);
    return {};
}

// Collects pids from the record names in the home and from the first line of "lumora.pid", and
// returns them sorted, without duplicates. Records whose process has clearly been replaced are
// left out; with either start time unknown, the pid stays in.
std::vector<std::uint32_t> recorded_candidate_pids(
    const fs::path& home, const std::function<std::optional<double>(std::uint32_t)>& start_time) {
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> candidates;
    std::error_code error;
    fs::directory_iterator listing(home, error);
    if (!error) {
        for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string name = it->path().filename().string();
            if (!utf8::is_valid(name)) continue;
            const auto pid_text = pid_text_of(name);
            if (!pid_text) continue;
            const auto pid = parse_pid(*pid_text);
            if (!pid) continue;
            // Noted before the start time is compared, so a pid rejected below is not brought back
            // by "lumora.pid".
            seen.insert(*pid);
            // Larger values do not fit a signed 32-bit pid, so no start time is looked up; they
            // stay candidates, and `live_tree_in_use` counts them as in use.
            if (*pid <= INT32_MAX) {
                const auto recorded = backend::process_identity::recorded_pid_start_time(it->path());
                const auto running = start_time ? start_time(*pid) : std::nullopt;
                // The pid now belongs to another process.
                if (recorded && running && std::fabs(*running - *recorded) > 1.0) continue;
            }
            candidates.push_back(*pid);
        }
    }
    if (auto text = posix::read_file(home / "lumora.pid",
                                     {backend::process_identity::pid_record_max_bytes, "malformed pid record"})) {
        const std::string_view first = std::string_view(*text).substr(0, std::string_view(*text).find('\n'));
        if (const auto pid = parse_pid(text::trim_ascii(first)); pid && !seen.contains(*pid)) {
            candidates.push_back(*pid);
        }
    }
    // Signalling pid 0 addresses the caller's own process group and pid 1 is the system's first
    // process, so neither can stand for a backend.
    std::erase_if(candidates, [](std::uint32_t pid) { return pid <= 1; });
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Leans towards "in use": one candidate that is alive and may run the tree is enough, and the
// search stops there.
bool live_tree_in_use(const fs::path& home, const PidQueries& queries) {
    for (const std::uint32_t pid : recorded_candidate_pids(home, queries.start_time)) {
        // Beyond what a signal can name: it cannot be told dead, so it counts.
        if (pid > INT32_MAX) return true;
        if (!queries.alive(pid)) continue;
        if (queries.may_run_tree(pid)) return true;
    }
    return false;
}

bool live_tree_in_use(const fs::path& home) {
    const auto interpreters = backend::process_identity::interpreters_of(home);
    PidQueries queries;
    queries.start_time = backend::process_identity::process_start_time_secs;
    // Signal 0 only tests for existence. Just ESRCH proves the process gone; a refusal such as
    // EPERM means it exists.
    queries.alive = [](std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; };
    // A zombie no longer runs code, so it does not block. Of the rest only an origin of `Foreign`
    // clears a process; any other answer counts as using the tree.
    queries.may_run_tree = [&](std::uint32_t pid) {
        return !backend::process_identity::is_zombie(pid) &&
               backend::process_identity::origin_of(pid, home, interpreters) !=
                   backend::process_identity::ProcessOrigin::Foreign;
    };
    return live_tree_in_use(home, queries);
}

void reconcile_legacy_at_launch(const fs::path& home) {
    // Runs before the steps below create trash of their own, so it handles only folders already
    // there.
    remove_stale_trash(home);
    std::error_code ignored;
    fs::remove(home / ".update-failed.json", ignored);
    discard_stage(home);
    if (is_dir(home / backup_name)) {
        // A failed restore is logged and does not stop the launch.
        if (auto restored = roll_back_unconfirmed_with(home, live_tree_in_use(home)); !restored) {
            log::warn("[staged-update] could not restore the previous runtime: {}", restored.error());
        }
    }
}

// Unlike the launch path, this one reports failure, so an update does not start over an unfinished
// earlier one. With neither a backup folder nor a stage it succeeds at once.
Status reconcile_before_update(const fs::path& home) {
    static constexpr const char* waiting =
        "An unfinished background update from an earlier release is still waiting on a running backend. Quit "
        "Vireth Lumora, reopen it, and update again.";
    if (!is_dir(home / backup_name) && !exists_here(home / stage_name)) return {};
    // Checked before the stage is discarded, so a running backend leaves everything untouched; it
    // also justifies passing false for `in_use` below.
    if (live_tree_in_use(home)) return fail(waiting);
    discard_stage(home);
    QL_TRY(roll_back_unconfirmed_with(home, false));
    // The rollback can return success with the backup still there, for example when a confirmed
    // one could not be renamed, so the journal itself is checked.
    if (is_plain_file(home / backup_name / journal_name)) return fail(waiting);
    return {};
}

}  // namespace quon_lumora::install::staged_update

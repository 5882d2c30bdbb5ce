/*
 * Keeps the in-memory history of install, update, repair and backend runs, together with the
 * latest preflight result and authentication failure. Beginning an attempt or a managed backend
 * session files a fresh summary and returns a handle that carries its ids and a log writer. Later
 * calls use those ids to find the summary again, and do nothing when it has been replaced or
 * trimmed. Changes go through with_history, which holds the state's mutex for one short step, so
 * log writers are created only after that step has ended. Readers take a copy with clone_snapshot
 * instead of holding the lock.
 */
#include "diagnostics/state.hpp"

#include "diagnostics/backend_home.hpp"
#include "diagnostics/records.hpp"

#include <algorithm>
#include <utility>

namespace quon_lumora::diagnostics {

namespace {

// Runs one in-memory change under the history lock. Record operations never
// fail: whatever goes wrong inside (in practice only an allocation failure)
// drops this one record and leaves the lock released for the next caller.
template <class Change>
void with_history(DiagnosticsSnapshot& state, Change&& change) noexcept {
    try {
        // The change runs with the mutex held, so it must not call a record function or create a
        // log writer, because both come back here for the same mutex.
        std::lock_guard lock(state.mutex);
        change(static_cast<RunHistory&>(state));
    } catch (...) {
    }
}

// Absent text stays absent, so a reader can still tell "nothing was recorded" from an empty
// message.
std::optional<std::string> capped(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    return cap_recorded_text(*text);
}

// Makes room for one more element, so it has to be called just before the append. With a limit of
// 3 and 5 elements it erases 5 - 3 + 1 = 3, leaving 2, and the append brings the list back to 3. A
// list below the limit is left alone. The limit must be at least 1, since 0 would ask for one more
// element than the list has.
template <class T>
void drop_oldest_beyond(std::vector<T>& list, std::size_t limit) {
    if (list.size() >= limit)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit + 1));
}

// The summary an attempt handle records into; none when the attempt has left
// its slot (a later attempt of the same slot began) or was never filed.
AttemptSummary* find_attempt(RunHistory& history, const AttemptLog& log) {
    // A group id alone decides where to search; the flow is not looked at for repair attempts. The
    // pointer returned refers into the history's own lists, so it may be used only inside the same
    // with_history change.
    if (log.repair_group_id) {
        for (auto& group : history.repair_groups) {
            if (group.repair_group_id != *log.repair_group_id) continue;
            for (auto& attempt : group.attempts) {
                if (attempt.attempt_id == log.attempt_id) return &attempt;
            }
            // The group is still there but has trimmed this attempt, so there is nothing left to
            // record into.
            return nullptr;
        }
        return nullptr;
    }
    // Any flow but "update" maps to the install slot, the same rule by which begin_attempt files
    // it. install_history is not searched, so a step reported late by a superseded install attempt
    // is dropped.
    auto& slot = log.flow == "update" ? history.update : history.install;
    if (slot && slot->attempt_id == log.attempt_id) return &*slot;
    return nullptr;
}

// Copies the ids out of the summary, so begin_attempt has to call it before it moves the summary
// into the history.
SegmentOwner owner_of_new_attempt(const AttemptSummary& attempt) {
    if (!attempt.repair_group_id) {
        if (attempt.flow == "update") return segment_owner::Update{attempt.attempt_id};
        if (attempt.flow == "install") return segment_owner::Install{attempt.attempt_id};
    } else if (attempt.child_type) {
        return segment_owner::Repair{*attempt.repair_group_id, attempt.attempt_id, *attempt.child_type};
    }
    return segment_owner::Install{attempt.attempt_id};
}

// Shared body of the step, progress and marker recorders, which differ only in the member pointer
// that picks the list. The text is capped before it is pushed, so one long line cannot fill the
// history, while push itself limits the number of lines.
void record_into(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text,
                 CappedStrings AttemptSummary::*list) {
    with_history(state, [&](RunHistory& history) {
        if (auto* attempt = find_attempt(history, log)) (attempt->*list).push(cap_recorded_text(text));
    });
}

// Calls `visit` on every list of segment paths that belongs to `owner`.
template <class Visit>
void for_each_segment_list(RunHistory& history, const SegmentOwner& owner, Visit&& visit) {
    std::visit(
        [&](const auto& who) {
            using Who = std::decay_t<decltype(who)>;
            if constexpr (std::is_same_v<Who, segment_owner::Install>) {
                if (history.install && history.install->attempt_id == who.attempt_id) {
                    visit(history.install->log_segments);
                }
                // Starting a new install moves the previous summary into this list, and its log
                // paths may still have to be added or forgotten afterwards. Unlike find_attempt,
                // the search therefore covers the earlier installs too.
                for (auto& earlier : history.install_history) {
                    if (earlier.attempt_id == who.attempt_id) visit(earlier.log_segments);
                }
            } else if constexpr (std::is_same_v<Who, segment_owner::Update>) {
                if (history.update && history.update->attempt_id == who.attempt_id) {
                    visit(history.update->log_segments);
                }
            } else if constexpr (std::is_same_v<Who, segment_owner::Repair>) {
                auto group = std::ranges::find(history.repair_groups, who.repair_group_id,
                                               &RepairGroupSummary::repair_group_id);
                // A trimmed group or attempt has no list left, so visit is not called and the path
                // goes unrecorded.
                if (group == history.repair_groups.end()) return;
                auto attempt = std::ranges::find(group->attempts, who.attempt_id, &AttemptSummary::attempt_id);
                if (attempt != group->attempts.end()) visit(attempt->log_segments);
            } else {
                if (history.backend && history.backend->session_id == who.session_id) {
                    visit(history.backend->log_segments);
                }
            }
        },
        owner);
}

}  // namespace

// Keeps the newest items and counts what was pushed out. With a cap of 3, five pushes leave the
// third to fifth text and omitted at 2. A list filled only through here never exceeds the cap, so
// each push on a full list removes exactly one item and the count stays exact.
void CappedStrings::push(std::string text) {
    if (items.size() >= capped_list_items) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - capped_list_items + 1));
        ++omitted;
    }
    items.push_back(std::move(text));
}

// Several callers ask for the time while holding the history lock, so an injected clock must not
// call any of the record functions.
std::uint64_t DiagnosticsSnapshot::now_ms() const { return options.clock ? options.clock() : unix_millis(); }

std::filesystem::path DiagnosticsSnapshot::logs_dir() const {
    return options.lumora_home.value_or(lumora_dir()) / "logs";
}

std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state() { return new_diagnostics_state(DiagnosticsOptions{}); }

std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state(DiagnosticsOptions options) {
    auto state = std::make_shared<DiagnosticsSnapshot>();
    // The options go in first, because app_version is taken from them and now_ms asks their clock.
    // Unlike the record functions, this one lets an exception through to the caller.
    state->options = std::move(options);
    state->app_session_id = new_id("app");
    state->app_version = state->options.app_version;
    state->app_started_at_ms = state->now_ms();
    return state;
}

// The copy is made under the lock and belongs to the caller, who can then format it or read files
// at leisure without blocking the recorders. If copying fails, nothing is thrown and the caller
// gets whatever had been copied until then.
RunHistory clone_snapshot(DiagnosticsSnapshot& state) noexcept {
    RunHistory copy;
    with_history(state, [&](RunHistory& history) { copy = history; });
    return copy;
}

// --- attempts -----------------------------------------------------------

AttemptLog begin_attempt(DiagnosticsSnapshot& state, std::string_view flow, std::optional<std::string> repair_group_id,
                         std::optional<std::string> child_type) noexcept {
    AttemptLog log;
    try {
        AttemptSummary attempt;
        attempt.flow = std::string(flow);
        // child_type is read here and moved from two lines below, so the id has to be made first.
        attempt.attempt_id = new_id(child_type ? std::string_view(*child_type) : flow);
        attempt.repair_group_id = std::move(repair_group_id);
        attempt.child_type = std::move(child_type);
        attempt.started_at_ms = state.now_ms();

        // The handle, the owner, the kind and the start time are copied now because the change
        // below moves the attempt into the history. The writer gets the same start time as the
        // summary.
        log.flow = attempt.flow;
        log.attempt_id = attempt.attempt_id;
        log.repair_group_id = attempt.repair_group_id;
        log.child_type = attempt.child_type;
        const SegmentOwner owner = owner_of_new_attempt(attempt);
        const std::string kind = attempt.repair_group_id ? std::string("repair") : attempt.flow;
        const std::uint64_t started_at_ms = attempt.started_at_ms;

        with_history(state, [&](RunHistory& history) {
            if (attempt.repair_group_id) {
                // The group is created if the history does not hold it. Its reference stays valid
                // here because only its own attempts list changes, not the list of groups.
                auto& group = ensure_repair_group(history, *attempt.repair_group_id, state.now_ms());
                drop_oldest_beyond(group.attempts, repair_attempt_items);
                group.attempts.push_back(std::move(attempt));
            } else if (attempt.flow == "update") {
                history.update = std::move(attempt);
            } else {
                if (history.install) {
                    // Only the replaced install attempt enters install_history; the current one
                    // stays in its slot and does not count towards the limit.
                    drop_oldest_beyond(history.install_history, install_history_items);
                    history.install_history.push_back(std::move(*history.install));
                }
                history.install = std::move(attempt);
            }
        });
        // The writer reports its first segment to the history, so the lock
        // must be free by now.
        log.writer = new_phase_log_writer(state, owner, kind, started_at_ms, std::nullopt);
    } catch (...) {
    }
    return log;
}

AttemptLog begin_repair_child(DiagnosticsSnapshot& state, std::string_view repair_group_id,
                              std::string_view child_type) noexcept {
    // Building the two strings can throw before begin_attempt is entered, outside its own handler.
    // Without this one the exception would hit noexcept and end the process.
    try {
        return begin_attempt(state, "repair", std::string(repair_group_id), std::string(child_type));
    } catch (...) {
        return {};
    }
}

// May be called more than once for an attempt: the first end time stays, a later status or error
// replaces the earlier one, and an absent value erases nothing. Finishing at 5000 and again at
// 6000 with an error keeps 5000 and adds the error. Once set, the intentional mark is not cleared.
void finish_attempt(DiagnosticsSnapshot& state, const AttemptLog& log, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error) noexcept {
    with_history(state, [&](RunHistory& history) {
        auto* attempt = find_attempt(history, log);
        if (!attempt) return;
        if (!attempt->ended_at_ms) attempt->ended_at_ms = state.now_ms();
        if (exit_status) attempt->exit_status = capped(std::move(exit_status));
        if (intentional_stop) attempt->intentional_stop = true;
        if (last_error) attempt->last_error = capped(std::move(last_error));
    });
}

void record_step(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept {
    record_into(state, log, text, &AttemptSummary::steps);
}

void record_progress(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept {
    record_into(state, log, text, &AttemptSummary::progress_details);
}

void record_diag_marker(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept {
    record_into(state, log, text, &AttemptSummary::diag_markers);
}

void record_elevation_packages(DiagnosticsSnapshot& state, const AttemptLog& log,
                               const std::vector<std::string>& packages) noexcept {
    with_history(state, [&](RunHistory& history) {
        auto* attempt = find_attempt(history, log);
        if (!attempt) return;
        // The list is built aside and moved in at the end, so a failure while copying leaves the
        // previous list whole. Only the first elevation_package_items names are kept, and each
        // call replaces the list rather than adding to it.
        std::vector<std::string> kept;
        const std::size_t count = std::min(packages.size(), elevation_package_items);
        kept.reserve(count);
        for (std::size_t i = 0; i < count; ++i) kept.push_back(cap_recorded_text(packages[i]));
        attempt->elevation_packages = std::move(kept);
    });
}

// --- repair groups --------------------------------------------------------

std::string begin_repair_group(DiagnosticsSnapshot& state) noexcept {
    std::string id;
    try {
        id = new_id("repair");
    } catch (...) {
        // An empty id tells the caller that no group was begun.
        return id;
    }
    with_history(state, [&](RunHistory& history) {
        drop_oldest_beyond(history.repair_groups, repair_group_items);
        RepairGroupSummary group;
        group.repair_group_id = id;
        group.started_at_ms = state.now_ms();
        history.repair_groups.push_back(std::move(group));
    });
    // The id is returned even if filing the group failed; ensure_repair_group then creates the
    // group when its first child begins or when it is finished.
    return id;
}

// Needs the history lock, and the reference it returns is valid only until the list of groups
// changes. A group created here starts at now_ms. The list is not trimmed here; the next
// begin_repair_group does that, which is why drop_oldest_beyond can remove several at once.
RepairGroupSummary& ensure_repair_group(RunHistory& history, std::string_view repair_group_id, std::uint64_t now_ms) {
    auto found = std::ranges::find(history.repair_groups, repair_group_id, &RepairGroupSummary::repair_group_id);
    if (found != history.repair_groups.end()) return *found;
    RepairGroupSummary group;
    group.repair_group_id = std::string(repair_group_id);
    group.started_at_ms = now_ms;
    return history.repair_groups.emplace_back(std::move(group));
}

void finish_repair_group(DiagnosticsSnapshot& state, std::string_view repair_group_id, std::string_view final_status,
                         std::optional<std::string> last_error) noexcept {
    with_history(state, [&](RunHistory& history) {
        const std::uint64_t now = state.now_ms();
        auto& group = ensure_repair_group(history, repair_group_id, now);
        // Unlike finish_attempt, the last call wins: end time, status and error are all replaced,
        // and a call without an error clears an earlier one.
        group.ended_at_ms = now;
        group.final_status = cap_recorded_text(final_status);
        group.last_error = capped(std::move(last_error));
    });
}

// --- backend session --------------------------------------------------------

BackendLog begin_backend_session(DiagnosticsSnapshot& state, std::uint16_t requested_port,
                                 std::uint64_t generation) noexcept {
    BackendLog log;
    try {
        log.session_id = new_id("backend");
        const std::uint64_t started_at_ms = state.now_ms();
        with_history(state, [&](RunHistory& history) {
            BackendSummary summary;
            summary.kind = "managed";
            summary.session_id = log.session_id;
            summary.generation = generation;
            summary.requested_port = requested_port;
            summary.started_at_ms = started_at_ms;
            history.backend = std::move(summary);
        });
        log.writer = new_phase_log_writer(state, segment_owner::Backend{log.session_id}, "backend", started_at_ms,
                                          std::string("managed"));
    } catch (...) {
    }
    return log;
}

// The port is known from the start, so it is both the requested and the reported one. No log
// writer is created, and the session id is not handed back; record_backend_watchdog can still
// reach the session by its generation.
void begin_adopted_backend_session(DiagnosticsSnapshot& state, std::uint16_t port, std::uint64_t generation) noexcept {
    std::string session_id;
    try {
        session_id = new_id("adopted-backend");
    } catch (...) {
        return;
    }
    with_history(state, [&](RunHistory& history) {
        BackendSummary summary;
        summary.kind = "adopted";
        summary.session_id = std::move(session_id);
        summary.generation = generation;
        summary.requested_port = port;
        summary.reported_port = port;
        summary.started_at_ms = state.now_ms();
        history.backend = std::move(summary);
    });
}

// Files a session that began and ended at the same moment. It has no session id, so
// record_backend_port and record_backend_exit cannot match it, and a later attached backend may
// take its place.
void record_backend_start_failure(DiagnosticsSnapshot& state, std::optional<std::uint16_t> requested_port,
                                  std::optional<std::uint64_t> generation, std::string_view terminal_reason,
                                  std::string_view message) noexcept {
    with_history(state, [&](RunHistory& history) {
        const std::uint64_t now = state.now_ms();
        BackendSummary summary;
        summary.kind = "managed";
        summary.generation = generation;
        summary.requested_port = requested_port;
        summary.started_at_ms = now;
        summary.ended_at_ms = now;
        summary.terminal_reason = cap_recorded_text(terminal_reason);
        summary.last_error = cap_recorded_text(message);
        history.backend = std::move(summary);
    });
}

void record_backend_port(DiagnosticsSnapshot& state, std::string_view session_id, std::uint16_t port) noexcept {
    with_history(state, [&](RunHistory& history) {
        if (history.backend && history.backend->session_id == session_id) history.backend->reported_port = port;
    });
}

void record_backend_exit(DiagnosticsSnapshot& state, std::string_view session_id,
                         std::optional<std::string> exit_status, bool intentional_stop,
                         std::optional<std::string> terminal_reason) noexcept {
    with_history(state, [&](RunHistory& history) {
        if (!history.backend || history.backend->session_id != session_id) return;
        auto& backend = *history.backend;
        // A watchdog verdict has already set the end time, and that earlier moment is kept. A
        // recorded intentional stop sets no end time, so in that case the exit supplies it.
        if (!backend.ended_at_ms) backend.ended_at_ms = state.now_ms();
        if (exit_status) backend.exit_status = capped(std::move(exit_status));
        if (intentional_stop) backend.intentional_stop = true;
        // The first reason wins. After the watchdog recorded "unresponsive_health_check", the exit
        // adds its status but leaves that reason alone. Without an earlier reason the caller's
        // text is used, and without that the intentional flag chooses between the two fixed names.
        if (!backend.terminal_reason) {
            if (terminal_reason) backend.terminal_reason = capped(std::move(terminal_reason));
            else backend.terminal_reason = intentional_stop ? "intentional_stop" : "process_exit";
        }
    });
}

void record_backend_watchdog(DiagnosticsSnapshot& state, std::uint64_t generation, std::string_view reason) noexcept {
    with_history(state, [&](RunHistory& history) {
        // The generation keeps a late verdict on an earlier backend from marking its successor. A
        // session that already has a reason, for instance "process_exit", is left as it is.
        if (!history.backend || history.backend->generation != generation || history.backend->terminal_reason) return;
        history.backend->terminal_reason = cap_recorded_text(reason);
        history.backend->ended_at_ms = state.now_ms();
    });
}

// Applies to whichever backend is in the slot, since no id is passed. It records the reason before
// the process has exited, so that record_backend_exit later finds it and does not write
// "process_exit".
void record_backend_intentional_stop(DiagnosticsSnapshot& state) noexcept {
    with_history(state, [&](RunHistory& history) {
        if (!history.backend) return;
        auto& backend = *history.backend;
        if (!backend.terminal_reason) {
            backend.intentional_stop = true;
            backend.terminal_reason = "intentional_stop";
            return;
        }
        // A stop that follows a watchdog verdict is the watchdog's doing, not
        // the user's: the session keeps its reason and stays unmarked.
        if (*backend.terminal_reason == "missing_validated_port" ||
            *backend.terminal_reason == "unresponsive_health_check") {
            return;
        }
        // Any other earlier reason stays as written; only the mark is added.
        backend.intentional_stop = true;
    });
}

void record_attached_external_backend(DiagnosticsSnapshot& state, std::uint16_t port) noexcept {
    with_history(state, [&](RunHistory& history) {
        // A managed session with an id is kept, even after it has ended, so its exit details and
        // log paths are not lost. A failed start has no id and is replaced, as is an adopted
        // session.
        if (history.backend && history.backend->kind == "managed" && history.backend->session_id) return;
        BackendSummary summary;
        summary.kind = "attached_external";
        summary.reported_port = port;
        history.backend = std::move(summary);
    });
}

// --- preflight and authentication -------------------------------------------

void record_preflight(DiagnosticsSnapshot& state, const DesktopPreflightResult& result) noexcept {
    with_history(state, [&](RunHistory& history) {
        PreflightSummary summary;
        summary.disposition = std::string(disposition_name(result.disposition));
        summary.reason = capped(result.reason);
        summary.managed_bin = result.managed_bin;
        summary.port = result.port;
        summary.can_auto_repair = result.can_auto_repair;
        summary.recorded_at_ms = state.now_ms();
        history.preflight = std::move(summary);
    });
    // This takes the history lock itself, so it has to follow the change above and not run inside
    // it.
    if (result.disposition == DesktopPreflightDisposition::AttachedReady && result.port) {
        record_attached_external_backend(state, *result.port);
    }
}

// Only the latest failure is kept; a new one replaces the whole summary, including its port.
void record_auth_failure(DiagnosticsSnapshot& state, std::string_view stage, std::optional<std::uint16_t> port,
                         std::string_view message) noexcept {
    with_history(state, [&](RunHistory& history) {
        AuthSummary summary;
        summary.stage = cap_recorded_text(stage);
        summary.message = cap_recorded_text(message);
        summary.port = port;
        summary.failed_at_ms = state.now_ms();
        history.auth_failure = std::move(summary);
    });
}

// --- segment paths ----------------------------------------------------------

void record_segment_path(DiagnosticsSnapshot& state, const SegmentOwner& owner,
                         const std::filesystem::path& path) noexcept {
    with_history(state, [&](RunHistory& history) {
        for_each_segment_list(history, owner, [&](std::vector<std::filesystem::path>& segments) {
            // Reporting the same path twice leaves one entry, and the paths stay in the order they
            // were first reported.
            if (std::ranges::find(segments, path) == segments.end()) segments.push_back(path);
        });
    });
}

// Counterpart of record_segment_path for a segment that should no longer be listed. An unknown
// owner or path changes nothing.
void forget_segment_path(DiagnosticsSnapshot& state, const SegmentOwner& owner,
                         const std::filesystem::path& path) noexcept {
    with_history(state, [&](RunHistory& history) {
        for_each_segment_list(history, owner,
                              [&](std::vector<std::filesystem::path>& segments) { std::erase(segments, path); });
    });
}

}  // namespace quon_lumora::diagnostics

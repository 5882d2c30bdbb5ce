// The installer run's progress watch and wait loop. An installer can run for
// hours and stay silent for long stretches: while it is silent the loop
// sends a heartbeat at most every five minutes, naming the current step and
// the oldest unfinished download, and it stops the installer at the run's
// time limit. The output readers update the watch for every line.
#pragma once

#include "backend/child_slot.hpp"
#include "base/result.hpp"
#include "platform/posix/process.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::install::install_watchdog {

using Clock = std::chrono::steady_clock;

// The defaults are the product's.
struct WatchTimings {
    std::chrono::milliseconds poll{100};
    // Silence before a heartbeat, and the least time between two.
    std::chrono::milliseconds heartbeat_after{300'000};
    // The run's time limit, counted from the spawn.
    std::chrono::milliseconds max_duration{43'200'000};
};

struct Download {
    std::string label;
    std::string detail;
    bool operator==(const Download&) const = default;
};

// One per installer run, shared by the run and both readers.
struct ProgressWatch {
    explicit ProgressWatch(WatchTimings timings = {}, Clock::time_point now = Clock::now())
        : started(now), last_activity(now), last_heartbeat(now), timings(timings) {}

    std::mutex mutex;
    std::string step;
    std::vector<Download> downloads;  // in announcement order, one per label
    Clock::time_point started;
    Clock::time_point last_activity;
    Clock::time_point last_heartbeat;
    WatchTimings timings;

    // With the lock held: drops every download with `label`, then appends
    // (label, detail) unless `detail` is none.
    void note_marker(const std::string& label, const std::optional<std::string>& detail);
};

// Called by both readers for every line: the step, the downloads and the
// moment of the last output. True when the line was a download marker the
// watch handled (the reader then consumes it).
bool note_progress(ProgressWatch& watch, std::string_view line, Clock::time_point now = Clock::now());

// "59 min", "2 h", "2 h 5 min".
std::string duration_text(std::uint64_t seconds);
// The heartbeat for the watch as it stands; the caller holds the lock.
std::string heartbeat_text(const ProgressWatch& watch, Clock::time_point now);
std::string timeout_text(const ProgressWatch& watch);

// What the wait loop needs of the installer it watches.
struct WatchedInstaller {
    // Without blocking: the exit status and the stop flag once the exit
    // was collected, none while it runs, or an error that ends the wait.
    std::function<Result<std::optional<backend::ChildExit>, backend::ChildError>()> poll;
    std::function<void(const std::string& text)> heartbeat;
    std::function<void()> stop;
};

// Polls until the installer's exit is collected (exit status, stop flag)
// or the loop gives up (poll error, time limit).
Result<backend::ChildExit, backend::ChildError> wait_with_watchdog(ProgressWatch& watch,
                                                                   const WatchedInstaller& installer);

}  // namespace quon_lumora::install::install_watchdog

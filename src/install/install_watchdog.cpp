/*
 * Follows an installer's output and waits for its exit. Each output line goes through
 * `note_progress`, which records the step, the open downloads and the time of the line in the
 * shared `ProgressWatch`. `wait_with_watchdog` meanwhile polls the installer and reads the same
 * watch under its mutex to decide on a heartbeat or a timeout. The text helpers take no lock
 * themselves, so a caller sharing the watch must hold it.
 */
#include "install/install_watchdog.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace quon_lumora::install::install_watchdog {

namespace {

// A negative span becomes 0; cast straight to unsigned it would turn into a huge number.
std::uint64_t whole_seconds(Clock::duration elapsed) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The leading blank belongs to the result, so an empty step leaves no gap in the sentence around
// it.
std::string during_text(const std::string& step) {
    if (step.empty()) return {};
    return fmt::format(" during \"{}\"", step);
}

}  // namespace

// A label announced again moves to the end of the list, so `downloads.front()` is the one whose
// latest announcement is oldest.
void ProgressWatch::note_marker(const std::string& label, const std::optional<std::string>& detail) {
    std::erase_if(downloads, [&](const Download& d) { return d.label == label; });
    if (detail) downloads.push_back({label, *detail});
}

bool note_progress(ProgressWatch& watch, std::string_view line, Clock::time_point now) {
    std::lock_guard lock(watch.mutex);
    bool handled = false;
    if (line.starts_with("[TAURI:STEP] ")) {
        // `handled` stays false here, so a step line is remembered but not reported as consumed.
        watch.step = std::string(line.substr(13));
    } else if (line.starts_with("[TAURI:DL] ")) {
        // "[TAURI:DL] abc 30 MB" gives label "abc" and detail "30 MB"; a text without a blank
        // changes no download and is not consumed.
        auto rest = text::trim_ascii(line.substr(11));
        auto blank = rest.find(' ');
        if (blank != std::string_view::npos) {
            watch.note_marker(std::string(rest.substr(0, blank)), std::string(rest.substr(blank + 1)));
            handled = true;
        }
    } else if (line.starts_with("[TAURI:DL_DONE] ")) {
        // The whole trimmed text is the label here, so it must equal the first word of the
        // announcement to strike it.
        auto label = text::trim_ascii(line.substr(16));
        if (!label.empty()) {
            watch.note_marker(std::string(label), std::nullopt);
            handled = true;
        }
    }
    // Every line counts as activity, whether or not it is a marker.
    watch.last_activity = now;
    return handled;
}

// Seconds are cut off, not rounded: 3599 gives "59 min", 3600 gives "1 h", and 7500 (125 minutes)
// gives "2 h 5 min".
std::string duration_text(std::uint64_t seconds) {
    const auto minutes = seconds / 60;
    if (seconds < 3600) return fmt::format("{} min", minutes);
    if (minutes % 60 == 0) return fmt::format("{} h", seconds / 3600);
    return fmt::format("{} h {} min", seconds / 3600, minutes % 60);
}

std::string heartbeat_text(const ProgressWatch& watch, Clock::time_point now) {
    const auto elapsed = duration_text(whole_seconds(now - watch.started));
    if (watch.downloads.empty()) return fmt::format("still working{} -- {} so far", during_text(watch.step), elapsed);
    const auto& oldest = watch.downloads.front();
    return fmt::format("downloading {} ({}){} -- {} so far", oldest.label, oldest.detail, during_text(watch.step),
                       elapsed);
}

std::string timeout_text(const ProgressWatch& watch) {
    // The time named is the configured limit, not the time elapsed: the default 43,200,000 ms
    // reads "12 h".
    return fmt::format("Installation timed out after {}{}.", duration_text(whole_seconds(watch.timings.max_duration)),
                       during_text(watch.step));
}

Result<backend::ChildExit, backend::ChildError> wait_with_watchdog(ProgressWatch& watch,
                                                                   const WatchedInstaller& installer) {
    for (;;) {
        // The exit is checked before the limit, so an exit collected in the
        // poll that would reach the limit ends the run normally.
        QL_TRY_ASSIGN(auto polled, installer.poll());
        if (polled) return *polled;

        const auto now = Clock::now();
        std::optional<std::string> heartbeat;
        std::optional<std::string> timed_out;
        WatchTimings timings;
        {
            // Texts are built under the lock, but the callbacks and the sleep below run without
            // it, so the output readers are not held up meanwhile.
            std::lock_guard lock(watch.mutex);
            timings = watch.timings;
            // The threshold is whole seconds, so comparing durations is the
            // same as comparing whole seconds of silence.
            if (now - watch.last_activity >= timings.heartbeat_after &&
                now - watch.last_heartbeat >= timings.heartbeat_after) {
                // Only the heartbeat time moves; the silence keeps counting from the last output
                // line.
                watch.last_heartbeat = now;
                heartbeat = heartbeat_text(watch, now);
            }
            if (now - watch.started >= timings.max_duration) timed_out = timeout_text(watch);
        }
        if (heartbeat) installer.heartbeat(*heartbeat);
        if (timed_out) {
            installer.stop();
            return fail(*timed_out);
        }
        std::this_thread::sleep_for(timings.poll);
    }
}

}  // namespace quon_lumora::install::install_watchdog

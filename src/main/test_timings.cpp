/*
 * Turns a flat JSON object of millisecond counts into a set of supervision durations. It starts
 * from the default values and overwrites fields key by key, so a key left out keeps its default.
 * The first bad entry returns an error, and the partly changed copy is dropped with it.
 */
#include "main/test_timings.hpp"

#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <string>

namespace quon_lumora::main {

Result<supervision::SupervisionTimings> parse_test_timings(std::string_view json_text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(json_text));
    if (!parsed.is_object()) return fail("expected a JSON object");

    supervision::SupervisionTimings timings;
    auto& launch = timings.launch;
    auto& watchdog = timings.watchdog;
    auto& install_check = timings.install_check_limit;
    auto& install_watch = timings.install_watch;
    using ms = std::chrono::milliseconds;
    for (const auto& [key, value] : parsed.items()) {
        // The test comes before the key is looked up and goes by the kind of number: -1, 2.5 and a
        // quoted "250" are refused, 0 passes.
        if (!value.is_number_unsigned()) return fail(fmt::format("`{}` must be a non-negative integer", key));
        const ms v(value.get<std::uint64_t>());
        if (key == "start_deadline_ms") launch.start_deadline = v;
        else if (key == "start_watchdog_tick_ms") launch.start_watchdog_tick = v;
        else if (key == "validation_first_delay_ms") launch.validation.first_delay = v;
        else if (key == "validation_max_delay_ms") launch.validation.max_delay = v;
        else if (key == "stop_poll_interval_ms") launch.stop.poll_interval = watchdog.stop.poll_interval = v;
        else if (key == "watchdog_interval_ms") watchdog.interval = v;
        else if (key == "watchdog_grace_ms") watchdog.grace = v;
        else if (key == "watchdog_probe_timeout_ms") watchdog.probe_timeout = v;
        else if (key == "watchdog_last_chance_timeout_ms") watchdog.last_chance_timeout = v;
        else if (key == "install_check_timeout_ms") install_check = v;
        else if (key == "install_heartbeat_ms") install_watch.heartbeat_after = v;
        else if (key == "install_time_limit_ms") install_watch.max_duration = v;
        else return fail(fmt::format("unknown key `{}`", key));
    }
    return timings;
}

}  // namespace quon_lumora::main

#include "main/test_timings.hpp"

#include "base/json_strict.hpp"
#include "install/install_watchdog.hpp"
#include "supervision/health_watchdog.hpp"
#include "supervision/launch.hpp"
#include "supervision/server_control.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quon_lumora::main {

Status apply_test_timings(std::string_view json_text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(json_text));
    if (!parsed.is_object()) return fail("expected a JSON object");

    auto launch = supervision::default_launch_timings();
    auto watchdog = supervision::default_health_watchdog_timings();
    auto install_check = supervision::default_install_check_limit();
    auto install_watch = install::install_watchdog::default_watch_timings();
    using ms = std::chrono::milliseconds;
    for (const auto& [key, value] : parsed.items()) {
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
    supervision::set_default_launch_timings(launch);
    supervision::set_default_health_watchdog_timings(watchdog);
    supervision::set_default_install_check_limit(install_check);
    install::install_watchdog::set_default_watch_timings(install_watch);
    return {};
}

#ifdef QUON_LUMORA_TEST_SWITCHES
void apply_test_timings_from_environment() {
    const char* text = std::getenv(std::string(TEST_TIMINGS_ENV).c_str());
    if (text == nullptr) return;
    if (auto applied = apply_test_timings(text); !applied) {
        // The logger is not installed yet at this point of the start-up.
        std::fprintf(stderr, "headless: ignoring %s: %s\n", std::string(TEST_TIMINGS_ENV).c_str(),
                     applied.error().c_str());
    }
}
#endif

}  // namespace quon_lumora::main

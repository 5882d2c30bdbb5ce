// The named durations of backend supervision and of the installer it runs.
// The entry creates them once (the product's values, or a test build's
// shortened ones) and registers them with the application's shared state;
// the modules read them from the application they are handed. They never
// change after start-up, so they need no lock.
#pragma once

#include "install/install_watchdog.hpp"
#include "platform/framework/app.hpp"
#include "supervision/health_watchdog.hpp"
#include "supervision/launch.hpp"

#include <chrono>

namespace quon_lumora::supervision {

// The defaults are the product's.
struct SupervisionTimings {
    LaunchTimings launch;
    HealthWatchdogTimings watchdog;
    // How long "check_install_status" waits for `morvane -h`.
    std::chrono::milliseconds install_check_limit{10000};
    install::install_watchdog::WatchTimings install_watch;
};

// The registered timings; the product's when none are registered.
SupervisionTimings supervision_timings(const platform::AppHandle& app);

}  // namespace quon_lumora::supervision

/*
 * Hands out the timings registered with the application, or default-constructed ones when none are
 * registered.
 */
#include "supervision/timings.hpp"

namespace quon_lumora::supervision {

SupervisionTimings supervision_timings(const platform::AppHandle& app) {
    if (auto registered = app.try_state<SupervisionTimings>()) return *registered;
    return {};
}

}  // namespace quon_lumora::supervision

// One running copy per user: the first copy holds a lock file and listens on
// a UNIX socket (mode 0600) in the runtime folder; a later copy hands its
// arguments and working directory to it and ends with status 0. A copy that
// cannot hand over within `hand_over_timeout` (the first one is frozen or
// its listener is gone) starts normally; the running copy acts on a
// hand-over only once its answer reached a sender that still waits, so a
// late one is dropped, never acted on twice.
#pragma once

#include "platform/framework/app.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::platform {

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// How long a second launch waits for the running copy to take its
// arguments, and how long the running copy waits for one client's message.
inline constexpr std::chrono::milliseconds hand_over_timeout{3000};
// The largest hand-over message the running copy reads.
inline constexpr std::size_t hand_over_max_bytes = 1024 * 1024;

// What a later launch hands over: its arguments (its own path first) and
// its working directory.
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

// Reads one hand-over message, {"args":[...],"cwd":"..."}.
Result<HandOver> parse_hand_over(std::string_view text);

// The callback runs on the main thread after the deep-link plug-in (when
// registered) has seen the arguments.
Plugin single_instance_plugin(SecondInstanceCallback callback);

// The socket a running copy listens on, for tests.
std::filesystem::path instance_socket_path(const Paths& paths, const AppContext& context);

}  // namespace quon_lumora::platform

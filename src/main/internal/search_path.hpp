// Rebuilds PATH from the user's login shell, so that children started later
// find what the user's own terminal would find.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::main {

// The value of PATH in `env_output` (the shell's printed environment).
std::optional<std::string> path_from_env_output(std::string_view env_output);

// Runs the login shell and sets PATH; any failure keeps the inherited PATH.
void rebuild_search_path();

// How long the launch waits for the login shell; one that has not printed
// its environment and ended by then is stopped and PATH stays inherited.
inline constexpr std::chrono::milliseconds login_shell_limit{5000};
inline constexpr std::size_t max_env_output_bytes = 1024 * 1024;

// The same in two halves, so that the start-up work that needs no PATH runs
// while the login shell starts: the first starts the shell, the second
// waits for it (at most `limit`) and sets PATH. Finishing when nothing was
// started does nothing. Both on the main thread.
void start_search_path_rebuild();
void finish_search_path_rebuild(std::chrono::milliseconds limit = login_shell_limit);

}  // namespace quon_lumora::main

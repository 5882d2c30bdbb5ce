// Rebuilds PATH from the user's login shell, so that children started later
// find what the user's own terminal would find.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::main {

// The value of PATH in `env_output` (the shell's printed environment).
std::optional<std::string> path_from_env_output(std::string_view env_output);

// Runs the login shell and sets PATH; any failure keeps the inherited PATH.
void rebuild_search_path();

// The same in two halves, so that the start-up work that needs no PATH runs
// while the login shell starts: the first starts the shell, the second
// waits for it (without a time limit) and sets PATH. Finishing when nothing
// was started does nothing. Both on the main thread.
void start_search_path_rebuild();
void finish_search_path_rebuild();

}  // namespace quon_lumora::main

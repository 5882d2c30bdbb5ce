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

}  // namespace quon_lumora::main

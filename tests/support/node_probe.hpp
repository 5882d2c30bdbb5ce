// Runs a node script against modules of the web interface: the modules and
// the script are copied into a folder of their own that node treats as ES
// modules, so the script imports them as "./name.js".
#pragma once

#include <string>
#include <vector>

namespace quon_lumora::testing {

struct NodeRun {
    bool success = false;  // node ran and exited with status 0
    std::string output;    // standard output, then standard error
};

// `script` is a path below tests/, `modules` file names in frontend/assets/.
NodeRun run_interface_script(const std::string& script, const std::vector<std::string>& modules);

}  // namespace quon_lumora::testing

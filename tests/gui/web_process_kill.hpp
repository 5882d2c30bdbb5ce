// The page's web processes of a program under test, found in /proc and
// killed as a crash would end them. Header-only, for the GUI tests.
#pragma once

#include "support/eventually.hpp"

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quon_lumora::testing::web_process_kill {

// The live web processes started by `parent`.
inline std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && comm.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
    }
    return found;
}

// Kills the page's web process once one runs; false when none appeared.
inline bool kill_web_process(pid_t parent) {
    std::vector<pid_t> pids;
    if (!eventually([&] { return !(pids = web_processes_of(parent)).empty(); }, std::chrono::seconds(30))) {
        return false;
    }
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return true;
}

}  // namespace quon_lumora::testing::web_process_kill

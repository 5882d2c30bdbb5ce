// The page's web process ends under Xvfb (the test kills WebKitWebProcess):
// the shell logs it with its reason and loads the interface again, and
// after the third end within a minute it shows its error page instead of
// loading again and again.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quon_lumora::testing {
namespace {

// The live web processes started by `parent`.
std::vector<pid_t> web_processes_of(pid_t parent) {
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

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Kills the page's web process once one runs; false when none appeared.
bool kill_web_process(pid_t parent) {
    std::vector<pid_t> pids;
    if (!eventually([&] { return !(pids = web_processes_of(parent)).empty(); }, std::chrono::seconds(30))) {
        return false;
    }
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return true;
}

TEST(WebProcessGui, TheInterfaceComesBackAndAfterThreeEndsTheErrorPageShows) {
    HeadlessApp app(gui_probe_options("web_process_probe.js"));
    const std::string loaded = "QUON_WEB_PROCESS_PAGE_LOADED";
    const std::string reloading = "The web process of window main ended (it crashed); loading the page again";
    ASSERT_TRUE(app.wait_stderr(loaded, std::chrono::seconds(90))) << app.stderr_text();

    for (std::size_t end = 1; end <= 2; ++end) {
        ASSERT_TRUE(kill_web_process(app.pid())) << "no web process; log:\n" << app.stderr_text();
        ASSERT_TRUE(eventually([&] { return count_of(app.stderr_text(), reloading) == end; }, std::chrono::seconds(30)))
            << app.stderr_text();
        ASSERT_TRUE(eventually([&] { return count_of(app.stderr_text(), loaded) == end + 1; }, std::chrono::seconds(60)))
            << "the interface did not load again; log:\n"
            << app.stderr_text();
    }

    ASSERT_TRUE(kill_web_process(app.pid())) << app.stderr_text();
    EXPECT_TRUE(app.wait_stderr("The web process of window main ended (it crashed), 3 times within a minute; "
                                "showing the error page",
                                std::chrono::seconds(30)))
        << app.stderr_text();
    EXPECT_EQ(count_of(app.stderr_text(), reloading), 2u) << app.stderr_text();

    // The program itself lives on and ends as usual.
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing

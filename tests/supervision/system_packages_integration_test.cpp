// The elevated install of the system packages an installer asked for, with
// the fake pkexec (tests/fakes/pkexec) as a real child process: what reaches
// it, how each of its endings is answered, and how a cancel ends it.
#include "supervision/system_packages.hpp"

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

namespace quon_lumora::supervision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::eventually;
using testing::fake_backend::ScopedEnv;

// Serves both as the list the installer left behind and as the usual request. The order matters,
// since the expected argv and the manual command name the packages in this order.
const std::vector<std::string> asked = {"libgomp1", "python3-venv"};
const fs::path fake_dir = fs::path(QUON_LUMORA_FAKES_DIR) / "pkexec";
constexpr std::string_view manual =
    "Run `sudo apt install libgomp1 python3-venv` in a terminal (without sudo, as root: `su -c 'apt install libgomp1 "
    "python3-venv'`), then try again.";

using testing::log_holds;

// Calls run_package_install directly in the test process, while the fake pkexec is a real child
// that gets its scenario and log path through the inherited environment. One process object serves
// all runs of a test, so a later run meets whatever state an earlier one left in it.
class SystemPackagesTest : public ::testing::Test {
protected:
    // Members are initialized before this body runs, so log already holds its path when it is
    // exported. Captured log lines are cleared because a line from an earlier test could otherwise
    // satisfy log_holds.
    SystemPackagesTest() {
        install.packages_needing_elevation = asked;
        options.pkexec = (fake_dir / "pkexec").string();
        options.poll = 10ms;
        testing::capture_log();
        testing::clear_captured_log();
        ::setenv("FAKE_PKEXEC_LOG", log.c_str(), 1);
    }
    // The environment belongs to the whole test process, so the variables are removed before the
    // next test can pass them on to a child.
    ~SystemPackagesTest() override {
        ::unsetenv("FAKE_PKEXEC_LOG");
        ::unsetenv("FAKE_PKEXEC_SCENARIO");
    }

    // Has to come before run, because a child gets a copy of the environment as it is when it
    // starts.
    static void scenario(const std::string& name) { ::setenv("FAKE_PKEXEC_SCENARIO", name.c_str(), 1); }

    // Parses every record written so far. A log that was never created yields an empty list, which
    // is how tests show that pkexec was not started.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<Json> calls_of(const std::string& event) const {
        std::vector<Json> out;
        for (auto& call : calls()) {
            if (call.value("event", "") == event) out.push_back(call);
        }
        return out;
    }

    // Returns only when the install has ended or was refused, so a test that wants to act during
    // an install has to call it from another thread.
    Status run(const std::vector<std::string>& packages) {
        return run_package_install(process, install, packages, options);
    }

    testing::TempDir dir{"ql-pkexec"};
    fs::path log = dir.path() / "pkexec.jsonl";
    SystemPackagesProcess process;
    install::InstallProcess install;
    SystemPackagesOptions options;
};

TEST_F(SystemPackagesTest, RunsAptGetThroughPkexecFromPathWithTheNamesAsArgumentsAlone) {
    scenario("ok");
    // The program is found the way a user's shell finds it.
    options.pkexec = "pkexec";
    // The fake's directory comes first, so it is found ahead of a pkexec installed on the machine.
    ScopedEnv path("PATH", fake_dir.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(run(asked)) << testing::captured_log().back();
    const auto made = calls_of("call");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["argv"], Json::array({"/usr/bin/apt-get", "install", "-y", "--", "libgomp1", "python3-venv"}));
    // Its own process group, and no pipe back to the shell that a quit
    // would close under a running apt-get.
    EXPECT_EQ(made[0]["pgid"], made[0]["pid"]);
    EXPECT_EQ(made[0]["stdio"], Json::array({"null", "null", "null"}));
    // A subset of what was asked goes too.
    ASSERT_TRUE(run({"python3-venv"}));
    // The log now holds a record for both runs, and back() is the newer one.
    EXPECT_EQ(calls_of("call").back()["argv"],
              Json::array({"/usr/bin/apt-get", "install", "-y", "--", "python3-venv"}));
}

// One row of the table below: the fake's scenario, how the answer must begin, and what the log
// must contain. The end of the answer is the same for each row and is checked against manual.
struct Ending {
    std::string scenario;
    std::string answer_start;
    std::string log_line;
};

class SystemPackagesEndings : public SystemPackagesTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SystemPackagesEndings, EveryFailureNamesTheCommandToRunByHand) {
    scenario(GetParam().scenario);
    auto answer = run(asked);
    ASSERT_FALSE(answer);
    // Start and end are checked separately and may overlap. For "decline" the start closes with
    // "Run ", which is also where manual begins, so together they cover the whole answer.
    EXPECT_TRUE(answer.error().starts_with(GetParam().answer_start)) << answer.error();
    EXPECT_TRUE(answer.error().ends_with(manual)) << answer.error();
    EXPECT_TRUE(log_holds(GetParam().log_line)) << GetParam().log_line;
    // A single record shows that a failed attempt is not repeated.
    EXPECT_EQ(calls_of("call").size(), 1u);
}

// The scenario doubles as the test's name suffix, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Pkexec, SystemPackagesEndings,
    ::testing::Values(
        // A dismissed dialog and a missing agent call for different help.
        Ending{"decline", "The administrator authorization was declined. Run ",
               "the administrator authorization was dismissed (pkexec exit status: 126)"},
        Ending{"not_authorized",
               "No administrator authorization was given: no authentication agent runs to ask for the password, or "
               "the authentication failed. Run ",
               "the administrator authorization was refused or could not be asked for (pkexec exit status: 127)"},
        Ending{"apt_fails",
               "apt-get could not install the system packages (exit status: 100; /var/log/apt/term.log holds its "
               "output).",
               "install_system_packages: apt-get failed (exit status: 100)"}),
    [](const auto& info) { return info.param.scenario; });

// Covers both ways to name the program: a bare name looked up in a PATH whose only directory is
// empty, and a full path to a file that does not exist.
TEST_F(SystemPackagesTest, AMissingPkexecIsToldApartInTheLogAndAnsweredWithTheCommand) {
    for (const bool from_path : {true, false}) {
        // Without this, the second pass could be satisfied by the line the first one logged.
        testing::clear_captured_log();
        testing::TempDir empty("ql-no-pkexec");
        ScopedEnv path("PATH", empty.path().string());
        options.pkexec = from_path ? "pkexec" : (empty.path() / "pkexec").string();
        auto answer = run(asked);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
                  "pkexec is not installed, so Vireth Lumora cannot install system packages with "
                  "administrator rights. " +
                      std::string(manual));
        EXPECT_TRUE(log_holds("is not installed; the user is shown the command to run instead")) << from_path;
        EXPECT_FALSE(log_holds("authorization was")) << "not told as a decline";
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(SystemPackagesTest, OnlyWellFormedNamesTheInstallerAskedForReachPkexec) {
    scenario("ok");
    const std::string not_debian =
        "A requested system package name is not a Debian package name; nothing was installed.";
    // Names starting with a dash would be read as options, and one string holding two names is not
    // split. A single bad name refuses the whole list, as with "Python3-venv" beside libgomp1. The
    // form is checked before the installer's list: "-o" was not asked for either, yet gets the
    // Debian answer, while the well-formed curl gets the other one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{}, "No system packages to install."},
        {{"-o"}, not_debian},
        {{"--reinstall", "libgomp1"}, not_debian},
        {{"libgomp1", "Python3-venv"}, not_debian},
        {{"x"}, not_debian},
        {{""}, not_debian},
        {{"libgomp1;rm"}, not_debian},
        {{"libgomp1 python3-venv"}, not_debian},
        {{".hidden"}, not_debian},
        {{"libgomp1", "curl"}, "The installer did not ask for the system package curl; nothing was installed."},
    };
    for (const auto& [packages, text] : refused) {
        auto answer = run(packages);
        ASSERT_FALSE(answer) << ::testing::PrintToString(packages);
        EXPECT_EQ(answer.error(), text) << ::testing::PrintToString(packages);
    }
    // While an installer runs, its list is not settled yet.
    install.child.emplace();
    // An engaged child is enough to count as a running installer; no process is started for it.
    // The same request is accepted in other tests, so the child alone causes this refusal.
    EXPECT_EQ(run(asked).error(), "Cannot install system packages while installation is in progress.");
    install.child.reset();
    EXPECT_TRUE(calls().empty());

    // Plus signs, dots and a leading digit are all valid in package names, so the check must not
    // be tightened to letters and dashes.
    for (const char* name : {"g++", "libstdc++6", "python3.11-venv", "0ad"})
        EXPECT_TRUE(is_debian_package_name(name)) << name;
}

// Both passes use the same process object, so the second also shows that a canceled install leaves
// it usable.
TEST_F(SystemPackagesTest, ACancelEndsAnInstallThatWaitsForTheUserAndASecondOneIsRefusedMeanwhile) {
    for (const char* waiting : {"wait", "ignore_term"}) {
        SCOPED_TRACE(waiting);
        // A "waiting" record left from the first pass would end the wait below at once and supply
        // the pid of a process that is already gone.
        std::filesystem::remove(log);
        scenario(waiting);
        options.kill_grace = 200ms;
        // run blocks until pkexec ends, so it needs its own thread. With the deferred policy it
        // would not start before get(), and no "waiting" record would ever appear.
        auto answer = std::async(std::launch::async, [this] { return run(asked); });
        ASSERT_TRUE(eventually([&] { return !calls_of("waiting").empty(); }, 60s));
        const pid_t pid = calls_of("waiting").front()["pid"].get<pid_t>();
        // Made from the test's thread on the same process object while the first install still
        // holds it, so it comes back at once instead of waiting.
        EXPECT_EQ(run(asked).error(), "System packages are already being installed.");

        stop_package_install(process);
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        const auto ended = answer.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), "The system package install was canceled. " + std::string(manual));
        // Signal 0 only probes for the pid, and an unreaped zombie would still be found.
        EXPECT_NE(::kill(pid, 0), 0) << "pkexec is gone, and reaped";
        // Nothing runs any more: a stop now does nothing, a new install may start.
        stop_package_install(process);
        EXPECT_FALSE(process.child.has_value());
    }
}

}  // namespace
}  // namespace quon_lumora::supervision

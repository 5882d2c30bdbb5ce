// The installer's and the update's process groups hold the runtime lock:
// they end with the headless program however it ends (kill -9 included),
// and a normal end of their job leaves nothing of the watch behind.
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::FakeBackend;

// What /proc/PID/stat says of a process: its name, state and group; none
// once it is gone.
struct ProcessStat {
    std::string comm;
    char state = 0;
    pid_t group = 0;
};

// The text of a file of /proc/PID; empty once the process is gone. A
// process that ends while its file is read fails the read (ESRCH), which
// the stream throws.
std::string proc_text(pid_t pid, std::string_view name) {
    try {
        std::ifstream file(fmt::format("/proc/{}/{}", pid, name));
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    const std::string text = proc_text(pid, "stat");
    const auto open_paren = text.find('(');
    const auto close_paren = text.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos) return std::nullopt;
    ProcessStat stat;
    stat.comm = text.substr(open_paren + 1, close_paren - open_paren - 1);
    std::istringstream rest(text.substr(close_paren + 1));
    long parent = 0;
    rest >> stat.state >> parent >> stat.group;
    if (!rest) return std::nullopt;
    return stat;
}

// Running: neither gone nor a zombie nobody has reaped yet.
bool running(pid_t pid) {
    const auto stat = process_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// The running watchers of a group.
std::vector<pid_t> group_watchers(pid_t group) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
        const auto stat = process_stat(pid);
        if (stat && stat->group == group && stat->comm == posix::group_watch_name && running(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Whether a process ignores SIGTERM (/proc/PID/status "SigIgn:", a mask in
// hex whose lowest bit is signal 1).
bool ignores_sigterm(pid_t pid) {
    std::istringstream status(proc_text(pid, "status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
}

// A process's open descriptors and what they lead to.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> open;
    const fs::path dir = fmt::format("/proc/{}/fd", pid);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        std::error_code unreadable;
        open[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), unreadable).string();
    }
    return open;
}

enum class Job { Install, Update };

class KilledShellGroups : public ::testing::TestWithParam<Job> {
protected:
    void SetUp() override { testing::fake_backend::set_up_fake_backend(home_.path(), fake_); }

    void TearDown() override {
        for (pid_t pid : started_)
            if (running(pid)) ::kill(pid, SIGKILL);
        if (group_ > 0 && posix::process_group_has_live_members(group_)) ::kill(-group_, SIGKILL);
        for (pid_t watcher : group_watchers(group_)) ::kill(watcher, SIGKILL);
    }

    HeadlessApp& start(const std::string& install_scenario) {
        HeadlessOptions options;
        options.home = home_.path();
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = install_scenario;
        options.env["FAKE_INSTALL_LOG"] = install_log().string();
        app_ = std::make_unique<HeadlessApp>(options);
        return *app_;
    }

    fs::path install_log() const { return root_.path() / "install-calls.jsonl"; }

    std::optional<Json> install_record(const std::string& event) {
        std::optional<Json> found;
        eventually([&] {
            for (auto& record : read_install_log(install_log()))
                if (record.value("event", "") == event) found = record;
            return found.has_value();
        });
        return found;
    }

    // Starts the job with a process beside its leader that ignores SIGTERM
    // (once it says so) and blocks; fills in its group and the two
    // processes, the leader first.
    void start_blocked_job(HeadlessApp& app, Job job) {
        if (job == Job::Install) {
            (void)app.send("start_install");
            const auto call = install_record("call");
            const auto grandchild = install_record("grandchild");
            ASSERT_TRUE(call && grandchild) << app.stderr_text();
            group_ = (*call)["pgid"].get<pid_t>();
            started_ = {(*call)["pid"].get<pid_t>(), (*grandchild)["grandchild_pid"].get<pid_t>()};
        } else {
            fake_.write_scenario({{"update", {{"grandchild", {{"ignore_sigterm", true}}}, {"hang", true}}}});
            (void)app.send("start_backend_update");
            const auto grandchild = fake_.wait_for_record(
                [](const Json& r) { return r["event"] == "update_grandchild"; }, 60s);
            ASSERT_TRUE(grandchild) << app.stderr_text();
            ASSERT_TRUE(fake_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }, 60s));
            group_ = (*grandchild)["pgid"].get<pid_t>();
            started_ = {group_, (*grandchild)["child_pid"].get<pid_t>()};
        }
        ASSERT_TRUE(eventually([&] { return ignores_sigterm(started_.back()); })) << app.stderr_text();
    }

    TempDir root_{"ql-killed-shell"};
    TempDir home_{"ql-killed-shell-home"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    FakeBackend fake_;
    std::unique_ptr<HeadlessApp> app_;
    pid_t group_ = 0;
    std::vector<pid_t> started_;
};

// kill -9 of the program mid-job: the job's leader and the process it
// started, which ignores SIGTERM, end soon after. While the job runs, its
// watcher holds nothing but its pipe from the program and /dev/null.
TEST_P(KilledShellGroups, TheJobsGroupEndsWhenTheProgramIsKilled) {
    auto& app = start("term_ignored_grandchild");
    start_blocked_job(app, GetParam());
    ASSERT_EQ(started_.size(), 2u);
    for (pid_t pid : started_) ASSERT_TRUE(running(pid)) << pid;

    const auto watchers = group_watchers(group_);
    ASSERT_EQ(watchers.size(), 1u) << app.stderr_text();
    const auto held = descriptors(watchers.front());
    ASSERT_EQ(held.size(), 3u) << testing::Json(held).dump();
    EXPECT_TRUE(held.at(0).starts_with("pipe:")) << held.at(0);
    EXPECT_EQ(held.at(1), "/dev/null");
    EXPECT_EQ(held.at(2), "/dev/null");

    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait_exit());
    for (pid_t pid : started_) EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid << " still runs";
    EXPECT_TRUE(eventually([&] { return group_watchers(group_).empty(); })) << "the watcher still runs";
}

// The job ends as it should: the program answers, no member is counted
// left running, and its watcher ends on its own.
TEST_P(KilledShellGroups, ANormalEndLeavesNoWatcher) {
    auto& app = start("ok");
    if (GetParam() == Job::Install) {
        const auto answer = app.call("start_install", std::nullopt, "main", 60s);
        ASSERT_EQ(answer["ok"], nullptr) << answer.dump() << app.stderr_text();
        const auto call = install_record("call");
        ASSERT_TRUE(call);
        group_ = (*call)["pgid"].get<pid_t>();
    } else {
        fake_.write_scenario({{"update", {{"stdout_lines", {"[TAURI:STEP] Updating"}}}}});
        const auto answer = app.call("start_backend_update", std::nullopt, "main", 60s);
        ASSERT_EQ(answer["ok"], nullptr) << answer.dump() << app.stderr_text();
        for (const auto& call : fake_.records("call"))
            if (call["argv"] == Json({"lumora", "update"})) group_ = call["pgid"].get<pid_t>();
        ASSERT_GT(group_, 0);
    }
    EXPECT_FALSE(posix::process_group_has_live_members(group_));
    EXPECT_TRUE(eventually([&] { return group_watchers(group_).empty(); })) << "the watcher still runs";
}

INSTANTIATE_TEST_SUITE_P(InstallAndUpdate, KilledShellGroups, ::testing::Values(Job::Install, Job::Update),
                         [](const ::testing::TestParamInfo<Job>& info) {
                             return info.param == Job::Install ? "Install" : "Update";
                         });

}  // namespace
}  // namespace quon_lumora::testing

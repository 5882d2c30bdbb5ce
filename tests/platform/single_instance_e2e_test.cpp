// One running copy: a second launch hands its arguments (and its links) to
// the first and ends; a frozen first copy or a stuck client delays a second
// launch only by the hand-over's time-out.
#include "platform/posix/fd.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

namespace quon_lumora::testing {
namespace {

const std::string link_a = "quonlumora://open_from_hf?model=owner/first";
const std::string link_b = "quonlumora://open_from_hf?model=owner/second&file=sub/model.gguf";

// Both copies share the test HOME and the runtime folder, as two launches
// by one user do.
struct SharedSession {
    TempDir home{"ql-home"};
    TempDir runtime{"ql-run"};

    HeadlessOptions options(std::vector<std::string> args = {}) const {
        HeadlessOptions o;
        o.home = home.path();
        o.env["XDG_RUNTIME_DIR"] = runtime.path().string();
        o.args = std::move(args);
        return o;
    }
    std::filesystem::path socket() const { return runtime.path() / "ai.quon.lumora.instance.sock"; }
};

bool main_window_visible(HeadlessApp& app) {
    app.send_line(R"({"control":"describe"})");
    auto described = app.wait_line([](const Json& l) { return l.value("notice", "") == "described"; });
    if (!described) return false;
    for (const auto& window : (*described)["windows"]) {
        if (window["label"] == "main") return window["visible"] == true;
    }
    return false;
}

TEST(SingleInstance, LinksOfTheFirstAndOfASecondLaunchReachThePage) {
    SharedSession session;
    HeadlessApp first(session.options({link_a, "--hidden", "https://example.org/not-ours"}));
    EXPECT_EQ(first.call("plugin:deep-link|get_current")["ok"], Json::array({link_a}));
    EXPECT_FALSE(main_window_visible(first));

    HeadlessApp second(session.options({"--hidden", link_b}));
    auto status = second.wait_exit();
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(status->code(), 0);

    auto event = first.wait_event("deep-link://new-url");
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, Json::array({link_b}));
    EXPECT_EQ(first.call("plugin:deep-link|get_current")["ok"], Json::array({link_b}));
    // A second launch reveals the window, "--hidden" or not.
    EXPECT_TRUE(main_window_visible(first));
}

TEST(SingleInstance, ASecondLaunchWithoutLinksEmitsNoLinkEvent) {
    SharedSession session;
    HeadlessApp first(session.options());
    EXPECT_EQ(first.call("plugin:deep-link|get_current")["ok"], nullptr);
    HeadlessApp second(session.options({"--hidden", "mailto:someone@example.org"}));
    ASSERT_TRUE(second.wait_exit());
    // The hand-over has been served once the window shows; each look is a
    // round trip through the first copy's loop.
    EXPECT_TRUE(eventually([&] { return main_window_visible(first); }));
    EXPECT_TRUE(first.events("deep-link://new-url").empty());
}

TEST(SingleInstance, LinksFromTheSystemKeepOnlyTheApplicationsScheme) {
    HeadlessApp app;
    app.send_line(R"({"control":"open_links","links":["https://example.org/","morvane-x://y"]})");
    app.send_line(R"({"control":"open_links","links":["QuonLumora://open_from_hf?model=a/b","file:///tmp/x"]})");
    auto event = app.wait_event("deep-link://new-url");
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, Json::array({"QuonLumora://open_from_hf?model=a/b"}));
    EXPECT_EQ(app.call("plugin:deep-link|get_current")["ok"], Json::array({"QuonLumora://open_from_hf?model=a/b"}));
    EXPECT_EQ(app.events("deep-link://new-url").size(), 1u);
}

TEST(SingleInstance, AFrozenFirstCopyDoesNotBlockASecondLaunch) {
    SharedSession session;
    HeadlessApp first(session.options());
    ASSERT_TRUE(first.call("plugin:app|version").contains("ok"));
    first.signal(SIGSTOP);
    HeadlessApp second(session.options({link_a}));
    // The hand-over times out and the second copy starts on its own.
    auto answer = second.call("plugin:deep-link|get_current", std::nullopt, "main", 30s);
    first.signal(SIGCONT);
    EXPECT_EQ(answer["ok"], Json::array({link_a}));
    // Running again, the first copy reads the hand-over the second gave up
    // on: the second acts on that link itself, so the first must not.
    ASSERT_TRUE(first.wait_stderr("dropped a hand-over whose second launch no longer waits for it", 30s))
        << first.stderr_text();
    // A round trip through the first copy's loop, where a delivery would
    // have gone before it.
    EXPECT_EQ(first.call("plugin:deep-link|get_current")["ok"], nullptr);
    EXPECT_TRUE(first.events("deep-link://new-url").empty());
}

// A client of the first copy's socket that has connected and sent nothing
// yet; an invalid descriptor when the connect failed.
posix::UniqueFd connect_to(SharedSession& session) {
    posix::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, session.socket().c_str(), sizeof address.sun_path - 1);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) client.reset();
    return client;
}

// A second launch with a link ends at once, and the first copy's page hears
// the link.
void second_launch_hands_over(SharedSession& session, HeadlessApp& first) {
    HeadlessApp second(session.options({link_b}));
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    auto event = first.wait_event("deep-link://new-url");
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, Json::array({link_b}));
}

TEST(SingleInstance, AClientThatNeverFinishesHoldsUpNoOther) {
    SharedSession session;
    HeadlessApp first(session.options());
    ASSERT_TRUE(first.call("plugin:app|version").contains("ok"));

    posix::UniqueFd stuck = connect_to(session);
    ASSERT_TRUE(stuck);
    ASSERT_EQ(::send(stuck.get(), "{\"args\":", 8, MSG_NOSIGNAL), 8);

    second_launch_hands_over(session, first);
}

// A thread's scheduler figures: how often it has gone to sleep of its own
// accord (its status's voluntary_ctxt_switches) and how long it has been
// runnable, on a core or waiting in a run queue for one (the first two
// fields of its schedstat, in nanoseconds).
struct ThreadRun {
    long long sleeps = -1;
    long long runnable_ns = -1;
};

ThreadRun thread_run(const std::filesystem::path& task) {
    ThreadRun run;
    std::ifstream status(task / "status");
    const std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) run.sleeps = std::stoll(line.substr(key.size()));
    }
    std::ifstream schedstat(task / "schedstat");
    long long on_core = 0, queued = 0;
    if (schedstat >> on_core >> queued) run.runnable_ns = on_core + queued;
    return run;
}

// The longest time one thread of a process has been runnable without once
// going to sleep, over the looks taken. A thread that spins never sleeps
// and is runnable all the while, however many others share its core; one
// that rests is runnable only from a wake-up to its next sleep, however long
// its wake-ups queue behind the machine's other work. Its CPU time, by
// contrast, is whatever share of a core the load leaves it.
class SpinWatch {
public:
    explicit SpinWatch(pid_t pid) : tasks_("/proc/" + std::to_string(pid) + "/task") {}

    // Looks at every thread once more; the longest stretch so far.
    std::chrono::nanoseconds look() {
        std::error_code error;
        std::filesystem::directory_iterator task(tasks_, error);
        for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
            const ThreadRun now = thread_run(task->path());
            // A thread that ended between the listing and the read.
            if (now.sleeps < 0 || now.runnable_ns < 0) continue;
            auto [since_sleep, first_look] = since_sleep_.try_emplace(task->path().filename().string(), now);
            if (first_look || since_sleep->second.sleeps != now.sleeps) {
                since_sleep->second = now;
            } else {
                longest_ = std::max(longest_,
                                    std::chrono::nanoseconds(now.runnable_ns - since_sleep->second.runnable_ns));
            }
        }
        return longest_;
    }
    bool saw_threads() const { return !since_sleep_.empty(); }
    std::chrono::nanoseconds longest() const { return longest_; }

private:
    std::filesystem::path tasks_;
    // By thread: its figures at the first look after its last sleep.
    std::map<std::string, ThreadRun> since_sleep_;
    std::chrono::nanoseconds longest_{0};
};

// At its descriptor limit the first copy cannot take a connection; it must
// rest rather than spin on the refused accept, and serve once it can.
TEST(SingleInstance, AtTheDescriptorLimitTheListenerRestsAndServesAfterwards) {
    SharedSession session;
    HeadlessApp first(session.options());
    ASSERT_TRUE(first.call("plugin:app|version").contains("ok"));
    rlimit original{};
    ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    // Descriptor 0 is taken, so no accept can succeed; one still lets the
    // listener alone be polled.
    tight.rlim_cur = 1;
    ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    posix::UniqueFd waiting = connect_to(session);
    ASSERT_TRUE(waiting);

    // A spinning listener is runnable without a rest for the whole window,
    // on an idle machine or a loaded one; a resting one sleeps ten times a
    // second, and even a wake-up that queues behind a full run queue keeps
    // it runnable for a small part of the bound.
    const auto window = 2s;
    const auto bound = window / 2;
    SpinWatch watch(first.pid());
    watch.look();
    ASSERT_TRUE(watch.saw_threads()) << "the kernel keeps no scheduler figures of the threads";
    EXPECT_FALSE(eventually([&] { return watch.look() > bound; }, window))
        << "the listener spun at the descriptor limit: a thread was runnable for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(watch.longest()).count() << " ms without a rest";

    ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    waiting.reset();
    second_launch_hands_over(session, first);
}

TEST(SingleInstance, TheSocketIsPrivateWhateverTheUmask) {
    SharedSession session;
    const mode_t old = ::umask(0);
    HeadlessApp first(session.options());
    ::umask(old);
    ASSERT_TRUE(first.call("plugin:app|version").contains("ok"));
    struct stat info {};
    ASSERT_EQ(::lstat(session.socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Nothing of the private staging folder is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(session.runtime.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".instance-")) << entry.path();
    }
}

}  // namespace
}  // namespace quon_lumora::testing

// The order of the start-up and set-up steps, and how their failures
// propagate, with every step replaced by a recording fake.
#include "main/startup.hpp"
#include "platform/framework/platform.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon_lumora::main {
namespace {

using platform::AppContext;

// Stands in for the real platform so that an app can be built without a window system. It writes
// into the caller's list by reference, so that list must outlive it. run() would add "loop", but
// the recorded run step never runs the app, so "loop" showing up in a startup test would mean the
// event loop was entered.
class FakePlatform final : public platform::Platform {
public:
    explicit FakePlatform(std::vector<std::string>& calls) : calls_(calls) {}
    std::string_view name() const override { return "fake"; }
    int run(const AppContext&, platform::PlatformHooks hooks) override {
        calls_.push_back("loop");
        (void)hooks.ready();
        return 0;
    }
    // Runs the task inline, before post() returns, which fits on_main_thread() always answering
    // true: there is no queue here and no second thread to hand work to.
    void post(platform::Task task) override { task(); }
    bool on_main_thread() const override { return true; }
    void request_exit(int) override {}
    void emit(const std::string&, const platform::Json&) override {}
    platform::Window* window(std::string_view) override { return nullptr; }

private:
    std::vector<std::string>& calls_;
};

// Builds both sets of fake steps around one list, so the order of the entries is the order of the
// calls. The lambdas hold `this`, so a Recorder has to stay in place and outlive the steps it
// handed out.
struct Recorder {
    std::vector<std::string> calls;

    StartupSteps startup() {
        StartupSteps steps;
        steps.rebuild_search_path = [this] { calls.push_back("path"); };
        steps.setup_logging = [this] { calls.push_back("logging"); };
        steps.inner = [this] {
            calls.push_back("context");
            return AppContext{};
        };
        steps.extend_csp = [this](AppContext&) { calls.push_back("csp"); };
        steps.make_platform = [this] { return std::make_unique<FakePlatform>(calls); };
        // Registration and initialisation leave separate marks: "plugins" when the step runs,
        // "plugin first" when the plugin's own callback runs. The gap between them in the list
        // shows that initialisation waits until the later registration steps are done.
        steps.register_plugins = [this](platform::Builder& b) {
            calls.push_back("plugins");
            b.plugin(platform::Plugin{"first", [this](platform::AppHandle&) {
                                          calls.push_back("plugin first");
                                          return Status{};
                                      }});
        };
        steps.register_state = [this](platform::Builder&) { calls.push_back("state"); };
        steps.register_handlers = [this](platform::Builder& b) {
            calls.push_back("handlers");
            // The callback is only handed over here. Its "setup" mark is absent from the expected
            // startup order, because the fake run step returns without running the app.
            b.setup([this](platform::AppHandle&) {
                calls.push_back("setup");
                return Status{};
            });
        };
        steps.run = [this](platform::App& app) {
            calls.push_back("run");
            (void)app;
            return 0;
        };
        return steps;
    }

    // `failing` is compared with the recorded names, and only the steps made through `step` can
    // fail: "legacy-cleanup", "root-id", "quit-menu", "tray" and "signals". Any other name, such
    // as "terminate", fails nothing. finish_search_path is left unset, so run_setup has to cope
    // without it.
    SetupSteps setup(const std::string& failing = "", bool hidden = false) {
        // Holds `failing` by value because the copies stored in the steps run after setup() has
        // returned. The name is recorded before the result is chosen, so a failing step still
        // appears in the list, and its error reads like "tray failed".
        auto step = [this, failing](const std::string& name) {
            calls.push_back(name);
            return name == failing ? Status(fail(name + " failed")) : Status{};
        };
        SetupSteps steps;
        steps.resolve_launched_hidden = [this, hidden] {
            calls.push_back("hidden");
            return hidden;
        };
        steps.use_accessory_activation_policy = [this] { calls.push_back("accessory"); };
        steps.initialize_close_to_tray = [this] { calls.push_back("close-to-tray"); };
        steps.reconcile_autostart_entry = [this] { calls.push_back("autostart"); };
        steps.legacy_cleanup_under_lock = [step] { return step("legacy-cleanup"); };
        steps.ensure_installed_lumora_root_id = [step] { return step("root-id"); };
        steps.setup_quit_menu = [step] { return step("quit-menu"); };
        steps.setup_terminate_interception = [this] { calls.push_back("terminate"); };
        steps.setup_tray = [step] { return step("tray"); };
        steps.setup_unix_termination_signals = [step] { return step("signals"); };
        return steps;
    }
};

// "plugin first" is expected after "handlers" and before "run": plugins are initialised once
// everything is registered, but before the app is handed to the run step.
TEST(Startup, RunsItsStepsInOrderAndInitialisesPluginsWhileBuilding) {
    Recorder r;
    EXPECT_EQ(run_startup(r.startup()), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"path", "logging", "context", "csp", "plugins", "state", "handlers",
                                                 "plugin first", "run"}));
}

TEST(Startup, FailedContextEndsWithStatus101BeforeAnythingIsRegistered) {
    Recorder r;
    auto steps = r.startup();
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a step that yields a context. This replacement records nothing, so
    // "context" is missing from the expected list as well.
    steps.inner = []() -> AppContext { throw std::runtime_error("bad configuration"); };
    EXPECT_EQ(run_startup(steps), context_failure_exit_code);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"path", "logging"}));
}

// The stack size of the calling thread as the thread library set it up.
std::size_t own_stack_size() {
    pthread_attr_t attr;
    // On success this call initialises attr itself, so only the path past it must destroy it. A
    // failure gives 0, which the caller takes as too small a stack and so never touches the 6 MiB.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

// Makes new threads that ask for no stack size get `bytes`, for the life
// of the object. Without it the default would follow the stack limit of
// the shell, often 8 MiB itself, and a builder that no longer asks for its
// stack could not be told from one that does.
class SmallDefaultThreadStack {
public:
    // The default belongs to the whole process, so the old one is saved before anything is
    // changed. set_ becomes true only if both the size was accepted and the new default was
    // installed; tests must check set() before relying on it.
    explicit SmallDefaultThreadStack(std::size_t bytes) {
        pthread_attr_t attr;
        saved_ = pthread_getattr_default_np(&previous_) == 0;
        if (!saved_ || pthread_attr_init(&attr) != 0) return;
        set_ = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
        pthread_attr_destroy(&attr);
    }
    ~SmallDefaultThreadStack() {
        // previous_ holds a usable value only if it was read successfully. It is put back even
        // when the new default was never installed, which changes nothing, and is then released.
        if (saved_) {
            (void)pthread_setattr_default_np(&previous_);
            pthread_attr_destroy(&previous_);
        }
    }
    // A copy would restore and destroy the same saved attributes a second time.
    SmallDefaultThreadStack(const SmallDefaultThreadStack&) = delete;
    SmallDefaultThreadStack& operator=(const SmallDefaultThreadStack&) = delete;
    bool set() const { return set_; }

private:
    pthread_attr_t previous_{};
    bool saved_ = false;
    bool set_ = false;
};

// Puts 6 MiB on the stack. A frame of its own, so that the caller's frame
// stays small and the caller can decide whether the stack holds it.
[[gnu::noinline]] int use_six_mib_of_stack() {
    // volatile keeps the compiler from dropping the writes. Touching the first and the last byte
    // reaches both ends of the array, and the sum 1 + 2 gives the 3 the test looks for.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    return big[0] + big[sizeof big - 1];
}

TEST(Startup, ContextIsBuiltOnAThreadWithALargeStack) {
    constexpr std::size_t requested = 8 * 1024 * 1024;
    const SmallDefaultThreadStack small(256 * 1024);
    // Without the small default, a large stack could simply come from the shell's limit and the
    // test would prove nothing.
    ASSERT_TRUE(small.set());
    std::size_t stack = 0;
    // 6 MiB on the stack would overflow a default 8 MiB main thread only
    // with other frames; on a small default thread stack it would crash,
    // so it is only touched once the stack is known to hold it.
    auto context = build_context_on_thread([&stack] {
        stack = own_stack_size();
        AppContext c;
        // With the 256 KiB default (262144 bytes) this is skipped, so a builder that forgets to
        // ask for 8 MiB (8388608 bytes) fails the expectation below instead of crashing the test
        // program.
        if (stack >= requested) c.product_name = std::to_string(use_six_mib_of_stack());
        return c;
    });
    ASSERT_TRUE(context);
    EXPECT_GE(stack, requested) << "the context was built on a thread with a stack of " << stack << " bytes";
    // "3" shows both that the deep frame really ran and that the context made on the other thread
    // came back to the caller.
    EXPECT_EQ(context->product_name, "3");
}

TEST(Startup, SetupPutsTheLoginShellPathInPlaceBeforeItsFirstStep) {
    Recorder r;
    auto steps = r.setup();
    steps.finish_search_path = [&r] { r.calls.push_back("path-set"); };
    ASSERT_TRUE(run_setup(steps));
    // front() on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.front(), "path-set");
}

// One row of the table: an empty `failing` means no step fails, and `calls` is the full list
// expected, including the step that failed.
struct SetupCase {
    std::string failing;
    bool hidden;
    bool ok;
    std::vector<std::string> calls;
};

class SetupOrder : public ::testing::TestWithParam<SetupCase> {};

// For a fatal step the error must come back unchanged, and nothing may be recorded after it.
TEST_P(SetupOrder, RunsStepsInOrderAndStopsAtTheFirstFatalFailure) {
    const auto& c = GetParam();
    Recorder r;
    const Status result = run_setup(r.setup(c.failing, c.hidden));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
        EXPECT_EQ(result.error(), c.failing + " failed");
    }
    EXPECT_EQ(r.calls, c.calls);
}

// Hidden start adds "accessory" right after "hidden". A failing "quit-menu" cuts the list before
// "terminate". "signals" is the last step, so its failure leaves the same list as a success and
// only the returned status tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupOrder,
    ::testing::Values(SetupCase{"",
                                false,
                                true,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu",
                                 "terminate", "tray", "signals"}},
                      SetupCase{"",
                                true,
                                true,
                                {"hidden", "accessory", "close-to-tray", "autostart", "legacy-cleanup", "root-id",
                                 "quit-menu", "terminate", "tray", "signals"}},
                      // The clean-up and the install root id only warn.
                      SetupCase{"legacy-cleanup",
                                false,
                                true,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu",
                                 "terminate", "tray", "signals"}},
                      SetupCase{"root-id",
                                false,
                                true,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu",
                                 "terminate", "tray", "signals"}},
                      SetupCase{"quit-menu",
                                false,
                                false,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu"}},
                      SetupCase{"tray",
                                false,
                                false,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu",
                                 "terminate", "tray"}},
                      SetupCase{"signals",
                                false,
                                false,
                                {"hidden", "close-to-tray", "autostart", "legacy-cleanup", "root-id", "quit-menu",
                                 "terminate", "tray", "signals"}}));

}  // namespace
}  // namespace quon_lumora::main

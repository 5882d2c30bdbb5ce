// Real spawns of the fake tool under the managed context.
#include "backend/managed_cli.hpp"
#include "support/fake_backend.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

namespace quon_lumora::backend {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::FakeBackend;
using testing::fake_backend::Json;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;

// Gives each test a temporary home with the fake tool installed in it. SetUp runs after the
// members are built, so the home exists by then. APPDIR is cleared because a value inherited from
// the machine running the tests could change which working directory is chosen.
class ManagedSpawn : public ::testing::Test {
protected:
    void SetUp() override { testing::fake_backend::set_up_fake_backend(home_.path(), fake_); }

    quon_lumora::testing::TestHome home_;
    ScopedEnv appdir_{"APPDIR", std::nullopt};
    FakeBackend fake_;
};

TEST_F(ManagedSpawn, ToolCallSeesTheManagedMarkerAndNoHomeOverrides) {
    // The first three would point the tool at another installation and must not reach the child.
    // HF_HOME is an ordinary path setting and must arrive, so the two kinds can be told apart in
    // the recorded environment.
    ScopedEnv a("MORVANE_LUMORA_HOME", "relative/home");
    ScopedEnv b("LUMORA_HOME", "/somewhere/else");
    ScopedEnv c("LUMORA_LOCAL_REPO", "/checkout");
    ScopedEnv d("HF_HOME", "hf-cache");

    auto bin = find_morvane_binary();
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, fake_.bin);
    auto command = build_managed_cli_command_async(*bin, {"-h"});
    ASSERT_TRUE(command);
    // Nobody reads this child's output, and a pipe left unread could fill up and block it.
    command->stdout_mode = posix::Stdio::Null;
    command->stderr_mode = posix::Stdio::Null;
    ASSERT_TRUE(apply_managed_cli_context_async(*command));

    // The lock covers the spawn alone and is free again before the wait. Were its descriptor
    // inherited, an flock lock would stay held for as long as the child lived.
    auto spawned = with_lumora_runtime_launch_guard([&] { return posix::spawn(*command); });
    ASSERT_TRUE(spawned) << spawned.error();
    auto status = spawned->wait_for(std::chrono::seconds(10));
    // The outer layer reports a failed wait, the inner one is empty when the ten seconds ran out;
    // both must hold before the exit status is read.
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());

    auto calls = fake_.records("call");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], Json::array({"-h"}));
    const auto& env = call["env"];
    EXPECT_EQ(env.value("MORVANE_DESKTOP_MANAGED", ""), "1");
    EXPECT_FALSE(env.contains("MORVANE_LUMORA_HOME"));
    EXPECT_FALSE(env.contains("LUMORA_HOME"));
    EXPECT_FALSE(env.contains("LUMORA_LOCAL_REPO"));
    // Same working directory as ours: nothing pinned, none set explicitly.
    EXPECT_EQ(env.value("HF_HOME", ""), "hf-cache");
    EXPECT_EQ(call["cwd"], fs::current_path().string());
    // The interpreter is the environment's own.
    EXPECT_EQ(fs::path(call["prefix"].get<std::string>()), fake_.tree);
    // The runtime lock was held across the spawn, but the child never got it.
    for (const auto& fd : call["fds"])
        EXPECT_EQ(fd["target"].get<std::string>().find(".lumora-runtime.lock"), std::string::npos) << fd.dump();
}

TEST_F(ManagedSpawn, ChildInAnotherDirectoryGetsPinsAndTheFallbackDirectory) {
    TempDir elsewhere;
    const auto previous = fs::current_path();
    // The move lasts only while the command is built and the context applied. By the time of the
    // spawn we are back, so the child's directory can come only from the command itself.
    fs::current_path(elsewhere.path());
    ScopedEnv appdir("APPDIR", elsewhere.path().string());  // our directory lies inside it
    ScopedEnv hf("HF_HOME", "hf-cache");

    auto command = build_managed_cli_command_async(fake_.bin, {"lumora", "desktop-capabilities", "--json"});
    ASSERT_TRUE(command);
    const auto applied = apply_managed_cli_context_async(*command);
    // Goes before the assertion, so a failure cannot leave the process inside a temporary
    // directory that is about to be deleted.
    fs::current_path(previous);
    ASSERT_TRUE(applied) << applied.error();
    auto child = posix::spawn(*command);
    ASSERT_TRUE(child) << child.error();
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    auto out = posix::read_all(child->stdout_pipe.get());
    ASSERT_TRUE(child->wait());
    ASSERT_TRUE(out);
    auto capability = Json::parse(*out);
    EXPECT_EQ(capability["desktop_protocol_version"], 1);

    auto call = fake_.records("call").at(0);
    EXPECT_EQ(call["cwd"], (home_.path() / ".morvane").string());
    // The relative value is resolved against the directory it was set in, not the one the child
    // starts in: "hf-cache" becomes the elsewhere folder plus "hf-cache".
    EXPECT_EQ(call["env"].value("HF_HOME", ""), (elsewhere.path() / "hf-cache").string());
    EXPECT_EQ(call["env"].value("MORVANE_DESKTOP_MANAGED", ""), "1");
}

TEST_F(ManagedSpawn, ServeAnnouncesItsPortAndAnswersHealth) {
    // With this scenario the port is not taken from the 8888 on the command line but read from the
    // announcement, so the test does not depend on 8888 being free.
    fake_.write_scenario({{"serve", {{"bind_port", 0}}}});
    auto command = build_managed_cli_command_with(fake_.bin, {"lumora", "--api-only", "-H", "127.0.0.1", "-p", "8888"});
    ASSERT_TRUE(command);
    ASSERT_TRUE(apply_managed_cli_context_async(*command));
    auto child = posix::spawn(*command);
    ASSERT_TRUE(child) << child.error();

    std::string seen;
    const std::uint16_t port = testing::fake_backend::read_announced_port(child->stdout_pipe.get(), seen);
    // Zero means no port was found; the output collected so far then explains the failure.
    ASSERT_NE(port, 0) << seen;
    auto health = testing::fake_backend::loopback_http(port, "GET", "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto body = Json::parse(health->body);
    EXPECT_EQ(body["status"], "healthy");
    EXPECT_EQ(body["service"], "Morvane UI Backend");

    // The signal goes to the whole process group, so helpers of the tool are reached too. Only an
    // exit within ten seconds is required, not a successful one.
    ASSERT_TRUE(child->signal_group(SIGTERM));
    auto status = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status && *status);
}

TEST_F(ManagedSpawn, RuntimeLockRefusesASecondHolderAtOnce) {
    auto first = acquire_lumora_runtime_launch_guard();
    ASSERT_TRUE(first) << first.error().text;
    // The holder is this same process, so the lock also keeps out a second caller within the
    // application, and it answers Busy instead of waiting.
    auto second = acquire_lumora_runtime_launch_guard();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, RuntimeLockErrorKind::Busy);
    EXPECT_EQ(second.error().text, runtime_lock_busy_text);
    bool ran = false;
    // When the lock is taken the callable is never run, and the caller gets the busy text as the
    // error.
    auto result = with_lumora_runtime_launch_guard([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(result.error(), runtime_lock_busy_text);
    first->release();
    // A callable that returns a Result has it handed on as it is: the 7 sits directly in the
    // answer, not one layer deeper.
    auto third = with_lumora_runtime_launch_guard([&]() -> Result<int> { return 7; });
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, 7);
}

}  // namespace
}  // namespace quon_lumora::backend

// The self-update commands that answer from the shell's own state.
#include "backend/backend.hpp"
#include "main/internal/termination.hpp"
#include "main/ipc_dispatch.hpp"
#include "support/fake_platform.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::main::ipc {
namespace {

platform::IpcAnswer run(const platform::AppHandle& app, const std::string& name) {
    CommandCall call(app, platform::IpcRequest{name, platform::NoPayload{}, {}, "main"});
    return find_command(name)->handler(call);
}

platform::Json answer_of(const platform::IpcAnswer& answer) {
    EXPECT_TRUE(answer) << answer.error();
    return std::get<platform::Json>(*answer);
}

// "desktop_update_cleanup_armed" tells the truth: true until the clean-up
// has run, false afterwards. Every clean-up is a way out, so
// "resume_desktop_update_cleanup" then answers null but re-arms nothing:
// the mark of the exit stays and no backend can be started beside it.
TEST(DesktopUpdateCommands, CleanupArmedFollowsTheCleanup) {
    auto fake = testing::make_fake_app();
    reset_termination_cleanup(fake.app);
    EXPECT_EQ(answer_of(run(fake.app, "desktop_update_cleanup_armed")), true);
    EXPECT_EQ(answer_of(run(fake.app, "resume_desktop_update_cleanup")), nullptr);
    EXPECT_EQ(answer_of(run(fake.app, "desktop_update_cleanup_armed")), true);
    cleanup_child_processes(fake.app);
    EXPECT_EQ(answer_of(run(fake.app, "desktop_update_cleanup_armed")), false);
    EXPECT_EQ(answer_of(run(fake.app, "resume_desktop_update_cleanup")), nullptr);
    EXPECT_EQ(answer_of(run(fake.app, "desktop_update_cleanup_armed")), false);
    EXPECT_TRUE(backend::is_exiting(*fake.app.state<backend::BackendProcess>()));
}

}  // namespace
}  // namespace quon_lumora::main::ipc

// The external-conflict guard against real fake backends on loopback ports.
#include "supervision/server_control.hpp"

#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/fake_server.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quon_lumora::supervision {
namespace {

namespace fake_backend = testing::fake_backend;
using testing::FakeServer;

// Checks the wording chosen for a blocker and then the guard itself, which sweeps a list of ports
// and either succeeds or returns the message for the server in the way. A fixture starts fake
// servers and remembers their ports, and the guard's options are built from that memory. Servers
// therefore have to be started before the options are made. The expected texts are kept whole
// here, with a placeholder for the port, so a change of wording in the guard must be repeated in
// them.
const std::string terminal_text =
    "A Vireth Lumora server for this install is already running from a terminal on port {}. Stop that server, or "
    "run `morvane lumora update` from that terminal before using desktop repair/update.";
const std::string ambiguous_text =
    "A Vireth Lumora server is already running on port {}, and this app cannot confirm which install it belongs "
    "to. Stop that server, then try again.";
const std::string desktop_owned_text =
    "A desktop-owned Vireth Lumora server for this install is already running on port {}. Quit the other desktop "
    "app instance, then try again.";

// fmt checks format strings at compile time, and fmt::runtime is needed because this one is an
// ordinary string.
std::string filled(const std::string& text, std::uint16_t port) { return fmt::format(fmt::runtime(text), port); }

TEST(ConflictMessage, OneRowPerBlockerReason) {
    using ownership::preflight::MutationBlocker;
    EXPECT_EQ(external_conflict_message({"ambiguous_root_external_backend_active", 8890}),
              filled(ambiguous_text, 8890));
    EXPECT_EQ(external_conflict_message({"desktop_owned_backend_active", 8891}), filled(desktop_owned_text, 8891));
    // Reasons are matched exactly: a trailing space, an empty string or an unlisted reason falls
    // through to the terminal text.
    for (const char* reason : {"same_root_external_backend_active", "desktop_login_not_found",
                               "desktop_login_probe_failed", "desktop_owned_backend_active ", ""})
        EXPECT_EQ(external_conflict_message({reason, 8892}), filled(terminal_text, 8892)) << reason;
}

class ConflictGuard : public ::testing::Test {
protected:
    void SetUp() override {
        fake_backend::set_up_fake_backend(home_.path(), fake_);
        ASSERT_TRUE(ownership::desktop_backend_owner::new_pending_owner(home_.path()));
    }

    // A server with its own scenario file, so each may report another root.
    std::unique_ptr<FakeServer> serve(const std::string& name, const fake_backend::Json& backend,
                                      std::map<std::string, std::string> env = {}) {
        // The file is named after the server, so two servers in one test need different names or
        // the second would overwrite the first one's scenario.
        auto scenario = home_.path() / (name + "-scenario.json");
        quon_lumora::testing::write_text(scenario, fake_backend::Json{{"backend", backend}}.dump());
        // Set after the caller's variables were taken in, so it replaces a scenario path passed in
        // env.
        env["MORVANE_FAKE_SCENARIO"] = scenario.string();
        auto server = std::make_unique<FakeServer>(fake_, 0, env);
        ports_.push_back(server->port());
        return server;
    }

    // The recorded pid is reported for whatever port the guard asks about; without an argument no
    // port has one.
    ConflictGuardOptions options(std::optional<std::uint32_t> recorded_pid = std::nullopt) {
        ConflictGuardOptions options;
        options.sweep.ports = ports_;
        // ports_ is in start order, which need not be ascending. Only the copy is sorted.
        std::sort(options.sweep.ports.begin(), options.sweep.ports.end());
        options.sweep.home = home_.path();
        options.live_pid_on_port = [recorded_pid](std::uint16_t) { return recorded_pid; };
        return options;
    }

    testing::TempDir home_{"ql-guard"};
    fake_backend::FakeBackend fake_;
    std::vector<std::uint16_t> ports_;
};

TEST_F(ConflictGuard, ABackendOfThisInstallStartedFromATerminalBlocks) {
    auto server = serve("terminal", {{"owner", "none"}});
    auto guarded = block_external_conflict({}, options());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), filled(terminal_text, server->port()));
    EXPECT_TRUE(block_external_conflict({server->port()}, options())) << "a skipped port is not looked at";
}

TEST_F(ConflictGuard, ABackendOfAnotherInstallNeverBlocks) {
    auto server = serve("foreign", {{"root_id", "foreign"}});
    // Even a recorded live pid does not turn a server with a foreign root into a conflict.
    EXPECT_TRUE(block_external_conflict({}, options(4242)));
}

TEST_F(ConflictGuard, ABackendWithoutRootIdBlocksOnlyWithALiveRecordedPid) {
    auto server = serve("rootless", {{"root_id", "none"}});
    // The same server is judged twice, and only the recorded pid differs: without one it passes,
    // with 4242 it blocks as ambiguous.
    EXPECT_TRUE(block_external_conflict({}, options()));
    auto guarded = block_external_conflict({}, options(4242));
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), filled(ambiguous_text, server->port()));
}

TEST_F(ConflictGuard, ABackendOwnedByAnotherDesktopAppNamesThatApp) {
    auto server = serve("owned", {}, FakeServer::owner_env("another-app-owner-token"));
    auto guarded = block_external_conflict({}, options());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), filled(desktop_owned_text, server->port()));
}

TEST_F(ConflictGuard, TheLowestBlockingPortIsNamed) {
    auto first = serve("a", {{"owner", "none"}});
    auto second = serve("b", {{"owner", "none"}});
    // Either server may have got the lower port. With 40002 and 40001, the first sweep names
    // 40001, and skipping that one makes the next sweep name 40002.
    auto lowest = std::min(first->port(), second->port());
    auto highest = std::max(first->port(), second->port());
    auto guarded = block_external_conflict({}, options());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), filled(terminal_text, lowest));
    guarded = block_external_conflict({lowest}, options());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), filled(terminal_text, highest));
}

TEST_F(ConflictGuard, NoBackendAnywhereSucceeds) {
    // Replaces the list with a port no fake serves; a recorded pid alone must not block.
    ports_ = {fake_backend::free_loopback_port()};
    EXPECT_TRUE(block_external_conflict({}, options(4242)));
}

}  // namespace
}  // namespace quon_lumora::supervision

// The GTK program as a client of the desktop session, against a fake
// org.gnome.SessionManager on a private session bus: it registers at start,
// answers the session's query through the same terminate request a system
// quit takes (at once when nothing is busy; holding the logout with a reason
// while the quit dialogs ask, until the dialog is answered: keeping the work
// keeps the program, quitting anyway ends it), and when the session ends
// anyway it stops its children, answers, and exits.
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"
#include "support/private_bus.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

constexpr const char* manager_xml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

constexpr const char* client_xml = R"(<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

constexpr const char* client_path = "/org/gnome/SessionManager/Client1";
// Other clients of the session (the accessibility bus launcher registers
// too) get one object of their own.
constexpr const char* other_client_path = "/org/gnome/SessionManager/Others";
constexpr const char* registration = "('ai.quon.lumora', '')";
constexpr const char* client_interface = "org.gnome.SessionManager.ClientPrivate";

// A fake session manager: hands the program its client object and
// inhibit cookie 7.
struct FakeSession {
    PrivateBus bus;
    bool started = false;

    FakeSession() {
        if (!bus.ready()) return;
        started = bus.serve("/org/gnome/SessionManager", manager_xml,
                            [](const BusCall& call) {
                                if (call.method == "RegisterClient") {
                                    const char* path = call.args == registration ? client_path : other_client_path;
                                    return PrivateBus::Answer{g_variant_new("(o)", path), {}};
                                }
                                if (call.method == "Inhibit") return PrivateBus::Answer{g_variant_new("(u)", 7u), {}};
                                return PrivateBus::Answer{};
                            }) &&
                  bus.serve(client_path, client_xml, [](const BusCall&) { return PrivateBus::Answer{}; }) &&
                  bus.serve(other_client_path, client_xml, [](const BusCall&) { return PrivateBus::Answer{}; }) &&
                  bus.own("org.gnome.SessionManager");
    }

    HeadlessOptions options(HeadlessOptions base) const {
        base.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return base;
    }
    void signal(const char* name, GVariant* parameters = nullptr) {
        ASSERT_TRUE(bus.emit(client_path, client_interface, name, parameters));
    }
    std::optional<BusCall> registered() {
        return bus.wait_call(
            [](const BusCall& call) { return call.method == "RegisterClient" && call.args == registration; },
            std::chrono::seconds(90));
    }
    // How many answers the program gave; final once it has exited, as each
    // answer is a call it waits on.
    std::size_t responses() {
        std::size_t count = 0;
        for (const auto& call : bus.calls()) count += call.method == "EndSessionResponse" && call.path == client_path;
        return count;
    }
    // The program's answer number `index` (from 0).
    std::optional<BusCall> response(std::size_t index) {
        return bus.wait_nth(
            [](const BusCall& call) { return call.method == "EndSessionResponse" && call.path == client_path; }, index);
    }
};

// The session ends anyway: the program answers its second question yes
// and exits with 0.
void end_session_and_expect_exit(FakeSession& session, HeadlessApp& app) {
    session.signal("EndSession", g_variant_new("(u)", 0u));
    auto ended = session.response(1);
    ASSERT_TRUE(ended) << app.stderr_text();
    EXPECT_EQ(ended->args, "(true, '')");
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0);
    // One answer to the query, one to the end.
    EXPECT_EQ(session.responses(), 2u);
}

TEST(SessionGui, NothingBusyLetsTheSessionEndAndItsEndStopsTheBackend) {
    FakeSession session;
    ASSERT_TRUE(session.started) << "no private bus";
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    fake->write_desktop_secret("gui-session-secret");
    auto earlier = testing::live_fake::start_owned_fake(*fake, 1);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->state.metadata.app_pid = testing::live_fake::dead_pid();
    earlier->state.metadata.port = earlier->server.port();
    ASSERT_TRUE(earlier->state.write());

    HeadlessOptions base;
    base.program = QUON_LUMORA_GTK_BIN;
    base.home = home.path();
    HeadlessApp app(session.options(base));
    ASSERT_TRUE(session.registered()) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(90)))
        << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("will not be confirmed"), std::string::npos) << app.stderr_text();

    session.signal("QueryEndSession", g_variant_new("(u)", 0u));
    auto answered = session.response(0);
    ASSERT_TRUE(answered) << app.stderr_text();
    EXPECT_EQ(answered->args, "(true, '')");

    end_session_and_expect_exit(session, app);
    // The backend was stopped before the answer went out.
    auto stopped = earlier->server.child().wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(stopped && *stopped) << "the backend still runs";
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json"));
    EXPECT_NE(app.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                 earlier->server.port(), earlier->server.pid())),
              std::string::npos)
        << app.stderr_text();
    for (const auto& call : session.bus.calls()) EXPECT_NE(call.method, "Inhibit") << call.args;
}

TEST(SessionGui, WhileBusyTheLogoutIsHeldWithAReasonAndTheDialogAsks) {
    FakeSession session;
    ASSERT_TRUE(session.started) << "no private bus";
    HeadlessApp app(session.options(gui_probe_options("session_busy_probe.js")));
    ASSERT_TRUE(session.registered()) << app.stderr_text();
    auto busy = page_report(app, "[webview] QUON_SESSION_BUSY ", std::chrono::seconds(90));
    ASSERT_TRUE(busy.has_value()) << app.stderr_text();
    ASSERT_EQ((*busy)["busy"], true) << *busy;

    session.signal("QueryEndSession", g_variant_new("(u)", 0u));
    auto held = session.bus.wait_method("Inhibit");
    ASSERT_TRUE(held) << app.stderr_text();
    const std::string reason = "Vireth Lumora is asking whether to quit while work is in progress";
    EXPECT_EQ(held->args, "('ai.quon.lumora', 0, '" + reason + "', 1)");
    auto answered = session.response(0);
    ASSERT_TRUE(answered) << app.stderr_text();
    EXPECT_EQ(answered->args, "(false, '" + reason + "')");
    // The quit dialog of a training run asks meanwhile; keeping the run
    // (its default button) releases the hold and the program stays.
    ASSERT_TRUE(app.wait_stderr("Asking \"Training in progress\" in a dialog", std::chrono::seconds(30)))
        << app.stderr_text();
    ASSERT_TRUE(type_on_display({{XK_Return}}, std::pair{20, 20})) << "no XTest";
    ASSERT_TRUE(session.bus.wait_method("Uninhibit")) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("The quit of the desktop session was refused")) << app.stderr_text();

    // The session ends anyway: the answer is sent and the program exits.
    end_session_and_expect_exit(session, app);
}

TEST(SessionGui, QuittingAnywayInTheDialogEndsTheProgramAsTheSessionAsked) {
    FakeSession session;
    ASSERT_TRUE(session.started) << "no private bus";
    HeadlessApp app(session.options(gui_probe_options("session_busy_probe.js")));
    ASSERT_TRUE(session.registered()) << app.stderr_text();
    auto busy = page_report(app, "[webview] QUON_SESSION_BUSY ", std::chrono::seconds(90));
    ASSERT_TRUE(busy.has_value()) << app.stderr_text();

    session.signal("QueryEndSession", g_variant_new("(u)", 0u));
    ASSERT_TRUE(session.bus.wait_method("Inhibit")) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("Asking \"Training in progress\" in a dialog", std::chrono::seconds(30)))
        << app.stderr_text();
    // From "Keep training" to "Quit anyway", and choose it.
    ASSERT_TRUE(type_on_display({{XK_Tab}, {XK_Return}}, std::pair{20, 20})) << "no XTest";
    ASSERT_TRUE(session.bus.wait_method("Uninhibit")) << app.stderr_text();
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0);
    EXPECT_NE(app.stderr_text().find("Quitting as the desktop session asked"), std::string::npos) << app.stderr_text();
}

// Signals of the session sent back to back (when busy, after the query has
// made the quit dialog ask): each query and each end is answered once, and
// Stop not at all, whatever else is under way when it arrives.
struct SequenceCase {
    const char* name;
    bool busy;
    std::vector<const char*> signals;
    std::size_t answers;
};

class SessionSequenceGui : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SessionSequenceGui, EveryQueryAndEveryEndIsAnsweredOnce) {
    const SequenceCase& c = GetParam();
    FakeSession session;
    ASSERT_TRUE(session.started) << "no private bus";
    HeadlessOptions base;
    base.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(session.options(c.busy ? gui_probe_options("session_busy_probe.js") : base));
    ASSERT_TRUE(session.registered()) << app.stderr_text();
    // A signal sent the moment the program has registered can be missed
    // while its bus connection still looks up who owns the manager's name;
    // its start-up's end comes long after.
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed", std::chrono::seconds(90))) << app.stderr_text();
    if (c.busy) {
        auto busy = page_report(app, "[webview] QUON_SESSION_BUSY ", std::chrono::seconds(90));
        ASSERT_TRUE(busy.has_value()) << app.stderr_text();
        ASSERT_EQ((*busy)["busy"], true) << *busy;
        session.signal("QueryEndSession", g_variant_new("(u)", 0u));
        ASSERT_TRUE(app.wait_stderr("Asking \"Training in progress\" in a dialog", std::chrono::seconds(30)))
            << app.stderr_text();
    }
    for (const std::string name : c.signals) {
        session.signal(name.c_str(), name == "Stop" ? nullptr : g_variant_new("(u)", 0u));
    }
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0);
    EXPECT_EQ(session.responses(), c.answers) << app.stderr_text();
    auto last = session.response(c.answers - 1);
    ASSERT_TRUE(last) << app.stderr_text();
    EXPECT_EQ(last->args, "(true, '')");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SessionSequenceGui,
    ::testing::Values(SequenceCase{"EndAlone", false, {"EndSession"}, 1},
                      SequenceCase{"EndThenStop", false, {"EndSession", "Stop"}, 1},
                      SequenceCase{"QueryEndAndStop", false, {"QueryEndSession", "EndSession", "Stop"}, 2},
                      SequenceCase{"EndWhileTheDialogAsks", true, {"EndSession", "Stop"}, 2},
                      SequenceCase{"SecondQueryThenEndWhileTheDialogAsks", true, {"QueryEndSession", "EndSession"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::testing

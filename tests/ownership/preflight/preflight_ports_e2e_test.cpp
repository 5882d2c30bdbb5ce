// "desktop_preflight" and "desktop_auth" through the headless executable,
// with the fake tool installed in a test HOME and fake backends started by
// hand on the real candidate ports 8888-8908. Every answer is compared as
// exact JSON text.
#include "ownership/preflight/fake_server.hpp"

#include "ownership/desktop_backend_owner.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quon_lumora {
namespace {

using testing::FakeServer;
using testing::count_of;
using testing::fake_backend::FakeBackend;
using testing::fake_backend::Json;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the headless app the way its window would: a test installs the fake tool in a temporary
// home, optionally starts fake backends, starts the app, and then sends it commands. Install comes
// before the backends, which need the installed fake, and start comes before any call. The
// scenario file steers both the tool and the running backends and can be rewritten in mid-test,
// while the recorded calls and requests show what the app really did. The candidate ports are the
// machine's own, so another backend already answering on one of them would change the results.
std::string answer_text(const Json& line) {
    if (line.contains("ok")) return line["ok"].dump();
    return "err: " + line.value("err", line.dump());
}

// Json keeps keys in the order they are added, as the multi-login answer further down shows, so
// this order is part of the comparison. A nullptr argument becomes a JSON null; the key itself
// stays in the text.
std::string preflight_json(const std::string& disposition, const Json& reason, const Json& port, bool repair,
                           const Json& bin) {
    Json out = Json::object();
    out["disposition"] = disposition;
    out["reason"] = reason;
    out["port"] = port;
    out["can_auto_repair"] = repair;
    out["managed_bin"] = bin;
    return out.dump();
}

// The whole argument list has to be equal, so a call with one more argument is not counted. A
// record without "argv" is taken as an empty list and does not match.
bool is_capability_call(const Json& record) {
    return record.value("argv", Json::array()) == Json::array({"lumora", "desktop-capabilities", "--json"});
}

class PreflightE2e : public ::testing::Test {
protected:
    // The fake tool as the managed install, with its install root id.
    const FakeBackend& install(const Json& scenario = Json::object()) {
        auto installed = testing::fake_backend::install_fake_backend(home_.path());
        // An ASSERT cannot be used here, because gtest allows the fatal macros only in functions
        // that return void.
        EXPECT_TRUE(installed) << installed.error();
        fake_ = *installed;
        fake_->write_scenario(scenario);
        // The id is worked out from the same home the app will use, so an owner file written with
        // it names this very install.
        root_id_ = ownership::desktop_backend_owner::new_pending_owner(home_.path()).value().lumora_root_id;
        return *fake_;
    }

    // The environment is fixed when the app starts, so settings have to be passed here and not set
    // later. Calling this again would replace the running app and leave the earlier reference
    // dangling.
    testing::HeadlessApp& start(std::map<std::string, std::string> env = {}) {
        testing::HeadlessOptions options;
        options.home = home_.path();
        options.env = std::move(env);
        app_ = std::make_unique<testing::HeadlessApp>(options);
        return *app_;
    }

    // Needs start() first, since app_ is null until then.
    std::string call(const std::string& cmd) { return answer_text(app_->call(cmd, std::nullopt, "main", 60s)); }

    std::string bin() const { return (home_.path() / ".morvane/lumora/morvane_lumora/bin/morvane").string(); }

    // Members are destroyed in reverse order, so the app goes first and the home directory it
    // works in goes last. Backends that are locals of a test body are gone before either.
    TempDir home_;
    std::optional<FakeBackend> fake_;
    std::string root_id_;
    std::unique_ptr<testing::HeadlessApp> app_;
};

TEST_F(PreflightE2e, NothingInstalledAndNoBackendIsNotInstalled) {
    start();
    EXPECT_EQ(call("desktop_preflight"), preflight_json("not_installed", nullptr, nullptr, false, nullptr));
}

TEST_F(PreflightE2e, ManagedReadyWritesTheCacheAndTheNextPreflightUsesIt) {
    install();
    start();
    const auto expected = preflight_json("managed_ready", nullptr, nullptr, false, bin());
    EXPECT_EQ(call("desktop_preflight"), expected);
    const auto cache = home_.path() / ".morvane/lumora/desktop_capability_cache.json";
    ASSERT_TRUE(fs::exists(cache));
    auto calls = fake_->records("call");
    // Calls pile up over the test and are never reset: one capability call now, and still one
    // after the second preflight if the cache was read.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_capability_call), 1);

    EXPECT_EQ(call("desktop_preflight"), expected);
    calls = fake_->records("call");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_capability_call), 1) << "the cache was not used";
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const Json& r) { return r.value("argv", Json::array()) == Json::array({"-h"}); }),
              2)
        << "the help check runs on every preflight";
}

TEST_F(PreflightE2e, CapabilityOutputLargerThanAPipeDoesNotStallTheProbe) {
    // A Linux pipe holds 64 KiB by default, and this padding alone is 300000 bytes. The tool
    // blocks in its write until the app reads, so an app that waited for the exit before reading
    // would never see it.
    install({{"capabilities", {{"fields", {{"padding", std::string(300000, 'x')}}}}}});
    start();
    EXPECT_EQ(call("desktop_preflight"), preflight_json("managed_ready", nullptr, nullptr, false, bin()));
}

// The name becomes part of the test's name, so it has to be unique and made only of letters,
// digits and underscores.
struct StaleCase {
    std::string name;
    Json scenario;
    std::map<std::string, std::string> env;
    std::string reason;
    bool can_auto_repair;
};

class ManagedStaleE2e : public PreflightE2e, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(ManagedStaleE2e, AnswersTheReasonAndWhetherARepairMayRun) {
    const auto& c = GetParam();
    install(c.scenario);
    start(c.env);
    EXPECT_EQ(call("desktop_preflight"), preflight_json("managed_stale", c.reason, nullptr, c.can_auto_repair, bin()));
}

// The expected reason comes either from the app or from the tool. If the tool gives a reason of
// its own, as in "venv_broken" or "cli_auth_old", that text is passed on unchanged; a failed
// install without one gets the general "lumora_install_incomplete". A single log line ahead of the
// JSON already makes the probe fail, so the output has to be JSON from its start.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ManagedStaleE2e,
    ::testing::Values(
        StaleCase{"outdated",
                  {{"capabilities", {{"fields", {{"version", "2026.9.3"}}}}}},
                  {},
                  "desktop_backend_version_outdated",
                  true},
        StaleCase{"too_old",
                  {{"capabilities", {{"fields", {{"version", "2026.8.3"}}}}}},
                  {},
                  "desktop_backend_version_too_old",
                  true},
        StaleCase{"probe_fails", {{"capabilities", {{"exit", 1}}}}, {}, "desktop_capability_probe_failed", true},
        StaleCase{"log_line_before_json",
                  {{"capabilities", {{"before_lines", {"loading"}}}}},
                  {},
                  "desktop_capability_probe_failed",
                  true},
        StaleCase{"help_fails", {{"help", {{"exit", 1}}}}, {}, "cli_unusable", true},
        StaleCase{
            "install_reason",
            {{"capabilities", {{"fields", {{"lumora_install_ok", false}, {"lumora_install_reason", "venv_broken"}}}}}},
            {},
            "venv_broken",
            true},
        StaleCase{"install_incomplete",
                  {{"capabilities", {{"fields", {{"lumora_install_ok", false}}}}}},
                  {},
                  "lumora_install_incomplete",
                  true},
        StaleCase{"auth_reason",
                  {{"capabilities",
                    {{"fields",
                      {{"supports_provision_desktop_auth", false}, {"desktop_auth_stale_reason", "cli_auth_old"}}}}}},
                  {},
                  "cli_auth_old",
                  true},
        StaleCase{"manageability",
                  {{"capabilities", {{"fields", {{"desktop_manageability_version", 1}}}}}},
                  {},
                  "desktop_manageability_unsupported",
                  true},
        StaleCase{"no_protocol",
                  {{"capabilities", {{"remove", {"desktop_protocol_version"}}}}},
                  {},
                  "desktop_protocol_incompatible",
                  true},
        // Our own directory lies inside APPDIR, so the tool runs from the
        // fallback directory and HF_HOME, a chain of references, cannot be
        // pinned: no repair can mend that.
        StaleCase{"unpinnable_setting",
                  Json::object(),
                  {{"APPDIR", ""}, {"HF_HOME", "$QL_PF_A"}, {"QL_PF_A", "$QL_PF_B"}, {"QL_PF_B", "rel/dir"}},
                  "path_setting_unresolvable:HF_HOME",
                  false}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

TEST_F(PreflightE2e, BackendStartedByHandWithoutOwnerIsAttached) {
    install();
    // Started without an owner environment, the backend belongs to nobody, and the app may attach
    // to it.
    FakeServer server(*fake_, 8890);
    start();
    EXPECT_EQ(call("desktop_preflight"), preflight_json("attached_ready", nullptr, 8890, false, bin()));
}

TEST_F(PreflightE2e, BackendOwnedByAnotherAppOfThisInstallIsAConflict) {
    install();
    // This backend reports an owner, but the home holds no owner file for it, so the app has no
    // claim to it and offers no repair.
    FakeServer server(*fake_, 8891, FakeServer::owner_env("another-app-owner-token"));
    start();
    EXPECT_EQ(call("desktop_preflight"),
              preflight_json("external_conflict", "desktop_owned_backend_active", 8891, false, bin()));
}

TEST_F(PreflightE2e, EarlierRunsBackendIsAdoptedWithExactlyOneWatchdog) {
    install();
    fake_->write_desktop_secret("desktop-secret-e2e");
    const std::string token(64, 'a');
    FakeServer server(*fake_, 8892, FakeServer::owner_env(token));
    // Adoption needs the file and the running backend to agree: the token is the one the server
    // was started with, and the root id, pid and port are the real ones.
    testing::write_earlier_owner_file(home_.path(), token, root_id_, static_cast<std::uint32_t>(server.pid()), 8892);
    auto& app = start();
    const auto expected = preflight_json("owned_ready", nullptr, 8892, false, bin());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("desktop_preflight"), expected) << "preflight " << i;
    // The log line may arrive after the answers, so it is awaited before the count; counting first
    // could see 0.
    EXPECT_TRUE(app.wait_stderr("health watchdog started for adopted backend"));
    EXPECT_EQ(count_of(app.stderr_text(), "health watchdog started for adopted backend"), 1u) << app.stderr_text();
    // The adopted backend is the record's now: desktop auth goes straight to it.
    const auto auth = app.call("desktop_auth");
    ASSERT_TRUE(auth.contains("ok")) << auth.dump();
    EXPECT_TRUE(auth["ok"].contains("access_token"));
}

TEST_F(PreflightE2e, EarlierRunsBackendThatIsNotFitForUseIsOwnedStale) {
    // The set-up is that of an adoptable backend except for this one field, so the field alone
    // turns "owned_ready" into "owned_stale".
    install({{"backend", {{"fields", {{"native_path_leases_supported", false}}}}}});
    fake_->write_desktop_secret("desktop-secret-e2e");
    const std::string token(64, 'b');
    FakeServer server(*fake_, 8893, FakeServer::owner_env(token));
    testing::write_earlier_owner_file(home_.path(), token, root_id_, static_cast<std::uint32_t>(server.pid()), 8893);
    auto& app = start();
    const auto expected = preflight_json("owned_stale", "native_path_leases_unsupported", 8893, true, bin());
    // Asked twice, because a first answer that had adopted the backend would show in the second,
    // or as a watchdog in the log.
    EXPECT_EQ(call("desktop_preflight"), expected);
    EXPECT_EQ(call("desktop_preflight"), expected);
    EXPECT_EQ(count_of(app.stderr_text(), "health watchdog started for adopted backend"), 0u);
}

// ---- desktop_auth ----------------------------------------------------------

TEST_F(PreflightE2e, AuthProvisionsAMissingSecretThenAnswersTokens) {
    // No desktop secret is written here, which is what forces the app to run the provisioning
    // command before it can log in.
    install({{"login", {{"access_token", "access-e2e"}}}});
    FakeServer server(*fake_, 8894);
    start();
    const auto line = app_->call("desktop_auth", std::nullopt, "main", 60s);
    ASSERT_TRUE(line.contains("ok")) << line.dump();
    const auto& ok = line["ok"];
    ASSERT_EQ(ok.size(), 2u) << ok.dump();
    // The first key is checked on its own, since the order of the keys is part of the answer's
    // text.
    EXPECT_EQ(ok.begin().key(), "access_token");
    EXPECT_EQ(ok["access_token"], "access-e2e");
    EXPECT_EQ(ok["refresh_token"].template get<std::string>().rfind("fake-refresh-", 0), 0u);
    auto calls = fake_->records("call");
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const Json& r) {
                          return r.value("argv", Json::array()) == Json::array({"lumora", "provision-desktop-auth"});
                      }),
        1);
}

TEST_F(PreflightE2e, AuthPassesTheMultiLoginAnswerOn) {
    // In this mode the login yields no tokens, and the app hands the backend's answer on instead
    // of reporting an error.
    install({{"login", {{"mode", "multi"}}}});
    fake_->write_desktop_secret("desktop-secret-e2e");
    FakeServer server(*fake_, 8895);
    start();
    EXPECT_EQ(call("desktop_auth"), R"({"login_required":true,"login_mode":"multi"})");
}

TEST_F(PreflightE2e, AuthAgainstABackendWithoutTheLoginRouteSaysItIsTooOld) {
    install();
    fake_->write_desktop_secret("desktop-secret-e2e");
    FakeServer server(*fake_, 8896);
    start();
    // The first call has to succeed, so that the later error can only come from the route now
    // answering 404 and not from a faulty set-up.
    ASSERT_EQ(call("desktop_auth").rfind("{\"access_token\"", 0), 0u);
    fake_->write_scenario({{"routes", {{"/api/auth/desktop-login", {{"status", 404}}}}}});
    EXPECT_EQ(call("desktop_auth"),
              "err: Running Vireth Lumora backend is too old for this desktop app. Update that backend and restart.");
}

TEST_F(PreflightE2e, AuthRefusedBeforeAndAfterProvisioningGivesTheFinalText) {
    // The backend accepts only one secret and the file holds another, so the login is refused;
    // provisioning does not cure that, and the second refusal is final.
    install({{"login", {{"secret", "only-this-one"}}}});
    fake_->write_desktop_secret("not-that-one");
    FakeServer server(*fake_, 8897);
    start();
    EXPECT_EQ(call("desktop_auth"),
              "err: Desktop auth failed. Update or repair the managed Vireth Lumora install, then restart Vireth "
              "Lumora.");
    auto logins = fake_->records("request");
    // Only login requests that carry neither of the two texts are counted, so a login sent with
    // the accepted secret would bring the number below 2.
    EXPECT_EQ(std::count_if(logins.begin(), logins.end(),
                            [](const Json& r) {
                                return r.value("path", "") == "/api/auth/desktop-login" &&
                                       r.value("body", "").find("only-this-one") == std::string::npos &&
                                       r.value("body", "").find("not-a-desktop-secret") == std::string::npos;
                            }),
              2)
        << "one exchange before and one after provisioning";
}

TEST_F(PreflightE2e, AuthFollowsABackendThatMovedToAnotherPort) {
    install({{"login", {{"access_token", "first"}}}});
    fake_->write_desktop_secret("desktop-secret-e2e");
    // Held by pointer so that it can be ended in mid-test, before its successor starts.
    auto first = std::make_unique<FakeServer>(*fake_, 8898);
    start();
    // This login ties the app to port 8898; without it there would be no earlier port to move
    // from.
    auto answer = app_->call("desktop_auth", std::nullopt, "main", 60s);
    ASSERT_EQ(answer["ok"].value("access_token", ""), "first") << answer.dump();

    // The old port has to be silent before the next call, or the app would have no need to look
    // elsewhere.
    first.reset();
    // The new token tells the two logins apart: "first" in the second answer would mean that an
    // old result was handed out again.
    fake_->write_scenario({{"login", {{"access_token", "second"}}}});
    FakeServer moved(*fake_, 8901);
    answer = app_->call("desktop_auth", std::nullopt, "main", 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["access_token"], "second");
    EXPECT_TRUE(app_->wait_stderr("Desktop auth: backend moved from port 8898 to 8901", 5s)) << app_->stderr_text();
}

}  // namespace
}  // namespace quon_lumora

// Every child of the shell gets its standard streams and the hand-overs it
// is meant to have (the runtime lock, for the installer and the update),
// nothing else: a descriptor the shell's own launcher left open, as a
// careless one does, and whatever its libraries opened without
// close-on-exec, stay with the shell.
#include "support/backend_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::FakeBackend;

// The test parameter: each value stands for one way the shell comes to launch a child, and
// run_child holds the commands that trigger it.
enum class Kind { Backend, ToolCall, Installer, Update, Pkexec };

// Supplies the last part of each test's name, which GoogleTest allows to hold only letters, digits
// and underscores. A new Kind needs its own case here, or it would be listed as Unknown.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
        case Kind::Backend: return "Backend";
        case Kind::ToolCall: return "ToolCall";
        case Kind::Installer: return "Installer";
        case Kind::Update: return "Update";
        case Kind::Pkexec: return "Pkexec";
    }
    return "Unknown";
}

// The test uses this in both directions: these kinds must hold the lock, and for the others an
// open lock file counts as a stray descriptor.
bool gets_runtime_lock(Kind kind) { return kind == Kind::Installer || kind == Kind::Update; }

// Returns the records of one event in file order, so front() is the earliest. Parsing runs without
// exceptions: a line that is not JSON gives a discarded value, fails is_object and is skipped. A
// file that cannot be opened gives an empty list, which run_child turns into no record.
std::vector<Json> json_lines(const fs::path& file, const std::string& event) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto record = Json::parse(line, nullptr, false);
        if (record.is_object() && record.value("event", "") == event) out.push_back(record);
    }
    return out;
}

// SetUp installs the fake backend and opens the planted file, options() points the shell at the
// fakes and hands it that descriptor, and run_child triggers one launch and returns what the child
// logged about itself. The test body then judges the descriptors in that record.
class ChildDescriptors : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        testing::fake_backend::set_up_fake_backend(home_.path(), fake_);
        std::ofstream(planted_path_) << "the launcher's\n";
        // Close-on-exec here, so that the launcher's spawn alone decides
        // that the shell gets it, without close-on-exec, as fd 3.
        planted_ = ::open(planted_path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(planted_, 0);
    }
    // Runs even when an assertion in SetUp failed, hence the check for -1. The negated pgid sends
    // the signal to the whole process group, so whatever a recorded call started in its group ends
    // with it. Groups that are already gone only make kill fail, which is ignored.
    void TearDown() override {
        if (planted_ >= 0) ::close(planted_);
        for (const auto& call : fake_.records("call")) ::kill(-call["pgid"].get<pid_t>(), SIGKILL);
    }

    HeadlessOptions options(const std::string& install_scenario) const {
        HeadlessOptions options;
        options.home = home_.path();
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = install_scenario;
        options.env["FAKE_INSTALL_LOG"] = install_log_.string();
        options.env["FAKE_PKEXEC_SCENARIO"] = "ok";
        options.env["FAKE_PKEXEC_LOG"] = pkexec_log_.string();
        options.inherited_fds = {planted_};
        return options;
    }

    // The call record of the child of that kind, once it was made.
    std::optional<Json> run_child(HeadlessApp& app, Kind kind) {
        // Compares the whole argument list, since the fake backend may have logged other calls
        // too. The braces in Json{"-h"} make an array of one string, which is the form argv has in
        // the record.
        auto tool_call = [&](const Json& argv) -> std::optional<Json> {
            for (const auto& call : fake_.records("call"))
                if (call["argv"] == argv) return call;
            return std::nullopt;
        };
        switch (kind) {
            case Kind::Backend: {
                EXPECT_NE(start_managed_backend(app), 0);
                for (const auto& call : fake_.records("call")) {
                    const auto& argv = call["argv"];
                    // The managed backend is told from other logged calls by this flag, wherever
                    // it stands among the arguments.
                    if (std::find(argv.begin(), argv.end(), "--api-only") != argv.end()) return call;
                }
                return std::nullopt;
            }
            case Kind::ToolCall:
                EXPECT_EQ(app.call("check_install_status", std::nullopt, "main", 60s)["ok"], Json(true));
                return tool_call(Json{"-h"});
            case Kind::Update:
                EXPECT_EQ(err(app.call("start_backend_update", std::nullopt, "main", 120s)), "");
                return tool_call(Json{"lumora", "update"});
            case Kind::Installer: {
                EXPECT_EQ(err(app.call("start_install", std::nullopt, "main", 120s)), "");
                auto calls = json_lines(install_log_, "call");
                if (calls.empty()) return std::nullopt;
                return calls.front();
            }
            case Kind::Pkexec: {
                // The elevated step is reached through an install that stops for want of rights,
                // so the app must have been started with the need_sudo scenario, as the test body
                // does for this kind. The answer of the next call is dropped; what counts is
                // whether the fake pkexec logged a call.
                EXPECT_EQ(err(app.call("start_install", std::nullopt, "main", 120s)), "NEEDS_ELEVATION");
                (void)app.call("install_system_packages", Json{{"packages", {"libgomp1"}}}, "main", 60s);
                auto calls = json_lines(pkexec_log_, "call");
                if (calls.empty()) return std::nullopt;
                return calls.front();
            }
        }
        return std::nullopt;
    }

    // Members are initialised in the order they are declared, so root_ must stay above the
    // resources and paths built from it.
    TempDir root_{"ql-child-fds"};
    TempDir home_{"ql-child-fds-home"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    fs::path install_log_ = root_.path() / "install.jsonl";
    fs::path pkexec_log_ = root_.path() / "pkexec.jsonl";
    fs::path planted_path_ = root_.path() / "planted-descriptor";
    int planted_ = -1;
    FakeBackend fake_;
};

TEST_P(ChildDescriptors, AChildHoldsOnlyItsStandardStreamsAndItsHandOver) {
    const Kind kind = GetParam();
    HeadlessApp app(options(kind == Kind::Pkexec ? "need_sudo" : "ok"));
    const auto call = run_child(app, kind);
    ASSERT_TRUE(call) << app.stderr_text();
    ASSERT_TRUE(call->contains("fds")) << call->dump();

    bool lock_seen = false;
    for (const auto& entry : (*call)["fds"]) {
        const int fd = entry["fd"].get<int>();
        const auto target = entry["target"].get<std::string>();
        // Checked before the standard streams are skipped, so the planted file is refused on
        // descriptors 0 to 2 as well.
        EXPECT_NE(target, planted_path_.string()) << "fd " << fd << " came from the shell's launcher";
        if (fd <= 2) continue;
        // The child's own look at /proc/self/fd holds that folder open.
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        // For a kind without the hand-over this does not match, and the lock file falls through to
        // the failure below.
        if (gets_runtime_lock(kind) && target.ends_with("/.lumora-runtime.lock")) {
            lock_seen = true;
            continue;
        }
        ADD_FAILURE() << "fd " << fd << " (" << target << ") was never handed to the child";
    }
    // Catches the opposite error to the loop's: an installer or update child that never received
    // the lock has no stray descriptor, but lock_seen stays false where true is expected.
    EXPECT_EQ(lock_seen, gets_runtime_lock(kind)) << call->dump();
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChildDescriptors,
                         ::testing::Values(Kind::Backend, Kind::ToolCall, Kind::Installer, Kind::Update, Kind::Pkexec),
                         kind_name);

}  // namespace
}  // namespace quon_lumora::testing

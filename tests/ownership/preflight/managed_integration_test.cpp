// The managed install probe against the fake tool in a test HOME: the
// capability cache and its fingerprint, the limits of the tool children.
#include "backend/managed_cli.hpp"
#include "ownership/preflight/managed.hpp"
#include "ownership/preflight/preflight.hpp"

#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace quon_lumora::ownership::preflight::managed {
using ownership::preflight::choose_preflight;
using ownership::preflight::DesktopPreflightDisposition;
namespace {

using testing::fake_backend::FakeBackend;
using testing::fake_backend::Json;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process that holds the runtime launch lock of a backend home, as
// another shell's installer does, until it goes away.
class LockHeldElsewhere {
public:
    // The child opens the lock file for appending, which creates it if needed but not its
    // directory, hence the directory is made first. It then takes an exclusive flock and sleeps,
    // so the lock lasts as long as the process.
    explicit LockHeldElsewhere(const fs::path& lumora) {
        fs::create_directories(lumora);
        posix::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'a')\n"
                        "fcntl.flock(f, fcntl.LOCK_EX)\n"
                        "time.sleep(600)\n",
                        (lumora / std::string(backend::runtime_lock_file)).string()};
        options.stdout_mode = posix::Stdio::Null;
        auto child = posix::spawn(options);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) child_ = std::move(*child);
        running_ = child.has_value();
        // A started child may not have reached its flock call yet, so the constructor returns only
        // once an attempt from this process is told Busy. The child's flock blocks rather than
        // fails, so it survives one of these attempts holding the lock for a moment.
        EXPECT_TRUE(testing::eventually([&] {
            auto guard = backend::acquire_lumora_runtime_launch_guard_in(lumora);
            return !guard && guard.error().kind == backend::RuntimeLockErrorKind::Busy;
        }));
    }
    ~LockHeldElsewhere() { end(); }
    // Can be called early and again from the destructor: the flag is cleared first, so a child
    // already reaped is never signalled. The kernel drops the flock when the killed process ends,
    // and waiting for that means the lock is free on return.
    void end() {
        if (!running_) return;
        running_ = false;
        (void)child_.signal(SIGKILL);
        (void)child_.wait();
    }

private:
    posix::Child child_;
    bool running_ = false;
};

// Each test gets its own home with a fake tool in it. The tool records its calls, so tests can
// tell a probe answered from the cache from one that ran the tool.
class ManagedProbeTest : public ::testing::Test {
protected:
    void SetUp() override { testing::fake_backend::set_up_fake_backend(home_.path(), fake_); }

    // Counts only calls whose arguments match exactly; help checks and records without an argv are
    // left out. An unchanged count after a probe means the cache answered.
    long capability_calls() const {
        auto calls = fake_.records("call");
        return std::count_if(calls.begin(), calls.end(), [](const Json& r) {
            return r.value("argv", Json::array()) == Json::array({"lumora", "desktop-capabilities", "--json"});
        });
    }

    quon_lumora::testing::TestHome home_;
    ScopedEnv appdir_{"APPDIR", std::nullopt};
    FakeBackend fake_;
};

// The count goes 1, 1, 2, 3, 3: it grows after each change to the install and stays put when
// nothing changed in between.
TEST_F(ManagedProbeTest, ChangesToTheInstallMakeTheNextProbeAskTheToolAgain) {
    EXPECT_EQ(probe_managed_install().kind, ManagedProbe::Kind::Ready);
    EXPECT_EQ(probe_managed_install().kind, ManagedProbe::Kind::Ready);
    EXPECT_EQ(capability_calls(), 1);

    // A new distribution in site-packages.
    auto site = site_packages_dirs(fake_.tree);
    // Not every candidate directory need exist, so the first one present is used. The new entry is
    // an empty directory, so its appearance alone has to change the fingerprint.
    auto existing = std::find_if(site.begin(), site.end(), [](const fs::path& p) { return fs::exists(p); });
    ASSERT_NE(existing, site.end());
    fs::create_directories(*existing / "torch-2.0.dist-info");
    EXPECT_EQ(probe_managed_install().kind, ManagedProbe::Kind::Ready);
    EXPECT_EQ(capability_calls(), 2);

    // A marker's content (same size, same time stamp would still differ).
    const auto cfg = fake_.tree / "pyvenv.cfg";
    ASSERT_TRUE(fs::exists(cfg));
    // Kept so it can be put back after the edit; otherwise a newer time stamp alone could explain
    // the new tool call.
    const auto time = fs::last_write_time(cfg);
    {
        // The inner scope closes the stream before the time is restored, since a later flush would
        // stamp the file again.
        std::ofstream out(cfg, std::ios::app);
        out << "#";
    }
    fs::last_write_time(cfg, time);
    EXPECT_EQ(probe_managed_install().kind, ManagedProbe::Kind::Ready);
    EXPECT_EQ(capability_calls(), 3);
    EXPECT_EQ(probe_managed_install().kind, ManagedProbe::Kind::Ready);
    EXPECT_EQ(capability_calls(), 3);
}

// The cache sits in the backend home with the user's other private state:
// its mode is the shell's, not whatever the umask leaves.
TEST_F(ManagedProbeTest, TheCapabilityCacheIsPrivateUnderAnOpenUmask) {
    // With a zero umask a file created with the usual 0666 would keep it, so a result of 0600 can
    // only come from the mode the writer chose. The umask belongs to the whole process, so it is
    // restored before any check can end the test.
    const mode_t old_mask = ::umask(0);
    const auto probe = probe_managed_install();
    ::umask(old_mask);
    EXPECT_EQ(probe, ManagedProbe::ready(fake_.bin));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link would not pass on its target's mode. The
    // mask drops the file type but keeps the setuid, setgid and sticky bits, which must be clear
    // too.
    ASSERT_EQ(::lstat(capability_cache_path()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ManagedProbeTest, AStaleCapabilityIsCachedButNeverTrusted) {
    fake_.write_scenario({{"capabilities", {{"fields", {{"version", "2026.9.3"}}}}}});
    EXPECT_EQ(probe_managed_install(), ManagedProbe::stale(fake_.bin, "desktop_backend_version_outdated"));
    // The file's presence shows the stale answer was stored, and the count of 2 below shows it was
    // not reused. Otherwise a tool brought up to date would go on being reported as outdated.
    ASSERT_TRUE(fs::exists(*capability_cache_path()));
    fake_.write_scenario(Json::object());
    EXPECT_EQ(probe_managed_install(), ManagedProbe::ready(fake_.bin));
    EXPECT_EQ(capability_calls(), 2);
}

TEST_F(ManagedProbeTest, ACapabilityProbeOverItsLimitIsKilledAndFails) {
    fake_.write_scenario({{"capabilities", {{"delay_ms", 20000}}}});
    ManagedProbeTimings timings;
    timings.capability_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_managed_install(timings), ManagedProbe::stale(fake_.bin, "desktop_capability_probe_failed"));
    // The bound lies between the 300 ms limit and the 20 s delay: a slow machine has room to
    // spare, yet a probe that waited for the tool's answer would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ManagedProbeTest, AHelpCheckOverItsLimitMakesTheCliUnusable) {
    fake_.write_scenario({{"help", {{"delay_ms", 20000}}}});
    ManagedProbeTimings timings;
    timings.help_limit = 300ms;
    EXPECT_EQ(probe_managed_install(timings), ManagedProbe::stale(fake_.bin, "cli_unusable"));
    // The help check comes first and its failure ends the probe, so the tool is never asked for
    // its capabilities.
    EXPECT_EQ(capability_calls(), 0);
}

// While an install or update holds the runtime lock, the tool cannot be run:
// the install looks stale, but no repair may be offered on top of the work.
TEST_F(ManagedProbeTest, AHeldRuntimeLockOffersNoRepair) {
    // This process holds the lock itself here, which is enough to make the probe report busy.
    auto guard = backend::acquire_lumora_runtime_guard_for_run(fake_.lumora);
    ASSERT_TRUE(guard) << guard.error().text;
    auto probe = probe_managed_install();
    EXPECT_EQ(probe.kind, ManagedProbe::Kind::Stale) << debug_string(probe);
    EXPECT_TRUE(probe.runtime_lock_busy);
    const auto result = choose_preflight(probe, backend_answers::BackendProbe{});
    EXPECT_EQ(result.disposition, DesktopPreflightDisposition::ManagedStale);
    EXPECT_FALSE(result.can_auto_repair);

    guard->release();
    // A stale result built by hand, without the busy flag, does get the repair offer. So it is the
    // flag, not staleness as such, that withheld it above.
    auto stale = ManagedProbe::stale(fake_.bin, "cli_unusable");
    EXPECT_FALSE(stale.runtime_lock_busy);
    EXPECT_TRUE(choose_preflight(stale, backend_answers::BackendProbe{}).can_auto_repair);
    EXPECT_EQ(probe_managed_install(), ManagedProbe::ready(fake_.bin));
}

// Held by another process (another shell's installer or update): the
// launch decision names that change instead of a stale or missing install,
// offers no repair, and says so only while it lasts.
TEST_F(ManagedProbeTest, ALockHeldByAnotherProcessIsNamed) {
    {
        // The holder lives only in this block; its destructor frees the lock, and the probe after
        // the block must find the install ready again.
        LockHeldElsewhere holder(fake_.lumora);
        auto probe = probe_managed_install();
        EXPECT_EQ(probe.kind, ManagedProbe::Kind::Stale) << debug_string(probe);
        EXPECT_TRUE(probe.runtime_lock_busy);
        EXPECT_TRUE(probe.runtime_lock_held_elsewhere);
        const auto result = choose_preflight(probe, backend_answers::BackendProbe{});
        EXPECT_EQ(result.disposition, DesktopPreflightDisposition::ManagedStale);
        EXPECT_EQ(result.reason, std::optional<std::string>("managed_install_busy"));
        EXPECT_FALSE(result.can_auto_repair);
        // The tool is still named although it cannot be run at the moment.
        EXPECT_EQ(result.managed_bin, std::optional<fs::path>(fake_.bin));
    }
    EXPECT_EQ(probe_managed_install(), ManagedProbe::ready(fake_.bin));

    // Held by this process (its own install or update) it is no other's.
    auto guard = backend::acquire_lumora_runtime_guard_for_run(fake_.lumora);
    ASSERT_TRUE(guard) << guard.error().text;
    // Both cases are busy, and only the second flag tells them apart. It must stay false here, or
    // the shell would blame another process for its own work.
    auto own = probe_managed_install();
    EXPECT_TRUE(own.runtime_lock_busy);
    EXPECT_FALSE(own.runtime_lock_held_elsewhere);
}

TEST_F(ManagedProbeTest, CacheTextRoundTripsALargeHashExactly) {
    auto fingerprint = managed_bin_fingerprint(fake_.bin);
    ASSERT_TRUE(fingerprint);
    // The fingerprint must already have a marker value, so that the next step replaces one rather
    // than adding one.
    ASSERT_TRUE(fingerprint->marker_mtime_ms);
    // Above 2^53 a double cannot hold every integer. At this size neighbouring doubles are 2048
    // apart, so the values ending in 3211 and 3210 would both become the one ending in 3000. A
    // cache that passed them through a double would then accept the wrong fingerprint below.
    fingerprint->marker_mtime_ms = 0xfedcba9876543211ULL;  // far above 2^53
    DesktopCapability capability = parse_desktop_capability(
                                       R"({"desktop_protocol_version":1,"desktop_manageability_version":2,
                                           "supports_api_only":true,"supports_provision_desktop_auth":true,
                                           "supports_desktop_backend_ownership":true,"lumora_install_ok":true,
                                           "version":"2026.9.4"})")
                                       .value();
    write_cached_capability(*fingerprint, capability);
    EXPECT_EQ(read_cached_capability(*fingerprint), capability);
    auto other = *fingerprint;
    // One less than the stored value, the smallest difference there can be.
    other.marker_mtime_ms = 0xfedcba9876543210ULL;
    EXPECT_EQ(read_cached_capability(other), std::nullopt);

    const auto text = cache_to_json(*fingerprint, capability);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind("{\n  \"schema\": 3,\n  \"bin_path\": ", 0), 0u) << text;
    EXPECT_NE(text.find("\"marker_mtime_ms\": 18364758544493064721"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

TEST(ManagedProbeNoTool, MissingWithoutATool) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(probe_managed_install(), ManagedProbe::missing());
    // Asking whether the lock is held must not create the backend home as a side effect.
    EXPECT_FALSE(fs::exists(home.path() / ".morvane")) << "looking at the lock made nothing";
    // Hides the first HOME until the end of the test. A home that does not exist is reported as
    // unavailable, which is distinct from a home without the tool.
    ScopedEnv gone("HOME", (home.path() / "does-not-exist").string());
    EXPECT_EQ(probe_managed_install(), ManagedProbe::unavailable("working_directory_unavailable"));
}

// Another shell's installer, or one a killed shell left running, is putting
// the tool in place: not "not installed", which would offer a second one.
TEST(ManagedProbeNoTool, AnInstallAtWorkElsewhereIsNamed) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    LockHeldElsewhere holder(home.path() / ".morvane" / "lumora");
    auto probe = probe_managed_install();
    // The probe itself still says Missing, as there is no tool. It is choose_preflight that turns
    // this into a busy install, with no binary to name, while the lock is held elsewhere.
    EXPECT_EQ(probe.kind, ManagedProbe::Kind::Missing) << debug_string(probe);
    const auto result = choose_preflight(probe, backend_answers::BackendProbe{});
    EXPECT_EQ(result.disposition, DesktopPreflightDisposition::ManagedStale);
    EXPECT_EQ(result.reason, std::optional<std::string>("managed_install_busy"));
    EXPECT_FALSE(result.can_auto_repair);
    EXPECT_EQ(result.managed_bin, std::nullopt);

    // Ended by hand, because the next probe has to run in the same scope with the lock free. The
    // same missing tool now counts as not installed.
    holder.end();
    EXPECT_EQ(choose_preflight(probe_managed_install(), backend_answers::BackendProbe{}).disposition,
              DesktopPreflightDisposition::NotInstalled);
}

TEST(Fnv1a, PublishedVectors) {
    // With no bytes to mix in, the hash is the starting value itself.
    EXPECT_EQ(fnv1a(fnv_offset, ""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a(fnv_offset, "a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a(fnv_offset, "foobar"), 0x85944171f73967e8ULL);
    // The integer is hashed as eight bytes, lowest first: 0x61 is the letter a followed by seven
    // zero bytes. The explicit length of 8 is needed because a string built from the bare literal
    // would stop at the first zero.
    EXPECT_EQ(fnv1a_u64(fnv_offset, 0x61), fnv1a(fnv_offset, std::string("a\0\0\0\0\0\0\0", 8)));
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::managed

// The shared reader of small files against what can sit under a file's
// name: a FIFO without a writer, a device, a directory, links, /proc, a
// giant. It never waits for anything, reads only regular files, and never
// more than its caller's bound.
#include "platform/posix/files.hpp"

#include "account/session_store.hpp"
#include "backend/process_identity.hpp"
#include "install/desktop_updater.hpp"
#include "install/staged_update.hpp"
#include "main/app_layout.hpp"
#include "main/webview_cache.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/managed.hpp"
#include "ownership/preflight/pid_records.hpp"
#include "ownership/probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace quon_lumora::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

// Bounds far above the small files these tests read.
const SizeBound roomy{1 << 20, "too large"};

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `work` on a thread of its own and waits for it with a deadline. A
// reader that blocks on a FIFO is set free by opening the FIFO's other end,
// so a failing test ends instead of hanging the suite.
template <class Work>
auto within_deadline(Work work, const std::vector<fs::path>& fifos) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the read is still waiting after 30 s";
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return done.get();
}

constexpr std::uint64_t giant_bytes = std::uint64_t{2} << 30;
// Far below what reading a giant whole takes, far above what a bounded
// read of one costs.
constexpr std::uint64_t memory_slack_kib = 64 * 1024;

// A file that reports `size` bytes and holds none on disk.
void make_sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    ::close(fd);
}

// The most memory this process has held at once since the last reset.
std::uint64_t peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// Starts the peak again from what the process holds now.
void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    ASSERT_TRUE(clear.good()) << "the peak resident size cannot be reset";
}

// Runs `work` and answers how much more memory the process held at its
// peak than before it.
template <class Work>
std::uint64_t peak_growth_kib(Work work) {
    reset_peak_memory();
    const auto before = peak_memory_kib();
    work();
    const auto after = peak_memory_kib();
    return after > before ? after - before : 0;
}

TEST(SmallFiles, ARegularFileIsReadWholeAndAMissingOneIsNotFound) {
    TempDir dir("ql-files");
    const std::string big(300 * 1024, 'x');
    write_text(dir / "plain", "123\n4.5\n");
    write_text(dir / "big", big);
    EXPECT_EQ(read_regular_file(dir / "plain", roomy).value(), "123\n4.5\n");
    EXPECT_EQ(read_file(dir / "big", roomy).value(), big);
    auto missing = read_regular_file(dir / "absent", roomy);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    // /proc files report no size and are still read to their end.
    auto stat = read_file("/proc/self/stat", roomy);
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_NE(stat->find(')'), std::string::npos);
}

TEST(SmallFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
    TempDir dir("ql-files");
    make_fifo(dir / "fifo");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    struct Case {
        const char* name;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"fifo", dir / "fifo"},
        {"link to a fifo", dir / "link-to-fifo"},
        {"directory", dir / "folder"},
        {"character device", "/dev/null"},
    };
    for (const auto& c : cases) {
        auto read = within_deadline([&] { return read_regular_file(c.path, roomy); }, {dir / "fifo"});
        ASSERT_FALSE(read) << c.name;
        EXPECT_FALSE(read.error().not_found()) << c.name;
        EXPECT_EQ(read.error().text, not_a_regular_file_text) << c.name;
        EXPECT_FALSE(within_deadline([&] { return read_file(c.path, roomy); }, {dir / "fifo"})) << c.name;
    }
}

TEST(SmallFiles, ALinkIsFollowedUnlessTheCallerForbidsIt) {
    TempDir dir("ql-files");
    write_text(dir / "target", "content");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(read_regular_file(dir / "link", roomy).value(), "content");
    ReadOptions options;
    options.follow_link = false;
    auto refused = read_regular_file(dir / "link", roomy, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, ELOOP);
    EXPECT_EQ(read_regular_file(dir / "target", roomy, options).value(), "content");
}

TEST(SmallFiles, AFileBeyondItsBoundIsRefusedWithTheCallersTextAndNeverReadWhole) {
    TempDir dir("ql-files");
    const SizeBound bound{64, "the caller's own malformed text"};
    write_text(dir / "exact", std::string(64, 'a'));
    write_text(dir / "one more", std::string(65, 'a'));
    make_sparse(dir / "giant", giant_bytes);
    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> content;  // none: refused as too large
    };
    const std::vector<Case> cases = {
        {"as large as the bound", dir / "exact", std::string(64, 'a')},
        {"one byte more", dir / "one more", std::nullopt},
        {"a sparse giant", dir / "giant", std::nullopt},
        // Reports no size: only the read itself can stop at the bound.
        {"a /proc file", "/proc/self/stat", std::nullopt},
    };
    for (const auto& c : cases) {
        std::expected<std::string, ReadFailure> read;
        const auto growth = peak_growth_kib([&] { read = read_regular_file(c.path, bound); });
        EXPECT_LT(growth, memory_slack_kib) << c.name;
        if (c.content) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().text;
            EXPECT_EQ(*read, *c.content) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name << " was read, " << read->size() << " bytes";
        EXPECT_TRUE(read.error().too_large()) << c.name;
        EXPECT_FALSE(read.error().not_found()) << c.name;
        EXPECT_EQ(read.error().text, bound.too_large_text) << c.name;
    }
}

// Every reader of a small file of the shell, with a 2 GiB sparse file where
// its file should be: each answers what it answers for a malformed file of
// its kind, and none of them reads the giant.
TEST(SmallFiles, EachReaderOfASmallFileTakesAGiantForAMalformedFile) {
    testing::TestHome home("ql-giants");
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    const fs::path config = home.path() / ".config" / "ai.quon.lumora";
    const fs::path cache = home.path() / ".cache";
    namespace owner = ownership::desktop_backend_owner;
    const auto error_of = [](const auto& result) {
        return result ? std::string("read") : "error: " + std::string(result.error());
    };
    struct Reader {
        const char* name;
        fs::path file;
        std::function<std::string()> answer;
        std::string expected;
    };
    const fs::path id = lumora / "share" / "lumora_install_id";
    const fs::path bundle_metadata = install::desktop_updater::bundle_metadata_path(lumora);
    const std::vector<Reader> readers = {
        {"install id, claimed", id, [&] { return error_of(owner::ensure_lumora_root_id_at(id, false)); },
         "error: the desktop ownership id at " + id.string() +
             " is not 64 lowercase hex characters; delete that file and reopen Vireth Lumora"},
        {"install id, expected", id, [&] { return owner::read_expected_lumora_root_id(home.path()).value_or("none"); },
         "none"},
        {"owner file", lumora / "run" / "desktop_backend.json",
         [&] { return error_of(owner::read_metadata(lumora / "run" / "desktop_backend.json")); },
         "error: JSON text larger than 2097152 bytes"},
        {"desktop secret", lumora / "auth" / ".desktop_secret",
         [&] { return error_of(ownership::desktop_backend_owner::read_desktop_secret(home.path())); },
         "error: desktop auth secret larger than 65536 bytes"},
        {"capability cache", lumora / "desktop_capability_cache.json",
         [] {
             namespace managed = ownership::preflight::managed;
             return managed::read_cached_capability(managed::ManagedBinFingerprint{}) ? "cached" : "none";
         },
         "none"},
        {"account session", config / "vireth-account.json",
         [&] {
             account::AccountEnv env;
             env.config_dir = config;
             return account::load_session(env) ? "session" : "none";
         },
         "none"},
        {"saved window state", config / ".window-state.json",
         [&] {
             return main::app_layout::layout_initialized(config, ".window-state.json") ? "initialized"
                                                                                       : "not initialized";
         },
         "not initialized"},
        {"layout marker", config / main::app_layout::layout_marker_name,
         [&] {
             return main::app_layout::marker_matches(config, main::app_layout::initialized_content) ? "matches"
                                                                                                    : "no match";
         },
         "no match"},
        {"webview cache marker", config / main::webview_cache_marker_name,
         [&] {
             (void)main::clear_webview_caches({config, cache}, "ai.quon.lumora", "2026.9.18");
             // Taken for another version's: the cache is cleared again and
             // the marker holds this version.
             return testing::read_text(config / main::webview_cache_marker_name);
         },
         "2026.9.18"},
        {"port pid record", lumora / "lumora-8888-4242.pid",
         [&] {
             auto start = backend::process_identity::recorded_pid_start_time(lumora / "lumora-8888-4242.pid");
             return start ? std::to_string(*start) : "none";
         },
         "none"},
        {"legacy pid record", lumora / "lumora.pid",
         [&] {
             auto pid = ownership::preflight::pid_records::live_backend_pid_on_port_in(lumora, 8890);
             return pid ? std::to_string(*pid) : "none";
         },
         "none"},
        {"virtual environment", lumora / "morvane_lumora" / "pyvenv.cfg",
         [&] { return backend::process_identity::interpreters_of(lumora).incomplete ? "incomplete" : "complete"; },
         "incomplete"},
        {"staged-update journal", lumora / ".update-prev" / "PENDING.json",
         [&] {
             // Only the memory counts here.
             may_fail(install::staged_update::reconcile_before_update(lumora),
                      "only the memory the read takes counts here");
             return std::string("reconciled");
         },
         "reconciled"},
        {"prepared update metadata", bundle_metadata,
         [&] { return error_of(install::desktop_updater::read_prepared_bundle(lumora, "2026.10.1", "key")); },
         "error: " + bundle_metadata.string() + ": JSON text larger than 1048576 bytes"},
    };
    for (const auto& reader : readers) {
        make_sparse(reader.file, giant_bytes);
        std::string answer;
        const auto growth = peak_growth_kib([&] { answer = reader.answer(); });
        EXPECT_EQ(answer, reader.expected) << reader.name;
        EXPECT_LT(growth, memory_slack_kib) << reader.name << " held " << growth / 1024 << " MiB more";
        std::error_code ignored;
        fs::remove(reader.file, ignored);
    }
}

// The readers of the backend home at launch, each with a FIFO where its
// file should be: none of them waits, and each takes the FIFO for a file it
// cannot read.
TEST(SmallFiles, TheBackendHomeReadersPassFifosOver) {
    TempDir dir("ql-files");
    const auto home = dir.path() / "lumora";
    // The records name pids no kernel hands out (they are all below 2^22):
    // a live process of that pid would make the record's backend live.
    const auto record = home / "lumora-8888-4194304.pid";
    const auto marker = home / "lumora-starting-4194305.marker";
    const auto legacy = home / "lumora.pid";
    const auto journal = home / ".update-prev" / "PENDING.json";
    const auto config = home / "morvane_lumora" / "pyvenv.cfg";
    const std::vector<fs::path> fifos = {record, marker, legacy, journal, config};
    for (const auto& fifo : fifos) make_fifo(fifo);

    EXPECT_FALSE(within_deadline([&] { return backend::process_identity::recorded_pid_start_time(record); }, fifos));
    EXPECT_TRUE(within_deadline([&] { return backend::process_identity::interpreters_of(home); }, fifos).incomplete);
    EXPECT_FALSE(within_deadline(
        [&] { return ownership::preflight::pid_records::live_backend_pid_on_port_in(home, 8888); }, fifos));
    // What matters is that the answer comes.
    (void)within_deadline([&] { return install::staged_update::live_tree_in_use(home); }, fifos);
    within_deadline([&] { install::staged_update::reconcile_legacy_at_launch(home); }, fifos);
    auto before_update = within_deadline([&] { return install::staged_update::reconcile_before_update(home); }, fifos);
    (void)before_update;
}

}  // namespace
}  // namespace quon_lumora::posix

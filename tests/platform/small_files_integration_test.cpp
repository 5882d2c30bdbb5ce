// The shared reader of small files against what can sit under a file's
// name: a FIFO without a writer, a device, a directory, links, /proc. It
// never waits for anything and reads only regular files.
#include "platform/posix/files.hpp"

#include "backend/process_identity.hpp"
#include "install/staged_update.hpp"
#include "ownership/preflight/pid_records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace quon_lumora::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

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

TEST(SmallFiles, ARegularFileIsReadWholeAndAMissingOneIsNotFound) {
    TempDir dir("ql-files");
    const std::string big(300 * 1024, 'x');
    write_text(dir / "plain", "123\n4.5\n");
    write_text(dir / "big", big);
    EXPECT_EQ(read_regular_file(dir / "plain").value(), "123\n4.5\n");
    EXPECT_EQ(read_file(dir / "big").value(), big);
    auto missing = read_regular_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    // /proc files report no size and are still read to their end.
    auto stat = read_file("/proc/self/stat");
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
        auto read = within_deadline([&] { return read_regular_file(c.path); }, {dir / "fifo"});
        ASSERT_FALSE(read) << c.name;
        EXPECT_FALSE(read.error().not_found()) << c.name;
        EXPECT_EQ(read.error().text, not_a_regular_file_text) << c.name;
        EXPECT_FALSE(within_deadline([&] { return read_file(c.path); }, {dir / "fifo"})) << c.name;
    }
}

TEST(SmallFiles, ALinkIsFollowedUnlessTheCallerForbidsIt) {
    TempDir dir("ql-files");
    write_text(dir / "target", "content");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(read_regular_file(dir / "link").value(), "content");
    ReadOptions options;
    options.follow_link = false;
    auto refused = read_regular_file(dir / "link", options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, ELOOP);
    EXPECT_EQ(read_regular_file(dir / "target", options).value(), "content");
}

// The readers of the backend home at launch, each with a FIFO where its
// file should be: none of them waits, and each takes the FIFO for a file it
// cannot read.
TEST(SmallFiles, TheBackendHomeReadersPassFifosOver) {
    TempDir dir("ql-files");
    const auto home = dir.path() / "lumora";
    const auto record = home / "lumora-8888-4242.pid";
    const auto marker = home / "lumora-starting-4243.marker";
    const auto legacy = home / "lumora.pid";
    const auto journal = home / ".update-prev" / "PENDING.json";
    const auto config = home / "morvane_lumora" / "pyvenv.cfg";
    const std::vector<fs::path> fifos = {record, marker, legacy, journal, config};
    for (const auto& fifo : fifos) make_fifo(fifo);

    EXPECT_FALSE(within_deadline([&] { return backend::process_identity::recorded_pid_start_time(record); },
                                 fifos));
    EXPECT_TRUE(within_deadline([&] { return backend::process_identity::interpreters_of(home); }, fifos)
                    .incomplete);
    EXPECT_FALSE(within_deadline([&] { return ownership::preflight::pid_records::live_backend_pid_on_port_in(home, 8888); },
                                 fifos));
    // pid 4242 and 4243 are most likely no process of this tree; what
    // matters is that the answer comes.
    (void)within_deadline([&] { return install::staged_update::live_tree_in_use(home); }, fifos);
    within_deadline([&] { install::staged_update::reconcile_legacy_at_launch(home); }, fifos);
    auto before_update = within_deadline([&] { return install::staged_update::reconcile_before_update(home); }, fifos);
    (void)before_update;
}

}  // namespace
}  // namespace quon_lumora::posix

// Several processes claiming an owner identity at the same moment on a
// fresh home end with one install root id that all of them use.
#include "ownership/desktop_backend_owner.hpp"

#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace quon_lumora::ownership::desktop_backend_owner {
namespace {

namespace fs = std::filesystem;

// A holder of the creation lock that never lets go (a stopped process, say)
// costs a bounded wait and a clear error, not a hung launch.
TEST(InstallIdRace, ALockHeldElsewhereIsWaitedForWithABound) {
    testing::TempDir home;
    const auto path = managed_lumora_root_id_path(home.path());
    fs::create_directories(path.parent_path());
    const auto lock_path = path.parent_path() / ".lumora_install_id.lock";
    // A descriptor of its own: flock refuses it to every other open of the file.
    posix::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    const auto started = std::chrono::steady_clock::now();
    auto refused = ensure_lumora_root_id_at(path, true, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("another process has held {} for more than 300 ms; try again in a moment",
                                           lock_path.string()));
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(path));

    held.reset();
    auto created = ensure_lumora_root_id_at(path, true, std::chrono::milliseconds(300));
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(*created);
    EXPECT_EQ((*created)->size(), 64u);
}

TEST(InstallIdRace, ConcurrentClaimsAgreeOnOneId) {
    testing::TempDir home;
    constexpr int processes = 8;
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);

    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char byte;
            (void)::read(start[0], &byte, 1);  // released all at once when the parent closes its end
            auto owner = new_pending_owner(home.path());
            std::string line = owner ? owner->lumora_root_id : "error: " + owner.error();
            line += "\n";
            (void)::write(results[1], line.data(), line.size());  // below PIPE_BUF: never interleaved
            ::_exit(owner ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);

    std::string all;
    char buffer[4096];
    for (;;) {
        auto n = ::read(results[0], buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, static_cast<size_t>(n));
    }
    ::close(results[0]);
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
    }

    std::set<std::string> ids;
    size_t lines = 0;
    for (size_t at = 0; at < all.size();) {
        auto end = all.find('\n', at);
        ids.insert(all.substr(at, end - at));
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(processes));
    ASSERT_EQ(ids.size(), 1u) << all;
    EXPECT_EQ(read_expected_lumora_root_id(home.path()), *ids.begin());

    // Only the id and its lock remain: every loser cleaned up its temporary file.
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(home.path() / ".morvane" / "lumora" / "share"))
        entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{".lumora_install_id.lock", "lumora_install_id"}));
}

}  // namespace
}  // namespace quon_lumora::ownership::desktop_backend_owner

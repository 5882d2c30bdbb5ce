// The system's opener as a real child: a fake xdg-open first in PATH records
// its arguments and exits with a chosen status. Paths reach it as absolute
// paths (never as an option), a waiting caller learns its exit status, and
// a reveal without a file manager service opens the folder.
#include "platform/framework/app.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Opener : public ::testing::Test {
protected:
    TempDir dir{"ql-opener"};
    fs::path log = dir / "calls.jsonl";
    std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";

    void SetUp() override {
        ::setenv("PATH", (std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + saved_path).c_str(), 1);
        ::setenv("QUON_FAKE_OPENER_LOG", log.c_str(), 1);
        ::unsetenv("QUON_FAKE_OPENER_STATUS");
        ::unsetenv("QUON_FAKE_OPENER_DELAY_MS");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("QUON_FAKE_OPENER_LOG");
        ::unsetenv("QUON_FAKE_OPENER_STATUS");
        ::unsetenv("QUON_FAKE_OPENER_DELAY_MS");
    }

    // The argument lists of the calls so far, once `count` have come.
    std::vector<std::vector<std::string>> calls(std::size_t count) {
        std::vector<std::vector<std::string>> seen;
        eventually([&] {
            seen.clear();
            std::ifstream in(log);
            std::string line;
            while (std::getline(in, line)) {
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (parsed.is_object()) seen.push_back(parsed["argv"].get<std::vector<std::string>>());
            }
            return seen.size() >= count;
        });
        return seen;
    }
};

TEST_F(Opener, APathThatLooksLikeAnOptionReachesTheOpenerAsAnAbsolutePath) {
    fs::create_directory(dir / "-x");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto app = make_fake_app();
    const auto opened = app.platform->open_path("-x");
    fs::current_path(before);
    ASSERT_TRUE(opened) << opened.error();
    const auto seen = calls(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{(dir / "-x").string()}));

    // Nothing that starts like an option is ever handed to the opener.
    EXPECT_FALSE(platform::run_opener("-x"));
    EXPECT_FALSE(platform::run_opener("--help", 5s));
    EXPECT_EQ(calls(1).size(), 1u);
}

TEST_F(Opener, AWaitingCallerLearnsTheOpenersExitStatus) {
    struct Case {
        const char* status;
        const char* delay_ms;
        std::string expected;  // empty: a success
    };
    const Case cases[] = {
        {"0", "0", ""},
        {"3", "0", "xdg-open exited with status 3"},
        {"4", "0", "xdg-open exited with status 4"},
        // Still running when the wait ends: it has handed the link over.
        {"3", "5000", ""},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        ::setenv("QUON_FAKE_OPENER_STATUS", c.status, 1);
        ::setenv("QUON_FAKE_OPENER_DELAY_MS", c.delay_ms, 1);
        // The long case needs the opener to have started before the wait
        // ends: the record comes first, so wait for it before judging.
        const auto limit = std::string(c.delay_ms) == "0" ? 30000ms : 1000ms;
        const auto opened = platform::run_opener("https://example.test/sign-in", limit);
        ++count;
        ASSERT_EQ(calls(count).size(), count) << c.status;
        EXPECT_EQ(opened ? std::string() : opened.error(), c.expected) << c.status << " " << c.delay_ms;
    }
    // Without a wait only the start counts.
    ::setenv("QUON_FAKE_OPENER_STATUS", "3", 1);
    ::setenv("QUON_FAKE_OPENER_DELAY_MS", "0", 1);
    EXPECT_TRUE(platform::run_opener("https://example.test/"));
    EXPECT_EQ(calls(count + 1).size(), count + 1);
}

TEST_F(Opener, ARevealWithoutAFileManagerServiceOpensTheFolder) {
    write_text(dir / "reports" / "a.txt", "a");
    auto app = make_fake_app();
    ASSERT_TRUE(app.platform->reveal_path(dir / "reports" / "a.txt"));
    ASSERT_TRUE(app.platform->reveal_path(dir / "reports"));
    const auto seen = calls(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{(dir / "reports").string()}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{(dir / "reports").string()}));
}

// The opener, like every child, gets its standard streams and nothing
// else, even a descriptor this process holds without close-on-exec.
TEST_F(Opener, TheOpenerInheritsNoDescriptorItWasNotGiven) {
    write_text(dir / "planted", "p");
    const int planted = ::open((dir / "planted").c_str(), O_RDONLY);  // deliberately inheritable
    ASSERT_GE(planted, 0);
    const auto opened = platform::run_opener("https://example.test/", 30000ms);
    ::close(planted);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(calls(1).size(), 1u);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto record = nlohmann::json::parse(line);
    for (const auto& entry : record.at("fds")) {
        const int fd = entry["fd"].get<int>();
        const auto target = entry["target"].get<std::string>();
        if (fd <= 2 || (target.starts_with("/proc/") && target.ends_with("/fd"))) continue;
        ADD_FAILURE() << "fd " << fd << " (" << target << ") was never handed to the opener";
    }
}

}  // namespace
}  // namespace quon_lumora::testing

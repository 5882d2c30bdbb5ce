// Document folders reached through bind mounts, in a mount namespace of the
// test's own: a refused folder mounted inside an ordinary one has an
// ordinary path, and is refused all the same.
#include "native_files/native_path_policy.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quon_lumora::native_files::native_path_policy {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view sensitive_text =
    "Sensitive system or application folders cannot be linked as document sources.";
constexpr std::string_view home_text = "The entire home folder cannot be linked as a document source.";

struct Case {
    fs::path source;  // mounted at a folder of its own in ~/Documents
    std::string expected;
};

// Runs each case in a child in a mount namespace of its own, so no mount
// outlives it or is seen outside it; one answer a line, in order.
std::vector<std::string> classify_through_bind_mounts(const std::vector<Case>& cases, const fs::path& documents,
                                                      const PolicyRoots& roots) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        auto say = [&](const std::string& line) {
            const std::string text = line + "\n";
            if (::write(out[1], text.data(), text.size()) < 0) ::_exit(3);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            say("no mount namespace");
            ::_exit(2);
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto mirror = documents / ("mirror-" + std::to_string(i));
            std::error_code error;
            fs::create_directory(mirror, error);
            if (::mount(cases[i].source.c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                say("no bind mount of " + cases[i].source.string());
                continue;
            }
            auto classified = classify_native_document_folder(mirror.string(), roots);
            say(classified ? std::string("accepted") : classified.error());
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(DocumentFolderMounts, ARefusedFolderMountedInAnOrdinaryOneIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    TempDir tree("ql-policy-mounts");
    const fs::path home = tree / "home";
    for (const char* folder : {"Documents", ".ssh", ".morvane/lumora", ".config/app", "Projects/notes"}) {
        fs::create_directories(home / folder);
    }
    PolicyRoots roots;
    roots.home = home.string();
    roots.data_dir = (home / ".local" / "share").string();
    roots.config_dir = (home / ".config").string();
    const std::vector<Case> cases = {
        {home / ".ssh", std::string(sensitive_text)},
        {home, std::string(home_text)},
        {home / ".morvane", std::string(sensitive_text)},
        {home / ".config", std::string(sensitive_text)},
        {"/etc", std::string(sensitive_text)},
        {"/", std::string(sensitive_text)},
        // An ordinary folder stays an ordinary folder wherever it is mounted.
        {home / "Projects" / "notes", "accepted"},
    };
    const auto answers = classify_through_bind_mounts(cases, home / "Documents", roots);
    if (!answers.empty() && answers.front() == "no mount namespace") GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].source;
    // Nothing stays mounted outside the child's namespace.
    EXPECT_TRUE(fs::is_empty(home / "Documents" / "mirror-0"));
}

}  // namespace
}  // namespace quon_lumora::native_files::native_path_policy

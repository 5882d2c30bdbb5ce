// A save the program does not live to finish: killed in the middle of a
// download, it leaves the user's folder exactly as it was, or, where the
// file system refuses unnamed files, as it was once the program starts again.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The largest file that process `pid` holds open in `folder`, named there
// or not, in bytes.
std::uint64_t largest_open_file_in(pid_t pid, const fs::path& folder) {
    const std::string prefix = fs::canonical(folder).string() + "/";
    std::uint64_t largest = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
        std::error_code link_error;
        const auto target = fs::read_symlink(entry.path(), link_error);
        if (link_error || !target.string().starts_with(prefix)) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            largest = std::max(largest, static_cast<std::uint64_t>(info.st_size));
        }
    }
    return largest;
}

// Starts a download into `folder`/model.bin that stops half-way (more is
// announced than sent), waits until the program holds a file in the folder
// with all that was sent, and kills it there.
void kill_in_the_middle_of_a_download(HeadlessApp& app, const fs::path& folder) {
    testing::ScriptedHttpServer server;
    const std::string sent(4 * 1024 * 1024, 'm');
    server.push({"HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n" + sent, false});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/export/model";

    const int id = app.send("save_native_file_from_url", Json{{"url", url}, {"fileName", "model.bin"}});
    auto shown = app.wait_file_dialog();
    ASSERT_TRUE(shown) << app.stderr_text();
    app.answer_file_dialog(*shown, {{"path", (folder / "model.bin").string()}});
    ASSERT_TRUE(eventually([&] { return largest_open_file_in(app.pid(), folder) >= sent.size(); }))
        << "answers: " << app.answers_for(id) << "\n"
        << app.stderr_text();
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait_exit());
}

TEST(KilledSave, AKillInTheMiddleOfADownloadLeavesNothingInTheFolder) {
    HeadlessApp app;
    const fs::path folder = app.home() / "exports";
    write_text(folder / "kept.txt", "kept");
    ASSERT_NO_FATAL_FAILURE(kill_in_the_middle_of_a_download(app, folder));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(read_text(folder / "kept.txt"), "kept");
}

// A file system without unnamed files (FUSE mounts such as sshfs): the
// staged file has a name, which a kill leaves behind. The next start removes
// it, as the file the record holds; a file of the same shape that no save
// made stays.
TEST(KilledSave, ANamedStagedFileAKillLeavesGoesAtTheNextStart) {
    TempDir home("ql-killed-save-named");
    HeadlessOptions options;
    options.home = home.path();
    options.env["LD_PRELOAD"] = QUON_LUMORA_NO_TMPFILE_SHIM;
    const fs::path folder = home / "exports";
    write_text(folder / "kept.txt", "kept");
    write_text(folder / ".morvane-export-Mine01", "the user's");
    const std::vector<std::string> before = names_in(folder);
    {
        HeadlessApp app(options);
        ASSERT_NO_FATAL_FAILURE(kill_in_the_middle_of_a_download(app, folder));
    }
    const auto left = names_in(folder);
    ASSERT_EQ(left.size(), before.size() + 1) << "the named staged file stays after the kill";

    HeadlessApp again(options);
    EXPECT_TRUE(eventually([&] { return names_in(folder) == before; })) << again.stderr_text();
    EXPECT_EQ(read_text(folder / ".morvane-export-Mine01"), "the user's");
    EXPECT_EQ(read_text(folder / "kept.txt"), "kept");
}

}  // namespace
}  // namespace quon_lumora::testing

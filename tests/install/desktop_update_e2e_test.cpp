// The self-update commands through the headless program: the shipped
// settings, and a whole update from the fake release channel into a
// temporary install folder.
#include "install/desktop_updater_install_tree.hpp"
#include "install/internal/desktop_updater_work_files.hpp"
#include "main/app_config.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/release_channel.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using Kind = TreeEntry::Kind;

// The test passes no updater setting of its own, so these are the answers of a build that names no
// update endpoint. The comparisons of dump() are of text: the order of the keys counts too.
TEST(DesktopUpdateE2e, ShippedSettings) {
    HeadlessApp app;
    EXPECT_EQ(app.call("desktop_update_policy")["ok"].dump(),
              R"({"mode":"in_app","releasePageBaseUrl":"https://github.com/quon-ai/vireth-lumora/releases/tag/",)"
              R"("releaseTagPrefix":"v"})");
    // In this mode the manual check succeeds with null, while the in-app check below reports the
    // missing endpoint as an error.
    EXPECT_EQ(app.call("check_desktop_manual_update")["ok"], nullptr);
    EXPECT_EQ(app.call("check_desktop_update")["err"], "Updater does not have any endpoints set.");
    EXPECT_EQ(app.call("desktop_update_bundle_status")["ok"].dump(),
              R"({"version":null,"downloaded":false,"downloading":false})");
    // Download and install both depend on an earlier successful check, and without one they refuse
    // with the same text.
    EXPECT_EQ(app.call("download_desktop_update")["err"], "No desktop update has been checked.");
    EXPECT_EQ(app.call("install_desktop_update")["err"], "No desktop update has been checked.");
    // Resuming the cleanup must succeed and leave it armed, hence the same question before and
    // after.
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
    EXPECT_EQ(app.call("resume_desktop_update_cleanup")["ok"], nullptr);
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
}

// A build whose self-update is off says so once, at start, as news and not
// as a warning; the checks that follow add no line.
TEST(DesktopUpdateE2e, SelfUpdateOffIsOneInfoLine) {
    HeadlessApp app;
    const std::string line = "[INFO] Desktop self-update is off: this build has no update endpoint.";
    // The line is awaited before the first command, so it is known to come from the start and not
    // from a check.
    ASSERT_TRUE(app.wait_stderr(line)) << app.stderr_text();
    // Repeated so that a line written once per check would show up in the count below.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(app.call("check_desktop_update")["err"], "Updater does not have any endpoints set.");
    EXPECT_EQ(app.call("desktop_update_policy")["ok"]["mode"], "in_app");
    const auto log = app.stderr_text();
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
}

// The mode of a system package's build: the manual check reads the release
// channel's document and tells of a newer release whose page the interface
// links to; the in-app commands leave the update to the package manager.
TEST(DesktopUpdateE2e, PackageBuildChecksTheChannelAndLeavesTheUpdateToThePackageManager) {
    TempDir dir("ql-update-e2e-package");
    // The channel is started before its scenario file exists, because the document below needs the
    // channel's address in its URLs.
    ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");
    const auto project = channel.url("/quon-ai/vireth-lumora");
    // The version carries a "v" here that the answer must not have, and the keys differ from those
    // of the answer: `notes` becomes `body`, `pypi_version` becomes `pypiVersion`.
    const Json document = {
        {"version", "v2026.9.19"},
        {"pypi_version", "2026.9.7"},
        {"notes", "Fixes."},
        {"pub_date", "2026-09-20T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", project + "/releases/download/v2026.9.19/app.tar.gz"}, {"signature", "c2ln"}}}}}};
    write_text(dir / "scenario.json", Json{{"routes", {{"/latest.json", {{"json", document}}}}}}.dump());
    HeadlessOptions options;
    // The setting travels as JSON text in the environment of the started program, so it must be
    // complete before HeadlessApp is constructed.
    options.env["QUON_LUMORA_TEST_UPDATER"] = Json{
        {"mode", "manual_linux_package"},
        {"manual_url", channel.url("/latest.json")},
        {"release_project_url", project}}.dump();
    HeadlessApp app(options);
    EXPECT_TRUE(
        app.wait_stderr("[INFO] Desktop self-update is off: the system's package manager updates this program."))
        << app.stderr_text();

    // The release page base is derived from the configured project URL by adding "/releases/tag/";
    // the interface then needs only the prefix "v" and a version.
    EXPECT_EQ(app.call("desktop_update_policy")["ok"].dump(), Json({{"mode", "manual_linux_package"},
                                                                    {"releasePageBaseUrl", project + "/releases/tag/"},
                                                                    {"releaseTagPrefix", "v"}})
                                                                  .dump());
    // 2026.9.18 is the running program's own version. This text has to follow when the program's
    // version changes, and the offered release must stay above it.
    EXPECT_EQ(app.call("check_desktop_manual_update")["ok"].dump(),
              R"({"version":"2026.9.19","currentVersion":"2026.9.18","pypiVersion":"2026.9.7","body":"Fixes.",)"
              R"("date":"2026-09-20T10:00:00Z"})");
    const std::string text =
        "Vireth Lumora was installed by a system package: update it with the system's package manager.";
    // The three in-app commands share one refusal, and it comes even though no check succeeded
    // before the download or the install.
    for (const char* command : {"check_desktop_update", "download_desktop_update", "install_desktop_update"}) {
        EXPECT_EQ(app.call(command)["err"], text) << command;
    }

    // A download under another project's pages is not this product's release.
    auto foreign = document;
    // Host and release tag stay as they were and only the project path differs, so the refusal can
    // come from nothing but the path.
    foreign["platforms"]["linux-x86_64"]["url"] = channel.url("/someone/else/releases/download/v2026.9.19/app.tar.gz");
    // The file is rewritten under the running program: the next check has to fetch the document
    // again and not answer from the earlier one.
    write_text(dir / "scenario.json", Json{{"routes", {{"/latest.json", {{"json", foreign}}}}}}.dump());
    // Only the beginning is compared, since the URL that follows holds the channel's address,
    // known only at run time.
    EXPECT_TRUE(app.call("check_desktop_manual_update")["err"].get<std::string>().starts_with(
        "Desktop updater metadata has untrusted URL for linux-x86_64: "));
}

// Goes through check, download and install in the order the commands demand, and looks at the
// files after each step that leaves some.
TEST(DesktopUpdateE2e, UpdatesIntoTheInstallFolder) {
    TempDir dir("ql-update-e2e");
    const auto scenario = dir / "scenario.json";
    const auto archive = dir / "release.tar.gz";
    // The fixed seed gives the same payload in every run. Pseudo-random bytes hardly compress, so
    // the archive stays about as large as the 700000 bytes put in and the download has something
    // to report.
    std::mt19937_64 rng(7);
    std::string payload(700'000, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    write_tar_gz(archive, {{Kind::Dir, "bin", "", "", 0755},
                           {Kind::File, "bin/quon-lumora-headless", "#!/bin/sh\necho 2026.9.19\n", "", 0755},
                           {Kind::File, "share/quon-lumora/payload.bin", payload, "", 0644}});
    write_single_release_scenario(scenario, archive, "2026.9.19");
    ReleaseChannel channel(scenario, dir / "calls.jsonl");

    const auto install_dir = dir / "installed";
    // An older program is put in place first, so the test shows a replacement and not just a first
    // unpacking.
    fs::create_directories(install_dir / "bin");
    write_text(install_dir / "bin/quon-lumora-headless", "old\n");
    HeadlessOptions options;
    // The program reads its endpoint and install folder from this setting, so the update touches
    // nothing outside the temporary folder.
    options.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({channel.url("/latest.json")}, install_dir);
    HeadlessApp app(options);

    auto checked = app.call("check_desktop_update");
    ASSERT_TRUE(checked.contains("ok")) << checked.dump();
    EXPECT_EQ(checked["ok"]["version"], "2026.9.19");
    EXPECT_EQ(checked["ok"]["currentVersion"], "2026.9.18");
    EXPECT_EQ(checked["ok"]["date"], nullptr);

    auto downloaded = app.call("download_desktop_update");
    ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
    auto progress = app.wait_event("desktop-update-download");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["version"], "2026.9.19");
    // The announced total must be the size of the archive on disk, not that of the unpacked files.
    EXPECT_EQ((*progress)["total"], fs::file_size(archive));
    EXPECT_EQ(app.call("desktop_update_bundle_status")["ok"]["downloaded"], true);
    // The finished download is recorded on disk in the program's data folder, not only in the
    // memory of the running process.
    EXPECT_TRUE(fs::exists(app.lumora_dir() / ".desktop-update-bundle.json"));

    auto installed = app.call("install_desktop_update");
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    // The whole text is compared: the old program held "old\n", so a partial or skipped
    // replacement would show.
    EXPECT_EQ(read_text(install_dir / "bin/quon-lumora-headless"), "#!/bin/sh\necho 2026.9.19\n");
    EXPECT_EQ(fs::file_size(install_dir / "share/quon-lumora/payload.bin"), payload.size());
    // Once installed, the downloaded bundle is used up and must not stay behind.
    EXPECT_FALSE(fs::exists(app.lumora_dir() / ".desktop-update-bundle"));
}

// The tree the project's own install rules lay out is this program's: an
// update replaces it whole, whatever the rules name their files.
TEST(DesktopUpdateE2e, UpdatesTheTreeItsOwnInstallLaysOut) {
    TempDir dir("ql-update-e2e-own-tree");
    const auto install_dir = dir / "opt/quon-lumora";
    // Uses the real install rules on the build folder, so that folder must be built far enough for
    // `cmake --install` to succeed. The prefix keeps the result inside the temporary folder.
    const auto installed_tree = run_to_end("cmake",
                                           {"--install", QUON_LUMORA_BINARY_DIR, "--prefix", install_dir.string()});
    ASSERT_EQ(installed_tree.code, 0) << installed_tree.output;
    // This file serves as a marker: it is present before the update and looked for again after it.
    ASSERT_TRUE(fs::is_regular_file(install_dir / "share/applications/ai.quon.lumora.desktop"));

    // The release: the same tree, with a new headless program and one file more.
    std::vector<TreeEntry> release;
    std::size_t files = 0;
    // The walk yields a folder before what is in it, so the archive lists every folder ahead of
    // its files. Paths are made relative to the install folder, as the archive must not carry the
    // temporary location.
    for (fs::recursive_directory_iterator it(install_dir), end; it != end; ++it) {
        const auto path = it->path().lexically_relative(install_dir).generic_string();
        if (it->is_directory()) {
            // Modes are set anew rather than copied: folders get 0755 and files 0644. The headless
            // program is skipped here because its new version is added after the loop; taking both
            // would put the same path into the archive twice.
            release.push_back({Kind::Dir, path, "", "", 0755});
        } else if (path != "bin/quon-lumora-headless") {
            release.push_back({Kind::File, path, read_text(it->path()), "", 0644});
            ++files;
        }
    }
    // Guards against a walk that found next to nothing, with which the update would prove little.
    // The headless program is not in this count.
    ASSERT_GT(files, 5u);
    release.push_back({Kind::File, "bin/quon-lumora-headless", "#!/bin/sh\necho 2026.9.19\n", "", 0755});
    release.push_back({Kind::File, "share/quon-lumora/resources/NEW", "new\n", "", 0644});
    const auto archive = dir / "release.tar.gz";
    write_tar_gz(archive, release);
    write_single_release_scenario(dir / "scenario.json", archive, "2026.9.19");
    ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");

    HeadlessOptions options;
    options.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({channel.url("/latest.json")}, install_dir);
    HeadlessApp app(options);
    ASSERT_TRUE(app.call("check_desktop_update").contains("ok"));
    auto downloaded = app.call("download_desktop_update");
    ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
    auto updated = app.call("install_desktop_update");
    ASSERT_TRUE(updated.contains("ok")) << updated.dump();
    EXPECT_EQ(read_text(install_dir / "bin/quon-lumora-headless"), "#!/bin/sh\necho 2026.9.19\n");
    // The file that the old tree lacked must arrive, and the marker file that both trees have must
    // still be there.
    EXPECT_EQ(read_text(install_dir / "share/quon-lumora/resources/NEW"), "new\n");
    EXPECT_TRUE(fs::is_regular_file(install_dir / "share/applications/ai.quon.lumora.desktop"));
}

// The build's own key is none (or a release key): a channel signed with any
// other key, the tests' included, is refused before anything is fetched.
TEST(DesktopUpdateE2e, OnlyTheBuildsKeyIsTrusted) {
    TempDir dir("ql-update-e2e-key");
    const auto archive = dir / "release.tar.gz";
    // The archive is a valid one, signed like those of the other tests, so a refusal can only be
    // about the key.
    write_tar_gz(archive, {{Kind::File, "bin/quon-lumora-headless", "new\n", "", 0755}});
    write_single_release_scenario(dir / "scenario.json", archive, "2026.9.19");
    ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");
    HeadlessOptions options;
    // Written out by hand instead of through test_updater_setting: it names an endpoint and a
    // folder but no key, which leaves the build's own key in force.
    options.env["QUON_LUMORA_TEST_UPDATER"] =
        Json{{"endpoints", {channel.url("/latest.json")}}, {"install_dir", (dir / "installed").string()}}.dump();
    HeadlessApp app(options);
    auto checked = app.call("check_desktop_update");
    // The refusal comes at different steps. Without a key the check itself fails; with one the
    // check succeeds, as it only learns of the release, and the download is refused over the
    // signature.
    if (main::updater_pubkey().empty()) {
        EXPECT_EQ(checked["err"], "This build has no update signing key; updates are disabled.") << checked.dump();
    } else {
        ASSERT_TRUE(checked.contains("ok")) << checked.dump();
        auto downloaded = app.call("download_desktop_update");
        ASSERT_TRUE(downloaded.contains("err")) << downloaded.dump();
        EXPECT_TRUE(downloaded["err"].get<std::string>().starts_with("The update is signed with key"))
            << downloaded.dump();
    }
    // Holds for both branches: the test never creates this folder, so its existence would mean
    // that something had been installed.
    EXPECT_FALSE(fs::exists(dir / "installed"));
}

// A download killed mid-way leaves its partial archive, an install killed
// while unpacking its staging folder: the next start removes both.
TEST(DesktopUpdateE2e, KilledRunsLeaveNothingForTheNextStart) {
    TempDir dir("ql-update-e2e-killed");
    const auto archive = dir / "release.tar.gz";
    std::mt19937_64 rng(9);
    // The payload must stay well above the 600000 bytes after which the channel holds the
    // transfer. Random bytes keep the compressed archive near 1500000, so the hold falls in the
    // middle.
    std::string payload(1'500'000, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    write_tar_gz(archive, {{Kind::File, "bin/quon-lumora-headless", "new\n", "", 0755},
                           {Kind::File, "share/payload.bin", payload, "", 0644}});
    const auto scenario = dir / "scenario.json";
    write_single_release_scenario(scenario, archive, "2026.9.19");
    auto routes = Json::parse(read_text(scenario));
    // The channel is to stop after 600000 bytes until the named path exists. The test never
    // creates it, so the download cannot finish before the kill.
    routes["routes"]["/release.tar.gz"]["hold_after"] = 600'000;
    routes["routes"]["/release.tar.gz"]["hold_until"] = (dir / "never").string();
    write_text(scenario, routes.dump());
    ReleaseChannel channel(scenario, dir / "calls.jsonl");
    const auto install_dir = dir / "installed";
    fs::create_directories(install_dir / "bin");
    // The home folder is made here and not by HeadlessApp, because the runs below must share it:
    // each finds what the one before left.
    TempDir home("ql-update-e2e-home");

    HeadlessOptions options;
    options.home = home.path();
    options.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({channel.url("/latest.json")}, install_dir);
    // Lists what looks like a partial download, leaving out the record of the work, which is
    // checked by itself. Errors go into `error` and end the loop, so a folder that is missing or
    // changes while the program cleans it gives a shorter list and no exception.
    auto partials = [&] {
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it(home / ".morvane/lumora", error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            if (name.starts_with(".desktop-update-") && name != install::desktop_updater::work_record_name) {
                found.push_back(it->path());
            }
        }
        return found;
    };
    {
        HeadlessApp app(options);
        ASSERT_TRUE(app.call("check_desktop_update").contains("ok"));
        // Sent without waiting for an answer, since the held download gives none. The event that
        // follows shows it has begun.
        app.send("download_desktop_update");
        ASSERT_TRUE(app.wait_event("desktop-update-download", 30s)) << "the download never got under way";
        // SIGKILL cannot be caught, so the program gets no chance to tidy up. Waiting for the exit
        // makes sure it writes nothing more while the files are counted.
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(30s));
    }
    ASSERT_EQ(partials().size(), 1u) << "the killed download left its partial archive";
    const auto record = home / ".morvane/lumora" / install::desktop_updater::work_record_name;
    EXPECT_TRUE(fs::exists(record)) << "and the record of it";
    // A user's file with a name of the same shape, which no run made.
    const auto users_file = home / ".morvane/lumora/.desktop-update-MyNote";
    // It matches the prefix that partials() looks for, so from here on the list has two entries. A
    // cleanup that went by name alone would delete it.
    write_text(users_file, "mine\n");
    // What a killed install leaves beside the install folder: its staging
    // folder, still carrying the mark it got when it was made; and a
    // user's folder of the same shape, which carries none.
    const auto staging = dir / ".installed.update-K1lled";
    const auto look_alike = dir / ".installed.update-MyData";
    // Both folders get the same content, so only the mark written below tells them apart.
    for (const auto& folder : {staging, look_alike}) {
        fs::create_directories(folder / "bin");
        write_text(folder / "bin/quon-lumora-headless", "half\n");
    }
    // The mark names the folder's own device and inode, so it can only be written once the folder
    // exists. A copy of the folder would have another inode and the mark would not fit it.
    struct stat info {};
    ASSERT_EQ(::stat(staging.c_str(), &info), 0);
    write_text(staging / install::desktop_updater::staging_marker_name,
               std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "\n");

    // A build of the package's mode never made such files: its start keeps them.
    {
        // Works on a copy, since `options` must keep the in-app mode for the restart below. Only
        // the mode changes; home, endpoint and install folder stay the same, so this program could
        // reach the leftovers.
        auto package = options;
        auto setting = Json::parse(package.env["QUON_LUMORA_TEST_UPDATER"]);
        setting["mode"] = "manual_linux_package";
        package.env["QUON_LUMORA_TEST_UPDATER"] = setting.dump();
        HeadlessApp app(package);
        // A check of a build that updates itself cleans up before it answers.
        EXPECT_EQ(app.call("check_desktop_update")["err"],
                  "Vireth Lumora was installed by a system package: update it with the system's package manager.");
        // The two are the partial archive and the user's note.
        EXPECT_EQ(partials().size(), 2u);
        EXPECT_TRUE(fs::exists(staging));
    }

    // No command is sent to this program: the start alone has to bring about the cleanup.
    HeadlessApp restarted(options);
    // The cleanup may still be running when the constructor returns, hence the polling. A timeout
    // is not reported here but by the checks that follow, which say what was left.
    eventually([&] { return partials().size() == 1 && !fs::exists(staging); });
    // Compared by path and not just by number: deleting the note and keeping the archive would
    // also leave one entry.
    EXPECT_EQ(partials(), std::vector<fs::path>{users_file});
    EXPECT_EQ(read_text(users_file), "mine\n");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(record)) << "nothing left to record";
    // The look-alike has the name and content of a staging folder but no mark, and so must
    // survive, as must the install folder itself.
    EXPECT_TRUE(fs::exists(look_alike / "bin/quon-lumora-headless"));
    EXPECT_TRUE(fs::exists(install_dir / "bin"));
}

}  // namespace
}  // namespace quon_lumora::testing

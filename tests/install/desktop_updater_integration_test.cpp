/*
 * Runs the desktop updater against a scripted release channel on this machine and checks the
 * returned errors, the status JSON and the files left on disk. The fixture keeps the channel's
 * answers in a JSON object, writes them to a scenario file and reads the log of requests back.
 * Tests follow the order check, download, install, because the state object carries the release
 * found by one step into the next. A second state object over the same folders plays a restarted
 * program. Later tests cover the clean-up of abandoned work files, the record that names them, and
 * install folders shared with other programs.
 */
#include "install/desktop_updater.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "install/desktop_update_policy.hpp"
#include "install/desktop_updater_install_tree.hpp"
#include "install/desktop_updater_signature.hpp"
#include "install/internal/desktop_updater_work_files.hpp"
#include "main/app_config.hpp"
#include "support/release_channel.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quon_lumora::install::desktop_updater {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseSigner;
using testing::TreeEntry;
using Kind = TreeEntry::Kind;
using namespace std::chrono_literals;

// The seed is fixed, so equal sizes give equal bytes on each call. A test can publish
// random_bytes(300'000) twice and a signature taken from the first archive still fits the second.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 rng(42);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Events as the command's emitter would send them.
struct Events {
    // Guards seen while a download on another thread reports progress. Tests read seen without the
    // lock only after the download has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> seen;
    // The returned function holds a pointer to this object, so the Events must outlive the
    // download that reports to it.
    std::function<void(const Json&)> sink() {
        return [this](const Json& payload) {
            std::lock_guard lock(mutex);
            seen.push_back(payload);
            changed.notify_all();
        };
    }
    // The predicate is tested before sleeping, so events that arrived before the call count too.
    // After 20 seconds without enough events it returns false, which fails the test instead of
    // hanging it.
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
    }
};

// Member order matters here: dir comes first because the paths below are built from it, and
// members are destroyed in reverse, so the channel goes before the folder that holds its scenario
// and log.
class DesktopUpdater : public ::testing::Test {
protected:
    testing::TempDir dir{"ql-desktop-updater"};
    fs::path lumora = dir / "home/.morvane/lumora";
    fs::path install_dir = dir / "app";
    fs::path scenario = dir / "scenario.json";
    fs::path calls = dir / "calls.jsonl";
    ReleaseSigner signer = ReleaseSigner::test_key();
    // The channel's answers by path. Edits here have no effect until save() writes them to the
    // scenario file.
    Json routes = Json::object();
    std::unique_ptr<testing::ReleaseChannel> channel;
    // Remembers the release that a check found and whether a download is running. Tests that need
    // a program just started make another one and leave the files in the home folder as they are.
    DesktopUpdate state;
    UpdaterSettings settings;

    // The scenario file is written before the channel that reads it is created, and the channel
    // must exist before its URL can go into the settings.
    void SetUp() override {
        save();
        channel = std::make_unique<testing::ReleaseChannel>(scenario, calls);
        settings.endpoints = {channel->url("/latest.json")};
        settings.pubkey = signer.public_key_setting();
        settings.current_version = "2026.9.18";
        settings.lumora_dir = lumora;
        settings.install_dir = install_dir;
        settings.required_file = "bin/quon-lumora";
    }

    // Tests call this between requests to change what the channel answers next, for example a good
    // document for the check and then a 404 for the archive.
    void save() {
        Json document = {{"routes", routes}};
        testing::write_text(scenario, document.dump());
    }

    // A release: the archive at /NAME served from a file, its document at
    // /latest.json.
    fs::path publish(const std::string& version, const std::string& bytes, const std::string& name = "app.tar.gz",
                     std::optional<std::string> signed_version = std::nullopt, bool prehashed = true) {
        // The version is part of the file name, so publishing 2026.9.20 does not overwrite the
        // archive of 2026.9.19. Publishing the same version and name again does.
        const auto path = dir / ("published-" + version + "-" + name);
        testing::write_text(path, bytes);
        // The signed comment names the announced version unless signed_version says otherwise,
        // which gives a valid signature for a different release. With prehashed false the
        // signature is a legacy one over the archive's bytes.
        const auto signature = signer.sign(bytes, testing::trusted_comment_for(signed_version.value_or(version)),
                                           prehashed);
        // Replaces the whole route, so options such as cut_after or content_length from an earlier
        // step are dropped. Set them after publish(), then call save() again.
        routes["/" + name] = {{"file", path.string()}};
        routes["/latest.json"] = {
            {"json",
             {{"version", "v" + version},
              {"notes", "Fixes."},
              {"pub_date", "2026-09-20T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", "{base}/" + name}, {"signature", signature}}}}}}}};
        save();
        return path;
    }

    // The marker ends up in the program file's text, so a test can tell from the installed file
    // which release it came from. The archive is read back into memory and its build file removed,
    // because publish() writes its own copy.
    std::string release_archive(const std::string& marker) {
        const auto path = dir / "build.tar.gz";
        testing::write_tar_gz(path, {{Kind::Dir, "bin", "", "", 0755},
                                     {Kind::File, "bin/quon-lumora", "release " + marker + "\n", "", 0755}});
        auto bytes = testing::read_text(path);
        fs::remove(path);
        return bytes;
    }

    // The paths the fake was asked for, in order.
    std::vector<std::string> requested() {
        // The log holds one JSON object per line. Without a log file the stream fails at the first
        // read and the list is empty.
        std::vector<std::string> paths;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) paths.push_back(Json::parse(line)["path"]);
        return paths;
    }

    // Reads the fixture's own state. Tests that make another DesktopUpdate must call the status
    // function on that one.
    Json status() { return desktop_update_bundle_status(state); }

    // Lists names directly in the home, folders included. A home that was never made counts as
    // empty, so "nothing left behind" can be asserted either way. The names are sorted because
    // directory iteration has no fixed order.
    std::vector<std::string> lumora_files() {
        std::vector<std::string> names;
        if (!fs::exists(lumora)) return names;
        for (const auto& entry : fs::directory_iterator(lumora)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
};

// In the sorted order that lumora_files() returns, so the two can be compared directly: the bare
// name is a prefix of the others, and ".json" sorts before ".sig".
const std::vector<std::string> prepared_files = {".desktop-update-bundle", ".desktop-update-bundle.json",
                                                 ".desktop-update-bundle.sig"};

// The plain path through all three steps, with the state and the files on disk checked after each
// one.
TEST_F(DesktopUpdater, CheckDownloadInstall) {
    const auto archive = release_archive("2026.9.19");
    publish("2026.9.19", archive);
    fs::create_directories(install_dir / "bin");
    testing::write_text(install_dir / "bin/quon-lumora", "release 2026.9.18\n");

    // The result has two layers: the outer one fails with an error text, while the inner one is
    // empty when there is no newer release. Both have to be tested before the JSON is read.
    auto found = check_desktop_update(state, settings);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((**found)["currentVersion"], "2026.9.18");
    EXPECT_EQ((**found)["version"], "2026.9.19");
    EXPECT_EQ((**found)["date"], "2026-09-20T10:00:00Z");
    EXPECT_EQ((**found)["body"], "Fixes.");
    // The raw document keeps the "v" that the release was published with, while the version field
    // above has it removed.
    EXPECT_EQ((**found)["rawJson"]["version"], "v2026.9.19");
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":false,"downloading":false})");

    Events events;
    auto downloaded = download_desktop_update(state, settings, events.sink());
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":true,"downloading":false})");
    EXPECT_EQ(lumora_files(), prepared_files);
    EXPECT_EQ(testing::read_text(bundle_path(lumora)), archive);
    auto metadata = json::parse_strict(testing::read_text(bundle_metadata_path(lumora)));
    ASSERT_TRUE(metadata);
    // Parsing the file and dumping it again with an indent of two must give the same text, which
    // pins the layout without spelling it out.
    EXPECT_EQ(testing::read_text(bundle_metadata_path(lumora)), metadata->dump(2)) << "pretty, two spaces";
    EXPECT_EQ((*metadata)["version"], "2026.9.19");
    EXPECT_EQ((*metadata)["size"], archive.size());
    EXPECT_EQ((*metadata)["sha256"], sha256_hex(archive));

    // Prepared: no second download.
    const auto before = requested().size();
    // Succeeds without any request to the channel, neither for the release document nor for the
    // archive, as the unchanged count shows.
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    EXPECT_EQ(requested().size(), before);

    auto installed = install_desktop_update(state, settings);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "release 2026.9.19\n");
    EXPECT_TRUE(lumora_files().empty());
    // The state still knows the release after the install, but its files are gone, so the release
    // counts as not downloaded and a second install is refused.
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":false,"downloading":false})");
    EXPECT_EQ(install_desktop_update(state, settings).error(), "Desktop update has not been downloaded.");
}

TEST_F(DesktopUpdater, LegacySignatureOverTheBytes) {
    // The last argument asks for the legacy signature. There is no install folder yet in this
    // test, so the install also has to create it.
    publish("2026.9.19", release_archive("legacy"), "app.tar.gz", std::nullopt, false);
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    auto downloaded = download_desktop_update(state, settings, events.sink());
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_TRUE(install_desktop_update(state, settings));
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "release legacy\n");
}

TEST_F(DesktopUpdater, ProgressWithAndWithoutLength) {
    // The size is chosen so that one progress step fits. The first event comes at 524,288 bytes or
    // a little more, and a further step of that size would need at least 1,048,576, which is past
    // the end. The second event is therefore the final one, with the full 1,000,000.
    publish("2026.9.19", random_bytes(1'000'000));
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events with_length;
    ASSERT_TRUE(download_desktop_update(state, settings, with_length.sink()));
    ASSERT_EQ(with_length.seen.size(), 2u);
    EXPECT_GE(with_length.seen[0]["downloaded"].get<std::uint64_t>(), 524'288u);
    EXPECT_LT(with_length.seen[0]["downloaded"].get<std::uint64_t>(), 1'000'000u);
    EXPECT_EQ(with_length.seen[0]["total"], 1'000'000);
    EXPECT_EQ(with_length.seen[0]["version"], "2026.9.19");
    EXPECT_EQ(with_length.seen[1]["downloaded"], 1'000'000);

    // Again without Content-Length: the total is unknown and no final event.
    discard_prepared_bundle(lumora);
    // The prepared files were just discarded, as otherwise the next download would find them and
    // fetch nothing. The new state starts without memory of the first run.
    DesktopUpdate fresh;
    routes["/app.tar.gz"]["content_length"] = false;
    save();
    ASSERT_TRUE(check_desktop_update(fresh, settings));
    Events without_length;
    auto downloaded = download_desktop_update(fresh, settings, without_length.sink());
    ASSERT_TRUE(downloaded) << downloaded.error();
    // The event at the 524,288 step remains, with a null total. The one that reported completion
    // is missing, since it depends on a known length.
    ASSERT_EQ(without_length.seen.size(), 1u);
    EXPECT_TRUE(without_length.seen[0]["total"].is_null());
    EXPECT_EQ(desktop_update_bundle_status(fresh)["downloaded"], true);
}

TEST_F(DesktopUpdater, DownloadRules) {
    Events events;
    // The state is still empty here: a download takes its URL and signature from an earlier check
    // and does not run one itself.
    EXPECT_EQ(download_desktop_update(state, settings, events.sink()).error(), "No desktop update has been checked.");

    const auto published = publish("2026.9.19", random_bytes(1'000'000));
    // The channel sends 600,000 bytes and then waits until the file named in hold_until exists.
    // That is past the first progress step of 524,288, so the test gets an event while the
    // download is certain to be unfinished.
    routes["/app.tar.gz"]["hold_after"] = 600'000;
    routes["/app.tar.gz"]["hold_until"] = (dir / "release-hold").string();
    save();
    ASSERT_TRUE(check_desktop_update(state, settings));
    // Runs on its own thread because the call does not return until the held archive is complete.
    auto first = std::async(std::launch::async,
                            [&] { return download_desktop_update(state, settings, events.sink()); });
    // Waiting for the first event, rather than sleeping, proves that the download is under way
    // before the second one is tried.
    ASSERT_TRUE(events.wait_for_count(1));
    EXPECT_EQ(status()["downloading"], true);
    // The refusal comes from the shared state, and the running download is not disturbed: it still
    // succeeds below.
    EXPECT_EQ(download_desktop_update(state, settings, events.sink()).error(),
              "Desktop update download is already running.");
    // Creating the file lets the channel send the remaining 400,000 bytes.
    testing::write_text(dir / "release-hold", "");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":true,"downloading":false})");
}

TEST_F(DesktopUpdater, FailedDownloadsStoreNothing) {
    publish("2026.9.19", random_bytes(300'000));
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;

    // The check has already happened, so this changes the archive's answer and leaves the release
    // in the state as it was.
    routes["/app.tar.gz"] = {{"status", 404}, {"body", "missing"}};
    save();
    EXPECT_EQ(download_desktop_update(state, settings, events.sink()).error(),
              "Download request failed with status: 404 Not Found");

    // No new check follows, so the state keeps the signature from the first publish. It still fits
    // because random_bytes gives the same 300,000 bytes, and the failures below come from the
    // transfer alone.
    const auto path = publish("2026.9.19", random_bytes(300'000));
    // The connection ends after 100,000 of the 300,000 announced bytes, so the transfer itself is
    // seen to be short.
    routes["/app.tar.gz"]["cut_after"] = 100'000;
    save();
    EXPECT_FALSE(download_desktop_update(state, settings, events.sink()));

    // Cut without a length: only the signature can tell.
    routes["/app.tar.gz"]["content_length"] = false;
    save();
    EXPECT_EQ(download_desktop_update(state, settings, events.sink()).error(),
              "The update's signature does not match the downloaded archive.");

    // A redirect to plain HTTP off this machine is not followed.
    routes["/app.tar.gz"] = {{"redirect", "http://updates.example.invalid/app.tar.gz"}};
    save();
    EXPECT_FALSE(download_desktop_update(state, settings, events.sink()));

    // Covers all the failures above at once: the 404, both cut transfers and the refused redirect.
    EXPECT_TRUE(lumora_files().empty()) << "no bundle and no temporary file";
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":false,"downloading":false})");

    // A loopback redirect is fine.
    routes["/app.tar.gz"] = {{"redirect", "{base}/moved.tar.gz"}};
    routes["/moved.tar.gz"] = {{"file", path.string()}};
    save();
    // The same state is used again without a new check, which shows that failed downloads neither
    // lose the found release nor leave the downloading flag set.
    auto moved = download_desktop_update(state, settings, events.sink());
    EXPECT_TRUE(moved) << moved.error();
}

// A redirect to plain HTTP off this machine is refused before it is asked:
// the target (0.0.0.0, which reaches this machine but is no loopback name)
// records every request it gets.
TEST_F(DesktopUpdater, RedirectsOffThisMachineAreNeverFollowed) {
    // Holds one prepared answer for each of the two redirects, so a request that did arrive would
    // be answered and recorded.
    testing::ScriptedHttpServer elsewhere;
    for (int i = 0; i < 2; ++i) elsewhere.push(testing::http_answer(404, "asked"));
    const std::string target = "http://0.0.0.0:" + std::to_string(elsewhere.port());
    publish("2026.9.19", random_bytes(1000));
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;

    routes["/app.tar.gz"] = {{"redirect", target + "/app.tar.gz"}};
    save();
    EXPECT_FALSE(download_desktop_update(state, settings, events.sink()));
    routes["/latest.json"] = {{"redirect", target + "/latest.json"}};
    save();
    EXPECT_FALSE(check_desktop_update(state, settings));

    // The message after the expectation is evaluated only when it fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front();
    // The channel saw the first check, the download and the second check. The last two were
    // answered with a redirect, and nothing was asked after either of them.
    EXPECT_EQ(requested(), (std::vector<std::string>{"/latest.json", "/app.tar.gz", "/latest.json"}));
}

// The signed data names the version: an old, genuinely signed archive
// cannot be announced as a new release.
TEST_F(DesktopUpdater, OldArchiveUnderANewVersionIsRefused) {
    // The signature is genuine and covers these very bytes, but its signed comment names 2026.9.1.
    // The check still succeeds, because the comparison with the announced version is made when the
    // download starts.
    publish("2026.9.19", release_archive("old"), "app.tar.gz", "2026.9.1");
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    EXPECT_EQ(download_desktop_update(state, settings, events.sink()).error(),
              "The update's signature is for version 2026.9.1, not for 2026.9.19.");
    const auto paths = requested();
    EXPECT_EQ(std::ranges::count(paths, "/app.tar.gz"), 0) << "refused before fetching";
    EXPECT_TRUE(lumora_files().empty());
}

TEST_F(DesktopUpdater, CheckOutcomes) {
    // A copy, so the fixture's settings still point at the channel for the cases below.
    auto no_endpoints = settings;
    no_endpoints.endpoints.clear();
    EXPECT_EQ(check_desktop_update(state, no_endpoints).error(), "Updater does not have any endpoints set.");

    auto bad_key = settings;
    // A key setting that cannot be used already fails the check, before there is anything to
    // download.
    bad_key.pubkey = "bm90IGEga2V5";
    EXPECT_FALSE(check_desktop_update(state, bad_key));

    struct Case {
        std::string name;
        Json route;
        bool release;
        std::string error_part;  // empty: a success
    };
    // Versions are compared number by number: 2026.9.4 is older than 2026.9.18 because 4 is less
    // than 18, although as text "4" sorts after "1". The equal and older cases list no platforms
    // and still succeed, so a missing build matters only for a newer release.
    const std::vector<Case> cases = {
        {"204", {{"status", 204}}, false, ""},
        {"equal", {{"json", {{"version", "2026.9.18"}, {"platforms", Json::object()}}}}, false, ""},
        {"older", {{"json", {{"version", "v2026.9.4"}, {"platforms", Json::object()}}}}, false, ""},
        {"html",
         {{"body", "<html><body>Sign in</body></html>"}, {"content_type", "text/html"}},
         false,
         "sent an invalid release document"},
        {"404", {{"status", 404}, {"body", "nope"}}, false, "answered HTTP 404 Not Found."},
        {"no build",
         {{"json",
           {{"version", "2026.9.19"},
            {"platforms", {{"darwin-aarch64", {{"url", "https://x"}, {"signature", "s"}}}}}}}},
         false,
         "Release 2026.9.19 has no build for linux-x86_64."},
        {"plain http",
         {{"json",
           {{"version", "2026.9.19"},
            {"platforms", {{"linux-x86_64", {{"url", "http://downloads.example/x"}, {"signature", "s"}}}}}}}},
         false,
         "neither HTTPS nor loopback"},
        {"bad date",
         {{"json", {{"version", "2026.9.19"}, {"date", "yesterday"}, {"platforms", Json::object()}}}},
         false,
         "RFC 3339"},
    };
    for (const auto& c : cases) {
        // A stale bundle of another version is deleted by a check that finds no release.
        testing::write_text(bundle_path(lumora), "stale");
        // Written anew for each case, so a bundle left or removed by one case has no effect on the
        // next.
        testing::write_text(bundle_metadata_path(lumora), "{}");
        routes["/latest.json"] = c.route;
        save();
        auto found = check_desktop_update(state, settings);
        if (c.error_part.empty()) {
            ASSERT_TRUE(found) << c.name << ": " << found.error();
            // Success with an empty inner value means "no update". The state then holds no
            // version, and the stale files are gone.
            EXPECT_FALSE(*found) << c.name;
            EXPECT_TRUE(lumora_files().empty()) << c.name;
            EXPECT_TRUE(status()["version"].is_null()) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            // Looks for a part of the message only, since the full text may also carry details
            // such as the endpoint.
            EXPECT_NE(found.error().find(c.error_part), std::string::npos) << c.name << ": " << found.error();
        }
    }
}

TEST_F(DesktopUpdater, FirstWorkingEndpointDecides) {
    publish("2026.9.19", release_archive("x"));
    // The first address has no route, the second has a scheme the updater cannot use, and the
    // third serves the release. Failures before the one that works are passed over and not
    // reported.
    settings.endpoints = {channel->url("/missing.json"), "ftp://example/x.json", channel->url("/latest.json")};
    auto found = check_desktop_update(state, settings);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((**found)["version"], "2026.9.19");
}

TEST_F(DesktopUpdater, PreparedBundleSurvivesARestartAndNotAnotherVersion) {
    publish("2026.9.19", release_archive("x"));
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));

    // Knows nothing of the download made through the other state. Its check finds the files on
    // disk, verifies them and takes them as prepared, so the install works without a download of
    // its own.
    DesktopUpdate restarted;
    ASSERT_TRUE(check_desktop_update(restarted, settings));
    EXPECT_EQ(desktop_update_bundle_status(restarted)["downloaded"], true);
    ASSERT_TRUE(install_desktop_update(restarted, settings));

    // Downloaded again, then a newer release appears: the stale files go.
    ASSERT_TRUE(check_desktop_update(state, settings));
    // The install above removed the prepared files, so the archive is fetched again.
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    publish("2026.9.20", release_archive("y"));
    // Its check finds 2026.9.20 while the disk holds 2026.9.19. The old bundle cannot serve the
    // new release, so it is deleted and the status asks for a new download.
    DesktopUpdate later;
    ASSERT_TRUE(check_desktop_update(later, settings));
    EXPECT_EQ(desktop_update_bundle_status(later)["downloaded"], false);
    EXPECT_TRUE(lumora_files().empty());
}

TEST_F(DesktopUpdater, ChangedBundleByteIsCaught) {
    publish("2026.9.19", release_archive("x"));
    Events events;
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    // Changes one bit of the byte at offset 10 and keeps the size, so the content has to be read
    // to notice it. Both positions are set explicitly because a file stream needs a seek between
    // reading and writing, and the read has moved on to byte 11.
    auto flip = [&] {
        std::fstream file(bundle_path(lumora), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(10);
        char c = 0;
        file.read(&c, 1);
        file.seekp(10);
        c ^= 0x20;
        file.write(&c, 1);
    };

    // Caught at install, which deletes the files.
    flip();
    EXPECT_EQ(install_desktop_update(state, settings).error(),
              "Prepared update is invalid: prepared update failed its integrity check");
    EXPECT_TRUE(lumora_files().empty());
    // The bundle is verified before anything is unpacked, so the install folder has not even been
    // created.
    EXPECT_FALSE(fs::exists(install_dir));

    // Caught by the next check.
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    flip();
    // Here the check meets the changed file first and removes it. The install below then reports a
    // missing download and not an integrity error.
    ASSERT_TRUE(check_desktop_update(state, settings));
    EXPECT_TRUE(lumora_files().empty());
    EXPECT_EQ(install_desktop_update(state, settings).error(), "Desktop update has not been downloaded.");
}

// Whoever can write the backend home can write a bundle and metadata whose
// digest matches; only the release signature makes a bundle prepared.
TEST_F(DesktopUpdater, PlantedBundleIsRefused) {
    const auto genuine = release_archive("genuine");
    publish("2026.9.19", genuine);
    const auto planted = release_archive("planted");
    // Size and digest are those of the planted archive, so the integrity check passes and the
    // signature alone decides.
    const Json metadata = {{"version", "2026.9.19"}, {"size", planted.size()}, {"sha256", sha256_hex(planted)}};
    // Without a signature argument no signature file is written, but one that is already there is
    // not removed either. The last part of this test depends on that.
    auto plant = [&](std::optional<std::string> signature) {
        testing::write_text(bundle_path(lumora), planted);
        testing::write_text(bundle_metadata_path(lumora), metadata.dump(2));
        if (signature) testing::write_text(bundle_signature_path(lumora), *signature);
    };
    // In order: no signature, a genuine one for another archive, one over the planted bytes by a
    // different key that claims the same key id, and one by the right key over the planted bytes
    // but for version 2026.9.1.
    const std::vector<std::optional<std::string>> signatures = {
        std::nullopt,
        signer.sign(genuine, testing::trusted_comment_for("2026.9.19")),
        ReleaseSigner::generate(signer.key_id()).sign(planted, testing::trusted_comment_for("2026.9.19")),
        signer.sign(planted, testing::trusted_comment_for("2026.9.1")),
    };
    for (const auto& signature : signatures) {
        plant(signature);
        // A new state in each round, so nothing is known but what lies on disk. The check deletes
        // the planted files, which also gives the next round an empty home.
        DesktopUpdate fresh;
        ASSERT_TRUE(check_desktop_update(fresh, settings));
        EXPECT_EQ(desktop_update_bundle_status(fresh)["downloaded"], false);
        EXPECT_TRUE(lumora_files().empty());
        EXPECT_EQ(install_desktop_update(fresh, settings).error(), "Desktop update has not been downloaded.");
    }

    // Planted after the check, before the install: refused at install.
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    // The download's signature file stays in place and covers the genuine archive, while the
    // planted metadata matches the planted bytes. The digest is therefore right and the signature
    // check is the one that fails.
    plant(std::nullopt);
    auto installed = install_desktop_update(state, settings);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Prepared update is invalid: prepared update failed its signature check"))
        << installed.error();
    EXPECT_FALSE(fs::exists(install_dir));
}

TEST_F(DesktopUpdater, StatusSeesADeletedBundle) {
    publish("2026.9.19", release_archive("x"));
    Events events;
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    // The metadata and the signature are still there. Without the bundle itself the status must
    // not report a download, even though this state has just made one.
    fs::remove(bundle_path(lumora));
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":false,"downloading":false})");
}

// The main thread's bundle status never waits for a bundle being hashed:
// while the check (and then the install) reads the prepared bundle, the
// status answers.
TEST_F(DesktopUpdater, StatusAnswersWhileABundleIsVerified) {
    publish("2026.9.19", release_archive("x"));
    Events events;
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));

    std::vector<bool> answered_in_time;
    // Called by the updater just before it verifies a bundle, so the check or install is still in
    // progress while another thread asks for the status. The promise is shared because the
    // detached thread may still be running after this function has given up waiting.
    auto probe = [&] {
        auto answer = std::make_shared<std::promise<Json>>();
        auto future = answer->get_future();
        // Detached: if the status did block, it must not hang the test too.
        std::thread([this, answer] { answer->set_value(desktop_update_bundle_status(state)); }).detach();
        answered_in_time.push_back(future.wait_for(10s) == std::future_status::ready);
    };
    // Set after the download, so the entries collected come from the check and the install below.
    settings.before_bundle_verify = probe;
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(install_desktop_update(state, settings));
    // The length matters as much as the values: one entry for the check and one for the install
    // shows that both did verify the bundle and called the hook.
    EXPECT_EQ(answered_in_time, (std::vector<bool>{true, true}));
}

// A FIFO planted as the bundle is refused at once instead of hanging the
// check on its open.
TEST_F(DesktopUpdater, PlantedFifoDoesNotHang) {
    publish("2026.9.19", release_archive("x"));
    fs::create_directories(lumora);
    // Metadata for the announced version, so the version gives no ground to drop the bundle. The
    // digest has the right length but need not match, because a FIFO must be refused for what it
    // is.
    const Json metadata = {{"version", "2026.9.19"}, {"size", 1}, {"sha256", std::string(64, '0')}};
    testing::write_text(bundle_metadata_path(lumora), metadata.dump(2));
    ASSERT_EQ(::mkfifo(bundle_path(lumora).c_str(), 0600), 0);
    // Run on another thread so that the wait can be timed. Opening a FIFO for reading normally
    // blocks until a writer opens it.
    auto checked = std::async(std::launch::async, [&] { return check_desktop_update(state, settings); });
    if (checked.wait_for(20s) != std::future_status::ready) {
        // Unblock the reader so the test can end, then fail.
        const int fd = ::open(bundle_path(lumora).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        FAIL() << "the check waited on the FIFO";
    }
    ASSERT_TRUE(checked.get());
    EXPECT_EQ(status()["downloaded"], false);
    EXPECT_TRUE(lumora_files().empty());
}

// A channel that is never quite silent (a byte every 200 ms) cannot hold the
// one download there may be: the low-speed limit ends it, and nothing of it
// stays behind.
TEST_F(DesktopUpdater, TrickledDownloadEndsAtTheLowSpeedLimit) {
    publish("2026.9.19", random_bytes(1'000'000));
    routes["/app.tar.gz"]["trickle_ms"] = 200;
    save();
    // One byte every 200 ms is 5 bytes per second, far below the limit of 1000. At that rate the
    // 1,000,000 bytes would take 200,000 seconds, more than two days, while the limit should act
    // after about 2 seconds.
    settings.low_speed_bytes_per_second = 1000;
    settings.low_speed_time = 2s;
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    auto download = std::async(std::launch::async,
                               [&] { return download_desktop_update(state, settings, events.sink()); });
    // The bound is much longer than the 2 second limit, to leave room for a slow machine.
    ASSERT_EQ(download.wait_for(30s), std::future_status::ready) << "the trickle kept the download running";
    auto done = download.get();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("too slow"), std::string::npos) << done.error();
    EXPECT_EQ(status().dump(), R"({"version":"2026.9.19","downloaded":false,"downloading":false})");
    EXPECT_TRUE(lumora_files().empty());
}

// The algorithm bytes lie outside the signed data: "ED" turned into "Ed"
// would make the updater read the whole archive into memory to check it.
// Past the legacy bound it is refused first, on the wire and on disk.
TEST_F(DesktopUpdater, FlippedAlgorithmIsRefusedBeforeTheArchiveIsRead) {
    // The signature is base64 text around several lines, and the second line is base64 again,
    // starting with the two algorithm bytes. The function decodes both layers, changes the second
    // byte from 'D' to 'd', and encodes both again. The other lines, including the signed comment,
    // stay as they were.
    auto flip_algorithm = [](const std::string& signature) {
        auto text = encoding::base64_decode(signature);
        std::string lines(text->begin(), text->end());
        const auto start = lines.find('\n') + 1;
        const auto end = lines.find('\n', start);
        auto line = encoding::base64_decode(lines.substr(start, end - start));
        EXPECT_EQ((*line)[1], 'D');
        (*line)[1] = 'd';
        lines.replace(start, end - start, encoding::base64_encode(*line));
        return encoding::base64_encode(lines);
    };
    // The archive below has 1,000,000 bytes, ten times this bound, so a legacy signature cannot be
    // accepted for it.
    settings.max_legacy_archive_bytes = 100'000;
    const std::string refusal =
        "The update's signature is a legacy one over the whole archive, which is accepted only "
        "for archives of at most 100000 bytes.";
    publish("2026.9.19", random_bytes(1'000'000));
    // A reference into routes, used again further down. Another publish() would replace the
    // document it points into, so none may come in between.
    auto& entry = routes["/latest.json"]["json"]["platforms"]["linux-x86_64"];
    const std::string genuine = entry["signature"];
    entry["signature"] = flip_algorithm(genuine);
    save();
    Events events;
    // With a Content-Length the size is known before the body arrives. Without one it shows only
    // as bytes come in. Both ways must end in the same message and leave no file.
    for (const bool announced_length : {true, false}) {
        routes["/app.tar.gz"]["content_length"] = announced_length;
        save();
        ASSERT_TRUE(check_desktop_update(state, settings));
        auto downloaded = download_desktop_update(state, settings, events.sink());
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error(), refusal) << announced_length;
        EXPECT_TRUE(lumora_files().empty());
    }

    // A prepared bundle whose kept signature was flipped afterwards.
    entry["signature"] = genuine;
    save();
    ASSERT_TRUE(check_desktop_update(state, settings));
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    // The state and the channel still have the genuine signature. The install refuses nonetheless,
    // so it goes by the signature file kept beside the bundle.
    testing::write_text(bundle_signature_path(lumora), flip_algorithm(genuine));
    EXPECT_EQ(install_desktop_update(state, settings).error(),
              "Prepared update is invalid: prepared update failed its signature check: " + refusal);
    EXPECT_TRUE(lumora_files().empty());
}

// With updates off no run ever made a work file, so a name that looks like
// one is someone else's; and the backend home only ever gets work files,
// never work folders.
TEST_F(DesktopUpdater, NothingIsSweptWhileUpdatesAreOffNorAFolderInTheHome) {
    // "MyData", "a1B2c3" and "backup" are six characters long, as the ending of a work name is, so
    // none of them is told apart by its name alone.
    fs::create_directories(lumora / ".desktop-update-MyData");
    testing::write_text(lumora / ".desktop-update-MyData/notes.txt", "mine");
    testing::write_text(lumora / ".desktop-update-a1B2c3", "mine too");
    fs::create_directories(dir / ".app.update-backup/bin");
    testing::write_text(dir / ".app.update-backup/bin/quon-lumora", "kept\n");
    auto no_endpoint = settings;
    no_endpoint.endpoints.clear();
    auto no_key = settings;
    no_key.pubkey.clear();
    // Either setting missing is enough to turn updates off, so each is cleared on its own while
    // the other stays valid.
    for (const auto* off : {&no_endpoint, &no_key}) {
        remove_abandoned_work_files(*off);
        EXPECT_EQ(testing::read_text(lumora / ".desktop-update-MyData/notes.txt"), "mine");
        EXPECT_EQ(testing::read_text(lumora / ".desktop-update-a1B2c3"), "mine too");
        EXPECT_EQ(testing::read_text(dir / ".app.update-backup/bin/quon-lumora"), "kept\n");
    }
    // Now with updates on: the folder in the home stays, though its name has the shape of a work
    // file's.
    remove_abandoned_work_files(settings);
    EXPECT_EQ(testing::read_text(lumora / ".desktop-update-MyData/notes.txt"), "mine");
}

// Killed runs leave partial downloads in the backend home and staging
// folders beside the install folder. A check or an install removes them;
// what a live run (of any process) holds locked stays, and so does every
// name that is not one of ours: in the home, every file the record of work
// files does not name.
TEST_F(DesktopUpdater, AbandonedWorkFilesAreRemovedLiveOnesKept) {
    fs::create_directories(lumora);
    fs::create_directories(install_dir / "bin");
    auto plant_file = [](const fs::path& path) { testing::write_text(path, std::string(4096, 'x')); };
    // What a killed run leaves in the home: its file, entered in the record
    // when it was made.
    auto plant_work_file = [&](const fs::path& path) {
        plant_file(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Takes the open descriptor along with the name, so the entry can identify the file itself
        // by device and inode. A different file that later gets the same name does not match it.
        record_work_file(lumora, path.filename().string(), fd);
        ::close(fd);
    };
    auto plant_folder = [](const fs::path& path) {
        fs::create_directories(path / "bin");
        testing::write_text(path / "bin/quon-lumora", "half\n");
    };
    // What a killed install leaves: its folder still carries its mark.
    auto plant_staging = [&](const fs::path& path) {
        plant_folder(path);
        // The mark holds the folder's own device and inode, as "device:inode". It is written after
        // the folder exists, and a mark found in any other folder would not match.
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        testing::write_text(path / staging_marker_name,
                            std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "\n");
    };
    // Returns the open descriptor because the lock lasts as long as it does. A flock belongs to
    // the open file and not to the process, so the updater's own attempt fails even though it runs
    // in this same process.
    auto hold = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    // A user's files of the work names' shape, which no run made.
    const std::vector<std::string> kept_in_home = {".desktop-update-Held01", ".desktop-update-bundle",
                                                   ".desktop-update-long123", "desktop-update-abc123",
                                                   ".desktop-update-u5er01"};
    // In order: a marked folder that is held locked, a name with something after the six
    // characters, one that belongs to an install folder called "other", a fitting name without a
    // mark, and the install folder itself.
    const std::vector<std::string> kept_beside = {".app.update-Held02", ".app.update-ab12CD.old",
                                                  ".other.update-xy12zz", ".app.update-backup", "app"};
    // A user's file, a second name of another file and links of the staging
    // name: no install makes them, and each holds the user's data.
    const auto users_data = dir / "users-data";
    // In order: a plain file, a hard link to a mark file, a link to a folder with a valid mark,
    // and a link to a plain file. Following the third would reach a folder that looks like
    // abandoned staging, with the user's data in it.
    const std::vector<std::string> kept_entries = {".app.update-MyFile", ".app.update-HardLk", ".app.update-SymLk1",
                                                   ".app.update-SymLk2"};
    // Called again before each later clean-up. The two work files and the staging folder are made
    // anew, since they get removed, while the names that must survive are made only if absent. A
    // survivor is therefore the same file throughout, still with its lock.
    auto plant = [&] {
        plant_work_file(lumora / ".desktop-update-a1B2c3");
        plant_work_file(lumora / ".desktop-update-zzzzzz");
        // "Held01" is recorded but locked, "bundle" fits the shape but is the prepared bundle,
        // "long123" has seven characters, the fourth name lacks the leading dot, and "u5er01" fits
        // the shape but is not in the record.
        for (const auto& name : kept_in_home) {
            if (!fs::exists(lumora / name)) plant_file(lumora / name);
        }
        plant_staging(dir / ".app.update-Q1w2E3");
        for (const auto& name : kept_beside) {
            if (!fs::exists(dir / name)) plant_folder(dir / name);
        }
        if (!fs::exists(users_data)) plant_staging(users_data);
        if (!fs::exists(dir / kept_entries[0])) testing::write_text(dir / kept_entries[0], "user data");
        if (!fs::exists(dir / kept_entries[1])) {
            fs::create_hard_link(users_data / staging_marker_name, dir / kept_entries[1]);
        }
        // Tests for the link itself, because exists() would follow it and answer for the target.
        if (!fs::is_symlink(dir / kept_entries[2])) fs::create_directory_symlink(users_data, dir / kept_entries[2]);
        if (!fs::is_symlink(dir / kept_entries[3])) fs::create_symlink(dir / kept_entries[0], dir / kept_entries[3]);
    };
    // Checks the links without following them, and then the data behind them, since a clean-up
    // that went through a link would leave the link and empty its target.
    auto entries_kept = [&] {
        for (const auto& name : kept_entries) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
        EXPECT_EQ(testing::read_text(dir / kept_entries[0]), "user data");
        EXPECT_TRUE(fs::is_regular_file(users_data / staging_marker_name));
        EXPECT_TRUE(fs::is_regular_file(users_data / "bin/quon-lumora"));
    };
    // These two are made before plant(), which would otherwise create them as a plain folder and a
    // plain file. They need the mark and the record entry, so that the lock is the one thing that
    // keeps them.
    plant_staging(dir / ".app.update-Held02");
    plant_work_file(lumora / ".desktop-update-Held01");
    plant();
    const int held_file = hold(lumora / ".desktop-update-Held01");
    const int held_folder = hold(dir / ".app.update-Held02");
    // Lists what could be staging, leaving out kept_entries, which entries_kept() checks on its
    // own. The published archives and the scenario files have no "update" in their names and drop
    // out too.
    auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const auto name = entry.path().filename().string();
            if (std::ranges::find(kept_entries, name) != kept_entries.end()) continue;
            if (name.find("update") != std::string::npos || name == "app") names.push_back(name);
        }
        std::ranges::sort(names);
        return names;
    };
    auto sorted = [](std::vector<std::string> names) {
        std::ranges::sort(names);
        return names;
    };
    // The record stays while it names the held file.
    auto with_record = [&](std::vector<std::string> names) {
        names.emplace_back(work_record_name);
        return sorted(names);
    };

    remove_abandoned_work_files(settings);
    EXPECT_EQ(lumora_files(), with_record(kept_in_home));
    EXPECT_EQ(beside(), sorted(kept_beside));
    entries_kept();

    // A check does the same (and then drops the planted bundle, which does
    // not verify), and so does an install.
    auto home_without_bundle = kept_in_home;
    // The planted bundle is 4096 times 'x' with no metadata or signature, so the check cannot
    // accept it. From here on it is no longer expected in the home.
    std::erase(home_without_bundle, ".desktop-update-bundle");
    plant();
    publish("2026.9.19", release_archive("x"));
    ASSERT_TRUE(check_desktop_update(state, settings));
    EXPECT_EQ(lumora_files(), with_record(home_without_bundle));
    EXPECT_EQ(beside(), sorted(kept_beside));
    entries_kept();

    Events events;
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    // The downloaded bundle already has the name ".desktop-update-bundle", so plant() leaves it
    // alone and the install below still finds the genuine archive.
    plant();
    ASSERT_TRUE(install_desktop_update(state, settings));
    EXPECT_EQ(lumora_files(), with_record(home_without_bundle));
    EXPECT_EQ(beside(), sorted(kept_beside));
    entries_kept();
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "release x\n");

    // Released by its run, the held one goes too, and the emptied record.
    ::close(held_file);
    ::close(held_folder);
    // Closing the descriptors released both locks, so the two held entries are now abandoned like
    // the rest.
    remove_abandoned_work_files(settings);
    EXPECT_FALSE(fs::exists(lumora / ".desktop-update-Held01"));
    EXPECT_FALSE(fs::exists(dir / ".app.update-Held02"));
    entries_kept();
    std::erase(home_without_bundle, ".desktop-update-Held01");
    // Compared without the record's name: once its last entry is gone, the file itself is deleted.
    EXPECT_EQ(lumora_files(), sorted(home_without_bundle));
}

// The record is written by anyone who can write the backend home: what it
// names counts only as a regular file of a work name's shape right in the
// home that is still the very file recorded.
TEST_F(DesktopUpdater, ForgedRecordRemovesNothingButAbandonedWorkFiles) {
    fs::create_directories(lumora / "sub");
    // Gives "device inode" as a line of the record holds them. It uses lstat, so a link would be
    // identified as itself and not as its target.
    auto identity = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
    };
    const auto outside = dir / ".desktop-update-0ut5id";
    const auto nested = lumora / "sub/.desktop-update-nested";
    const auto bundle = bundle_path(lumora);
    const auto folder = lumora / ".desktop-update-Folder";
    const auto replaced = lumora / ".desktop-update-Repl4c";
    const auto abandoned = lumora / ".desktop-update-G0ne01";
    for (const auto& path : {outside, nested, bundle, replaced, abandoned}) testing::write_text(path, "mine");
    fs::create_directories(folder);
    testing::write_text(folder / "notes.txt", "mine");
    const auto replaced_identity = identity(replaced);
    // Made before the recorded one goes, so it cannot get its inode back.
    testing::write_text(dir / "replacement", "someone else's");
    fs::rename(dir / "replacement", replaced);
    // The case needs a different inode under the same name. If the file system had reused the old
    // one, the entry would be true and the test would prove nothing.
    ASSERT_NE(identity(replaced), replaced_identity);

    std::string forged;
    // The first five lines carry true identities, so only the rules on names and types can turn
    // them down: a path upwards, an absolute path, a path into a subfolder, the prepared bundle,
    // and a folder. The sixth has a proper name but the identity of the file that was replaced.
    // The last is right in all respects.
    forged += "../" + outside.filename().string() + " " + identity(outside) + "\n";
    forged += outside.string() + " " + identity(outside) + "\n";
    forged += "sub/.desktop-update-nested " + identity(nested) + "\n";
    forged += ".desktop-update-bundle " + identity(bundle) + "\n";
    forged += ".desktop-update-Folder " + identity(folder) + "\n";
    forged += ".desktop-update-Repl4c " + replaced_identity + "\n";
    forged += ".desktop-update-G0ne01 " + identity(abandoned) + "\n";
    testing::write_text(lumora / work_record_name, forged);

    remove_abandoned_work_files(settings);
    EXPECT_FALSE(fs::exists(abandoned)) << "the one entry that names an abandoned work file";
    for (const auto& path : {outside, nested, bundle, replaced, folder / "notes.txt"}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_EQ(testing::read_text(replaced), "someone else's");
    EXPECT_FALSE(fs::exists(lumora / work_record_name)) << "nothing left to record";
}

// The record stays small and private, whatever it held before, and a link
// in its place is never written through.
TEST_F(DesktopUpdater, RecordOfWorkFilesIsBoundedAndPrivate) {
    fs::create_directories(lumora);
    const auto record = lumora / work_record_name;
    // Far more lines than it keeps, all of files that still exist.
    std::string planted;
    std::vector<fs::path> files;
    for (int i = 0; i < 2000; ++i) {
        // The number is padded to six digits, so 42 gives ".desktop-update-000042", which has the
        // shape of a work name. That makes 22 characters and the closing zero, well within the 32.
        char name[32];
        std::snprintf(name, sizeof name, ".desktop-update-%06d", i);
        files.push_back(lumora / name);
        testing::write_text(files.back(), "x");
        struct stat info {};
        ASSERT_EQ(::stat(files.back().c_str(), &info), 0);
        planted += std::string(name) + " " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + "\n";
    }
    testing::write_text(record, planted);
    // Starts with a mode that lets others read it, so the 0600 found below must come from writing
    // the record anew.
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    const auto made = lumora / ".desktop-update-N3wOne";
    testing::write_text(made, "new");
    const int fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
    // Adding one entry is what cuts the record down: the 2000 planted lines are reduced to make
    // room for this one.
    record_work_file(lumora, made.filename().string(), fd);
    ::close(fd);

    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto lines = testing::read_text(record);
    EXPECT_EQ(std::ranges::count(lines, '\n'), static_cast<std::ptrdiff_t>(max_recorded_work_files));
    // The space after the name is the separator, so the search matches the entire name.
    EXPECT_NE(lines.find(".desktop-update-N3wOne "), std::string::npos) << "the newest entry is kept";

    // Only what it names goes: the newest and those kept beside it.
    remove_abandoned_work_files(settings);
    EXPECT_FALSE(fs::exists(made));
    // One of the entries is the new file, so the record had room for one fewer of the 2000. The
    // remaining files have lost their entries and stay on disk.
    EXPECT_EQ(std::ranges::count_if(files, [](const fs::path& path) { return !fs::exists(path); }),
              static_cast<std::ptrdiff_t>(max_recorded_work_files - 1));

    // A link in the record's place: the record is not kept, its target untouched.
    fs::remove(record);
    const auto target = dir / "elsewhere.txt";
    testing::write_text(target, "untouched");
    fs::create_symlink(target, record);
    // The earlier clean-up deleted this file, so it is made again. With a link in the record's
    // place it gets no entry this time.
    testing::write_text(made, "new");
    const int again = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
    record_work_file(lumora, made.filename().string(), again);
    ::close(again);
    EXPECT_EQ(testing::read_text(target), "untouched");
    remove_abandoned_work_files(settings);
    EXPECT_TRUE(fs::exists(made)) << "an unrecorded file is kept";
}

// A build that a system package installed is the package manager's to
// update: the in-app commands say so, and its start-up clean-up does nothing.
TEST_F(DesktopUpdater, PackageBuildLeavesTheUpdateToThePackageManager) {
    publish("2026.9.19", release_archive("x"));
    fs::create_directories(lumora);
    const auto work_file = lumora / ".desktop-update-K1lled";
    testing::write_text(work_file, "partial");
    const int fd = ::open(work_file.c_str(), O_RDONLY | O_CLOEXEC);
    // Recorded and not locked, so a build that updates itself would remove it. That it survives is
    // due to the mode set below.
    record_work_file(lumora, work_file.filename().string(), fd);
    ::close(fd);

    // Differs from the working settings in the mode alone. The endpoint and the key are valid, so
    // the refusals cannot come from those.
    auto package = settings;
    package.mode = install::desktop_update_policy::DesktopUpdateMode::ManualLinuxPackage;
    EXPECT_EQ(self_update_off_reason(package), "the system's package manager updates this program");
    const std::string text =
        "Vireth Lumora was installed by a system package: update it with the system's package manager.";
    EXPECT_EQ(check_desktop_update(state, package).error(), text);
    remove_abandoned_work_files(package);
    // Has to be tested before the check with the ordinary settings, because that check clears
    // abandoned work files.
    EXPECT_TRUE(fs::exists(work_file));
    // Even with an update found by a build that did update itself.
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    // The state now holds a release, so the message comes from the mode and not from a missing
    // check or download.
    EXPECT_EQ(download_desktop_update(state, package, events.sink()).error(), text);
    EXPECT_EQ(install_desktop_update(state, package).error(), text);
    EXPECT_EQ(std::ranges::count(requested(), "/app.tar.gz"), 0);
    EXPECT_FALSE(fs::exists(install_dir));
}

// An update replaces its install folder whole: a folder that also holds
// another program's files (a shared prefix such as ~/.local whose "bin"
// holds only ours) is left as it is, while a tree of this program's own is
// replaced.
TEST_F(DesktopUpdater, AnInstallFolderSharedWithOtherProgramsIsNotReplaced) {
    // Contains just the program file, with "new" as its text against the "old" that plant_tree()
    // writes, so one read tells whether the folder was replaced.
    const auto archive = dir / "release.tar.gz";
    testing::write_tar_gz(archive, {{Kind::File, "bin/quon-lumora", "new\n", "", 0755}});
    // Paths that count as this program's: files named after it in the shared folders, and whatever
    // lies in folders of its own name below share and lib.
    const std::vector<std::string> own = {"bin/quon-lumora",
                                          "bin/quon-lumora-headless",
                                          "share/applications/quon-lumora.desktop",
                                          "share/metainfo/ai.quon.lumora.metainfo.xml",
                                          "share/icons/hicolor/128x128/apps/quon-lumora.png",
                                          "share/man/man1/quon-lumora.1.gz",
                                          "share/doc/quon-lumora/copyright",
                                          "share/quon-lumora/resources/README",
                                          "lib/quon-lumora/plugins/old.so"};
    auto plant_tree = [&](const fs::path& root) {
        for (const auto& file : own) {
            fs::create_directories((root / file).parent_path());
            testing::write_text(root / file, "old\n");
        }
    };
    // Calls the archive step directly, without a channel, a signature or a state. The descriptor
    // is opened and closed here, around the call.
    auto install = [&](const fs::path& root) {
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        InstallOptions options;
        options.install_dir = root;
        options.required_file = "bin/quon-lumora";
        auto installed = install_archive(fd, options);
        ::close(fd);
        return installed;
    };
    const auto dedicated = dir / "dedicated";
    plant_tree(dedicated);
    fs::create_directories(dedicated / "lib");
    auto replaced = install(dedicated);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(testing::read_text(dedicated / "bin/quon-lumora"), "new\n");

    // Several of these are near misses: an icon with a dot before the program's name, a
    // documentation folder whose name only begins with it, and another program in the same bin
    // folder. One foreign file is enough for a refusal.
    const std::vector<std::string> foreign = {"share/keyrings/login.keyring",
                                              "lib/python3.11/site-packages/tool.py",
                                              "share/applications/editor.desktop",
                                              "share/icons/hicolor/128x128/apps/editor.png",
                                              "share/icons/hicolor/128x128/apps/.quon-lumora.png",
                                              "share/doc/quon-lumora-tool/copyright",
                                              "bin/tool",
                                              ".bashrc"};
    for (const auto& file : foreign) {
        // Rebuilt for each entry, so the folder holds exactly one foreign file and the error can
        // be compared in full, including the path it names.
        const auto shared = dir / "shared";
        fs::remove_all(shared);
        plant_tree(shared);
        fs::create_directories((shared / file).parent_path());
        testing::write_text(shared / file, "someone else's\n");
        auto refused = install(shared);
        ASSERT_FALSE(refused) << file;
        EXPECT_EQ(refused.error(), "The install folder " + shared.string() + " also holds " + file +
                                       ", which is not this program's; it updates only an install folder of its own.");
        EXPECT_EQ(testing::read_text(shared / file), "someone else's\n") << file;
        // Checks the program's own old file as well, since a refusal must come before any part of
        // the folder is changed.
        EXPECT_EQ(testing::read_text(shared / "bin/quon-lumora"), "old\n") << file;
    }

    // Through the command, a link to someone else's file counts as a file.
    publish("2026.9.19", release_archive("x"));
    plant_tree(install_dir);
    // The link points to an existing regular file outside the folder. It must be reported under
    // its own path within the install folder.
    fs::create_symlink(dir / "scenario.json", install_dir / "share/settings.json");
    ASSERT_TRUE(check_desktop_update(state, settings));
    Events events;
    ASSERT_TRUE(download_desktop_update(state, settings, events.sink()));
    auto refused = install_desktop_update(state, settings);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("also holds share/settings.json"), std::string::npos) << refused.error();
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "old\n");
}

TEST_F(DesktopUpdater, ManualPackageCheck) {
    // The check for builds that a package manager updates. It has its own settings, keeps no state
    // and downloads nothing; it only reports that a newer release exists.
    install::desktop_update_policy::ManualCheckSettings manual;
    manual.mode = install::desktop_update_policy::DesktopUpdateMode::ManualLinuxPackage;
    manual.metadata_url = channel->url("/latest.json");
    manual.release_project_url = channel->url("/proj");
    manual.current_version = "2026.9.18";
    // The archive's address lies under the project address, in the release folder whose tag
    // matches the announced version.
    const auto url = channel->url("/proj/releases/download/v2026.9.19/app.tar.gz");
    // The version has a blank and a "v" in front, and both are gone in the result: " v2026.9.19"
    // becomes "2026.9.19". The pypi_version is passed on as a value of its own and need not be the
    // same.
    routes["/latest.json"] = {{"json",
                               {{"version", " v2026.9.19"},
                                {"pypi_version", "2026.9.7"},
                                {"body", "Notes"},
                                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}}};
    save();
    auto info = install::desktop_update_policy::check_desktop_manual_update(manual);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(*info);
    // The document gives no date, and the result still has the key with a null value. As before,
    // the dumped text pins the order of the keys.
    EXPECT_EQ((*info)->dump(), R"({"version":"2026.9.19","currentVersion":"2026.9.18","pypiVersion":"2026.9.7",)"
                               R"("body":"Notes","date":null})");

    // With the current version equal to the announced one the call succeeds and returns an empty
    // value, so "nothing newer" is not an error.
    manual.current_version = "2026.9.19";
    auto same = install::desktop_update_policy::check_desktop_manual_update(manual);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    routes["/latest.json"] = {{"status", 404}, {"body", "x"}};
    save();
    EXPECT_EQ(install::desktop_update_policy::check_desktop_manual_update(manual).error(),
              "Could not check for desktop updates: server returned HTTP 404 Not Found");
    // An answer that arrives with success but is not JSON gets a different message from a failed
    // request. Only its beginning is compared, because what follows depends on the parser.
    routes["/latest.json"] = {{"body", "<html></html>"}};
    save();
    EXPECT_TRUE(install::desktop_update_policy::check_desktop_manual_update(manual).error().starts_with(
        "Invalid desktop updater metadata: "));
    // Valid JSON with a version that cannot be compared is an error, and is not taken to mean that
    // there is no update. The message repeats the text that was found.
    routes["/latest.json"] = {{"json", {{"version", "latest"}, {"platforms", Json::object()}}}};
    save();
    EXPECT_EQ(install::desktop_update_policy::check_desktop_manual_update(manual).error(),
              "Desktop updater metadata has invalid version: latest");
}

}  // namespace
}  // namespace quon_lumora::install::desktop_updater

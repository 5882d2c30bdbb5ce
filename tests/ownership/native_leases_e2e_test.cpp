// Leases from "consume_native_path_token" checked by the backend this run
// spawned: the fake backend verifies the HMAC with the secret it received
// at launch and compares the path's device and inode ids as it sees them.
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>

namespace quon_lumora {
namespace {

using testing::fake_backend::free_loopback_port;
using testing::fake_backend::loopback_http;
using testing::HeadlessApp;
using testing::Json;
using namespace std::chrono_literals;

// Follows one token from the file dialog to a lease the backend accepts, then changes one thing at
// a time: the operation, the signature and finally the file on disk. The last step spoils the file
// for this lease, so checks that need acceptance belong before it.
TEST(NativeLeases, TheSpawnedBackendAcceptsLeasesAndNoticesAChangedFile) {
    testing::TempDir home("ql-leases");
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    testing::HeadlessOptions options;
    options.home = home.path();
    // The overrides travel as one JSON text in the environment, so they have to be in the options
    // before the app is constructed from them.
    options.env["QUON_LUMORA_TEST_TIMINGS"] = Json{
        {"validation_first_delay_ms", 20},
        {"validation_max_delay_ms", 100},
        {"watchdog_interval_ms", 60000}}.dump();
    HeadlessApp app(options);

    const auto port = free_loopback_port();
    // A command that succeeds without a result answers with "ok" set to null, which is different
    // from having no "ok" key.
    ASSERT_EQ(app.call("start_managed_server", Json{{"port", port}}).at("ok"), Json(nullptr)) << app.stderr_text();
    ASSERT_TRUE(app.wait_event("server-port", 30s)) << app.stderr_text();
    EXPECT_EQ(app.call("native_path_leases_usable")["ok"], true);

    testing::write_text(home / "models" / "tiny.gguf", "GGUF....");
    // The pick is sent without waiting, because its answer depends on the dialog path supplied on
    // the next line. The returned number is then used to collect the matching answer.
    const int picking = app.send("pick_native_model");
    app.send_line(Json{{"control", "file_dialog"}, {"path", (home / "models" / "tiny.gguf").string()}}.dump());
    Json intent = app.wait_answer(picking);
    ASSERT_TRUE(intent.contains("ok")) << intent.dump();
    const std::string token = intent["ok"]["path"]["token"];

    // The operation is sent beside the lease, so the backend can compare what is asked for with
    // what was signed.
    auto verify = [&](const std::string& lease, const std::string& operation) {
        return loopback_http(port, "POST", "/api/desktop/native-path-lease/verify", {"Content-Type: application/json"},
                             Json{{"lease", lease}, {"operation", operation}}.dump());
    };
    Json leased = app.call("consume_native_path_token", Json{{"token", token}, {"operation", "load-model"}});
    ASSERT_TRUE(leased.contains("ok")) << leased.dump();
    const std::string lease = leased["ok"]["nativePathLease"];
    auto accepted = verify(lease, "load-model");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    struct stat info {};
    ASSERT_EQ(::stat((home / "models" / "tiny.gguf").c_str(), &info), 0);
    // The expected id is the file's st_dev in lowercase hex without a prefix, so a device number
    // of 2049 would be "801".
    EXPECT_EQ(Json::parse(accepted->body)["device_id"], fmt::format("{:x}", static_cast<std::uint64_t>(info.st_dev)));

    // The lease itself is intact here; the mismatch with the signed "load-model" alone brings the
    // 403.
    auto wrong_operation = verify(lease, "validate-model");
    ASSERT_TRUE(wrong_operation);
    EXPECT_EQ(wrong_operation->status, 403);
    auto tampered = lease;
    // The last character belongs to the signature, so the payload still reads as before.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    auto forged = verify(tampered, "load-model");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);

    // Touched after the lease: the backend sees it, the shell signs no more.
    timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home / "models" / "tiny.gguf").c_str(), times, 0), 0);
    auto changed = verify(lease, "load-model");
    ASSERT_TRUE(changed);
    // 409 tells a file that has changed apart from a lease that is refused with 403.
    EXPECT_EQ(changed->status, 409) << changed->body;
    EXPECT_EQ(app.call("consume_native_path_token", Json{{"token", token}, {"operation", "load-model"}})["err"],
              "Native path changed after it was selected.");

    // The server is stopped while stdin is still open, since commands can no longer be sent once
    // it is closed.
    app.call("stop_server");
    app.close_stdin();
    app.wait_exit();
}

}  // namespace
}  // namespace quon_lumora

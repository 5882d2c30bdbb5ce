// IPC bodies through the real webview: what the page sends reaches the shell
// whole, as bytes, and a raw answer reaches the page byte for byte, whatever
// the size and whether or not it fills the shell's first buffer. An export
// sent as a JSON array of byte values arrives as exactly its bytes and is
// saved byte for byte, and a body past the shell's body limit is refused with
// its error while the window goes on answering.
#include "gui/page_log.hpp"
#include "support/deadlines.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

constexpr std::size_t body_limit = 24 << 20;
const std::string report_marker = "[webview] QUON_IPC_BODY_PROBE ";
const std::string step_marker = "[webview] QUON_IPC_BODY_STEP ";

// The page's report once it has come. The page says when each of its steps
// is done, and each step (the page's start with the first) gets the whole
// deadline: the budget follows the work however slow the machine, and a
// page that stops is found out one deadline after its last step.
Json report_step_by_step(HeadlessApp& app) {
    std::size_t steps = 0;
    for (;;) {
        std::string log;
        const bool moved = eventually(
            [&] {
                log = app.stderr_text();
                return log.find(report_marker) != std::string::npos || count_of(log, step_marker) > steps;
            },
            WAIT_DEADLINE);
        if (!moved) {
            ADD_FAILURE() << "the page did not get past step " << steps << " in " << WAIT_DEADLINE.count()
                          << " ms; log:\n"
                          << log;
            return nullptr;
        }
        if (log.find(report_marker) != std::string::npos) return probe_report(app, report_marker, WAIT_DEADLINE);
        steps = count_of(log, step_marker);
    }
}

// The probe's bytes: (i * 131 + (i >> 12)) & 0xff.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    return bytes;
}

TEST(IpcBodyGui, BodiesTravelWholeAndPastTheLimitAreRefused) {
    TempDir home("ql-gui-ipc-body");
    const auto exports = home / "exports";
    std::filesystem::create_directories(exports);
    auto options = gui_probe_options("ipc_body_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    options.env["QUON_LUMORA_AUTOMATION_FILE_DIALOG"] = (exports / "export.bin").string();
    options.env["QUON_LUMORA_AUTOMATION_BODY_LIMIT"] = std::to_string(body_limit);
    HeadlessApp app(options);
    const Json report = report_step_by_step(app);
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["sizes"].size(), 7u);
    EXPECT_NE(report["bytes_refusal"].get<std::string>().find("used a bytes payload"), std::string::npos)
        << report["bytes_refusal"];

    // Past the 16 MiB any JSON document may have, below the body limit.
    EXPECT_GT(report["array_text_size"].get<std::size_t>(), std::size_t{16} << 20);
    EXPECT_LT(report["array_text_size"].get<std::size_t>(), body_limit);
    EXPECT_EQ(report["array_arrived_as_bytes"], true);
    EXPECT_EQ(report["saved"], "export.bin");
    const std::string saved = read_text(exports / "export.bin");
    EXPECT_EQ(saved.size(), (std::size_t{5} << 20) + 3);
    EXPECT_TRUE(saved == pattern((std::size_t{5} << 20) + 3)) << "the saved bytes differ from those sent";
    EXPECT_EQ(report["other_array"], Json::parse("[1,256]"));

    const std::string refused = "The request body is too large (maximum 24 MiB).";
    EXPECT_EQ(report["raw_over_limit"], refused);
    EXPECT_GT(report["array_over_limit_text_size"].get<std::size_t>(), body_limit);
    EXPECT_EQ(report["array_over_limit"], refused);
    EXPECT_EQ(report["at_limit_echoed"], true);
    EXPECT_EQ(report["answers_after"], false);
    // The refused save got no further: one dialog (the first save's), and
    // nothing beside the export.
    const std::string log = app.stderr_text();
    const std::string answered = "Automation answers the file dialog";
    const auto first = log.find(answered);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(answered, first + 1), std::string::npos);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(exports)) ++entries;
    EXPECT_EQ(entries, 1u);
    app.close_stdin();
    app.signal(SIGTERM);
    app.wait_exit();
}

}  // namespace
}  // namespace quon_lumora::testing

// The files panel in the real window: "Pick a model…" opens the GTK file
// chooser, which is answered in-process the way a user selects a file, and
// the page shows the registered model.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(AttachmentsGui, TheModelPickerIsAnsweredInTheFileChooser) {
    TempDir home("ql-gui-files");
    write_text(home / "models" / "Tiny Model.gguf", "GGUF");
    HeadlessOptions options = gui_probe_options("attachments_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    options.env["QUON_LUMORA_AUTOMATION_FILE_DIALOG"] = (home / "models" / "Tiny Model.gguf").string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_ATTACHMENTS_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["model"], "Tiny Model.gguf") << report.dump() << "\n" << app.stderr_text();
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["button_enabled_again"], true);
    EXPECT_TRUE(app.stderr_text().find("Automation answers the file dialog with") != std::string::npos);
    app.close_stdin();
    app.signal(SIGTERM);
    app.wait_exit();
}

}  // namespace
}  // namespace quon_lumora::testing

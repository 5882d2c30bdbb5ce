// The opener, process, notification and clipboard commands of the page, as
// the headless program answers them under the capability of window "main".
#include "base/encoding.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

// Waits for the line by which the headless program reports a desktop action, and gives nothing if
// none comes. The contains check must come first, because a const object cannot supply a missing
// key.
std::optional<Json> notice(HeadlessApp& app, const std::string& name) {
    return app.wait_line([&](const Json& l) { return l.contains("notice") && l["notice"] == name; });
}

TEST(FrameworkCommands, OpenerOpensOnlyWhatItsScopeAllows) {
    HeadlessApp app;
    // Success is a null "ok", so the notice is what proves which URL was opened.
    EXPECT_EQ(app.call("plugin:opener|open_url", Json{{"url", "https://example.org/docs"}})["ok"], nullptr);
    auto opened = notice(app, "open_url");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["url"], "https://example.org/docs");

    // These pass the command check but fail the scope, hence an error naming the URL; window
    // "other" below is stopped earlier, by the ACL.
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/"}) {
        EXPECT_EQ(app.call("plugin:opener|open_url", Json{{"url", url}})["err"], "Not allowed to open url " + url);
    }
    // The URL is allowed here, so the refusal comes from "with".
    EXPECT_TRUE(
        app.call("plugin:opener|open_url", Json{{"url", "https://example.org"}, {"with", "firefox"}}).contains("err"));
    EXPECT_EQ(app.call("plugin:opener|open_url", Json{{"url", "https://example.org"}}, "other")["err"],
              "Command plugin:opener|open_url not allowed by ACL");
}

TEST(FrameworkCommands, ClipboardTextAndImagesAsResources) {
    HeadlessApp app;
    EXPECT_EQ(app.call("plugin:clipboard-manager|write_text", Json{{"text", "copied"}})["ok"], nullptr);
    auto written = notice(app, "clipboard_text");
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["text"], "copied");
    // The clipboard holds only text at this point, which is no image.
    EXPECT_EQ(app.call("plugin:clipboard-manager|read_image")["err"],
              "The clipboard contents were not available in the requested format or the clipboard is empty.");

    // Two pixels by one, four RGBA bytes each, make the 8 bytes given as the length.
    const std::string pixels("\x01\x02\x03\xff\x04\x05\x06\x80", 8);
    app.send_line(Json{{"control", "clipboard"},
                       {"image", {{"width", 2}, {"height", 1}, {"rgba_b64", encoding::base64_encode(pixels)}}}}
                      .dump());
    // The answer is a resource id, not the image. It serves the size and rgba calls until closed,
    // after which the same id gives an error.
    Json rid = app.call("plugin:clipboard-manager|read_image")["ok"];
    ASSERT_TRUE(rid.is_number_unsigned());
    EXPECT_EQ(app.call("plugin:image|size", Json{{"rid", rid}})["ok"], (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(app.call("plugin:image|rgba", Json{{"rid", rid}})["bytes_b64"], encoding::base64_encode(pixels));
    EXPECT_EQ(app.call("plugin:resources|close", Json{{"rid", rid}})["ok"], nullptr);
    EXPECT_TRUE(app.call("plugin:image|size", Json{{"rid", rid}}).contains("err"));
}

TEST(FrameworkCommands, NotificationPermissionAndProcessExit) {
    HeadlessApp app;
    EXPECT_EQ(app.call("plugin:notification|is_permission_granted")["ok"], true);
    // The call is answered before the program ends, and code 3 cannot be mistaken for an ordinary
    // exit with 0.
    EXPECT_EQ(app.call("plugin:process|exit", Json{{"code", 3}})["ok"], nullptr);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 3);
}

}  // namespace
}  // namespace quon_lumora::testing

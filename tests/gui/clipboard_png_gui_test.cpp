// The clipboard's image as PNG bytes in the real window under Xvfb, with
// xclip holding the clipboard as an image editor does: the bytes arrive as
// they were copied; no image, a text, or an image past the bound each
// answer a short text.
#include "gui/x_clipboard.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace quon_lumora::testing {
namespace {

// The page's answer line for these bytes (the probe's checksum).
std::string bytes_line(const std::string& bytes) {
    std::uint32_t checksum = 0;
    for (const unsigned char byte : bytes) checksum = checksum * 31 + byte;
    return "QUON_CLIPBOARD_PNG " + Json{{"length", bytes.size()}, {"checksum", checksum}}.dump();
}

std::string error_line(const std::string& text) { return "QUON_CLIPBOARD_PNG " + Json{{"error", text}}.dump(); }

TEST(ClipboardPngGui, TheClipboardsImageArrivesAsPngBytesWithinTheBound) {
    HeadlessApp app(gui_probe_options("clipboard_png_probe.js"));
    const std::string no_image = error_line("The clipboard holds no image.");
    ASSERT_TRUE(app.wait_stderr(no_image, 90s)) << app.stderr_text();

    const std::string png = read_text(std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "icons" / "icon-source.png");
    ASSERT_FALSE(png.empty());
    {
        XClipboard image("image/png", png);
        ASSERT_TRUE(image.owned()) << image.output();
        EXPECT_TRUE(app.wait_stderr(bytes_line(png), 30s)) << app.stderr_text();
    }
    {
        XClipboard text("UTF8_STRING", "a copied text");
        ASSERT_TRUE(text.owned()) << text.output();
        // Logged anew: the answer differs from the image's before it.
        const auto again = [&] {
            const std::string log = app.stderr_text();
            return log.rfind(no_image) > log.find(bytes_line(png));
        };
        EXPECT_TRUE(eventually(again, 30s)) << app.stderr_text();
    }
    {
        // Past the bound of an image file: refused, not copied into the page.
        XClipboard large("image/png", png + std::string((std::size_t{20} << 20) + 1 - png.size(), '\0'));
        ASSERT_TRUE(large.owned()) << large.output();
        EXPECT_TRUE(app.wait_stderr(error_line("The clipboard image is larger than 20 MiB."), 60s))
            << app.stderr_text();
    }
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(30s)) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing

// The real window under Xvfb: quon-lumora starts with a private HOME, its
// page calls commands and receives an event, the policy blocks an inline
// script while the bundled module runs, and a screenshot of window "main"
// is saved as an artifact of the test run.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

// Last: Xlib's macros (Status, None, Bool) must not reach other headers.
#include <X11/Xlib.h>

namespace quon_lumora::testing {
namespace {

// --- screenshot: the X server's pixels, written as PNG ----------------------

std::uint32_t crc32(const std::string& bytes) {
    // The table is built once, on the first call. 0xEDB88320 is the bit-reversed CRC-32 polynomial
    // that PNG prescribes, so each byte is worked from its lowest bit upwards. Entry 128, for
    // example, is shifted right seven times to 1, and the eighth round turns that into 0xEDB88320
    // itself.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count, and the final inversion belongs to
    // the same definition. An empty input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Highest byte first, as PNG wants its lengths, sizes and checksums: 760 is 0x2F8 and is appended
// as 00 00 02 F8.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers the type and the data. Exactly four
// characters of `type` are read, so it must have at least that many.
void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(body));
}

// RGB rows to PNG with stored (uncompressed) deflate blocks.
std::string encode_png(int width, int height, const std::vector<std::uint8_t>& rgb) {
    // PNG puts a filter byte before every row; 0 means the row follows unfiltered. A 760 by 560
    // picture thus takes 560 * (1 + 2280) = 1277360 bytes here.
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
                   static_cast<std::size_t>(width) * 3);
    }
    // The two-byte zlib header that has to precede the deflate data inside IDAT.
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes, so the 1277360 bytes above need 20 blocks, the
    // last of 32195. The `pos == 0` case lets an empty input still produce the one final block a
    // stream must have.
    for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + len >= raw.size();
        // The lowest bit marks the final block and the next two, both zero, mean "stored". The
        // rest of the byte is padding, so the length starts on a byte boundary.
        z.push_back(last ? 1 : 0);
        // Length and its complement go lowest byte first, unlike the other numbers in a PNG: 32195
        // is 0x7DC3 and is written C3 7D 3C 82.
        z.push_back(static_cast<char>(len & 0xFF));
        z.push_back(static_cast<char>(len >> 8));
        z.push_back(static_cast<char>(~len & 0xFF));
        z.push_back(static_cast<char>((~len >> 8) & 0xFF));
        z.append(raw, pos, len);
        pos += len;
        if (last) break;
    }
    // Adler-32 over the uncompressed bytes, row filter bytes included, closes the zlib stream.
    // Reducing at each step keeps both sums below 65521, so they fit the two halves of the 32-bit
    // result.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // Eight bits per sample, colour type 2 (RGB), then the zeros for compression, filter and
    // interlace. The explicit length 5 is needed because a plain C string would end at the first
    // zero.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

// `rgb` holds three bytes per pixel, row after row without padding, which is the layout encode_png
// reads. The colour count stops at 64.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::size_t distinct_colours = 0;
};

// libX11 is opened at run time so that the test links nothing of X itself.
std::optional<Capture> capture_screen(int x, int y, int width, int height) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return std::nullopt;
    auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto root_of = reinterpret_cast<Window (*)(Display*)>(::dlsym(x11, "XDefaultRootWindow"));
    auto get_image =
        reinterpret_cast<XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int)>(
            ::dlsym(x11, "XGetImage"));
    auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
    std::optional<Capture> capture;
    // A missing symbol, an unreachable display and an unsuited image all end in an empty result;
    // the caller does not learn which.
    if (open && root_of && get_image && close) {
        if (Display* display = open(nullptr)) {
            // Reading the root window gives what is on the screen at that place, whichever window
            // drew it. The rectangle has to lie within the screen, or XGetImage raises an X error.
            XImage* image = get_image(display, root_of(display), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), ~0UL, ZPixmap);
            if (image != nullptr && image->bits_per_pixel == 32) {
                Capture c{width, height, {}, 0};
                c.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
                std::set<std::uint32_t> colours;
                for (int row = 0; row < height; ++row) {
                    // Rows are found by `bytes_per_line`, not by width * 4, since the server may
                    // pad them.
                    const auto* line = reinterpret_cast<const std::uint32_t*>(image->data +
                                                                              row * image->bytes_per_line);
                    for (int col = 0; col < width; ++col) {
                        const std::uint32_t p = line[col];
                        c.rgb.push_back(static_cast<std::uint8_t>((p >> 16) & 0xFF));
                        c.rgb.push_back(static_cast<std::uint8_t>((p >> 8) & 0xFF));
                        c.rgb.push_back(static_cast<std::uint8_t>(p & 0xFF));
                        // The top byte carries no colour and is masked off, so it cannot make
                        // equal colours look distinct. The cap keeps the set small; the caller
                        // only asks for more than 8.
                        if (colours.size() < 64) colours.insert(p & 0xFFFFFF);
                    }
                }
                c.distinct_colours = colours.size();
                capture = std::move(c);
            }
            // Xlib's XDestroyImage is a macro over this same function pointer, so no further
            // symbol has to be looked up.
            if (image != nullptr) image->f.destroy_image(image);
            close(display);
        }
    }
    ::dlclose(x11);
    return capture;
}

// --- the program ----------------------------------------------------------------

void stop(HeadlessApp& app) {
    // The wait is bounded and its result dropped: a slow exit does not fail a test whose checks
    // are already done.
    app.signal(SIGTERM);
    (void)app.wait_exit(10s);
}

TEST(WindowGui, PageTalksToTheShellUnderThePolicyAndIsShown) {
    HeadlessApp app(gui_probe_options("window_probe.js"));
    auto found = page_report(app, "[webview] QUON_PROBE ", std::chrono::seconds(90));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << app.stderr_text();
    const Json report = *found;
    std::printf("page report: %s\n", report.dump().c_str());
    // Checked first, so that a probe that broke off shows its own message instead of a row of
    // missing fields.
    ASSERT_FALSE(report.contains("failure")) << report["failure"];

    EXPECT_EQ(report["bridge"], true);
    EXPECT_EQ(report["bundled_ran"], true);
    // The program's version is written out here and has to change with it.
    EXPECT_EQ(report["version"], "2026.9.18");
    EXPECT_EQ(report["maximize"], "Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(report["preflight"], "not_installed");
    EXPECT_EQ(report["event"], (Json{{"sent", 42}}));
    // Both halves are needed: the inline script did not run, and the page saw a violation of the
    // script rule, so it was the policy that stopped it.
    EXPECT_EQ(report["inline_ran"], false);
    EXPECT_TRUE(report["inline_violation"].get<std::string>().starts_with("script-src")) << report["inline_violation"];
    EXPECT_EQ(report["size"], (Json{{"width", 760}, {"height", 560}}));

    // The page's reported position and size are used directly as screen coordinates for the
    // capture.
    const int x = report["position"]["x"];
    const int y = report["position"]["y"];
    const int width = report["size"]["width"];
    const int height = report["size"]["height"];
    // The window may need a frame or two after the report to reach the
    // screen: look until the region shows the drawn page, with a deadline.
    std::optional<Capture> shot;
    // The outcome is not checked here: `shot` keeps the last attempt, and the two checks below
    // tell an unreadable screen from a blank region.
    eventually([&] {
        shot = capture_screen(x, y, width, height);
        return shot && shot->distinct_colours > 8;
    });
    ASSERT_TRUE(shot.has_value()) << "could not read the screen";
    EXPECT_GT(shot->distinct_colours, 8u) << "the window region shows no drawn page";

    const std::filesystem::path artifacts = std::filesystem::current_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    const std::filesystem::path file = artifacts / "window-main.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is announced.
    std::ofstream(file, std::ios::binary) << encode_png(shot->width, shot->height, shot->rgb);
    std::printf("screenshot of window main: %s\n", file.c_str());
    RecordProperty("screenshot", file.string());
    stop(app);
}

}  // namespace
}  // namespace quon_lumora::testing

// The shell's marker files on real directories: the layout decision and the
// once-per-version webview cache clearing with its lock.
#include "main/app_layout.hpp"
#include "main/webview_cache.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

namespace quon_lumora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Calls the layout and cache functions directly, without starting the program, on temporary
// folders that hold real files. The layout tests write a marker and a saved window state and
// compare the decision with a table. The cache tests plant cache files and a version record, then
// look at what is left. clear_webview_caches returns the lock, so its result tells whether the
// lock was obtained, not whether anything was cleared, and the caller has to keep the result to
// keep others out.
std::string saved_main(int width, int height, const std::string& extra = "") {
    // The extra text goes in after the closing brace of "main", so it has to begin with a comma
    // and adds a further window entry.
    return "{\"main\":{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           R"(,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})" +
           extra + "}";
}

// An empty optional means that the file is not written at all. The name becomes part of the test's
// name, so it must be unique and consist of letters, digits and underscores.
struct LayoutCase {
    std::string name;
    std::optional<std::string> marker;
    std::optional<std::string> state;
    bool expected;
};

class LayoutDecision : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutDecision, Matches) {
    const auto& c = GetParam();
    TempDir dir("ql-layout");
    if (c.marker) write_text(dir / "app-layout-initialized-v1", *c.marker);
    if (c.state) write_text(dir / ".window-state.json", *c.state);
    EXPECT_EQ(main::app_layout::layout_initialized(dir.path(), ".window-state.json"), c.expected);
}

// Without a marker the proportions decide: 760 x 560 and 1520 x 1120 are both 19:14 and count as
// the untouched default, while 1200 x 800 is 3:2 and counts as arranged. Below 320 wide or 240
// high the answer is false even with an "initialized" marker. The marker must match to the last
// byte, so without its line feed the proportions decide again. One incomplete entry makes the
// whole state unusable, also when it belongs to another window.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutDecision,
    ::testing::Values(LayoutCase{"no_state_even_when_initialized", "initialized\n", std::nullopt, false},
                      LayoutCase{"initialized_800x600", "initialized\n", saved_main(800, 600), true},
                      LayoutCase{"reset_overrides", "reset\n", saved_main(1200, 800), false},
                      LayoutCase{"default_proportions", std::nullopt, saved_main(760, 560), false},
                      LayoutCase{"default_proportions_scaled", std::nullopt, saved_main(1520, 1120), false},
                      LayoutCase{"other_proportions", std::nullopt, saved_main(1200, 800), true},
                      LayoutCase{"minimum_passes", std::nullopt, saved_main(320, 240), true},
                      LayoutCase{"too_narrow", "initialized\n", saved_main(319, 1000), false},
                      LayoutCase{"too_low", "initialized\n", saved_main(1000, 239), false},
                      LayoutCase{"marker_without_line_feed", "initialized", saved_main(760, 560), false},
                      LayoutCase{"malformed_other_entry", "initialized\n",
                                 saved_main(800, 600, R"(,"other":{"width":1})"), false},
                      LayoutCase{"missing_field", "initialized\n", R"({"main":{"width":800,"height":600}})", false}),
    [](const auto& info) { return info.param.name; });

TEST(LayoutMarker, WriteCreatesTheDirectoryAndReplacesTheContent) {
    TempDir root("ql-layout");
    // Neither level exists yet, so the write has to create both.
    const fs::path dir = root / "a" / "b";
    ASSERT_TRUE(main::app_layout::write_marker(dir, "initialized\n"));
    EXPECT_TRUE(main::app_layout::marker_matches(dir, "initialized\n"));
    // The second text is shorter than the first: a write that did not truncate the file would
    // leave a tail behind.
    ASSERT_TRUE(main::app_layout::write_marker(dir, "reset\n"));
    EXPECT_EQ(read_text(dir / "app-layout-initialized-v1"), "reset\n");
    // A regular file used as a parent makes the creation fail for any user, which missing
    // permissions would not do for root.
    write_text(root / "file", "x");
    auto failed = main::app_layout::write_marker(root / "file" / "sub", "reset\n");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to create app configuration directory ")) << failed.error();
}

// Just names the two folders and creates neither. In the first test the configuration folder is
// therefore missing until the clearing makes it.
struct CacheDirs {
    TempDir root{"ql-cache"};
    fs::path config() const { return root / "config"; }
    fs::path cache_root() const { return root / "cache"; }
    main::WebviewCacheDirs dirs() const { return {config(), cache_root()}; }
};

TEST(WebviewCache, FirstStartClearsAndRecordsTheVersion) {
    CacheDirs d;
    write_text(d.cache_root() / "ai.quon.lumora" / "WebKit" / "blob", "x");
    write_text(d.cache_root() / "other.app" / "kept", "x");
    // Kept in a variable because the lock lasts as long as this object, and the second call below
    // must run into it.
    auto lock = main::clear_webview_caches(d.dirs(), "ai.quon.lumora", "2026.9.18");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(fs::exists(d.cache_root() / "ai.quon.lumora"));
    // The folder of another application beside the cleared one must survive.
    EXPECT_TRUE(fs::exists(d.cache_root() / "other.app" / "kept"));
    EXPECT_EQ(read_text(d.config() / ".webview-cache-cleared"), "2026.9.18");
    EXPECT_TRUE(fs::exists(d.config() / ".webview-cache-lock"));

    // A second copy while the lock is held: no clearing, no lock.
    write_text(d.cache_root() / "ai.quon.lumora" / "new", "x");
    // An older version would normally lead to clearing, so the surviving file shows that the lock
    // stopped it. Both calls come from one process, so the lock has to conflict there too, which
    // fcntl record locks would not do.
    write_text(d.config() / ".webview-cache-cleared", "2020.1.1");
    EXPECT_FALSE(main::clear_webview_caches(d.dirs(), "ai.quon.lumora", "2026.9.18"));
    EXPECT_TRUE(fs::exists(d.cache_root() / "ai.quon.lumora" / "new"));
}

// Blanks around the stored version are ignored in the comparison. The lock is returned although
// there was nothing to clear.
TEST(WebviewCache, SameVersionWithSurroundingBlanksClearsNothing) {
    CacheDirs d;
    write_text(d.config() / ".webview-cache-cleared", "  2026.9.18\n");
    write_text(d.cache_root() / "ai.quon.lumora" / "kept", "x");
    EXPECT_TRUE(main::clear_webview_caches(d.dirs(), "ai.quon.lumora", "2026.9.18"));
    EXPECT_TRUE(fs::exists(d.cache_root() / "ai.quon.lumora" / "kept"));
}

TEST(WebviewCache, FailedRemovalKeepsTheOldMarker) {
    // The captured log is shared by the tests of this program, and the count below must see this
    // test's records alone.
    testing::clear_captured_log();
    CacheDirs d;
    write_text(d.config() / ".webview-cache-cleared", "2026.1.1");
    // The cache folder is a file: the directory below it cannot be removed.
    write_text(d.cache_root(), "not a directory");
    // A failed removal is a warning and the caller still gets the lock.
    EXPECT_TRUE(main::clear_webview_caches(d.dirs(), "ai.quon.lumora", "2026.9.18"));
    // The old version stays on record, so the next start will try to clear again.
    EXPECT_EQ(read_text(d.config() / ".webview-cache-cleared"), "2026.1.1");
    EXPECT_EQ(
        testing::count_log_lines("WARN could not clear WebView cache " + (d.cache_root() / "ai.quon.lumora").string()),
        1u);
}

TEST(WebviewCache, NoCacheFolderStillRecordsTheVersion) {
    CacheDirs d;
    // With nothing to clear the version is recorded all the same.
    EXPECT_TRUE(main::clear_webview_caches({d.config(), std::nullopt}, "ai.quon.lumora", "2026.9.18"));
    EXPECT_EQ(read_text(d.config() / ".webview-cache-cleared"), "2026.9.18");
    // Without a configuration folder there is no place for the lock file or the version, so no
    // lock is given.
    EXPECT_FALSE(main::clear_webview_caches({std::nullopt, d.cache_root()}, "ai.quon.lumora", "2026.9.18"));
}

}  // namespace
}  // namespace quon_lumora

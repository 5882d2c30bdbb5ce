// Every framework and plug-in command the capability of window "main" grants
// runs in the headless program: called with valid arguments, none answers
// "Command ... not found", and each answers what a window without a screen
// would.
#include "base/encoding.hpp"
#include "main/capability.hpp"
#include "support/headless_driver.hpp"
#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace quon_lumora::testing {
namespace {

// A 1x1 PNG (one opaque red pixel).
const std::string one_pixel_png = [] {
    // A decode that fails gives an empty string instead of reading an empty result while the
    // program's statics are still being set up. Both plugin:image|from_bytes and the file for
    // plugin:image|from_path would then carry no bytes.
    auto bytes = encoding::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}();

// Ids that the running program hands out, so the argument table can be built only after these four
// resources exist. Each field holds the bare id: plugin:image|new answers it directly, while the
// menu and tray commands answer an array whose first element is the id.
struct Resources {
    // The sweep passes this id to plugin:resources|close as well as to plugin:image|rgba and
    // plugin:image|size. Closing ends a resource for every command, so the two image commands have
    // to be reached before the close.
    Json image;
    Json menu;
    Json item;
    Json tray;
};

// Calls a command that should succeed and returns its "ok" value. The check is an EXPECT because
// an ASSERT cannot be used in a function that returns a value, so after a failure the caller
// carries on with null. A command may also answer null rightly; only the recorded failure tells
// the two apart.
Json ok(HeadlessApp& app, const std::string& cmd, const Json& args = Json::object()) {
    Json answer = app.call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json(nullptr));
}

// Valid arguments for each granted command; commands without an entry take
// none.
std::map<std::string, Json> arguments_for(const Resources& r, const std::string& png_path) {
    // Menu commands name an item by its id together with its kind. The same pair form appears in
    // the "items" of a new menu and, with "Menu" as the kind, in plugin:tray|set_menu.
    const Json item_ref = Json::array({r.item, "MenuItem"});
    // Keyed by the full command name, as the capability lists it. A newly granted command that
    // needs arguments must get an entry here, or the sweep calls it with an empty object and fails
    // on the error it answers. The entries that make and remove a tray use "second-tray", which
    // leaves the page's own tray in place for the other tray calls.
    return {
        {"plugin:app|register_listener", {{"event", "backButton"}, {"handler", 1}}},
        {"plugin:app|remove_listener", {{"event", "backButton"}, {"channelId", 1}}},
        {"plugin:clipboard-manager|write_text", {{"text", "copied"}}},
        {"plugin:event|emit", {{"event", "probe"}, {"payload", 1}}},
        {"plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "probe"}, {"payload", 1}}},
        {"plugin:event|listen", {{"event", "probe"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}},
        {"plugin:event|unlisten", {{"event", "probe"}, {"eventId", 1}}},
        {"plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}},
        {"plugin:image|from_bytes", {{"bytes", encoding::base64_encode(one_pixel_png)}}},
        {"plugin:image|from_path", {{"path", png_path}}},
        {"plugin:image|rgba", {{"rid", r.image}}},
        {"plugin:image|size", {{"rid", r.image}}},
        {"plugin:menu|append", {{"rid", r.menu}, {"kind", "Menu"}, {"items", {item_ref}}}},
        {"plugin:menu|prepend", {{"rid", r.menu}, {"kind", "Menu"}, {"items", {item_ref}}}},
        {"plugin:menu|insert", {{"rid", r.menu}, {"kind", "Menu"}, {"items", {item_ref}}, {"position", 1}}},
        {"plugin:menu|get", {{"rid", r.menu}, {"kind", "Menu"}, {"id", "quit-item"}}},
        {"plugin:menu|items", {{"rid", r.menu}, {"kind", "Menu"}}},
        {"plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "Check"}, {"checked", true}}}}},
        {"plugin:menu|popup", {{"rid", r.menu}, {"kind", "Menu"}}},
        {"plugin:menu|remove", {{"rid", r.menu}, {"kind", "Menu"}, {"item", item_ref}}},
        {"plugin:menu|remove_at", {{"rid", r.menu}, {"kind", "Menu"}, {"position", 0}}},
        {"plugin:menu|set_as_app_menu", {{"rid", r.menu}}},
        {"plugin:menu|set_as_window_menu", {{"rid", r.menu}}},
        {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", r.menu}}},
        {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", r.menu}}},
        {"plugin:menu|is_checked", {{"rid", r.item}, {"kind", "MenuItem"}}},
        {"plugin:menu|is_enabled", {{"rid", r.item}, {"kind", "MenuItem"}}},
        {"plugin:menu|text", {{"rid", r.item}, {"kind", "MenuItem"}}},
        {"plugin:menu|set_accelerator", {{"rid", r.item}, {"kind", "MenuItem"}, {"accelerator", "CmdOrCtrl+K"}}},
        {"plugin:menu|set_checked", {{"rid", r.item}, {"kind", "MenuItem"}, {"checked", true}}},
        {"plugin:menu|set_enabled", {{"rid", r.item}, {"kind", "MenuItem"}, {"enabled", false}}},
        {"plugin:menu|set_icon", {{"rid", r.item}, {"kind", "MenuItem"}, {"icon", nullptr}}},
        {"plugin:menu|set_text", {{"rid", r.item}, {"kind", "MenuItem"}, {"text", "Renamed"}}},
        {"plugin:notification|notify", {{"options", {{"title", "Hello"}, {"body", "World"}}}}},
        {"plugin:opener|open_url", {{"url", "https://example.org/"}}},
        {"plugin:path|basename", {{"path", "/a/b/model.gguf"}, {"ext", ".gguf"}}},
        {"plugin:path|dirname", {{"path", "/a/b/model.gguf"}}},
        {"plugin:path|extname", {{"path", "/a/b/model.gguf"}}},
        {"plugin:path|is_absolute", {{"path", "/a"}}},
        {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}},
        {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}},
        {"plugin:path|resolve", {{"paths", {"/a", "b"}}}},
        {"plugin:path|resolve_directory", {{"directory", 21}, {"path", "x"}}},
        {"plugin:resources|close", {{"rid", r.image}}},
        {"plugin:tray|get_by_id", {{"id", "page-tray"}}},
        {"plugin:tray|new", {{"options", {{"id", "second-tray"}, {"tooltip", "Second"}}}}},
        {"plugin:tray|remove_by_id", {{"id", "second-tray"}}},
        {"plugin:tray|set_icon", {{"rid", r.tray}, {"icon", nullptr}}},
        {"plugin:tray|set_icon_as_template", {{"rid", r.tray}, {"asTemplate", true}}},
        {"plugin:tray|set_icon_with_as_template", {{"rid", r.tray}, {"icon", nullptr}, {"asTemplate", false}}},
        {"plugin:tray|set_menu", {{"rid", r.tray}, {"menu", Json::array({r.menu, "Menu"})}}},
        {"plugin:tray|set_show_menu_on_left_click", {{"rid", r.tray}, {"onLeft", true}}},
        {"plugin:tray|set_temp_dir_path", {{"rid", r.tray}, {"path", nullptr}}},
        {"plugin:tray|set_title", {{"rid", r.tray}, {"title", "Title"}}},
        {"plugin:tray|set_tooltip", {{"rid", r.tray}, {"tooltip", "Tooltip"}}},
        {"plugin:tray|set_visible", {{"rid", r.tray}, {"visible", true}}},
        {"plugin:updater|check", {{"timeout", 30000}}},
        {"plugin:updater|download", {{"rid", 1}, {"onEvent", "__CHANNEL__:9"}}},
        {"plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "__CHANNEL__:9"}}},
        {"plugin:updater|install", {{"rid", 1}}},
        {"plugin:webview|set_webview_zoom", {{"value", 1.25}}},
        {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}},
        {"plugin:window|set_position", {{"value", {{"Logical", {{"x", 10}, {"y", 20}}}}}}},
        {"plugin:window|set_resizable", {{"value", true}}},
        {"plugin:window|set_size", {{"value", {{"Logical", {{"width", 900}, {"height", 700}}}}}}},
        {"plugin:window|set_size_constraints", {{"value", {{"minWidth", 400}, {"minHeight", 300}}}}},
        {"plugin:window|set_theme", {{"value", "dark"}}},
        {"plugin:window|start_resize_dragging", {{"value", "East"}}},
        {"plugin:window-state|restore_state", {{"label", "main"}, {"flags", 7}}},
        {"plugin:window-state|save_window_state", {{"flags", 7}}},
    };
}

// Makes one resource of each kind and then walks the capability's own list, not a copy of it, so a
// command granted later is swept without a change to the loop.
TEST(GrantedCommands, EveryGrantedCommandRuns) {
    HeadlessApp app;
    // The four bytes are one RGBA pixel, 1 x 1 x 4, which agrees with the width and height beside
    // them. The line is sent ahead of all the calls.
    app.send_line(
        Json{{"control", "clipboard"},
             {"image", {{"width", 1}, {"height", 1}, {"rgba_b64", encoding::base64_encode("\x01\x02\x03\x04")}}}}
            .dump());
    // The stream that writes this file is a temporary, so the file is flushed and closed by the
    // end of that statement, before plugin:image|from_path is given its path.
    const auto png_path = app.home() / "icon.png";
    { std::ofstream(png_path, std::ios::binary) << one_pixel_png; }

    // The order below matters: the tray takes the image as its icon and the menu takes the item,
    // so each must exist before its user is made.
    Resources r;
    r.image = ok(app, "plugin:image|new", {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}});
    // The id "quit-item" is the text id that plugin:menu|get looks up later in the sweep; the
    // number taken from the answer is the resource id that the other commands need.
    Json item = ok(app, "plugin:menu|new",
                   {{"kind", "MenuItem"}, {"options", {{"id", "quit-item"}, {"text", "Quit"}}}});
    r.item = item[0];
    // The menu starts with the item already in it, so a lookup of "quit-item" does not depend on
    // the append, prepend or insert calls.
    Json menu = ok(app, "plugin:menu|new",
                   {{"kind", "Menu"}, {"options", {{"items", {Json::array({r.item, "MenuItem"})}}}}});
    r.menu = menu[0];
    Json tray = ok(app, "plugin:tray|new", {{"options", {{"id", "page-tray"}, {"icon", r.image}}}});
    r.tray = tray[0];
    // Built only now because the table copies the ids out of `r`; an id set afterwards would not
    // reach it.
    const auto args = arguments_for(r, png_path.string());
    // With close-to-tray on (and the tray shown) the window's close only
    // hides it, so the program is still there for the calls after it.
    EXPECT_EQ(ok(app, "set_close_to_tray", {{"enabled", true}}), true);

    // With the shipped updater settings no check can find a release, so no
    // release handle exists for the others to use.
    const std::map<std::string, std::string> refused = {
        {"plugin:updater|check", "Updater does not have any endpoints set."},
        {"plugin:updater|download", "resource id 1 is invalid"},
        {"plugin:updater|download_and_install", "resource id 1 is invalid"},
        {"plugin:updater|install", "resource id 1 is invalid"},
    };
    // Process exit and restart end the program and come last.
    const std::set<std::string> last = {"plugin:process|exit", "plugin:process|restart"};
    // Counts only the commands really called, without those in `last`, for the lower bound checked
    // after the loop.
    std::size_t called = 0;
    // Only the command's key is used here; the grants stored with it are not looked at.
    for (const auto& [key, grants] : main::main_window_capability().allowed) {
        if (last.contains(key)) continue;
        auto it = args.find(key);
        // An empty object stands in for a missing entry, so a command without arguments needs no
        // line in the table.
        Json answer = app.call(key, it == args.end() ? Json::object() : it->second);
        ++called;
        // An answer is a JSON value, an error or raw bytes in base64. Anything else stops the
        // test, as later calls would tell nothing new. The checks after it are EXPECTs, so one run
        // reports every command that answers wrongly.
        ASSERT_TRUE(answer.contains("ok") || answer.contains("err") || answer.contains("bytes_b64")) << key;
        // An answer without an error reads as the empty string here, which cannot equal the
        // message.
        EXPECT_NE(answer.value("err", ""), "Command " + key + " not found");
        // The updater commands must fail, and with exactly these texts: that shows each got as far
        // as its own check instead of being turned away earlier. An unexpected success reads as an
        // empty error and fails the comparison too.
        if (auto expected = refused.find(key); expected != refused.end()) {
            EXPECT_EQ(answer.value("err", ""), expected->second) << key << ": " << answer.dump();
        } else {
            EXPECT_FALSE(answer.contains("err")) << key << ": " << answer.dump();
        }
    }
    // Guards against a sweep that passes because the capability list came out empty or much
    // shorter: with 114 commands called the test fails, even if each of them answered well.
    EXPECT_GE(called, 115u);
    // Restart waits until the sweep and the count are done, since no call after it could rely on
    // the program.
    EXPECT_EQ(app.call("plugin:process|restart")["ok"], nullptr);
}

// Goes through the ways a handle can be wrong, from the outside in: no rid at all, a rid of the
// wrong type, a number that names nothing, and a live id of another kind of resource.
TEST(GrantedCommands, TheUpdaterRefusesWhatNoCheckHandedOut) {
    HeadlessApp app;
    EXPECT_EQ(app.call("plugin:updater|check")["err"], "Updater does not have any endpoints set.");
    // The message names the command without its "plugin:updater|" prefix, unlike the key it was
    // called by.
    EXPECT_EQ(app.call("plugin:updater|install")["err"],
              "invalid args `rid` for command `install`: command install missing required key rid");
    // A numeric string is not converted: "1" is refused for its type before any lookup takes
    // place.
    EXPECT_EQ(app.call("plugin:updater|download", Json{{"rid", "1"}})["err"],
              "invalid args `rid` for command `download`: expected u32");
    // 4294967295 is 2^32 - 1, the largest u32. It passes the type check that refused "1" and fails
    // only when the id is looked up.
    EXPECT_EQ(app.call("plugin:updater|download_and_install", Json{{"rid", 4294967295u}})["err"],
              "resource id 4294967295 is invalid");
    // A handle of another kind is no update either.
    Json image = app.call("plugin:image|new", Json{{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}})["ok"];
    // This id does exist in the program, so the refusal can only come from its kind. The text is
    // nevertheless the same as for an unknown id.
    EXPECT_EQ(app.call("plugin:updater|install", Json{{"rid", image}})["err"],
              "resource id " + image.dump() + " is invalid");
    // The self-update commands keep their own state.
    EXPECT_EQ(app.call("install_desktop_update")["err"], "No desktop update has been checked.");
}

// The plug-in runs the self-update's check, download and install: with a
// release channel in the settings its check hands out a handle that the
// download and the install act on.
TEST(GrantedCommands, TheUpdaterInstallsTheReleaseItsCheckFound) {
    // Declared first so that it is destroyed last: the program and the channel, which use files in
    // it, are gone before the directory is removed.
    TempDir dir("ql-updater-plugin");
    const auto archive = dir / "release.tar.gz";
    // The path inside the archive is the same as the installed program's path below the install
    // directory, so unpacking it there replaces that file.
    write_tar_gz(archive, {{TreeEntry::Kind::Dir, "bin", "", "", 0755},
                           {TreeEntry::Kind::File, "bin/quon-lumora-headless", "new\n", "", 0755}});
    // The scenario refers to the archive, so the archive is written first, and both are in place
    // before the channel is given the scenario.
    write_single_release_scenario(dir / "scenario.json", archive, "2026.9.19");
    ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");
    const auto install_dir = dir / "installed";
    std::filesystem::create_directories(install_dir / "bin");
    // The old content differs from the archive's "new\n", so the last read can tell an install
    // from a file left alone.
    write_text(install_dir / "bin/quon-lumora-headless", "old\n");
    HeadlessOptions options;
    // The setting reaches the program through its environment, so it must be set before the
    // program starts. It needs the channel's address, so the channel must exist before that.
    options.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({channel.url("/latest.json")}, install_dir);
    HeadlessApp app(options);

    Json checked = app.call("plugin:updater|check")["ok"];
    // Everything below reads fields of this answer, so a check that found no release ends the test
    // here.
    ASSERT_TRUE(checked.is_object()) << checked.dump();
    EXPECT_EQ(checked["version"], "2026.9.19");
    EXPECT_EQ(checked["currentVersion"], "2026.9.18");
    EXPECT_EQ(checked["body"], "New.");
    ASSERT_TRUE(checked["rid"].is_number_unsigned());
    // The handle is accepted, as the error is no longer "resource id ... is invalid"; what is
    // missing is the download. The refusal leaves the handle usable for the next call.
    EXPECT_EQ(app.call("plugin:updater|install", Json{{"rid", checked["rid"]}})["err"],
              "Desktop update has not been downloaded.");
    Json installed = app.call("plugin:updater|download_and_install", Json{{"rid", checked["rid"]}, {"onEvent", "x"}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    // The success answer alone would not show where the release went; the file in the install
    // directory does.
    EXPECT_EQ(read_text(install_dir / "bin/quon-lumora-headless"), "new\n");
    // The shell's own self-update state saw none of it.
    EXPECT_EQ(app.call("install_desktop_update")["err"], "No desktop update has been checked.");
}

// Covers fixed answers, settings that are kept though nothing is drawn, path handling and
// notifications, all in one program, so what one call sets is still there for those after it.
TEST(GrantedCommands, AnswersAreThoseOfAWindowWithoutAScreen) {
    HeadlessApp app;
    EXPECT_EQ(app.call("plugin:app|bundle_type")["ok"], "deb");
    EXPECT_EQ(app.call("plugin:app|supports_multiple_windows")["ok"], true);
    EXPECT_EQ(app.call("plugin:window|title")["ok"], "Vireth Lumora");
    EXPECT_EQ(app.call("plugin:window|is_decorated")["ok"], true);
    EXPECT_EQ(app.call("plugin:window|is_always_on_top")["ok"], false);
    EXPECT_EQ(app.call("plugin:window|get_all_windows")["ok"], Json::array({"main"}));
    EXPECT_EQ(app.call("plugin:window|theme")["ok"], "light");
    app.call("plugin:window|set_theme", Json{{"value", "dark"}});
    EXPECT_EQ(app.call("plugin:window|theme")["ok"], "dark");
    // The point lies outside the single monitor that the next check counts.
    EXPECT_EQ(app.call("plugin:window|monitor_from_point", Json{{"x", 5000}, {"y", 5000}})["ok"], nullptr);
    EXPECT_EQ(app.call("plugin:window|available_monitors")["ok"].size(), 1u);
    EXPECT_EQ(app.call("plugin:webview|get_all_webviews")["ok"],
              Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}));
    // A fixed-size window does not maximise from its title bar.
    app.call("plugin:window|internal_toggle_maximize");
    EXPECT_EQ(app.call("plugin:window|is_maximized")["ok"], false);

    // A later absolute part does not start the path again: the parts make /a/b/../c, which gives
    // /a/c. A restart at "/b" would have given /c.
    EXPECT_EQ(app.call("plugin:path|join", Json{{"paths", {"/a", "/b", "../c"}}})["ok"], "/a/c");
    // Worked through: a/b, then "..", leaving a, then "..", leaving nothing, and the last ".." has
    // nothing to remove, so a relative path keeps it.
    EXPECT_EQ(app.call("plugin:path|normalize", Json{{"path", "a/./b/../../.."}})["ok"], "..");
    EXPECT_EQ(app.call("plugin:path|basename", Json{{"path", "/a/b/model.gguf"}, {"ext", ".gguf"}})["ok"], "model");
    // The answer comes without the dot, whereas the "ext" given to basename above includes it.
    EXPECT_EQ(app.call("plugin:path|extname", Json{{"path", "/a/b/model.gguf"}})["ok"], "gguf");
    // A name without an extension is an error, not an empty string.
    EXPECT_TRUE(app.call("plugin:path|extname", Json{{"path", "/a/b"}}).contains("err"));
    // The trailing slash does not count as an empty last part, or the answer would be /a/b.
    EXPECT_EQ(app.call("plugin:path|dirname", Json{{"path", "/a/b/"}})["ok"], "/a");
    EXPECT_EQ(app.call("plugin:path|resolve_directory", Json{{"directory", 13}})["ok"],
              (app.home() / ".config" / "ai.quon.lumora").string());
    // With a "path" the directory's location is only the base and the path is joined to it;
    // without one, as above, the directory itself is the answer.
    EXPECT_EQ(app.call("plugin:path|resolve_directory", Json{{"directory", 7}, {"path", "x.bin"}})["ok"],
              (app.home() / "Downloads" / "x.bin").string());
    EXPECT_TRUE(app.call("plugin:path|resolve_directory", Json{{"directory", 99}}).contains("err"));

    EXPECT_EQ(app.call("plugin:notification|notify", Json{{"options", {{"title", "Done"}, {"body", "Saved"}}}})["ok"],
              nullptr);
    // The notification comes as a notice line of its own, apart from the call's answer. The
    // default in the predicate lets it pass over lines that carry no notice.
    auto shown = app.wait_line([](const Json& l) { return l.value("notice", "") == "notification"; });
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["title"], "Done");
    EXPECT_EQ((*shown)["body"], "Saved");
    EXPECT_TRUE(app.call("plugin:notification|notify", Json{{"options", {{"body", "no title"}}}}).contains("err"));
}

// Follows a choice all the way round: the page builds a menu, the program reports the popup as a
// notice, a control line plays the user's click, and the page gets an event with the chosen id.
TEST(GrantedCommands, AMenuPopsUpAndItsChoiceReachesThePage) {
    HeadlessApp app;
    Json open = app.call("plugin:menu|new",
                         Json{{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}})["ok"];
    Json sep = app.call("plugin:menu|new", Json{{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}})["ok"];
    Json menu = app.call(
        "plugin:menu|new",
        Json{
            {"kind", "Menu"},
            {"options", {{"items", {Json::array({open[0], "MenuItem"}), Json::array({sep[0], "Predefined"})}}}}})["ok"];
    EXPECT_EQ(app.call("plugin:menu|items", Json{{"rid", menu[0]}, {"kind", "Menu"}})["ok"].size(), 2u);
    // Looks the item up by its text id and expects the resource id it was created with, so the
    // menu refers to the same item and not to a new one.
    EXPECT_EQ(app.call("plugin:menu|get", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"id", "open"}})["ok"][0], open[0]);
    EXPECT_EQ(app.call("plugin:menu|popup", Json{{"rid", menu[0]}, {"kind", "Menu"}})["ok"], nullptr);
    auto popup = app.wait_line([](const Json& l) { return l.value("notice", "") == "menu_popup"; });
    ASSERT_TRUE(popup);
    EXPECT_EQ((*popup)["items"][0]["text"], "Open");
    // Compared as a whole object: a separator carries no text, id or other key.
    EXPECT_EQ((*popup)["items"][1], (Json{{"separator", true}}));
    app.send_line(R"({"control":"popup_menu","id":"open"})");
    auto chosen = app.wait_event("tauri://menu");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (Json{{"id", "open"}}));

    // Closing a resource ends it for every command.
    EXPECT_EQ(app.call("plugin:resources|close", Json{{"rid", menu[0]}})["ok"], nullptr);
    // The menu was valid for the same command earlier in the test, so the error comes from the
    // close and not from the arguments.
    EXPECT_TRUE(app.call("plugin:menu|items", Json{{"rid", menu[0]}, {"kind", "Menu"}}).contains("err"));
}

// Sets the tray up through the page's commands and reads it back through the "describe" control
// line, which shows the program's own state.
TEST(GrantedCommands, APageTrayKeepsWhatThePageSets) {
    HeadlessApp app;
    Json tray = app.call("plugin:tray|new", Json{{"options", {{"id", "mine"}, {"tooltip", "Mine"}}}})["ok"];
    ASSERT_TRUE(tray.is_array()) << tray.dump();
    EXPECT_EQ(app.call("plugin:tray|get_by_id", Json{{"id", "mine"}})["ok"], tray[0]);
    // The id is still in use by the first tray, so a second one with it is refused, not put in its
    // place.
    EXPECT_TRUE(app.call("plugin:tray|new", Json{{"options", {{"id", "mine"}}}}).contains("err"));
    app.call("plugin:tray|set_title", Json{{"rid", tray[0]}, {"title", "Busy"}});
    app.call("plugin:tray|set_visible", Json{{"rid", tray[0]}, {"visible", false}});
    app.send_line(R"({"control":"describe"})");
    auto described = app.wait_line([](const Json& l) { return l.value("notice", "") == "described"; });
    ASSERT_TRUE(described);
    // One tray also shows that the refused duplicate left nothing behind.
    ASSERT_EQ((*described)["page_trays"].size(), 1u);
    EXPECT_EQ((*described)["page_trays"][0]["title"], "Busy");
    EXPECT_EQ((*described)["page_trays"][0]["visible"], false);
    // Set at creation and not touched since: the title and visibility calls must not reset it.
    EXPECT_EQ((*described)["page_trays"][0]["tooltip"], "Mine");
    EXPECT_EQ(app.call("plugin:tray|remove_by_id", Json{{"id", "mine"}})["ok"], nullptr);
    EXPECT_EQ(app.call("plugin:tray|get_by_id", Json{{"id", "mine"}})["ok"], nullptr);
}

}  // namespace
}  // namespace quon_lumora::testing

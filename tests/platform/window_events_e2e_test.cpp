// Window and drag-and-drop events reach the page as the framework's events.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quon_lumora::testing {
namespace {

// Each step sends one JSON control line to the shell and then waits, by event name, for the
// payload the page received. ASSERT_TRUE stands before every dereference because a wait that ends
// without the event yields an empty result. The steps build on each other: the size set first is
// expected again in the scale event.
TEST(WindowEvents, GeometryFocusAndScaleReachThePage) {
    HeadlessApp app;
    app.send_line(R"({"control":"window","window":"main","width":900,"height":700})");
    auto resized = app.wait_event("tauri://resize");
    ASSERT_TRUE(resized);
    EXPECT_EQ(*resized, (Json{{"width", 900}, {"height", 700}}));

    app.send_line(R"({"control":"window","window":"main","x":40,"y":50})");
    auto moved = app.wait_event("tauri://move");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (Json{{"x", 40}, {"y", 50}}));

    // One control with a boolean becomes two differently named events, true giving focus and false
    // giving blur.
    app.send_line(R"({"control":"focus","window":"main","focused":true})");
    app.send_line(R"({"control":"focus","window":"main","focused":false})");
    EXPECT_TRUE(app.wait_event("tauri://focus"));
    EXPECT_TRUE(app.wait_event("tauri://blur"));

    app.send_line(R"({"control":"scale","window":"main","scale_factor":2})");
    auto scaled = app.wait_event("tauri://scale-change");
    ASSERT_TRUE(scaled);
    EXPECT_EQ((*scaled)["scaleFactor"], 2.0);
    // The reported size is still the 900 by 700 set at the start; a factor of 2 does not turn it
    // into 1800 by 1400.
    EXPECT_EQ((*scaled)["size"], (Json{{"width", 900}, {"height", 700}}));

    // Unchanged geometry raises nothing: the next resize seen is the later one.
    app.send_line(R"({"control":"window","window":"main","width":900,"height":700})");
    // Only the width differs, by one, so an event wrongly raised for the repeated 900 would be
    // seen first and fail the check below.
    app.send_line(R"({"control":"window","window":"main","width":901,"height":700})");
    auto next = app.wait_event("tauri://resize");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["width"], 901);
}

TEST(WindowEvents, DragsAndDropsReachThePage) {
    HeadlessApp app;
    // The temporary stream is closed at the end of its own statement, so the file exists with its
    // content before the drag names it.
    const auto model = app.home() / "model.gguf";
    { std::ofstream(model) << "GGUF"; }

    app.send_line(
        Json{{"control", "drag"}, {"phase", "enter"}, {"paths", {model.string()}}, {"x", 10}, {"y", 20}}.dump());
    app.send_line(R"({"control":"drag","phase":"over","x":11,"y":21})");
    app.send_line(R"({"control":"drag","phase":"leave"})");
    app.send_line(Json{{"control", "drop"}, {"paths", {model.string()}}, {"x", 12}, {"y", 22}}.dump());

    auto enter = app.wait_event("tauri://drag-enter");
    ASSERT_TRUE(enter);
    EXPECT_EQ(*enter, (Json{{"paths", {model.string()}}, {"position", {{"x", 10}, {"y", 20}}}}));
    auto over = app.wait_event("tauri://drag-over");
    ASSERT_TRUE(over);
    // Unlike enter and drop, an over event has a position but no paths.
    EXPECT_EQ(*over, (Json{{"position", {{"x", 11}, {"y", 21}}}}));
    auto leave = app.wait_event("tauri://drag-leave");
    ASSERT_TRUE(leave);
    // The event did arrive, as the line above asserts; its payload is JSON null.
    EXPECT_EQ(*leave, nullptr);
    auto drop = app.wait_event("tauri://drag-drop");
    ASSERT_TRUE(drop);
    EXPECT_EQ(*drop, (Json{{"paths", {model.string()}}, {"position", {{"x", 12}, {"y", 22}}}}));
}

TEST(WindowEvents, BadControlLinesRaiseNothing) {
    HeadlessApp app;
    app.send_line(R"({"control":"drag","phase":"sideways"})");
    app.send_line(R"({"control":"scale","scale_factor":0})");
    app.send_line(R"({"control":"focus","focused":"yes"})");
    app.send_line(R"({"control":"focus","window":"other","focused":true})");
    // An answered call shows that the shell outlived the four bad lines. The checks for empty
    // event lists could not show that, since they would also pass if the shell had stopped.
    ASSERT_TRUE(app.call("plugin:app|version").contains("ok"));
    EXPECT_TRUE(app.wait_stderr("a drag control needs"));
    for (const char* name : {"tauri://drag-enter", "tauri://scale-change", "tauri://focus"}) {
        EXPECT_TRUE(app.events(name).empty()) << name;
    }
}

}  // namespace
}  // namespace quon_lumora::testing

// The headless program serves the embedded interface exactly as the window
// would, and answers the framework commands under the capability tables.
#include "base/encoding.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quon_lumora::testing {
namespace {

// Each test starts its own headless program, sends it control lines or framework commands, and
// checks the JSON that comes back. A page request goes out as a "serve" control line and is
// matched by waiting for a line that holds "served". Its body travels as base64, which this helper
// decodes so that it can be compared with the frontend file in the source tree. Command answers
// are read through their "ok" or "err" member. The command test keeps one session throughout, so
// the window state left by one call is what the next one starts from.
std::string decoded_body(const Json& served) {
    auto bytes = encoding::base64_decode(served["body_b64"].get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Read in binary so that no line-ending translation can hide a difference. A file that cannot be
// opened gives an empty string, not an error.
std::string frontend_file(const std::string& relative) {
    std::ifstream in(std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "frontend" / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PageServing, ServesTheEntryPageForClientRoutesWithThePolicy) {
    HeadlessApp session;
    // The path is a route with a query, not a file of the frontend, so the body expected below is
    // that of index.html.
    session.send_line(Json{{"control", "serve"}, {"path", "/hub?tab=discover"}}.dump());
    auto line = session.wait_line([](const Json& l) { return l.contains("served"); });
    ASSERT_TRUE(line.has_value());
    const Json& served = (*line)["served"];
    EXPECT_EQ(served["status"], 200);
    EXPECT_EQ(served["headers"]["Content-Type"], "text/html");
    const std::string policy = served["headers"]["Content-Security-Policy"];
    // The space that ends the prefix is part of the check: at least one more source has to follow
    // ipc: in connect-src.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' ipc: "));
    // Only the start of the hash is matched, because its value depends on the script's text and
    // changes with it.
    EXPECT_NE(policy.find("; script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(decoded_body(served), frontend_file("index.html"));

    session.send_line(Json{{"control", "serve"}, {"path", "/assets/app.js"}}.dump());
    auto script = session.wait_line([](const Json& l) { return l.contains("served"); });
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ((*script)["served"]["headers"]["Content-Type"], "text/javascript");
    EXPECT_FALSE((*script)["served"]["headers"].contains("Content-Security-Policy"));
    EXPECT_EQ(decoded_body((*script)["served"]), frontend_file("assets/app.js"));
}

TEST(PageServing, PolicyTakesTheModelHubEndpointsOfTheEnvironmentAndOfTheOwnerFile) {
    TempDir home("ql-home");
    ownership::desktop_backend_owner::DesktopBackendMetadata metadata;
    metadata.kind = "tauri";
    metadata.token = std::string(64, 'a');
    metadata.lumora_root_id = std::string(32, 'b');
    metadata.hf_endpoint = "http://127.0.0.1:9999/mirror/";
    metadata.hf_datasets_server = "https://[zz]";  // malformed: left out
    // Written before the session is constructed, so the file is in place whenever the program
    // reads it.
    write_text(home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json",
               ownership::desktop_backend_owner::metadata_to_json(metadata));
    HeadlessOptions options;
    options.home = home.path();
    options.env["HF_ENDPOINT"] = "hub.example.org";
    HeadlessApp session(options);
    session.send_line(Json{{"control", "serve"}, {"path", "/"}}.dump());
    auto line = session.wait_line([](const Json& l) { return l.contains("served"); });
    ASSERT_TRUE(line.has_value());
    const std::string policy = (*line)["served"]["headers"]["Content-Security-Policy"];
    EXPECT_NE(policy.find(" https://hub.example.org http://127.0.0.1:9999; img-src "), std::string::npos) << policy;
    EXPECT_NE(policy.find(" http://127.0.0.1:9999; media-src "), std::string::npos) << policy;
    EXPECT_EQ(policy.find("[zz]"), std::string::npos) << policy;
}

TEST(PageServing, FrameworkCommandsAreGatedByTheCapability) {
    HeadlessApp session;
    EXPECT_EQ(session.call("plugin:app|version")["ok"], "2026.9.18");
    EXPECT_EQ(session.call("plugin:window|maximize")["err"], "Command plugin:window|maximize not allowed by ACL");
    // The command answered at the top of this test is refused once the third argument is "other",
    // so the grant depends on more than the command's name.
    EXPECT_EQ(session.call("plugin:app|version", std::nullopt, "other")["err"],
              "Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(session.call("plugin:dialog|open")["err"], "Command plugin:dialog|open not allowed by ACL");

    // The window layout the interface runs: the calling window changes.
    EXPECT_EQ(session.call("plugin:window|is_resizable")["ok"], false);
    EXPECT_EQ(session.call("plugin:window|set_resizable", Json{{"value", true}})["ok"], nullptr);
    // The first read gave false, so true here comes from the set_resizable call in between.
    EXPECT_EQ(session.call("plugin:window|is_resizable")["ok"], true);
    session.call("plugin:window|set_size", Json{{"value", {{"Logical", {{"width", 900}, {"height", 700}}}}}});
    EXPECT_EQ(session.call("plugin:window|inner_size")["ok"], (Json{{"width", 900}, {"height", 700}}));
    // Numbers beyond 32-bit pixels saturate instead of overflowing.
    session.call("plugin:window|set_size", Json{{"value", {{"Physical", {{"width", 1e20}, {"height", -1e20}}}}}});
    // 1e20 is cut to the largest signed 32-bit value, 2147483647, while the negative height stops
    // at 0.
    EXPECT_EQ(session.call("plugin:window|inner_size")["ok"], (Json{{"width", 2147483647}, {"height", 0}}));
    session.call("plugin:window|set_position", Json{{"value", {{"Physical", {{"x", -1e300}, {"y", 1e300}}}}}});
    // Positions may be negative, so -1e300 goes down to -2147483648 where a size would stop at 0.
    EXPECT_EQ(session.call("plugin:window|outer_position")["ok"], (Json{{"x", -2147483648}, {"y", 2147483647}}));
    session.call("plugin:window|set_size_constraints", Json{{"value", {{"minWidth", 1e20}, {"minHeight", 1e300}}}});
    // The width already stood at the maximum, but the height was 0: its jump shows that a new
    // minimum resizes the window at once.
    EXPECT_EQ(session.call("plugin:window|inner_size")["ok"], (Json{{"width", 2147483647}, {"height", 2147483647}}));
    // The minimum has to be lifted before the next set_size, since 900 by 700 lies far below it.
    session.call("plugin:window|set_size_constraints", Json{{"value", nullptr}});
    session.call("plugin:window|set_size", Json{{"value", {{"Logical", {{"width", 900}, {"height", 700}}}}}});
    auto bad = session.call("plugin:window|set_size", Json{{"value", 3}});
    // Only the beginning of the message is compared, so the explanation after it may change
    // freely. The command is named without its plugin prefix.
    EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args `value` for command `set_size`")) << bad;
    auto monitor = session.call("plugin:window|current_monitor")["ok"];
    EXPECT_TRUE(monitor.contains("workArea")) << monitor;
    EXPECT_EQ(session.call("plugin:window|show")["ok"], nullptr);
    EXPECT_EQ(session.call("plugin:window|is_visible")["ok"], true);

    // An event the page emits reaches every page, here standard output.
    auto listen = session.call("plugin:event|listen",
                               Json{{"event", "probe"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    EXPECT_TRUE(listen["ok"].is_number_unsigned()) << listen;
    // The answer to this command is not looked at; the test waits for the event itself.
    session.send("plugin:event|emit", Json{{"event", "probe"}, {"payload", {1, 2}}});
    auto event = session.wait_event("probe");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, (Json{1, 2}));
    auto refused = session.call("plugin:event|listen", Json{{"event", "a b"}, {"handler", 1}});
    EXPECT_TRUE(refused.contains("err")) << refused;

    // Own commands pass without a grant; unknown ones are not found.
    EXPECT_EQ(session.call("desktop_preflight")["ok"]["disposition"], "not_installed");
    EXPECT_EQ(session.call("no_such_command")["err"], "Command no_such_command not found");
}

}  // namespace
}  // namespace quon_lumora::testing

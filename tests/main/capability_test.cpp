/*
 * Pins the access tables that main_window_capability() returns and the decisions CapabilityAccess
 * makes from them. The first test reads the tables directly; the next two wrap a fresh set and ask
 * by command and window, with the opener test handing the scopes it gets to url_allowed_by_scopes.
 * The last test exercises the wildcard matching by itself.
 */
#include "main/capability.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::main {
namespace {

TEST(Capability, GrantsTheCompiledTables) {
    const IpcAccessTables tables = main_window_capability();
    std::size_t grants = 0;
    std::map<std::string, std::size_t> per_component;
    for (const auto& [key, list] : tables.allowed) {
        ASSERT_FALSE(list.empty()) << key;
        grants += list.size();
        for (const auto& grant : list) {
            EXPECT_EQ(grant.context, GrantContext::Local);
            EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(grant.webviews.empty());
            // Exactly one key carries a scope, which fits the single entry expected in
            // command_scopes below.
            EXPECT_EQ(grant.scope.has_value(), key == "plugin:opener|open_url") << key;
        }
        // Counts keys, not grants: "plugin:window|set_size" adds one to "plugin:window" however
        // many grants its list holds.
        per_component[key.substr(0, key.find('|'))] += 1;
    }
    // A command granted more than once keeps one key with a longer list, so there are more grants
    // than keys. Granting a new command changes both totals and perhaps its component's count.
    EXPECT_EQ(tables.allowed.size(), 124u);
    EXPECT_EQ(grants, 166u);
    EXPECT_EQ(per_component["plugin:window"], 43u);
    EXPECT_EQ(per_component["plugin:menu"], 22u);
    EXPECT_EQ(per_component["plugin:tray"], 12u);
    EXPECT_EQ(tables.allowed.at("plugin:window|current_monitor").size(), 3u);
    EXPECT_EQ(tables.allowed.at("plugin:window|inner_size").size(), 2u);
    EXPECT_EQ(tables.allowed.at("plugin:window|set_size").size(), 1u);
    EXPECT_EQ(tables.allowed.at("plugin:tray|set_icon").size(), 2u);
    EXPECT_TRUE(tables.denied.empty());
    EXPECT_TRUE(tables.global_scopes.empty());
    EXPECT_FALSE(tables.own_command_permissions);
    ASSERT_EQ(tables.command_scopes.size(), 1u);
    EXPECT_EQ(tables.command_scopes.at(1).allow.size(), 3u);
}

TEST(Capability, DecidesPerCommandAndWindow) {
    const CapabilityAccess access(main_window_capability());
    for (const char* allowed : {"plugin:window|toggle_maximize", "plugin:window|start_dragging",
                                "plugin:window|set_size", "plugin:notification|notify", "plugin:app|version",
                                "plugin:event|listen", "plugin:opener|open_url", "plugin:window|current_monitor"}) {
        EXPECT_TRUE(access.allows(allowed, "main")) << allowed;
        EXPECT_FALSE(access.allows(allowed, "other")) << allowed;
        // "main2" shows that the window name must match whole, not as a prefix.
        EXPECT_FALSE(access.allows(allowed, "main2")) << allowed;
    }
    // Command names match exactly: a changed case or a trailing space is enough for a refusal, and
    // so is the empty name.
    for (const char* refused :
         {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:dialog|open", "plugin:autostart|enable",
          "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path", "plugin:notification|cancel",
          "plugin:window|Set_Size", "plugin:window|set_size ", "plugin:clipboard-manager|read_text",
          "set_training_active", ""}) {
        EXPECT_FALSE(access.allows(refused, "main")) << refused;
    }
}

TEST(Capability, OpenerScopeAllowsWebAndMailLinksOnly) {
    const CapabilityAccess access(main_window_capability());
    auto scopes = access.scopes_for("plugin:opener|open_url", "main");
    ASSERT_EQ(scopes.size(), 1u);
    for (const char* url : {"https://example.com/x", "http://localhost:1", "mailto:a@b.c"}) {
        EXPECT_TRUE(url_allowed_by_scopes(url, scopes)) << url;
    }
    for (const char* url : {"tel:123", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", ""}) {
        EXPECT_FALSE(url_allowed_by_scopes(url, scopes)) << url;
    }
    EXPECT_TRUE(access.scopes_for("plugin:opener|open_url", "other").empty());
}

TEST(Capability, WildcardPatterns) {
    EXPECT_TRUE(wildcard_matches("main", "main"));
    EXPECT_FALSE(wildcard_matches("main", "Main"));
    EXPECT_TRUE(wildcard_matches("*", ""));
    // The first star can take "b" and the second "dcd", which leaves the final "e" to match.
    EXPECT_TRUE(wildcard_matches("a*c*e", "abcdcde"));
    EXPECT_FALSE(wildcard_matches("a*c*e", "abcdcd"));
    EXPECT_TRUE(wildcard_matches("https://*", "https://"));
}

}  // namespace
}  // namespace quon_lumora::main

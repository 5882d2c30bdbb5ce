/*
 * Builds the table of commands window "main" may call, and answers access questions from it.
 * main_window_capability() expands the compact lists into one key per command, each holding its
 * grants. CapabilityAccess then funnels its queries through matching(), which picks the grants
 * fitting a command and window: allows() needs one such grant, while allows_url() also follows the
 * grants' scope numbers to the URL patterns. Everything not listed is refused.
 */
#include "main/capability.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace quon_lumora::main {

namespace {

// Commands of each component, and how many permissions of the capability
// allow each of them (one grant per allowing permission).
struct ComponentGrants {
    std::string_view component;
    std::initializer_list<std::string_view> commands;
};

// The app component's query of the framework's own version.
constexpr std::string_view app_framework_version = "framework_version";

// A component may stand in more than one list, as "window" does, but each command belongs in just
// one; repeating it would add further grants under the same key.
const std::initializer_list<ComponentGrants> single_grants = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", app_framework_version}},
    {"clipboard-manager", {"read_image", "write_text"}},
    {"deep-link", {"get_current"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification", {"is_permission_granted", "notify", "request_permission"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    {"window",
     {"center", "close", "hide", "minimize", "set_focus", "set_position", "set_resizable", "set_size",
      "set_size_constraints", "set_theme", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
      "unminimize"}},
};

// The default sets of "core:tray" and "core:window" are granted twice.
const std::initializer_list<ComponentGrants> double_grants = {
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "scale_factor",
      "scene_identifier",
      "theme",
      "title"}},
};

// Both default window sets and allow-current/primary-monitor.
const ComponentGrants triple_grants = {"window", {"current_monitor", "primary_monitor"}};

// Ties the opener's grant to its entry in command_scopes; both places must use the same number, or
// the grant finds no scope and every URL is refused.
constexpr std::uint64_t opener_scope_id = 1;

// Without a scope the grant still allows its command, but it contributes nothing to scopes_for().
CommandGrant main_local_grant(std::optional<std::uint64_t> scope = std::nullopt) {
    return CommandGrant{GrantContext::Local, {"main"}, {}, scope};
}

void add(IpcAccessTables& tables, const ComponentGrants& group, int count) {
    for (auto command : group.commands) {
        // The key must have exactly the form callers ask for, such as "plugin:window|center".
        // Repeated grants are identical and carry no scope, so they change the count but not the
        // answer of allows().
        auto& grants = tables.allowed[fmt::format("plugin:{}|{}", group.component, command)];
        for (int i = 0; i < count; ++i) grants.push_back(main_local_grant());
    }
}

}  // namespace

IpcAccessTables main_window_capability() {
    IpcAccessTables tables;
    for (const auto& group : single_grants) add(tables, group, 1);
    for (const auto& group : double_grants) add(tables, group, 2);
    add(tables, triple_grants, 3);
    // The one grant here that carries a scope: the command itself is allowed, and the URL is
    // checked separately through allows_url().
    tables.allowed["plugin:opener|open_url"].push_back(main_local_grant(opener_scope_id));
    tables.command_scopes[opener_scope_id] = GrantScope{
        {platform::Json{{"url", "https://*"}}, platform::Json{{"url", "http://*"}},
         platform::Json{{"url", "mailto:*"}}},
        {}};
    return tables;
}

bool wildcard_matches(std::string_view pattern, std::string_view text) {
    // Iterative glob with backtracking to the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the plain comparison, so that a "*" in the text cannot use up the
        // pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star swallows one more character and matching resumes behind
            // it. With "a*bc" and "abbc", the star first takes nothing, "c" fails against the
            // second "b", the star then takes the first "b", and "bc" fits the rest. The mark only
            // moves forward, so the loop ends.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the end match the empty run, so "main*" fits "main"; any other leftover means
    // the text was too short, as with "main-a" against "main".
    return p == pattern.size();
}

// An entry in the denied table refuses the command for every window before any grant is
// considered. The pointers returned lead into tables_, so they are valid only as long as this
// object lives.
std::vector<const CommandGrant*> CapabilityAccess::matching(std::string_view command, std::string_view window) const {
    std::vector<const CommandGrant*> found;
    if (tables_.denied.contains(command)) return found;
    auto it = tables_.allowed.find(command);
    if (it == tables_.allowed.end()) return found;
    for (const auto& grant : it->second) {
        // Every call that reaches this authority comes from the local page;
        // the platforms refuse remote content before it gets here.
        if (grant.context != GrantContext::Local) continue;
        bool window_matches = false;
        for (const auto& pattern : grant.windows) window_matches = window_matches || wildcard_matches(pattern, window);
        // The webview of a window carries the window's label.
        for (const auto& pattern : grant.webviews) window_matches = window_matches || wildcard_matches(pattern, window);
        // Added once per grant, even when both a window and a webview pattern fit.
        if (window_matches) found.push_back(&grant);
    }
    return found;
}

bool CapabilityAccess::allows(std::string_view command, std::string_view window) const {
    return !matching(command, window).empty();
}

// A command whose matching grants name no scope gets an empty list here, and so is refused every
// URL even where allows() says yes.
bool CapabilityAccess::allows_url(std::string_view command, std::string_view window, std::string_view url) const {
    return url_allowed_by_scopes(url, scopes_for(command, window));
}

std::vector<const GrantScope*> CapabilityAccess::scopes_for(std::string_view command, std::string_view window) const {
    std::vector<const GrantScope*> scopes;
    for (const auto* grant : matching(command, window)) {
        if (!grant->scope) continue;
        auto it = tables_.command_scopes.find(*grant->scope);
        // A scope number without an entry is passed over, which leaves the grant without any URL
        // patterns.
        if (it != tables_.command_scopes.end()) scopes.push_back(&it->second);
    }
    return scopes;
}

bool url_allowed_by_scopes(std::string_view url, const std::vector<const GrantScope*>& scopes) {
    auto matches = [&](const platform::Json& value) {
        auto it = value.find("url");
        // An entry whose "url" is absent or not a string matches nothing.
        return it != value.end() && it->is_string() && wildcard_matches(it->get<std::string>(), url);
    };
    // The loop does not stop at the first allowing pattern, because a deny entry in a later scope
    // must still win. With no scopes at all the answer stays false.
    bool allowed = false;
    for (const auto* scope : scopes) {
        for (const auto& deny : scope->deny) {
            if (matches(deny)) return false;
        }
        for (const auto& allow : scope->allow) allowed = allowed || matches(allow);
    }
    return allowed;
}

}  // namespace quon_lumora::main

/*
 * Filters strings down to links of the configured schemes and keeps the latest non-empty batch in
 * one shared state. Plug-in setup fills that state from the launch arguments, and the registered
 * command answers from it. Later batches replace it and are then emitted as an event, so a page
 * that asks after the event finds those links or newer ones.
 */
#include "platform/framework/deep_link.hpp"

#include "base/log.hpp"
#include "platform/framework/command_args.hpp"

#include <algorithm>

namespace quon_lumora::platform::deep_link {

namespace {

bool scheme_matches(std::string_view link, std::string_view scheme) {
    // The size check keeps the colon lookup in bounds. With scheme "ab", "AB:x" has its colon at
    // index 2 and goes on to the comparison, while "ab" and "abc:x" stop here.
    if (link.size() <= scheme.size() || link[scheme.size()] != ':') return false;
    return std::ranges::equal(link.substr(0, scheme.size()), scheme, [](char a, char b) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// The caller holds the state's mutex. No links yet gives JSON null, not an empty array.
Json current_links(const DeepLinkState& state) {
    if (!state.current) return nullptr;
    // A braced Json of one value would be an array holding it, not the value.
    return Json(*state.current);  // NOLINT(modernize-return-braced-init-list)
}

}  // namespace

std::vector<std::string> links_of(std::span<const std::string> candidates, const std::vector<std::string>& schemes) {
    std::vector<std::string> links;
    for (const auto& candidate : candidates) {
        if (std::ranges::any_of(schemes, [&](const std::string& s) { return scheme_matches(candidate, s); })) {
            links.push_back(candidate);
        }
    }
    return links;
}

std::vector<std::string> links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    // Taking a subspan from 1 of an empty span would be undefined.
    if (args.empty()) return {};
    return links_of(std::span(args).subspan(1), schemes);
}

Plugin deep_link_plugin() {
    return Plugin{"deep-link", [](AppHandle& app) -> Status {
                      auto state = std::make_shared<DeepLinkState>();
                      auto links = links_in(app.args(), app.context().deep_link_schemes);
                      // No lock is needed, since the state is not shared until the lines below.
                      if (!links.empty()) state->current = std::move(links);
                      app.manage_state(state);
                      app.register_framework_command("plugin:deep-link|get_current",
                                                     [state](AppHandle&, Invocation& inv) {
                                                         std::lock_guard lock(state->mutex);
                                                         answer(inv, current_links(*state));
                                                     });
                      return {};
                  }};
}

void handle_links(const AppHandle& app, const std::vector<std::string>& candidates) {
    auto links = links_of(candidates, app.context().deep_link_schemes);
    if (links.empty()) return;
    auto state = app.try_state<DeepLinkState>();
    if (!state) return;
    {
        // The lock ends before the emit, so a listener that asks for the current links cannot
        // block on it. The links are copied because the emit still needs them.
        std::lock_guard lock(state->mutex);
        state->current = links;
    }
    app.emit(new_url_event, Json(links));
}

void handle_launch_arguments(const AppHandle& app, const std::vector<std::string>& args) {
    if (args.empty()) return;
    handle_links(app, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace quon_lumora::platform::deep_link

// The deep-link plug-in: links of the application's URL schemes
// ("quonlumora:...") that reach the program on its command line. The links
// of the first launch are what "plugin:deep-link|get_current" answers; links
// of a later launch arrive through the single-instance hand-over and go to
// the page as "deep-link://new-url" with the list of links. Links are handed
// on unparsed; the interface decides which it acts on.
#pragma once

#include "platform/framework/app.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quon_lumora::platform::deep_link {

inline constexpr std::string_view new_url_event = "deep-link://new-url";

struct DeepLinkState {
    std::mutex mutex;
    // The last links the application was opened with; none before any.
    std::optional<std::vector<std::string>> current;
};

// The candidates that are links of one of `schemes` (compared without case).
std::vector<std::string> links_of(std::span<const std::string> candidates, const std::vector<std::string>& schemes);

// The arguments that are links of one of `schemes` (compared without case),
// in their order; the program's own path (the first argument) is skipped.
std::vector<std::string> links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

Plugin deep_link_plugin();

// A later launch's arguments (or links the system hands over): keeps the
// links as the current ones and emits them to the page. Does nothing when
// the arguments hold no link or the plug-in is not registered. Main thread.
void handle_launch_arguments(const AppHandle& app, const std::vector<std::string>& args);

// The same for links that arrive on their own, without a program path;
// anything not of the application's schemes is left out.
void handle_links(const AppHandle& app, const std::vector<std::string>& candidates);

}  // namespace quon_lumora::platform::deep_link

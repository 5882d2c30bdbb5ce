// Resetting the saved microphone permission of the page's origin before the
// interface asks the page for microphone access.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::main::webview_permissions {

// The ASCII serialization of an http(s) URL's origin; none for any other
// scheme, a URL without a host, or an opaque origin.
std::optional<std::string> permission_origin(std::string_view url);

inline constexpr std::chrono::seconds reset_answer_limit{10};

// The body of "reset_microphone_permission"; waits on the blocking pool.
Status reset_microphone_permission(const platform::AppHandle& app, const std::string& window_label,
                                   std::chrono::milliseconds limit = reset_answer_limit);

}  // namespace quon_lumora::main::webview_permissions

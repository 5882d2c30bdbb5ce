// The application configuration, fixed at build time: identity, window
// "main", the content-security policy, the deep-link scheme and the updater.
#pragma once

#include "platform/framework.hpp"

#include <string_view>

namespace quon_lumora::main {

inline constexpr std::string_view product_name = "Vireth Lumora";
inline constexpr std::string_view app_identifier = "ai.quon.lumora";
inline constexpr std::string_view package_version = "2026.9.18";
inline constexpr std::string_view package_description = "Vireth Lumora Desktop App";

// The model hub's default host and datasets server (build settings).
inline constexpr std::string_view hub_default_host = "huggingface.co";
inline constexpr std::string_view hub_datasets_host = "datasets-server.huggingface.co";

// The configured policy: seven directives, no script directive (the page
// server adds it with the bundle's script hashes).
std::string base_content_security_policy();

// Builds the application context. Runs once, on the context thread.
platform::AppContext inner();

}  // namespace quon_lumora::main

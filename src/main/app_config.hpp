// The application configuration, fixed at build time: identity, window
// "main", the content-security policy, the deep-link scheme and the updater.
#pragma once

#include "install/desktop_update_policy.hpp"
#include "platform/framework/app.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::main {

inline constexpr std::string_view product_name = "Vireth Lumora";
inline constexpr std::string_view app_identifier = "ai.quon.lumora";
inline constexpr std::string_view package_version = "2026.9.18";
inline constexpr std::string_view package_description = "Vireth Lumora Desktop App";

// The model hub's default host and datasets server (build settings).
inline constexpr std::string_view hub_default_host = "huggingface.co";
inline constexpr std::string_view hub_datasets_host = "datasets-server.huggingface.co";

// The updater's build settings (CMakeLists.txt checks them at configure
// time). The endpoints are the release documents the in-app update asks, in
// order; none in the shipped settings. The public key is the minisign key
// whose secret half signs the releases; without one the updater refuses
// every release. The mode says who updates the program: itself ("in_app")
// or the system's package manager ("manual_linux_package", which only tells
// of a newer release from the release channel's document). The release
// project's address serves the links to release pages and the trusted
// download prefix of the release channel's documents.
std::vector<std::string> updater_endpoints();
std::string_view updater_pubkey();
install::desktop_update_policy::DesktopUpdateMode update_mode();
std::string_view release_project_url();
std::string_view manual_update_metadata_url();

// The configured policy: seven directives, no script directive (the page
// server adds it with the bundle's script hashes).
std::string base_content_security_policy();

// Builds the application context. Runs once, on the context thread.
platform::AppContext inner();

}  // namespace quon_lumora::main

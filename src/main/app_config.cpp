/*
 * Turns the build's settings and the header's constants into the values the platform layer starts
 * from. The preprocessor check and the static assertion stop the compilation when a setting is
 * absent or the update mode is unknown, so the accessors have no failure to report. inner() is
 * where everything meets: it fills the context from the constants, the accessors and the policy
 * text, describes window "main", and attaches the asset provider and the access authority.
 */
#include "main/app_config.hpp"

#include "main/assets.hpp"
#include "main/capability.hpp"
#include "main/internal/app_icon.hpp"

#include <fmt/format.h>

#if !defined(QUON_LUMORA_UPDATER_PUBKEY) || !defined(QUON_LUMORA_UPDATER_ENDPOINTS) || \
    !defined(QUON_LUMORA_UPDATE_MODE) || !defined(QUON_LUMORA_RELEASE_PROJECT_URL) ||  \
    !defined(QUON_LUMORA_MANUAL_UPDATE_URL)
#error "The updater's settings must be set by the build"
#endif

namespace quon_lumora::main {

namespace {

using install::desktop_update_policy::DesktopUpdateMode;

constexpr std::string_view configured_mode = QUON_LUMORA_UPDATE_MODE;
// update_mode() takes every value other than "in_app" for the manual mode, so without this
// assertion a misspelt mode would silently turn in-app updates off.
static_assert(configured_mode == "in_app" || configured_mode == "manual_linux_package");

}  // namespace

std::vector<std::string> updater_endpoints() {
    // The build joins its list with blanks, which no endpoint holds.
    std::vector<std::string> endpoints;
    std::string_view rest = QUON_LUMORA_UPDATER_ENDPOINTS;
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        // A blank at position 0 marks an empty piece and is skipped, so "a  b" gives "a" and "b".
        // With no blank left, substr takes the whole tail. An empty setting gives an empty list.
        if (blank != 0) endpoints.emplace_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return endpoints;
}

std::string_view updater_pubkey() { return QUON_LUMORA_UPDATER_PUBKEY; }

DesktopUpdateMode update_mode() {
    return configured_mode == "in_app" ? DesktopUpdateMode::InApp : DesktopUpdateMode::ManualLinuxPackage;
}

std::string_view release_project_url() { return QUON_LUMORA_RELEASE_PROJECT_URL; }

std::string_view manual_update_metadata_url() { return QUON_LUMORA_MANUAL_UPDATE_URL; }

std::string base_content_security_policy() {
    // The hub's host fills {0} twice because "*.host" covers subdomains but not the bare host.
    return fmt::format(
        "default-src 'self'; "
        "connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* ws://127.0.0.1:* "
        "http://127.0.0.1:* https://{0} https://*.{0} https://{1}; "
        "img-src 'self' data: blob: https:; "
        "media-src 'self' data: blob: https: http://localhost:* http://127.0.0.1:*; "
        "style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:; "
        "frame-src 'self' http://localhost:* http://127.0.0.1:*",
        hub_default_host, hub_datasets_host);
}

platform::AppContext inner() {
    platform::AppContext context;
    context.product_name = std::string(product_name);
    context.identifier = std::string(app_identifier);
    context.version = std::string(package_version);
    context.description = std::string(package_description);
    context.csp = base_content_security_policy();
    context.deep_link_schemes = {"quonlumora"};
    context.updater_endpoints = updater_endpoints();
    context.updater_pubkey = std::string(updater_pubkey());

    platform::WindowConfig main_window;
    // The capability's grants, the layout commands and the saved-state lookup all compare with
    // this exact label, so they must change together.
    main_window.label = "main";
    main_window.title = std::string(product_name);
    main_window.url = "index.html";
    // layout_initialized() compares saved sizes with 760 by 560 as its own literals; a new default
    // size has to be carried over there.
    main_window.width = 760;
    main_window.height = 560;
    main_window.center = true;
    main_window.resizable = false;
    // The window starts hidden and stays unseen until something shows it.
    main_window.visible = false;
    main_window.hidden_title = true;
    main_window.overlay_title_bar = true;
    main_window.traffic_light_x = 14;
    main_window.traffic_light_y = 26;
    context.windows.push_back(main_window);

    // EmbeddedAssets keeps a reference to the table, not a copy, so the table must outlive the
    // context.
    context.assets = std::make_shared<EmbeddedAssets>(embedded_asset_table());
    context.access = std::make_shared<CapabilityAccess>(main_window_capability());
    context.default_window_icon = default_window_icon();
    return context;
}

}  // namespace quon_lumora::main

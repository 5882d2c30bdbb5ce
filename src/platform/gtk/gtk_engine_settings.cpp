#include "platform/gtk/gtk_engine_settings.hpp"

namespace quon_lumora::platform::gtk::engine {

namespace {

// Well above what the page and its largest IPC bodies hold (a few hundred
// MiB at a 32 MiB echo), so the engine only trims memory that outlived them.
constexpr guint web_process_memory_limit_mib = 1024;

}  // namespace

WebKitMemoryPressureSettings* new_memory_pressure_settings() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_process_memory_limit_mib);
    return pressure;
}

// One local document, not a browser: the engine keeps no caches for other
// pages and gives memory back once it holds more than such a page needs
// (the defaults poll every 30 s and act only near the machine's whole
// memory).
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
    g_autoptr(WebKitMemoryPressureSettings) pressure = new_memory_pressure_settings();
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    auto* context = WEBKIT_WEB_CONTEXT(
        data != nullptr ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                       "memory-pressure-settings", pressure, nullptr)
                        : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// No back-forward cache for pages the interface never leaves, none of the
// web features it never uses. Hardware acceleration stays at WebKit's
// default: painting without a GL context would keep the graphics driver out
// of the web process (some MiB), but the page's scrolling and its CSS
// animations would then run at a fraction of their frame rate, painted tile
// by tile in the UI process (the frame-rate rows of scripts/bench.sh).
void apply_view_settings(WebKitSettings* settings) {
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
}

}  // namespace quon_lumora::platform::gtk::engine

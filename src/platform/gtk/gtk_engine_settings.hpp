// The web engine's set-up for the interface, in one place: the shell's
// window and the bare WebKitGTK program its benchmarks measure it against
// (bench/minimal_webview.cpp) both take it from here, so that a benchmark
// compares like with like and the two cannot drift apart. Only WebKitGTK's
// own types: the bare program includes this and nothing else of the shell.
#pragma once

#include <webkit2/webkit2.h>

namespace quon_lumora::platform::gtk::engine {

// The memory limit a web process is held to, as the context is made with
// it. A new reference.
WebKitMemoryPressureSettings* new_memory_pressure_settings();

// A web context with the interface's set-up, its website data kept by
// `data` (none: WebKit's default manager). Also gives the network process
// the memory limit, so it must run before any web or network process
// starts. A new reference.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data);

// The interface's settings of a web view: what it never uses is off.
void apply_view_settings(WebKitSettings* settings);

}  // namespace quon_lumora::platform::gtk::engine

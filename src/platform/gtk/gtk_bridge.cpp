// The IPC bridge every top-level page of ours receives before its own
// scripts: `window.__QUON_LUMORA__` with invoke/listen. Calls travel as
// fetch POSTs to the IPC scheme with the raw body; events arrive through
// `__deliver`, called by the shell with the payload as a real argument.
#include "platform/gtk/gtk_bridge.hpp"

#include <fmt/format.h>

namespace quon_lumora::platform::gtk {

namespace {

constexpr const char* bridge_template = R"JS((function () {
  "use strict";
  if (window.__QUON_LUMORA__) return;
  const token = "@TOKEN@";
  const base = "@IPC_ORIGIN@/";
  const handlers = new Map();
  let nextHandler = 1;

  async function encode(args) {
    if (args === undefined) return { body: undefined, type: null };
    // A Blob body would bring the scheme handler down: send its bytes.
    if (args instanceof Blob) args = await args.arrayBuffer();
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return { body: args, type: "application/octet-stream" };
    }
    return { body: JSON.stringify(args), type: "application/json" };
  }

  async function invoke(cmd, args, options) {
    const { body, type } = await encode(args);
    const headers = { "X-Quon-Ipc-Token": token };
    if (type) headers["Content-Type"] = type;
    if (options && options.headers) {
      for (const [name, value] of Object.entries(options.headers)) headers[name] = String(value);
    }
    const response = await fetch(base + encodeURIComponent(cmd), { method: "POST", body, headers });
    const kind = response.headers.get("Content-Type") || "";
    const value = kind.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }

  // The handler is known locally before the shell is asked, so no event
  // that follows the subscription's answer can be missed.
  async function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, { event, handler, eventId: null });
    try {
      const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
      handlers.get(id).eventId = eventId;
      return async () => {
        handlers.delete(id);
        await invoke("plugin:event|unlisten", { event, eventId });
      };
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
  }

  function deliver(event, payload) {
    for (const entry of Array.from(handlers.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id: entry.eventId, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function forward(level, parts) {
    let text;
    try {
      text = parts.map((part) => (typeof part === "string" ? part : part instanceof Error ? String(part.stack || part) : JSON.stringify(part))).join(" ");
    } catch (_) {
      text = parts.map(String).join(" ");
    }
    fetch(base + "__console", {
      method: "POST",
      body: JSON.stringify({ level, text }),
      headers: { "X-Quon-Ipc-Token": token, "Content-Type": "application/json" },
    }).catch(() => {});
  }
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...parts) => {
      original(...parts);
      forward(level, parts);
    };
  }
  window.addEventListener("error", (event) => forward("error", [String(event.message || event.error)]));
  window.addEventListener("unhandledrejection", (event) => forward("error", ["unhandled rejection:", String(event.reason)]));
  document.addEventListener("securitypolicyviolation", (event) =>
    forward("warn", ["content security policy refused", event.violatedDirective, event.blockedURI || "inline"]));

  Object.defineProperty(window, "__QUON_LUMORA__", {
    value: Object.freeze({ invoke, listen, __deliver: deliver, platform: "linux" }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view ipc_origin) {
    return replace_all(replace_all(bridge_template, "@TOKEN@", token), "@IPC_ORIGIN@", ipc_origin);
}

}  // namespace quon_lumora::platform::gtk

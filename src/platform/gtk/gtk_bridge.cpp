// The IPC bridge every top-level page of ours receives before its own
// scripts: `window.__QUON_LUMORA__` with invoke/listen. Calls travel as
// fetch POSTs to the IPC scheme with the raw body; events come back the same
// way, as the answers of a request the bridge always keeps open.
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/gtk/internal/gtk_bridge_bodies.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace quon_lumora::platform::gtk {

namespace {

// Holds the two scripts given to a page and the native steps that take one of its calls from
// stream to answer. bridge_script fills the @...@ markers of the first script, whose encode sends
// bytes raw with their size announced, and other arguments as JSON. On arrival announced_body_size
// reads that header, read_request_body uses it to size its buffer, and request_payload picks raw
// bytes or parsed JSON by Content-Type. answer_body then turns the command's result into GBytes.
// The native functions share no state between calls; the page's handlers, queues and token live in
// the script's closure.
constexpr const char* bridge_template = R"JS((function () {
  "use strict";
  if (window.__QUON_LUMORA__) return;
  const token = "@TOKEN@";
  const base = "@IPC_ORIGIN@/";
  const handlers = new Map();
  let nextHandler = 1;

  // The request of one call: the body as it goes, its type and its size.
  function encode(args) {
    if (args === undefined) return { body: undefined, type: null, size: 0 };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return { body: args, type: "application/octet-stream", size: args.byteLength };
    }
    return { body: JSON.stringify(args), type: "application/json", size: 0 };
  }

  // A large answer reaches the page in chunks of a few KiB, gathered here
  // into one buffer of the announced size rather than one that keeps
  // growing.
  async function bytesOf(response) {
    const announced = Number(response.headers.get("Content-Length"));
    if (!(announced >= 8 << 20) || !response.body) return response.arrayBuffer();
    let bytes = new Uint8Array(announced);
    let filled = 0;
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (filled + value.byteLength > bytes.byteLength) {
        const grown = new Uint8Array(Math.max(bytes.byteLength * 2, filled + value.byteLength));
        grown.set(bytes.subarray(0, filled));
        bytes = grown;
      }
      bytes.set(value, filled);
      filled += value.byteLength;
    }
    return filled === bytes.byteLength ? bytes.buffer : bytes.slice(0, filled).buffer;
  }

  async function answerOf(response) {
    const kind = response.headers.get("Content-Type") || "";
    const value = kind.startsWith("application/json") ? await response.json() : await bytesOf(response);
    if (!response.ok) throw value;
    return value;
  }

  // A page may send events by the hundred without waiting for them, and
  // the shell's process holds the body of every request sent and not yet
  // answered: the events in flight are held to a bound, and the others go
  // out in their order as answers come back.
  const eventBytesBound = 8 << 20;
  let eventBytesInFlight = 0;
  const waitingEvents = [];
  function sendWaitingEvents() {
    while (waitingEvents.length > 0) {
      const next = waitingEvents[0];
      if (eventBytesInFlight > 0 && eventBytesInFlight + next.bytes > eventBytesBound) return;
      waitingEvents.shift();
      eventBytesInFlight += next.bytes;
      const sent = next.send();
      sent.then(next.resolve, next.reject).finally(() => {
        eventBytesInFlight -= next.bytes;
        sendWaitingEvents();
      });
    }
  }
  function bodyBytes(body) {
    if (body === undefined) return 0;
    return typeof body === "string" ? body.length : body.byteLength;
  }

  // Goes out at once: a small call waits on nothing before its request
  // (an event only behind the events before it).
  function invoke(cmd, args, options) {
    // A Blob body would bring the scheme handler down: send its bytes.
    if (args instanceof Blob) return args.arrayBuffer().then((bytes) => invoke(cmd, bytes, options));
    let encoded;
    try {
      encoded = encode(args);
    } catch (error) {
      return Promise.reject(error);
    }
    if (cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") {
      return new Promise((resolve, reject) => {
        const bytes = bodyBytes(encoded.body);
        waitingEvents.push({ bytes, resolve, reject, send: () => send(cmd, encoded, options) });
        sendWaitingEvents();
      });
    }
    return send(cmd, encoded, options);
  }

  function send(cmd, { body, type, size }, options) {
    let request;
    try {
      const headers = { "X-Quon-Ipc-Token": token };
      if (type) headers["Content-Type"] = type;
      // The shell reads a large body once, into a buffer of this size.
      if (size > 0) headers["@BODY_SIZE_HEADER@"] = String(size);
      if (options && options.headers) {
        for (const [name, value] of Object.entries(options.headers)) headers[name] = String(value);
      }
      // No Referer: the shell has no use for it, and every header of a
      // call is built anew on its way in.
      request = fetch(base + encodeURIComponent(cmd), { method: "POST", body, headers, referrerPolicy: "no-referrer" });
    } catch (error) {
      return Promise.reject(error);
    }
    return request.then(answerOf);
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

  // The shell holds this request until it has events, then answers with
  // all of them in the order they were sent, [[event, payload], ...]; the
  // next request goes out before any handler runs. Nothing is evaluated in
  // the page from outside: the shell's own process then needs no script
  // engine of its own.
  //
  // A backend may print thousands of lines at once, and handing a whole
  // batch to the listeners in one go would keep every click, answer and
  // other event of the page waiting until the last line is handled. A
  // small batch is handed over at once, in its order; a large one waits in
  // the page and goes out a slice at a time, the page running in between.
  // Only the backend's output lines ("server-log") wait there in numbers:
  // what says the backend's or an install's state goes out at the next
  // slice, ahead of the lines still waiting, which keep their own order.
  const bulkEvent = "server-log";
  const sliceMs = 8;
  const atOnce = 256;
  // The page stops asking for more while this much output waits in it: the
  // rest waits in the shell, whose waiting events have a bound of their own.
  const waitingBytesBound = 16 << 20;
  const stateWaiting = [];
  const linesWaiting = [];
  let stateNext = 0;
  let linesNext = 0;
  let linesBytes = 0;
  let handing = false;
  let resumeReceiving = null;
  // A timer, not a posted message: the page's input and timers take their
  // turn between two slices.
  const nextSlice = () => setTimeout(handSlice, 0);
  const sizeOf = (payload) => (typeof payload === "string" ? payload.length : 64);

  function handSlice() {
    const until = performance.now() + sliceMs;
    for (let handed = 0; ; handed += 1) {
      while (stateNext < stateWaiting.length) {
        const [event, payload] = stateWaiting[stateNext++];
        deliver(event, payload);
      }
      // The clock is read every few lines: a line's listeners take far less.
      if (linesNext >= linesWaiting.length || (handed % 16 === 0 && performance.now() >= until)) break;
      const [event, payload] = linesWaiting[linesNext++];
      linesBytes -= sizeOf(payload);
      deliver(event, payload);
    }
    if (stateNext >= stateWaiting.length) stateWaiting.length = stateNext = 0;
    if (linesNext >= linesWaiting.length) linesWaiting.length = linesNext = 0;
    else if (linesNext > 4096) linesNext = (linesWaiting.splice(0, linesNext), 0);
    handing = stateWaiting.length > 0 || linesWaiting.length > 0;
    if (handing) nextSlice();
    if (resumeReceiving && linesBytes < waitingBytesBound / 2) {
      const resume = resumeReceiving;
      resumeReceiving = null;
      resume();
    }
  }

  function handOver(batch) {
    if (!handing && batch.length <= atOnce) {
      for (const [event, payload] of batch) deliver(event, payload);
      return;
    }
    for (const entry of batch) {
      if (entry[0] === bulkEvent) {
        linesWaiting.push(entry);
        linesBytes += sizeOf(entry[1]);
      } else {
        stateWaiting.push(entry);
      }
    }
    if (!handing) {
      handing = true;
      nextSlice();
    }
  }

  // A fetch that fails while the document stays (the shell busy, a request
  // cut short) is tried again after a pause that grows with each failure in
  // a row; the page stops asking once it is being left.
  let leaving = false;
  let receiving = false;
  window.addEventListener("pagehide", () => (leaving = true));
  window.addEventListener("pageshow", (event) => {
    leaving = false;
    if (event.persisted) receiveEvents();
  });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function receiveEvents() {
    if (receiving) return;
    receiving = true;
    let failures = 0;
    while (!leaving) {
      if (linesBytes >= waitingBytesBound) await new Promise((resolve) => (resumeReceiving = resolve));
      let batch;
      try {
        const response = await fetch(base + "__events", {
          method: "POST",
          headers: { "X-Quon-Ipc-Token": token },
          referrerPolicy: "no-referrer",
        });
        if (!response.ok) throw new Error(`events answered ${response.status}`);
        batch = await response.json();
        if (!Array.isArray(batch)) throw new Error("events answered no list");
      } catch (_) {
        failures += 1;
        await pause(Math.min(50 * 2 ** Math.min(failures - 1, 6), 2000));
        continue;
      }
      failures = 0;
      // The next request is on its way before any listener runs.
      const delivery = batch;
      Promise.resolve().then(() => handOver(delivery));
    }
    receiving = false;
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
      referrerPolicy: "no-referrer",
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
    value: Object.freeze({ invoke, listen, platform: "linux" }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
  receiveEvents();
})();
)JS";

// The framework's global object, `window.__TAURI__`: the core and event
// interfaces and those of the nine plug-ins the shell carries. Every call
// goes through the bridge, so it meets the same access checks as any other.
constexpr const char* global_object_source = R"JS((function () {
  "use strict";
  const bridge = window.__QUON_LUMORA__;
  if (!bridge || window.__TAURI__) return;
  const invoke = (cmd, args, options) => bridge.invoke(cmd, args, options);

  // A channel travels to the shell as its id.
  let nextChannel = 1;
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  class Resource {
    constructor(rid) {
      this.rid = rid;
    }
    async close() {
      return invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  const listen = (event, handler, options) => bridge.listen(event, handler, options);
  async function once(event, handler, options) {
    let unlisten = null;
    let fired = false;
    unlisten = await listen(event, (message) => {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten().catch(() => {});
      handler(message);
    }, options);
    // The event may have come before the subscription's answer.
    if (fired) await unlisten().catch(() => {});
    return unlisten;
  }
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target: typeof target === "string" ? { kind: "AnyLabel", label: target } : target, event, payload });

  const label = "main";
  const StateFlags = Object.freeze({ SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63 });

  class Update extends Resource {
    constructor(metadata) {
      super(metadata.rid);
      Object.assign(this, metadata);
    }
    async download(onEvent) {
      const channel = new Channel();
      if (onEvent) channel.onmessage = onEvent;
      return invoke("plugin:updater|download", { onEvent: channel, rid: this.rid });
    }
    async install() {
      return invoke("plugin:updater|install", { rid: this.rid });
    }
    async downloadAndInstall(onEvent) {
      const channel = new Channel();
      if (onEvent) channel.onmessage = onEvent;
      return invoke("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid });
    }
  }

  const api = {
    core: { invoke, Channel, Resource, isTauri: () => true },
    event: { listen, once, emit, emitTo },
    autostart: {
      enable: () => invoke("plugin:autostart|enable"),
      disable: () => invoke("plugin:autostart|disable"),
      isEnabled: () => invoke("plugin:autostart|is_enabled"),
    },
    clipboardManager: {
      writeText: (text, options) => invoke("plugin:clipboard-manager|write_text", { label: options && options.label, text }),
      readText: () => invoke("plugin:clipboard-manager|read_text"),
      readImage: async () => new Resource(await invoke("plugin:clipboard-manager|read_image")),
      clear: () => invoke("plugin:clipboard-manager|clear"),
    },
    deepLink: {
      getCurrent: () => invoke("plugin:deep-link|get_current"),
      onOpenUrl: (handler) => listen("deep-link://new-url", (message) => handler(message.payload)),
      isRegistered: (protocol) => invoke("plugin:deep-link|is_registered", { protocol }),
    },
    dialog: {
      open: (options = {}) => invoke("plugin:dialog|open", { options }),
      save: (options = {}) => invoke("plugin:dialog|save", { options }),
      message: (message, options = {}) =>
        invoke("plugin:dialog|message", { message: String(message), title: options.title, kind: options.kind, okButtonLabel: options.okLabel }),
      ask: (message, options = {}) =>
        invoke("plugin:dialog|ask", { message: String(message), title: options.title, kind: options.kind, yesButtonLabel: options.okLabel, noButtonLabel: options.cancelLabel }),
      confirm: (message, options = {}) =>
        invoke("plugin:dialog|confirm", { message: String(message), title: options.title, kind: options.kind, okButtonLabel: options.okLabel, cancelButtonLabel: options.cancelLabel }),
    },
    notification: {
      isPermissionGranted: () => invoke("plugin:notification|is_permission_granted"),
      requestPermission: () => invoke("plugin:notification|request_permission"),
      sendNotification: (options) =>
        invoke("plugin:notification|notify", { options: typeof options === "string" ? { title: options } : options }),
    },
    opener: {
      openUrl: (url, openWith) => invoke("plugin:opener|open_url", { url, with: openWith }),
      openPath: (path, openWith) => invoke("plugin:opener|open_path", { path, with: openWith }),
      revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] }),
    },
    process: {
      exit: (code = 0) => invoke("plugin:process|exit", { code }),
      relaunch: () => invoke("plugin:process|restart"),
    },
    updater: {
      check: async (options) => {
        const metadata = await invoke("plugin:updater|check", { ...options });
        return metadata ? new Update(metadata) : null;
      },
    },
    windowState: {
      StateFlags,
      saveWindowState: (flags) => invoke("plugin:window-state|save_window_state", { flags }),
      restoreState: (windowLabel, flags) => invoke("plugin:window-state|restore_state", { label: windowLabel, flags }),
      restoreStateCurrent: (flags) => invoke("plugin:window-state|restore_state", { label, flags }),
      filename: () => invoke("plugin:window-state|filename"),
    },
  };
  for (const part of Object.values(api)) Object.freeze(part);
  Object.defineProperty(window, "__TAURI__", {
    value: Object.freeze(api),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
)JS";

// Works on its own copy of the text and goes through it from left to right. from must not be
// empty: an empty string is found at every position, so the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. With "a" to "aa", "a-a" becomes "aa-a", the search goes on at 2,
    // finds the second one at 3 and ends with "aa-aa".
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace

// The values land between double quotes in the script just as they are, without escaping, so they
// must hold no quote, backslash or line break. The script adds the slash behind the origin itself,
// so ipc_origin comes without one.
std::string bridge_script(std::string_view token, std::string_view ipc_origin) {
    // The passes run from the inside out: token, origin, header name. Each later pass also scans
    // what the earlier ones inserted, so a token must not contain one of the other markers. Taking
    // the header's name from body_size_header keeps the page and the shell on the same spelling.
    return replace_all(replace_all(replace_all(bridge_template, "@TOKEN@", token), "@IPC_ORIGIN@", ipc_origin),
                       "@BODY_SIZE_HEADER@", body_size_header);
}

// Handed out unchanged, as this source has no markers: it carries no token and reaches the shell
// through the bridge object. If that object is not there yet when the script runs, it returns
// without defining anything, so the order of the two scripts matters.
std::string global_object_script() { return global_object_source; }

namespace {

// Copies the message into the returned string, so the caller's GError may be freed as soon as this
// returns. A null error still gives a usable text.
std::string read_error_text(const GError* error) {
    return fmt::format("could not read the request body: {}", error != nullptr ? error->message : "unknown error");
}

}  // namespace

// Both the refusal by announced size and the one met while reading use this text, so the page sees
// the same wording for either.
std::string body_too_large_text(std::size_t limit) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    // MiB are named just for whole multiples, so the division never rounds the limit down: 512 <<
    // 20 reads "512 MiB", while 1572864 (one and a half MiB) is given in bytes rather than as "1
    // MiB".
    if (limit % mib == 0) return fmt::format("The request body is too large (maximum {} MiB).", limit / mib);
    return fmt::format("The request body is too large (maximum {} bytes).", limit);
}

// The result is a hint for sizing the buffer, not a promise about the body: read_request_body
// copes with a body that turns out shorter or longer. 0 means the same as no announcement.
std::size_t announced_body_size(const std::string* header) {
    if (header == nullptr) return 0;
    std::size_t size = 0;
    const char* end = header->data() + header->size();
    auto [at, ec] = std::from_chars(header->data(), end, size);
    // The whole value has to be digits. "4096" gives 4096; "12ab" stops before the end, while "",
    // "-1", " 7" and a number too large for size_t fail to parse, and all of these count as 0.
    return ec == std::errc{} && at == end ? size : 0;
}

// Reads the stream to its end with blocking calls and returns what came, or an error text on a
// failed read or a body over the limit. The loop keeps two rules: filled counts the bytes really
// received and never exceeds body.size(), and body.size() never exceeds limit. Bytes between
// filled and body.size() are just zeroes waiting to be overwritten.
Result<Bytes> read_request_body(GInputStream* stream, std::size_t announced_size, std::size_t limit) {
    // Below this an unannounced body is gathered as it comes.
    constexpr std::size_t small_body = 16384;
    Bytes body;
    // A request without a stream is not an error: its empty body becomes NoPayload in
    // request_payload.
    if (stream == nullptr) return body;
    // Checked before anything is reserved or read, so a header with a huge number cannot make the
    // shell allocate that much.
    if (announced_size > limit) return fail(body_too_large_text(limit));
    // Its buffer is made once, and filled a slice at a time: the zeroes the
    // vector writes into a slice are still in the cache when the read
    // overwrites them, so a large body crosses memory once, not twice.
    constexpr std::size_t slice = 256 * 1024;
    // Sets the capacity without touching the memory, so the resizes up to the announced size
    // neither move the buffer nor copy what is already in it. For an unannounced body this
    // reserves nothing.
    body.reserve(announced_size);
    std::size_t filled = 0;
    for (;;) {
        // Adds the next slice once the last one is full. An announced 600 KiB gives sizes of 256,
        // 512 and then 600 KiB; at 600 filled equals announced_size, no slice is added and the
        // branch below looks for the end of the stream.
        if (filled == body.size() && filled < announced_size) body.resize(std::min(announced_size, filled + slice));
        // Also the way in for an unannounced body, where filled and body.size() both start at 0.
        if (filled == body.size()) {
            // Full: the end, or more than was announced.
            std::array<std::uint8_t, 4096> probe;
            g_autoptr(GError) error = nullptr;
            // A single read, which may return fewer bytes than the probe holds: a short count here
            // says nothing about the end, and just 0 does. The probe is on the stack, so finding
            // the end costs no growth of the body.
            const gssize n = g_input_stream_read(stream, probe.data(), probe.size(), nullptr, &error);
            if (n < 0) return fail(read_error_text(error));
            if (n == 0) break;
            // Written as a subtraction so that no sum can overflow; filled is at most limit here,
            // so it cannot wrap either. A body of exactly limit bytes passes: at that point the
            // difference is 0 and one more byte is refused.
            if (static_cast<std::size_t>(n) > limit - filled) return fail(body_too_large_text(limit));
            const auto got = static_cast<std::size_t>(n);
            // Assuming probes that each return 4096 bytes, the first three stay here and bring
            // filled to 12288. The fourth would make 16384, which is no longer below small_body,
            // so the body moves on to the growing buffer.
            if (filled + got < small_body) {
                // A small body (a JSON call's arguments) takes what came, no
                // more: no large buffer is made and cleared for a few bytes.
                body.insert(body.end(), probe.data(), probe.data() + got);
                filled += got;
                // The insert left body.size() equal to filled, so the next pass probes again
                // instead of starting a bulk read.
                continue;
            }
            // Grown to exactly this size: the buffer never holds more than the limit.
            const std::size_t grown = std::min(limit, std::max(body.size() * 2, filled + 65536));
            // Done before the resize, which might otherwise choose a larger capacity by the
            // vector's own growth rule.
            body.reserve(grown);
            body.resize(grown);
            // The probed bytes are already gone from the stream, so they must be put at filled,
            // before the bulk read carries on behind them.
            std::memcpy(body.data() + filled, probe.data(), got);
            filled += got;
        }
        // May be 0 when the limit capped the growth and the probe filled the buffer to its end.
        // The read below then takes nothing, and the next pass probes for the end or for a byte
        // too many.
        const std::size_t wanted = body.size() - filled;
        gsize got = 0;
        g_autoptr(GError) error = nullptr;
        // Unlike the probe's read, this one keeps reading until the space is full or the stream
        // ends, which is what lets the test below take a short count as the end. An error drops
        // the bytes gathered so far.
        if (g_input_stream_read_all(stream, body.data() + filled, wanted, &got, nullptr, &error) == FALSE) {
            return fail(read_error_text(error));
        }
        filled += got;
        // A full buffer does not tell whether more follows, so that case goes round again and
        // probes.
        if (got < wanted) break;
    }
    // Cuts off the zeroes that no read replaced. A body announced as 1000 bytes of which 700 came
    // is returned with 700, without an error.
    body.resize(filled);
    return body;
}

// Takes the body over and may change the caller's headers, so the command should be given the
// headers as they stand after this call.
Result<Payload> request_payload(Bytes&& body, std::vector<std::pair<std::string, std::string>>& headers) {
    // Decided before the Content-Type is looked at: an empty body marked as JSON is no payload
    // rather than a parse error.
    if (body.empty()) return Payload(NoPayload{});
    auto type = std::ranges::find_if(headers, [](const auto& header) { return header.first == "content-type"; });
    // Tested as a prefix, so "application/json; charset=utf-8" counts as JSON too. A body without
    // a Content-Type stays raw, and its buffer is moved on, not copied.
    if (type == headers.end() || !type->second.starts_with("application/json")) return Payload(std::move(body));
    // A view into body, not a copy. It holds through both parses below, as body is not moved or
    // changed after this point.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Tried before the general parser, so that "[1,2,255]" becomes three bytes without a JSON
    // value for each number. Text that is not such an array falls through to the strict parser.
    if (auto bytes = encoding::parse_byte_array(text)) {
        // Keeps the header in step with the payload: a command that looks at it finds raw bytes,
        // not JSON, exactly as if the page had sent a buffer.
        type->second = "application/octet-stream";
        return Payload(std::move(*bytes));
    }
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(text));
    return Payload(std::move(parsed));
}

namespace {

// Hands a buffer to GLib without copying its contents. The caller gets the reference to the
// GBytes, and the buffer lives until the last reference is dropped.
template <class Buffer>
GBytes* take_buffer(Buffer buffer) {
    // The buffer object itself moves to the heap, and its data pointer is taken after that. A
    // short std::string keeps its characters inside the object, so a pointer taken before the move
    // would point into the parameter, which is gone on return.
    auto* owner = new Buffer(std::move(buffer));
    // The free function receives owner, not the data pointer, and deletes it as the type it was
    // created with; that is why this is a template and not one function for both buffers.
    return g_bytes_new_with_free_func(
        owner->data(), owner->size(), [](gpointer data) { delete static_cast<Buffer*>(data); }, owner);
}

}  // namespace

// The argument is left moved-from, so the caller must not rely on its contents afterwards.
GBytes* take_bytes(Bytes&& bytes) { return take_buffer(std::move(bytes)); }

GBytes* take_bytes(std::string&& text) { return take_buffer(std::move(text)); }

// Gives the body alone; whether the call succeeded has to travel in the response's status, because
// the page's answerOf throws the decoded value when the status is not ok and returns it otherwise.
GBytes* answer_body(IpcAnswer&& answer) {
    // The error goes out as JSON as well, so a text arrives quoted and escaped. The dump is
    // compact and leaves non-ASCII characters as they are; with the replace handler, invalid
    // UTF-8, as a file name may contain, becomes the replacement character instead of making dump
    // throw.
    if (!answer) return take_bytes(Json(answer.error()).dump(-1, ' ', false, Json::error_handler_t::replace));
    // Raw bytes keep their buffer from the command to the response, so a large answer is not
    // copied here.
    if (auto* bytes = std::get_if<Bytes>(&*answer)) return take_bytes(std::move(*bytes));
    // What is not Bytes must be Json at this point; std::get would throw for another alternative.
    return take_bytes(std::get<Json>(*answer).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quon_lumora::platform::gtk

// Whole files in and out: chat histories imported from a file the user picks
// (streamed from the shell in chunks, never as a path), exported again
// through the save dialog, a training configuration loaded as text, files
// pasted from the clipboard, and the backend's log archive saved into
// Downloads.
import { base64Size, formatSize } from "./attachments.js";
import { errorText, invoke } from "./ipc.js";

// The shell answers at most this much per chunk read.
export const CHUNK_BYTES = 8 * 1024 * 1024;
const LOG_EXPORT_ROUTE = "/api/settings/debug/logs/export";
const EXPORT_NAME = "morvane-chats.json";

// What the panel holds, for the interface and for automated checks.
export const transfer = {
  entries: [],      // imported chat entries, in file order
  imports: [],      // {name, size, entries}
  config: null,     // {name, content} of the loaded training config
  pasted: [],       // {name, mimeType, size}
  logArchive: null, // path of the last saved log archive
};

function changed() {
  window.dispatchEvent(new CustomEvent("lumora:transfer", { detail: transfer }));
}

// ---- reading chat exports ------------------------------------------------------

function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// JSON Lines: one entry per non-blank line.
function jsonLinesReader(name) {
  let pending = "";
  let line = 0;
  const entries = [];
  const take = (text) => {
    line += 1;
    const trimmed = text.trim();
    if (!trimmed) return;
    try {
      entries.push(JSON.parse(trimmed));
    } catch (_) {
      throw `Line ${line} of ${name} is not valid JSON.`;
    }
  };
  return {
    push(text) {
      const lines = (pending + text).split("\n");
      pending = lines.pop();
      lines.forEach(take);
    },
    finish() {
      take(pending);
      return entries;
    },
  };
}

// CSV (RFC 4180): a header row, then one entry per row keyed by the header.
// Quoted fields may hold commas, quotes ("") and line breaks, also across
// chunk boundaries.
function csvReader(name) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false;     // inside a quoted field
  let quoteSeen = false;  // a quote inside a quoted field: its end, or the first of ""
  let fieldStarted = false;
  const endField = () => {
    row.push(field);
    field = "";
    fieldStarted = false;
  };
  const endRow = () => {
    endField();
    if (row.length > 1 || row[0] !== "") rows.push(row);
    row = [];
  };
  return {
    push(text) {
      for (const c of text) {
        if (quoted) {
          if (quoteSeen) {
            quoteSeen = false;
            if (c === '"') {
              field += '"';
              continue;
            }
            quoted = false;  // the closing quote; c is read as outside
          } else {
            if (c === '"') quoteSeen = true;
            else field += c;
            continue;
          }
        }
        if (c === '"' && !fieldStarted) {
          quoted = true;
          fieldStarted = true;
        } else if (c === ",") {
          endField();
        } else if (c === "\n") {
          if (field.endsWith("\r")) field = field.slice(0, -1);
          endRow();
        } else {
          field += c;
          fieldStarted = true;
        }
      }
    },
    finish() {
      if (quoted && !quoteSeen) throw `${name} ends inside a quoted field.`;
      if (fieldStarted || row.length > 0) endRow();
      const [header, ...body] = rows;
      if (!header) return [];
      return body.map((cells) => Object.fromEntries(header.map((key, i) => [key, cells[i] ?? ""])));
    },
  };
}

// A JSON document: an array holds one entry per element, anything else is
// one entry.
function jsonReader(name) {
  const parts = [];
  return {
    push(text) {
      parts.push(text);
    },
    finish() {
      let value;
      try {
        value = JSON.parse(parts.join(""));
      } catch (_) {
        throw `${name} is not valid JSON.`;
      }
      return Array.isArray(value) ? value : [value];
    },
  };
}

function readerFor(name) {
  switch (extensionOf(name)) {
    case "jsonl":
    case "ndjson":
      return jsonLinesReader(name);
    case "csv":
      return csvReader(name);
    default:
      return jsonReader(name);
  }
}

// Pulls the import through the shell chunk by chunk until the empty read at
// its end, decoding as it goes; `progress` hears the bytes read so far.
export async function readChatImport(picked, progress = () => {}) {
  const reader = readerFor(picked.name);
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const decode = (bytes, stream) => {
    try {
      return decoder.decode(bytes, { stream });
    } catch (_) {
      throw `${picked.name} is not valid UTF-8.`;
    }
  };
  let offset = 0;
  for (;;) {
    const answer = await invoke("read_native_chat_import_chunk", { token: picked.token, offset, length: CHUNK_BYTES });
    const chunk = new Uint8Array(answer);
    if (chunk.byteLength === 0) break;
    offset += chunk.byteLength;
    reader.push(decode(chunk, true));
    progress(offset);
  }
  reader.push(decode(new Uint8Array(0), false));
  return { read: offset, entries: reader.finish() };
}

// ---- the panel's actions -------------------------------------------------------------

const plural = (n, one, many = `${one}s`) => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;

export async function importChats(status) {
  const picked = await invoke("pick_native_chat_import");
  if (picked === null) return "Import cancelled.";
  const total = formatSize(picked.size);
  status(`Reading ${picked.name}… 0 B of ${total}`);
  const { read, entries } = await readChatImport(picked, (done) =>
    status(`Reading ${picked.name}… ${formatSize(done)} of ${total}`));
  // One by one: an argument list of a million entries would overflow.
  for (const entry of entries) transfer.entries.push(entry);
  transfer.imports.push({ name: picked.name, size: read, entries: entries.length });
  changed();
  return `Imported ${plural(entries.length, "entry", "entries")} from ${picked.name} (${formatSize(read)}).`;
}

// Standard base64 with padding of the text's UTF-8 bytes, as the save
// command's name header carries it.
function base64Utf8(text) {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// Saves `bytes` through the shell's save dialog; the saved file's name, or
// null when the user cancelled.
export function saveFile(name, bytes) {
  return invoke("save_native_file", bytes, { headers: { "x-morvane-default-name": base64Utf8(name) } });
}

export async function exportChats() {
  const bytes = new TextEncoder().encode(JSON.stringify(transfer.entries, null, 2) + "\n");
  const saved = await saveFile(EXPORT_NAME, bytes);
  return saved === null ? "Export cancelled." : `Saved ${saved}.`;
}

export async function loadTrainingConfig() {
  const config = await invoke("pick_native_training_config");
  if (config === null) return "Loading cancelled.";
  transfer.config = config;
  changed();
  const lines = config.content === "" ? 0 : config.content.replace(/\n$/, "").split("\n").length;
  return `Loaded ${config.name} (${plural(lines, "line")}).`;
}

export async function pasteFiles() {
  const files = await invoke("read_native_clipboard_files");
  for (const file of files) transfer.pasted.push({ name: file.name, mimeType: file.mimeType, size: base64Size(file.base64) });
  changed();
  return `Pasted ${plural(files.length, "file")}.`;
}

// The shell sends the request to the backend it supervises whatever port
// the address names; it needs only the route.
export async function downloadLogs(setup) {
  const download = () => {
    const args = { url: `http://127.0.0.1:${setup.port ?? 8888}${LOG_EXPORT_ROUTE}`, filename: "morvane-logs.zip" };
    if (setup.tokens?.accessToken) args.uiToken = setup.tokens.accessToken;
    return invoke("download_logs_to_downloads", args);
  };
  let path;
  try {
    path = await download();
  } catch (error) {
    // An expired backend session: new tokens, then once more.
    if (!/\bstatus 401\b/.test(errorText(error))) throw error;
    await setup.authenticate();
    path = await download();
  }
  transfer.logArchive = path;
  changed();
  return `Logs saved to ${path}.`;
}

// ---- view ------------------------------------------------------------------------------

function render(panel) {
  const $ = (id) => panel.querySelector(id);
  $("#chat-count").textContent = transfer.imports.length
    ? `${transfer.entries.length.toLocaleString("en-US")} from ${transfer.imports.map((i) => i.name).join(", ")}`
    : "None imported.";
  $("#export-chats").disabled = transfer.entries.length === 0 || $("#export-chats").dataset.busy === "true";
  $("#config").classList.toggle("hidden", !transfer.config);
  if (transfer.config) {
    $("#config-name").textContent = transfer.config.name;
    $("#config-content").textContent = transfer.config.content;
  }
  const list = $("#pasted");
  list.replaceChildren();
  for (const file of transfer.pasted) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = file.name;
    const facts = document.createElement("span");
    facts.className = "muted";
    facts.textContent = ` ${file.mimeType} · ${formatSize(file.size)} · pasted`;
    item.append(name, facts);
    list.append(item);
  }
}

export function mountFiles(root, setup) {
  const panel = document.createElement("section");
  panel.id = "transfer";
  panel.setAttribute("aria-labelledby", "transfer-title");
  panel.innerHTML = `
    <h2 id="transfer-title">Chats, configs and logs</h2>
    <div class="actions">
      <button id="import-chats" type="button">Import chats…</button>
      <button id="export-chats" type="button">Export chats…</button>
      <button id="load-config" type="button">Load training config…</button>
      <button id="paste-files" type="button">Paste files</button>
      <button id="download-logs" type="button">Download logs</button>
    </div>
    <p id="transfer-status" class="muted" role="status" aria-live="polite"></p>
    <p id="transfer-error" class="error hidden" role="alert"></p>
    <p class="muted">Chats: <span id="chat-count"></span></p>
    <div id="config" class="hidden">
      <p class="muted">Training config: <span id="config-name"></span></p>
      <pre id="config-content" class="log config" tabindex="0" aria-label="Training config"></pre>
    </div>
    <ul id="pasted" class="files" aria-label="Pasted files"></ul>`;
  (root.querySelector("main") || root).append(panel);

  const statusLine = panel.querySelector("#transfer-status");
  const errorLine = panel.querySelector("#transfer-error");
  const status = (text) => (statusLine.textContent = text);
  const showError = (text) => {
    errorLine.textContent = text;
    errorLine.classList.toggle("hidden", !text);
  };
  const actions = [
    ["#import-chats", importChats],
    ["#export-chats", exportChats],
    ["#load-config", loadTrainingConfig],
    ["#paste-files", pasteFiles],
    ["#download-logs", () => downloadLogs(setup)],
  ];
  for (const [id, run] of actions) {
    const button = panel.querySelector(id);
    button.addEventListener("click", async () => {
      button.disabled = true;
      button.dataset.busy = "true";
      showError("");
      status("");
      try {
        status(await run(status));
      } catch (error) {
        status("");
        showError(errorText(error));
      } finally {
        button.dataset.busy = "false";
        button.disabled = false;
        render(panel);
      }
    });
  }
  window.addEventListener("lumora:transfer", () => render(panel));
  render(panel);
}

// Files from the user's disk: a model picked in the file dialog, a linked
// document folder, the model download location, and files dropped on the
// window. The page never sees a path of its own: it holds path tokens, reads
// chat attachments inline and hands leases on to the backend.
import { errorText, invoke } from "./ipc.js";

// What the panel holds, for the interface and for automated checks.
export const attachments = {
  model: null,        // NativeIntent of the picked model
  modelLease: null,   // its "load-model" lease
  documentFolder: null,
  downloadLocation: null,
  files: [],          // dropped files: {label, kind, token, mimeType?, size?, lease?, error?}
};

export function formatSize(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

// Decoded size of standard base64 with padding.
export function base64Size(text) {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}

function element(tag, attributes = {}, text = "") {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
}

function changed() {
  window.dispatchEvent(new CustomEvent("lumora:attachments", { detail: attachments }));
}

export async function pickModel() {
  const intent = await invoke("pick_native_model");
  if (intent === null) return null;  // cancelled
  attachments.model = intent;
  attachments.modelLease = await invoke("consume_native_path_token", {
    token: intent.path.token,
    operation: "load-model",
  });
  changed();
  return intent;
}

// A folder dialog's answer kept under `field`; null when cancelled.
async function pickFolder(command, field) {
  const answer = await invoke(command);
  if (answer === null) return null;
  attachments[field] = answer;
  changed();
  return answer;
}

export const linkDocumentFolder = () => pickFolder("pick_native_document_folder", "documentFolder");
export const chooseDownloadLocation = () => pickFolder("pick_hugging_face_cache_dir", "downloadLocation");

// A dropped attachment: media and text are read inline, documents the
// backend reads (a lease for "attach").
async function takeAttachment(intent) {
  const file = { label: intent.displayLabel, kind: intent.kind, token: intent.path.token, size: intent.path.sizeBytes };
  try {
    const read = await invoke("read_native_attachment_file", { token: file.token });
    file.mimeType = read.mimeType;
    file.size = base64Size(read.base64);
    file.note = "read inline";
  } catch (error) {
    const text = errorText(error);
    if (text !== "Only chat attachments can be read inline.") throw text;
    file.lease = await invoke("consume_native_path_token", { token: file.token, operation: "attach" });
    file.note = "read by the backend";
  }
  return file;
}

async function takeDropped(registered) {
  for (const item of registered) {
    if (item.taken) continue;
    item.taken = true;
    if (item.error) {
      attachments.files.push({ label: String(item.path).split("/").pop(), error: item.error });
      continue;
    }
    const intent = item.ref;
    try {
      if (intent.kind === "attachment") {
        attachments.files.push(await takeAttachment(intent));
      } else {
        attachments.files.push({ label: intent.displayLabel, kind: intent.kind, token: intent.path.token,
                                 size: intent.path.sizeBytes, note: "ready" });
      }
    } catch (error) {
      attachments.files.push({ label: intent.displayLabel, kind: intent.kind, token: intent.path.token,
                               error: errorText(error) });
    }
  }
  changed();
}

function render(panel) {
  const line = (id, text) => (panel.querySelector(id).textContent = text);
  line("#model-choice", attachments.model ? attachments.model.displayLabel : "No model picked.");
  line("#folder-choice", attachments.documentFolder ? attachments.documentFolder.displayName : "No folder linked.");
  line("#download-choice", attachments.downloadLocation || "Default location.");
  const list = panel.querySelector("#dropped");
  list.replaceChildren();
  for (const file of attachments.files) {
    const item = element("li");
    item.append(element("span", {}, file.label));
    if (file.error) {
      item.append(element("span", { class: "error" }, ` ${file.error}`));
    } else {
      const facts = [file.kind, file.mimeType, formatSize(file.size), file.note].filter(Boolean).join(" · ");
      item.append(element("span", { class: "muted" }, ` ${facts} `));
      const reveal = element("button", { type: "button" }, "Show in folder");
      reveal.addEventListener("click", () =>
        invoke("reveal_path_token", { token: file.token }).catch((error) => {
          file.error = errorText(error);
          render(panel);
        }));
      item.append(reveal);
    }
    list.append(item);
  }
  panel.querySelector("#drop-hint").classList.toggle("hidden", attachments.files.length > 0);
}

export function mountAttachments(root) {
  const panel = element("section", { "aria-labelledby": "files-title", id: "files" });
  panel.innerHTML = `
    <h2 id="files-title">Files</h2>
    <div class="actions">
      <button id="pick-model" type="button">Pick a model…</button>
      <button id="link-folder" type="button">Link a document folder…</button>
      <button id="download-location" type="button">Model download location…</button>
    </div>
    <p class="muted">Model: <span id="model-choice"></span></p>
    <p class="muted">Documents: <span id="folder-choice"></span></p>
    <p class="muted">Downloads: <span id="download-choice"></span></p>
    <p id="files-error" class="error hidden" role="alert"></p>
    <p id="drop-hint" class="muted">Drop files on the window to attach them.</p>
    <ul id="dropped" class="files"></ul>`;
  (root.querySelector("main") || root).append(panel);

  const showError = (text) => {
    const error = panel.querySelector("#files-error");
    error.textContent = text;
    error.classList.toggle("hidden", !text);
  };
  // The button keeps its own reference: currentTarget is gone after an await.
  for (const [id, run] of [["#pick-model", pickModel], ["#link-folder", linkDocumentFolder],
                           ["#download-location", chooseDownloadLocation]]) {
    const button = panel.querySelector(id);
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        showError("");
        await run();
      } catch (error) {
        showError(errorText(error));
      } finally {
        button.disabled = false;
      }
    });
  }
  window.addEventListener("lumora:dropped", (event) => takeDropped(event.detail || []));
  window.addEventListener("lumora:attachments", () => render(panel));
  render(panel);
}

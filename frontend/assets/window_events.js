// The framework's window and drag-and-drop events. Geometry, focus and
// scale are kept for the layout code; files dropped on the window are
// registered with the shell by what they look like: model weights, dataset
// files, anything else as an attachment.
import { invoke, listen } from "./ipc.js";

const MODEL_EXTENSIONS = [".gguf", ".safetensors", ".bin", ".pt", ".pth", ".ckpt"];
const DATASET_EXTENSIONS = [".jsonl", ".csv", ".tsv", ".parquet", ".arrow"];

export const windowState = {
  size: null,
  position: null,
  focused: null,
  scaleFactor: null,
  dragging: false,
  registered: [],
};

export function registerCommandFor(path) {
  const lower = String(path).toLowerCase();
  if (MODEL_EXTENSIONS.some((ext) => lower.endsWith(ext))) return "register_native_model_path";
  if (DATASET_EXTENSIONS.some((ext) => lower.endsWith(ext))) return "register_native_dataset_path";
  return "register_native_attachment_path";
}

function setDragging(dragging) {
  windowState.dragging = dragging;
  document.documentElement.dataset.dragging = dragging ? "true" : "false";
}

async function registerDropped(paths) {
  for (const path of Array.isArray(paths) ? paths : []) {
    const command = registerCommandFor(path);
    try {
      const ref = await invoke(command, { path });
      windowState.registered.push({ path, command, ref });
    } catch (error) {
      windowState.registered.push({ path, command, error: String(error) });
    }
  }
  window.dispatchEvent(new CustomEvent("lumora:dropped", { detail: windowState.registered }));
}

export async function startWindowEvents() {
  const handlers = {
    "tauri://resize": (size) => (windowState.size = size),
    "tauri://move": (position) => (windowState.position = position),
    "tauri://focus": () => (windowState.focused = true),
    "tauri://blur": () => (windowState.focused = false),
    "tauri://scale-change": (change) => {
      windowState.scaleFactor = change?.scaleFactor ?? null;
      if (change?.size) windowState.size = change.size;
    },
    "tauri://drag-enter": () => setDragging(true),
    "tauri://drag-over": () => setDragging(true),
    "tauri://drag-leave": () => setDragging(false),
    "tauri://drag-drop": (drop) => {
      setDragging(false);
      return registerDropped(drop?.paths);
    },
  };
  await Promise.all(Object.entries(handlers).map(([event, handler]) => listen(event, handler)));
}

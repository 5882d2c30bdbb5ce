// Links handed over by the deep-link plug-in: only well-formed
// "morvane://open_from_hf" links that name a model (and optionally a GGUF
// file) are acted on. The desktop hands the program links of the scheme it
// registers, "quonlumora:", so the same link under that scheme is taken too,
// by the same rules; a link of that scheme that is no such link is not
// dropped in silence: `unknown` hears of it.
import { invoke, listen } from "./ipc.js";

const MODEL_PART = /^[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?$/;
const REPEAT_WINDOW_MS = 2000;
const SCHEMES = ["morvane", "quonlumora"];

function validModel(model) {
  if (model.endsWith(".git")) return false;
  const parts = model.split("/");
  if (parts.length !== 2) return false;
  return parts.every((part) => part.length <= 96 && MODEL_PART.test(part) && !part.includes("--") && !part.includes(".."));
}

function validFile(file) {
  if (file.length < 1 || file.length > 512 || file !== file.trim()) return false;
  if (/[\u0000-\u001f\u007f\\]/.test(file) || file.startsWith("/")) return false;
  if (!file.toLowerCase().endsWith(".gguf")) return false;
  return file.split("/").every((segment) => segment !== "" && segment !== "." && segment !== "..");
}

// Steps 1 to 5: the (model, file) a link names, or null.
export function parseDeepLink(text) {
  if (typeof text !== "string") return null;
  const head = text.split("?", 1)[0];
  const scheme = SCHEMES.find((name) => head === `${name}://open_from_hf` || head === `${name}://open_from_hf/`);
  if (!scheme) return null;
  let url;
  try {
    url = new URL(text);
  } catch (_) {
    return null;
  }
  if (url.protocol !== `${scheme}:` || url.host !== "open_from_hf") return null;
  if (url.pathname !== "" && url.pathname !== "/") return null;
  if (url.username || url.password || url.port || url.hash || text.includes("#")) return null;
  const names = Array.from(url.searchParams.keys());
  if (names.length < 1 || names.length > 2 || !names.includes("model")) return null;
  if (new Set(names).size !== names.length || names.some((name) => name !== "model" && name !== "file")) return null;
  const model = url.searchParams.get("model");
  if (!validModel(model)) return null;
  const file = url.searchParams.has("file") ? url.searchParams.get("file") : null;
  if (file !== null && !validFile(file)) return null;
  return { model, file };
}

// Whether a link is of the scheme the desktop hands the program (URL schemes
// compare without regard to case).
export function isOwnSchemeLink(text) {
  return typeof text === "string" && /^quonlumora:/i.test(text);
}

export function createDeepLinkHandler(open, now = () => Date.now(), unknown = () => {}) {
  const recent = new Map();
  let counter = 0;
  return {
    // Answers whether the batch held a well-formed link.
    handle(batch) {
      if (!Array.isArray(batch)) return false;
      let wellFormed = false;
      let last = null;
      for (const text of batch) {
        const link = parseDeepLink(text);
        if (!link) {
          if (isOwnSchemeLink(text)) unknown(text);
          continue;
        }
        wellFormed = true;
        const key = `${link.model}\u0000${link.file ?? ""}`;
        const at = now();
        if (recent.has(key) && at - recent.get(key) < REPEAT_WINDOW_MS) continue;
        recent.set(key, at);
        counter += 1;
        last = { ...link, intent: counter };
      }
      if (last) open(last);
      return wellFormed;
    },
  };
}

export async function startDeepLinks(open, unknown) {
  const handler = createDeepLinkHandler(open, () => Date.now(), unknown);
  let batchArrived = false;
  await listen("deep-link://new-url", (urls) => {
    if (handler.handle(urls)) batchArrived = true;
  });
  try {
    const current = await invoke("plugin:deep-link|get_current");
    if (!batchArrived && current) handler.handle(current);
  } catch (error) {
    console.warn("deep links unavailable:", error);
  }
}

// What the window says of a link it cannot open; a long link is cut.
export function unknownLinkText(text) {
  const link = String(text);
  const shown = link.length > 200 ? `${link.slice(0, 200)}\u2026` : link;
  return `Vireth Lumora cannot open this link: ${shown}`;
}

export function openModelLink(link) {
  invoke("reveal_main_window").catch(() => {});
  const search = new URLSearchParams({ tab: "discover", kind: "models", model: link.model });
  if (link.file) search.set("file", link.file);
  search.set("intent", String(link.intent));
  history.pushState(null, "", `/hub?${search}`);
  window.dispatchEvent(new CustomEvent("lumora:navigate"));
}

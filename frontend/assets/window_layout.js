// Lays out window "main": it starts hidden, fixed at 760 x 560 and outside
// the window-state plug-in's automatic restore; the interface sizes, places
// and shows it for the setup screen or the application.
import { invoke } from "./ipc.js";

const SETUP_SIZE = { width: 760, height: 560 };
let launchedHidden = null;
let appLayoutReached = false;
let running = Promise.resolve();

async function wasLaunchedHidden() {
  if (launchedHidden === null) {
    try {
      launchedHidden = (await invoke("was_launched_hidden")) === true;
    } catch (_) {
      launchedHidden = false;
    }
    // After a hidden launch the first focus of the window counts as the
    // user opening it: from then on the layout shows the window.
    if (launchedHidden) {
      const reveal = () => {
        launchedHidden = false;
        window.removeEventListener("focus", reveal);
        if (currentKind) applyLayout(currentKind);
      };
      window.addEventListener("focus", reveal);
    }
  }
  return launchedHidden;
}

async function workArea() {
  const monitor = await invoke("plugin:window|current_monitor").catch(() => null);
  const screen = monitor || (await invoke("plugin:window|primary_monitor").catch(() => null));
  if (!screen) return null;
  const scale = screen.scaleFactor || 1;
  const area = screen.workArea || { position: screen.position, size: screen.size };
  return {
    x: area.position.x / scale,
    y: area.position.y / scale,
    width: area.size.width / scale,
    height: area.size.height / scale,
  };
}

async function centerIn(area, size) {
  if (!area) return invoke("plugin:window|center");
  const x = Math.round(area.x + Math.max(0, (area.width - size.width) / 2));
  const y = Math.round(area.y + Math.max(0, (area.height - size.height) / 2));
  return invoke("plugin:window|set_position", { value: { Logical: { x, y } } });
}

const logical = (size) => ({ value: { Logical: size } });

async function setupLayout(hidden) {
  await invoke("reset_app_window_layout_initialized");
  await invoke("plugin:window|set_size_constraints", { value: null });
  await invoke("plugin:window|set_resizable", { value: false });
  const area = await workArea();
  const size = area
    ? { width: Math.min(SETUP_SIZE.width, area.width), height: Math.min(SETUP_SIZE.height, area.height) }
    : SETUP_SIZE;
  await invoke("plugin:window|set_size", logical(size));
  await centerIn(area, size);
  if (!hidden) await invoke("plugin:window|show");
}

async function settledSize() {
  // A restored window may still be moving into place: wait until two reads
  // agree, at most one second.
  const deadline = performance.now() + 1000;
  let last = await invoke("plugin:window|inner_size");
  while (performance.now() < deadline) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const next = await invoke("plugin:window|inner_size");
    if (next.width === last.width && next.height === last.height) return next;
    last = next;
  }
  return last;
}

async function appLayout(hidden) {
  const [initialized, saved] = await Promise.all([
    invoke("has_initialized_app_window_layout"),
    invoke("has_saved_window_state"),
  ]);
  await invoke("plugin:window|set_resizable", { value: true });
  const area = await workArea();
  const restored = initialized === true && saved === true;
  if (restored) {
    await invoke("plugin:window-state|restore_state", { label: "main", flags: 7 });
  } else {
    const size = area
      ? { width: Math.round(Math.min(1440, area.width * 0.85)), height: Math.round(Math.min(960, area.height * 0.85)) }
      : { width: 1200, height: 800 };
    await invoke("plugin:window|set_size", logical(size));
    await centerIn(area, size);
  }
  if (!hidden) await invoke("plugin:window|show");
  const visible = await invoke("plugin:window|is_visible").catch(() => !hidden);
  if (!(restored && !visible)) {
    const scale = (await invoke("plugin:window|scale_factor").catch(() => 1)) || 1;
    const current = await settledSize();
    const min = area
      ? { width: Math.round(Math.min(960, area.width * 0.6)), height: Math.round(Math.min(640, area.height * 0.6)) }
      : { width: 960, height: 640 };
    await invoke("plugin:window|set_size_constraints", { value: { minWidth: min.width, minHeight: min.height } });
    const width = current.width / scale;
    const height = current.height / scale;
    if (width < min.width || height < min.height) {
      await invoke("plugin:window|set_size", logical({ width: Math.max(width, min.width), height: Math.max(height, min.height) }));
    }
  }
  await invoke("mark_app_window_layout_initialized");
}

let currentKind = null;

async function applyLayout(kind) {
  const hidden = await wasLaunchedHidden();
  try {
    if (kind === "setup") await setupLayout(hidden);
    else await appLayout(hidden);
  } catch (error) {
    console.warn("window layout failed:", error);
    await invoke("plugin:window|set_resizable", { value: true }).catch(() => {});
    if (!hidden) await invoke("plugin:window|show").catch(() => {});
  }
}

// The layout for a server state; null while still checking.
export function layoutFor(status) {
  if (["not-installed", "installing", "needs-elevation", "repairing", "install-error", "repair-error"].includes(status)) {
    return "setup";
  }
  if (["starting", "running", "stopped"].includes(status)) return "app";
  if (status === "error") return appLayoutReached ? "app" : "setup";
  return null;
}

export function updateLayout(status) {
  const kind = layoutFor(status);
  if (kind === "app") appLayoutReached = true;
  if (!kind || kind === currentKind) return running;
  currentKind = kind;
  running = running.then(() => applyLayout(kind));
  return running;
}

// The repair screen: while the shell repairs a stale install (by updating
// it, then with the bundled installer if needed) it lists the progress
// lines of that repair; after a failed repair it offers to try again or to
// go straight to the bundled installer. Starting a repair on its own for a
// stale install that can be repaired automatically is the setup's job.
import { installerLineText } from "./installer_lines.js";
import { listen } from "./ipc.js";

const MAX_LINES = 200;
const SCREEN_STATES = new Set(["repairing", "repair-error"]);

// `container` receives the progress lines; the buttons join `actions`.
export function mountRepairScreen(container, actions, setup) {
  actions.insertAdjacentHTML(
    "beforeend",
    `<button id="repair-retry" class="hidden" type="button">Repair again</button>
     <button id="repair-installer" class="hidden" type="button">Reinstall the backend</button>`,
  );
  container.insertAdjacentHTML(
    "beforeend",
    `<div id="repair-screen" class="install hidden">
      <ol id="repair-lines" class="repair-lines" aria-label="Repair progress" aria-live="polite"></ol>
    </div>`,
  );
  const $ = (id) => document.getElementById(id);
  const show = (id, visible) => $(id).classList.toggle("hidden", !visible);

  let lines = [];
  let lastStatus = setup.status;
  let current = setup;

  const renderLines = () => {
    $("repair-lines").replaceChildren(
      ...lines.map((line, index) => {
        const item = document.createElement("li");
        item.textContent = line;
        const latest = current.status === "repairing" && index === lines.length - 1;
        item.className = latest ? "current" : "done";
        if (latest) item.setAttribute("aria-current", "step");
        return item;
      }),
    );
  };

  $("repair-retry").addEventListener("click", () => setup.repair(false));
  $("repair-installer").addEventListener("click", () => setup.repair(true));
  listen("repair-progress", (line) => {
    const text = installerLineText(line);
    if (text === null) return;
    lines.push(text);
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
    renderLines();
    screen.render(current);
  }).catch((error) => console.warn("repair progress unavailable:", error));

  const screen = {
    render(state) {
      current = state;
      // A new repair starts with an empty list.
      if (state.status === "repairing" && lastStatus !== "repairing") {
        lines = [];
        renderLines();
      }
      lastStatus = state.status;
      const visible = state.flow === "repair" && SCREEN_STATES.has(state.status);
      show("repair-screen", visible && lines.length > 0);
      show("repair-retry", state.status === "repair-error");
      show("repair-installer", state.status === "repair-error");
      renderLines();
    },
  };
  return screen;
}

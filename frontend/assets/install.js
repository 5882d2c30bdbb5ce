// The install screen: offered while the launch state says the backend is not
// installed. It starts the installer, lists the steps it reports, and shows
// the system packages it asks to have installed with administrator rights
// (approve or cancel), why an install failed and, when the packages could not
// be installed from here, the command that installs them in a terminal.
import { errorText, invoke } from "./ipc.js";
import { copyText, sentence } from "./report.js";

export const NEEDS_ELEVATION = "NEEDS_ELEVATION";

// Only the exact answer is the elevation outcome: a failure message that
// merely mentions it is still a failure and is shown.
export function isElevationOutcome(error) {
  return errorText(error) === NEEDS_ELEVATION;
}

// A Debian installed with a root password has no sudo: the same install as
// root.
export function rootCommand(command) {
  const install = String(command || "").replace(/^sudo /, "");
  return install ? `su -c '${install}'` : "";
}

const ROOT_LEAD = "Without sudo, run it as root instead: ";

export function rootAlternative(command) {
  const root = rootCommand(command);
  return root ? ROOT_LEAD + root : "";
}

const SCREEN_STATES = new Set(["not-installed", "installing", "needs-elevation", "install-error"]);

// `container` receives the steps and the elevation request; the install
// button joins the screen's row of `actions`.
export function mountInstallScreen(container, actions, setup) {
  actions.insertAdjacentHTML("beforeend", `<button id="install" class="primary hidden" type="button">Install backend</button>`);
  container.insertAdjacentHTML(
    "beforeend",
    `<div id="install-screen" class="install hidden">
      <ol id="install-steps" class="steps" aria-label="Installation steps"></ol>
      <div id="install-elevation" class="hidden" role="group" aria-labelledby="install-elevation-title">
        <p id="install-elevation-title">The installer needs these system packages, installed with administrator rights:</p>
        <ul id="install-packages" class="steps"></ul>
        <div class="actions">
          <button id="install-approve" class="primary" type="button">Install system packages</button>
          <button id="install-cancel" type="button">Cancel</button>
        </div>
      </div>
    </div>
    <div id="install-manual" class="manual hidden" role="group" aria-labelledby="install-manual-title">
      <p id="install-manual-title">Install the system packages in a terminal, then try again:</p>
      <div class="actions">
        <code id="install-manual-command"></code>
        <button id="install-manual-copy" type="button">Copy</button>
      </div>
      <div class="actions">
        <p id="install-manual-root" class="muted"></p>
        <button id="install-manual-root-copy" type="button">Copy</button>
      </div>
      <p id="install-manual-status" class="muted" role="status"></p>
    </div>`,
  );
  const $ = (id) => document.getElementById(id);
  const show = (id, visible) => $(id).classList.toggle("hidden", !visible);

  $("install").addEventListener("click", () => setup.install());
  $("install-approve").addEventListener("click", () => setup.installPackages());
  const copyCommand = async (command) => {
    try {
      await copyText(command);
      $("install-manual-status").textContent = "Copied.";
    } catch (error) {
      $("install-manual-status").textContent = `Copying failed: ${sentence(errorText(error))} Select the command and copy it by hand.`;
    }
  };
  $("install-manual-copy").addEventListener("click", () => copyCommand($("install-manual-command").textContent));
  $("install-manual-root-copy").addEventListener("click", () => copyCommand(rootCommand($("install-manual-command").textContent)));
  $("install-cancel").addEventListener("click", async () => {
    try {
      await invoke("cancel_pending_elevation");
    } catch (error) {
      console.warn(`cancel_pending_elevation failed: ${errorText(error)}`);
    }
    if (setup.flow === "repair") setup.set("repair-error", "The repair was canceled: the system packages were not installed.");
    else setup.set("not-installed");
  });

  return {
    render(state) {
      const steps = [...state.steps];
      const showSteps = steps.length > 0 && state.flow === "install" && state.status !== "not-installed";
      const elevation = state.status === "needs-elevation";
      show("install-screen", SCREEN_STATES.has(state.status) && (showSteps || elevation));
      show("install", state.status === "not-installed" || state.status === "install-error");
      $("install").disabled = state.status === "installing";

      $("install-steps").replaceChildren(
        ...steps.map((step, index) => {
          const item = document.createElement("li");
          item.textContent = String(step);
          const current = state.status === "installing" && index === steps.length - 1;
          if (current) item.setAttribute("aria-current", "step");
          item.className = current ? "current" : "done";
          return item;
        }),
      );
      show("install-steps", showSteps);

      show("install-elevation", elevation);
      $("install-approve").disabled = Boolean(state.installingPackages);
      $("install-approve").textContent = state.installingPackages ? "Installing system packages\u2026" : "Install system packages";

      const manual = state.manualCommand && ["install-error", "repair-error"].includes(state.status);
      if ($("install-manual-command").textContent !== (state.manualCommand || "")) {
        $("install-manual-command").textContent = state.manualCommand || "";
        $("install-manual-status").textContent = "";
        const root = document.createElement("code");
        root.textContent = rootCommand(state.manualCommand);
        $("install-manual-root").replaceChildren(ROOT_LEAD, root);
      }
      show("install-manual", Boolean(manual));
      $("install-packages").replaceChildren(
        ...state.elevationPackages.map((name) => {
          const item = document.createElement("li");
          item.textContent = name;
          return item;
        }),
      );
    },
  };
}

// Launch at login and close to tray.
import { errorText, invoke } from "./ipc.js";

function bindSwitch(container, { getter, setter, hideOnNull }) {
  const input = container.querySelector("input");
  const error = container.querySelector(".error");
  const showError = (text) => {
    error.textContent = text;
    error.classList.toggle("hidden", !text);
  };
  input.disabled = true;
  invoke(getter)
    .then((value) => {
      if (value === null && hideOnNull) {
        container.classList.add("hidden");
        return;
      }
      input.checked = value === true;
      input.disabled = false;
      showError("");
    })
    .catch((e) => showError(errorText(e)));
  input.addEventListener("change", async () => {
    const wanted = input.checked;
    input.disabled = true;
    try {
      input.checked = (await invoke(setter, { enabled: wanted })) === true;
      showError("");
    } catch (e) {
      input.checked = !wanted;
      showError(errorText(e));
    } finally {
      input.disabled = false;
    }
  });
}

export function mountSettings(root) {
  bindSwitch(root.querySelector("#launch-at-login"), { getter: "get_launch_at_login", setter: "set_launch_at_login" });
  bindSwitch(root.querySelector("#close-to-tray"), { getter: "get_close_to_tray", setter: "set_close_to_tray", hideOnNull: true });
  invoke("plugin:app|version")
    .then((version) => (root.querySelector("#version").textContent = String(version).trim()))
    .catch(() => (root.querySelector("#version").textContent = "unavailable"));
}

// The online account: sign in through the system browser, the signed-in
// name and picture, sign out, and cancelling a sign-in that waits for the
// browser. The shell keeps the tokens; the page only sees the status.
import { errorText, invoke, listen } from "./ipc.js";

// Sent while a sign-in waits when no browser could be opened for it.
const ADDRESS_EVENT = "vireth-account-sign-in-address";
// Sent while a sign-in waits when the account service refused a code that
// came back to it: the sign-in goes on waiting, and the page says why.
const REFUSED_EVENT = "vireth-account-sign-in-code-refused";

export function mountAccount(root) {
  // A block at the top of the side column, so the window keeps its layout.
  const section = document.createElement("div");
  section.id = "account";
  section.setAttribute("role", "group");
  section.setAttribute("aria-labelledby", "account-title");
  section.innerHTML = `
    <h2 id="account-title">Account</h2>
    <div class="account-user hidden">
      <img class="account-avatar hidden" alt="" width="40" height="40">
      <div><strong class="account-name"></strong><div class="account-email muted"></div></div>
    </div>
    <p class="account-state muted" role="status" aria-live="polite"></p>
    <p class="account-error error hidden" role="alert"></p>
    <div class="account-address hidden">
      <label><span class="muted">Sign-in address</span>
        <input class="account-url" type="text" readonly spellcheck="false"></label>
      <button class="account-copy" type="button">Copy address</button>
    </div>
    <div class="actions">
      <button class="account-sign-in primary" type="button">Sign in</button>
      <button class="account-cancel hidden" type="button">Cancel sign-in</button>
      <button class="account-sign-out hidden" type="button">Sign out</button>
    </div>`;
  const side = root.querySelector('section[aria-labelledby="settings-title"]');
  side.prepend(section);

  const $ = (name) => section.querySelector(`.account-${name}`);
  const show = (name, visible) => $(name).classList.toggle("hidden", !visible);
  let status = { signed_in: false };
  let phase = "loading"; // loading | idle | waiting | busy

  const render = () => {
    const signedIn = status.signed_in === true;
    show("user", signedIn);
    $("name").textContent = signedIn ? status.name || status.email || "" : "";
    $("email").textContent = signedIn && status.name ? status.email || "" : "";
    // Only the picture the shell fetched is shown: the page never loads the profile's URL itself.
    const picture = signedIn && typeof status.avatar_data_url === "string" && status.avatar_data_url.startsWith("data:image/");
    if (picture) $("avatar").src = status.avatar_data_url;
    else $("avatar").removeAttribute("src");
    show("avatar", picture);
    $("state").textContent =
      phase === "loading" ? "Checking the account…"
      : phase === "waiting" ? "Finish signing in in your browser."
      : signedIn ? "" : "Not signed in.";
    show("sign-in", !signedIn && phase !== "waiting");
    $("sign-in").disabled = phase !== "idle";
    show("cancel", phase === "waiting");
    show("sign-out", signedIn);
    $("sign-out").disabled = phase !== "idle";
  };
  const showError = (text) => {
    $("error").textContent = text;
    show("error", Boolean(text));
  };
  // A sign-in whose browser did not open waits for the address to be opened
  // by hand: it goes into a field of its own, to select or copy whole, for
  // as long as that sign-in waits.
  const showAddress = (address) => {
    $("url").value = address;
    show("address", Boolean(address));
    $("copy").textContent = "Copy address";
  };
  listen(ADDRESS_EVENT, (payload) => {
    const url = payload && typeof payload.url === "string" ? payload.url : "";
    if (phase !== "waiting" || !/^https?:\/\//.test(url)) return;
    showError(typeof payload.message === "string" ? payload.message : "");
    showAddress(url);
  }).catch(() => {});
  listen(REFUSED_EVENT, (payload) => {
    if (phase !== "waiting" || !payload || typeof payload.message !== "string") return;
    showError(payload.message);
  }).catch(() => {});
  $("url").addEventListener("focus", () => $("url").select());
  $("copy").addEventListener("click", async () => {
    try {
      await invoke("plugin:clipboard-manager|write_text", { text: $("url").value });
      $("copy").textContent = "Copied";
    } catch (_) {
      $("url").focus();
      $("copy").textContent = document.execCommand("copy") ? "Copied" : "Select the address and copy it";
    }
  });
  const settle = (next) => {
    if (next && typeof next === "object") status = next;
    phase = "idle";
    render();
  };

  $("sign-in").addEventListener("click", async () => {
    showError("");
    showAddress("");
    phase = "waiting";
    render();
    try {
      const next = await invoke("vireth_account_sign_in");
      showError("");
      showAddress("");
      settle(next);
    } catch (e) {
      const text = errorText(e);
      // The address is of no use once its sign-in has ended.
      showAddress("");
      // A cancel from this page, or a newer sign-in, is not a failure.
      showError(text === "cancelled" ? "" : text);
      settle();
    }
  });
  $("cancel").addEventListener("click", () => {
    invoke("vireth_account_cancel_sign_in").catch((e) => showError(errorText(e)));
  });
  $("sign-out").addEventListener("click", async () => {
    showError("");
    phase = "busy";
    render();
    try {
      await invoke("vireth_account_sign_out");
    } catch (e) {
      showError(errorText(e));
    }
    settle({ signed_in: false });
  });

  render();
  invoke("vireth_account_status")
    .then((next) => settle(next))
    .catch((e) => {
      showError(errorText(e));
      settle();
    });
}

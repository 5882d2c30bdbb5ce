// The shell's IPC, when the page runs inside it: commands, framework
// commands and events. In a plain browser every call fails plainly.
const bridge = window.__QUON_LUMORA__;

// The framework's global object as this page found it when its first
// module ran: the shell puts it there before any script of the page.
export const framework = window.__TAURI__;

export const inShell = Boolean(bridge) || Boolean(framework) || location.protocol === "lumora:";

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch (_) {
    return String(error);
  }
}

// `options.headers` travel as request headers beside the payload.
export async function invoke(command, args, options) {
  if (!bridge) throw "Vireth Lumora is not running inside the desktop shell";
  return bridge.invoke(command, args, options);
}

// Resolves once the shell has registered the subscription.
export async function listen(event, handler) {
  if (!bridge) throw "Vireth Lumora is not running inside the desktop shell";
  return bridge.listen(event, (message) => handler(message.payload));
}

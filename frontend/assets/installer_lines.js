// The installer's and the updater's output as a person reads it: their
// marker lines ("[TAURI:STEP] …" and the like) carry words meant for the
// user after a tag meant for the shell. The log shows the words; the lines
// that only steer the shell are left out.
const HIDDEN = new Set(["ERROR_CLEAR", "OUTPUT_CLEAR", "DIAG"]);
const MARKER = /^\[TAURI:([A-Z_]+)\] ?(.*)$/s;

function words(text) {
  return text.trim().split(/\s+/).filter(Boolean);
}

// The text to show for one output line, or null when it is not for the user.
export function installerLineText(line) {
  const text = String(line ?? "");
  const match = MARKER.exec(text);
  if (!match) return text;
  const [, tag, rest] = match;
  const body = rest.trim();
  if (HIDDEN.has(tag)) return null;
  switch (tag) {
    case "STEP":
      return body ? `Step: ${body}` : null;
    case "PROGRESS":
    case "ERROR_DEFAULT":
      return body || null;
    case "NEED_SUDO": {
      const names = words(body);
      return names.length ? `System packages needed: ${names.join(", ")}` : null;
    }
    case "DL": {
      const blank = body.indexOf(" ");
      return blank < 0 ? `Downloading ${body}` : `Downloading ${body.slice(0, blank)}: ${body.slice(blank + 1)}`;
    }
    case "DL_DONE":
      return body ? `Downloaded ${body}` : null;
    case "ERROR":
    case "ERROR_OUTPUT":
      return body ? `Error: ${body}` : null;
    default:
      return body || null;
  }
}

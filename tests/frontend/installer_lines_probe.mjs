// The installer's output lines as the interface's log shows them
// (frontend/assets/installer_lines.js). Run by
// installer_lines_integration_test.cpp with node; exits non-zero on a failure.
const { installerLineText } = await import("./installer_lines.js");

const cases = [
  ["[TAURI:STEP] Checking system", "Step: Checking system"],
  ["[TAURI:PROGRESS] Downloading torch 45%", "Downloading torch 45%"],
  ["[TAURI:NEED_SUDO] libgomp1  python3-venv", "System packages needed: libgomp1, python3-venv"],
  ["[TAURI:NEED_SUDO] ", null],
  ["[TAURI:DL] backend.whl 12 of 40 MB (30%)", "Downloading backend.whl: 12 of 40 MB (30%)"],
  ["[TAURI:DL_DONE] backend.whl", "Downloaded backend.whl"],
  ["[TAURI:ERROR] Download refused", "Error: Download refused"],
  ["[TAURI:ERROR_OUTPUT] Copy failed", "Error: Copy failed"],
  ["[TAURI:ERROR_DEFAULT] Setup could not finish.", "Setup could not finish."],
  ["[TAURI:ERROR_CLEAR] retry-1", null],
  ["[TAURI:OUTPUT_CLEAR] retry-1", null],
  ["[TAURI:DIAG] platform=linux", null],
  ["[TAURI:SOMETHING_NEW] Words for the user", "Words for the user"],
  // Lines that are no markers stay as they are.
  ["Installation finished", "Installation finished"],
  ["  indented [TAURI:STEP] inside", "  indented [TAURI:STEP] inside"],
  ["[TAURI:step] lower case is no marker", "[TAURI:step] lower case is no marker"],
  ["", ""],
];

const failures = [];
for (const [line, expected] of cases) {
  const actual = installerLineText(line);
  if (actual !== expected) failures.push(`${JSON.stringify(line)}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}
if (failures.length) {
  console.log(failures.join("\n"));
  process.exit(1);
}
console.log("all installer line cases passed");

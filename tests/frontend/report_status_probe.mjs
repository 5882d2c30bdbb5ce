// Drives "Open logs folder" and "Copy report" (frontend/assets/report.js) in a
// small stand-in for the page's elements: a status line tells of the last
// action and ends with the next change of the setup's state.
// Run by report_status_integration_test.cpp with node; exits non-zero on a failure.
class Element {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.listeners = {};
    this.textContent = "";
    this.className = "";
    this.style = {};
    this.classList = {
      add: (name) => (this.className = `${this.className} ${name}`.trim()),
      remove: (name) => (this.className = this.className.split(" ").filter((c) => c !== name).join(" ")),
      contains: (name) => this.className.split(" ").includes(name),
    };
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  after(...nodes) {
    this.siblings = nodes;
  }
  setAttribute() {}
  focus() {}
  select() {}
  addEventListener(event, handler) {
    this.listeners[event] = handler;
  }
  querySelector(selector) {
    return selector === ".actions" ? actions : null;
  }
}
const actions = new Element("div");
const section = new Element("section");
globalThis.document = { createElement: (tag) => new Element(tag) };
globalThis.navigator = { userAgent: "node" };
globalThis.location = { protocol: "lumora:" };
let opens = 0;
let clipboard = null;
globalThis.window = {
  __QUON_LUMORA__: {
    invoke: async (command) => {
      if (command === "open_logs_dir") {
        opens += 1;
        if (opens === 2) throw "no file manager";
        return null;
      }
      if (command === "collect_support_diagnostics") return "report text\n";
      if (command === "plugin:clipboard-manager|write_text") {
        if (clipboard) throw clipboard;
        return null;
      }
      throw `unexpected ${command}`;
    },
    listen: async () => () => {},
  },
};
const { mountReport } = await import("./report.js");

const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}

const setup = { status: "not-installed", log: [], steps: new Set(), elevationPackages: [] };
const panel = mountReport(section, setup);
const [copy, logs] = actions.children;
const status = actions.siblings[0];
const line = () => (status.classList.contains("hidden") ? null : status.textContent);

await logs.listeners.click();
expectEqual("said", line(), "Opened the logs folder.");
// A render in the same state keeps it; the next state ends it, and so does
// every later one.
panel.render(setup);
expectEqual("same state", line(), "Opened the logs folder.");
setup.status = "installing";
panel.render(setup);
expectEqual("next state", line(), null);
setup.status = "install-error";
panel.render(setup);
expectEqual("later state", line(), null);

// A failure is a status line too.
await logs.listeners.click();
expectEqual("failure said", line(), "The logs folder could not be opened: no file manager");
setup.status = "installing";
panel.render(setup);
expectEqual("failure ended", line(), null);

await copy.listeners.click();
expectEqual("copied", line(), "Support report copied (12 characters).");
setup.status = "running";
panel.render(setup);
expectEqual("copied ended", line(), null);

// A display without a clipboard: the shell's own words, once, not the
// browser's refusal of the page's copy after it.
clipboard = "The clipboard is not available on this display.";
globalThis.navigator.clipboard = {
  writeText: async () => {
    throw new Error("The request is not allowed by the user agent or the platform in the current context.");
  },
};
await copy.listeners.click();
expectEqual("no clipboard", line(), "The report is below; copying failed: The clipboard is not available on this display.");

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("all checks passed");

// Drives the files panel's flows (frontend/assets/files.js) against a
// scripted shell: chat imports read in chunks of every size, their three
// formats and their refusals, the save command's name header, and the log
// download's one retry after a refused session. Run by
// files_flow_integration_test.cpp with node; exits non-zero on a failure.
const calls = [];
let script = {};
globalThis.window = {
  dispatchEvent() {},
  __QUON_LUMORA__: {
    invoke: async (command, args, options) => {
      calls.push({ command, args, options });
      if (!(command in script)) throw `unexpected ${command}`;
      return script[command](args, options);
    },
  },
};
globalThis.CustomEvent = class {};
globalThis.location = { protocol: "lumora:" };
const files = await import("./files.js");

const failures = [];
function expectEqual(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${name}:\n  got      ${a}\n  expected ${e}`);
}

// A chunk reader over `bytes` that answers at most `step` bytes a read.
function serve(bytes, step) {
  calls.length = 0;
  script = {
    read_native_chat_import_chunk: ({ token, offset, length }) => {
      if (token !== "t") throw "That import is no longer available -- pick the file again.";
      const end = Math.min(offset + Math.min(length, step), bytes.length);
      return bytes.slice(Math.min(offset, bytes.length), end).buffer;
    },
  };
}

async function importOf(name, content, step) {
  const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content;
  serve(bytes, step);
  try {
    return await files.readChatImport({ name, size: bytes.length, token: "t" });
  } catch (error) {
    return { error: String(error) };
  }
}

const jsonl = '{"t":"é"}\n{"t":"日本"}\r\n\n  \n{"t":3}';
const csv = 'name,text\r\n"a","x, ""y""\nz"\r\nb,\n\nc,"",extra\n';
const json = '\ufeff[{"id":1},{"id":"ü"}]';
for (const step of [1, 2, 3, 5, 7, 4096]) {
  expectEqual(`jsonl step ${step}`, await importOf("h.JSONL", jsonl, step),
              { read: new TextEncoder().encode(jsonl).length, entries: [{ t: "é" }, { t: "日本" }, { t: 3 }] });
  expectEqual(`csv step ${step}`, (await importOf("h.csv", csv, step)).entries,
              [{ name: "a", text: 'x, "y"\nz' }, { name: "b", text: "" }, { name: "c", text: "" }]);
  expectEqual(`json step ${step}`, (await importOf("h.json", json, step)).entries, [{ id: 1 }, { id: "ü" }]);
}

// Every read asks for a whole chunk at the offset reached; the empty read
// ends the import.
await importOf("h.ndjson", '{"a":1}\n', 3);
const reads = calls.map((c) => [c.args.offset, c.args.length]);
expectEqual("offsets", reads.map((r) => r[0]), [0, 3, 6, 8]);
expectEqual("lengths", [...new Set(reads.map((r) => r[1]))], [8 * 1024 * 1024]);

expectEqual("one document", (await importOf("one.json", '{"chat":[]}', 4)).entries, [{ chat: [] }]);
expectEqual("bad utf-8", await importOf("bad.json", new Uint8Array([0x5b, 0xc3, 0x28, 0x5d]), 2),
            { error: "bad.json is not valid UTF-8." });
expectEqual("cut utf-8", await importOf("cut.jsonl", new Uint8Array([0x22, 0xe6, 0x97]), 2),
            { error: "cut.jsonl is not valid UTF-8." });
expectEqual("bad line", await importOf("x.jsonl", '{"a":1}\n{"a":\n', 4), { error: "Line 2 of x.jsonl is not valid JSON." });
expectEqual("bad json", await importOf("x.json", "[1,", 4), { error: "x.json is not valid JSON." });
expectEqual("open quote", await importOf("x.csv", 'a,b\n"1,2\n', 4), { error: "x.csv ends inside a quoted field." });
serve(new Uint8Array(4), 4);
try {
  await files.readChatImport({ name: "gone.json", size: 4, token: "other" });
  failures.push("a refused read did not fail the import");
} catch (error) {
  expectEqual("refused read", error, "That import is no longer available -- pick the file again.");
}

// A whole import through the panel's action: picked, read, kept; a history
// of many entries too.
{
  const many = "1\n".repeat(300000);
  serve(new TextEncoder().encode(many), 65536);
  script.pick_native_chat_import = () => ({ name: "many.jsonl", size: many.length, token: "t" });
  const statuses = [];
  const done = await files.importChats((text) => statuses.push(text)).catch((error) => `failed: ${error}`);
  expectEqual("import action", done, "Imported 300,000 entries from many.jsonl (585.9 KiB).");
  expectEqual("kept", files.transfer.entries.length, 300000);
  expectEqual("progress", [statuses[0], statuses.at(-1)], ["Reading many.jsonl… 0 B of 585.9 KiB",
                                                           "Reading many.jsonl… 585.9 KiB of 585.9 KiB"]);
  script.pick_native_chat_import = () => null;
  expectEqual("import cancelled", await files.importChats(() => {}), "Import cancelled.");
}

// The save command: the content as raw bytes, the name as padded base64 of
// its UTF-8 bytes in the header.
script = { save_native_file: () => "café.json" };
calls.length = 0;
expectEqual("saved", await files.saveFile("café.json", new Uint8Array([104, 105])), "café.json");
expectEqual("save header", calls[0].options, { headers: { "x-morvane-default-name": "Y2Fmw6kuanNvbg==" } });
expectEqual("save body", Array.from(calls[0].args), [104, 105]);

// The log download: a refused session gets new tokens once, then the
// request is repeated with them.
function logShell(answers) {
  calls.length = 0;
  script = {
    download_logs_to_downloads: () => {
      const next = answers.shift();
      if (next.startsWith("/")) return next;
      throw next;
    },
  };
  let renewals = 0;
  const setup = {
    port: 4242,
    tokens: { accessToken: "old" },
    async authenticate() {
      renewals += 1;
      this.tokens = { accessToken: `new-${renewals}` };
    },
  };
  return { setup, renewals: () => renewals };
}
async function download(answers) {
  const { setup, renewals } = logShell(answers);
  let outcome;
  try {
    outcome = await files.downloadLogs(setup);
  } catch (error) {
    outcome = { error };
  }
  return { outcome, renewals: renewals(), args: calls.map((c) => c.args) };
}

const route = "http://127.0.0.1:4242/api/settings/debug/logs/export";
expectEqual("401 then saved", await download(["Download failed with status 401.", "/d/morvane-logs.zip"]), {
  outcome: "Logs saved to /d/morvane-logs.zip.",
  renewals: 1,
  args: [{ url: route, filename: "morvane-logs.zip", uiToken: "old" },
         { url: route, filename: "morvane-logs.zip", uiToken: "new-1" }],
});
const twice = await download(["Download failed with status 401.", "Download failed with status 401."]);
expectEqual("401 twice", [twice.outcome, twice.renewals, twice.args.length],
            [{ error: "Download failed with status 401." }, 1, 2]);
const other = await download(["Download failed with status 4011.", "/never"]);
expectEqual("other failure", [other.outcome, other.renewals, other.args.length],
            [{ error: "Download failed with status 4011." }, 0, 1]);

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("files flow: all checks passed");

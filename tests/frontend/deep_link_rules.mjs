// Runs the interface's deep-link rules outside a page: prints one JSON line
// with the outcome of every case, for deep_link_rules_integration_test.
globalThis.window = { dispatchEvent() {} };
globalThis.location = { protocol: "file:" };
const { parseDeepLink, createDeepLinkHandler, unknownLinkText } = await import(process.argv[2]);

const links = [
  "morvane://open_from_hf?model=owner/repo",
  "morvane://open_from_hf/?model=owner/repo&file=sub/model.GGUF",
  "quonlumora://open_from_hf?model=owner/repo",
  "morvane://open_from_hf?model=owner/repo&file=../x.gguf",
  "morvane://open_from_hf?model=owner/repo.git",
  "morvane://open_from_hf?model=a--b/c",
  "morvane://open_from_hf?model=owner/repo&x=1",
  "morvane://open_from_hf?model=owner/repo&model=owner/other",
  "morvane://open_from_hf?model=owner/repo#frag",
  "morvane://open_from_hf:8080?model=owner/repo",
  "morvane://user@open_from_hf?model=owner/repo",
  "morvane://open_from_hf/path?model=owner/repo",
  "https://open_from_hf?model=owner/repo",
  "morvane://open_from_hf?model=owner/repo&file=model.bin",
  "morvane://open_from_hf?model=owner/repo&file=%20model.gguf",
  "morvane://open_from_hf?model=owner/repo&file=a//b.gguf",
  "morvane://open_from_hf?model=owner/repo&file=a%5Cb.gguf",
  "morvane://open_from_hf?model=" + "a".repeat(97) + "/repo",
];
const parsed = Object.fromEntries(links.map((link) => [link, parseDeepLink(link)]));

let clock = 0;
const opened = [];
const handler = createDeepLinkHandler((link) => opened.push(link), () => clock);
const first = handler.handle(["morvane://open_from_hf?model=owner/repo"]);
clock = 1999;
const repeat = handler.handle(["morvane://open_from_hf?model=owner/repo"]);
clock = 2000;
handler.handle(["morvane://open_from_hf?model=owner/repo"]);
clock = 5000;
handler.handle(["morvane://open_from_hf?model=owner/a", "nonsense", "morvane://open_from_hf?model=owner/b"]);
const refused = handler.handle(["morvane://open_from_hf?model=owner/repo.git"]);

// Links of the program's own scheme that name nothing it opens are told.
const unknown = [];
const told = createDeepLinkHandler(() => {}, () => 0, (link) => unknown.push(link));
told.handle(["quonlumora://open_from_hf?model=owner/repo", "quonlumora://settings", "QuonLumora://open_from_hf?model=a--b/c",
             "morvane://settings", "https://example.com", "quonlumora-x://y"]);
const cut = unknownLinkText("quonlumora://" + "x".repeat(300));

console.log(JSON.stringify({ parsed, first, repeat, refused, opened, unknown, cut }));

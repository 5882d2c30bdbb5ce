// Put before every page probe of tests/gui by the tests' harness
// (gui_probe_options): the helpers all probes share.

// Waits until `test` (which may be async) holds, looking again every 20 ms;
// after `ms` milliseconds throws "<what>: not reached in <ms> ms", followed
// by what `detail` says in parentheses when it is given and says something.
const until = async (test, ms, what, detail = () => "") => {
  const deadline = performance.now() + ms;
  while (!(await test())) {
    if (performance.now() > deadline) {
      const more = detail();
      throw `${what}: not reached in ${ms} ms${more ? ` (${more})` : ""}`;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
};

// The element with this id, or null.
const $ = (id) => document.getElementById(id);


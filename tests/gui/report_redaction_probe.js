// Runs inside window "main" of the report redaction GUI test: asks the shell
// for its support report with interface log lines that hold secrets in the
// forms backends commonly log, and reports which of the secrets the report
// still shows.
(async () => {
  const report = {};
  try {
    const ipc = window.__QUON_LUMORA__;
    const planted = [
      ["token Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJndWkifQ.c2lnbmF0dXJl sent", "eyJzdWIiOiJndWkifQ"],
      ["login with basic dXNlcjpndWlwYXNz", "dXNlcjpndWlwYXNz"],
      ["claims eyJhbGciOiJub25lIn0.eyJ1c2VyIjoiZ3VpIn0.AbCdEf", "eyJ1c2VyIjoiZ3VpIn0"],
      ['{"user": "bob", "password": "gui-hunter2"}', "gui-hunter2"],
      ['{"access_token":"guiAccess123","expires_in":3600}', "guiAccess123"],
      ["api_key: guiApiKey456", "guiApiKey456"],
      ["X-Api-Key: guiHeaderKey789", "guiHeaderKey789"],
      ["passwd=guiPasswd000 retry", "guiPasswd000"],
      ["aws AKIAGUITEST0123456XY in use", "AKIAGUITEST0123456XY"],
      ["MY_SECRET=guiEnvSecret", "guiEnvSecret"],
      ["clone https://guiuser:guipass@example.com/x", "guipass"],
    ];
    const text = await ipc.invoke("collect_support_diagnostics", {
      snapshot: { status: "probe", lastUiLogLines: planted.map(([line]) => line) },
    });
    report.first_line = text.split("\n")[0];
    report.leaked = planted.filter(([, secret]) => text.includes(secret)).map(([line]) => line);
    report.tail = text
      .split("\n")
      .filter((line) => /redacted/.test(line))
      .slice(0, 20);
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_REPORT_REDACTION_PROBE " + JSON.stringify(report));
})();

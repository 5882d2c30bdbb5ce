// Runs inside window "main" of the interface texts GUI test: starts a
// sign-in whose browser cannot be opened, reports what the account block
// then says and offers while the sign-in waits, then what it says once the
// service has refused the code of the address opened by the test, and what
// it shows once the address, opened again, has signed in.
(async () => {
  const part = (name) => document.querySelector(`#account .account-${name}`);
  const shown = (name) => !part(name).closest(".hidden");
  const report = {};
  try {
    await until(() => shown("sign-in") && !part("sign-in").disabled, 60000, "sign-in offered");
    const started = performance.now();
    part("sign-in").click();
    await until(() => shown("address"), 60000, "sign-in address");
    report.seconds = (performance.now() - started) / 1000;
    report.error = part("error").textContent;
    report.state = part("state").textContent;
    report.address_shown = shown("address");
    report.address = part("url").value;
    report.sign_in_shown = shown("sign-in");
    report.cancel_shown = shown("cancel");
    part("copy").click();
    await until(() => part("copy").textContent !== "Copy address", 10000, "copy answered");
    report.copy = part("copy").textContent;
  } catch (error) {
    report.failure = String(error);
  }
  console.log("QUON_SIGN_IN_PROBE " + JSON.stringify(report));
  if (report.failure) return;

  const refused = {};
  try {
    await until(() => part("error").textContent.startsWith("The account service refused"), 120000, "code refused");
    refused.error = part("error").textContent;
    refused.error_shown = shown("error");
    refused.state = part("state").textContent;
    refused.cancel_shown = shown("cancel");
  } catch (error) {
    refused.failure = String(error);
  }
  console.log("QUON_SIGN_IN_REFUSED_PROBE " + JSON.stringify(refused));
  if (refused.failure) return;

  const done = {};
  try {
    await until(() => shown("user"), 120000, "signed in");
    done.name = part("name").textContent;
    done.address_shown = shown("address");
    done.error_shown = shown("error");
    done.cancel_shown = shown("cancel");
  } catch (error) {
    done.failure = String(error);
  }
  console.log("QUON_SIGN_IN_DONE_PROBE " + JSON.stringify(done));
})();

#include "main/command_line.hpp"
#include "main/startup.hpp"
#include "platform/framework/platform.hpp"
#include "platform/framework/test_switches.hpp"

#ifdef QUON_LUMORA_TEST_SWITCHES
#include "main/test_timings.hpp"
#include "main/test_updater.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#endif

#include <cstdio>
#include <span>

#ifdef QUON_LUMORA_TEST_SWITCHES
namespace {

namespace ql = quon_lumora;

// The variable's value; none when it is not set.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The timings QUON_LUMORA_TEST_TIMINGS asks for; a bad value is reported
// and ignored, and without the variable they are the product's.
ql::supervision::SupervisionTimings test_timings() {
    const auto text = variable("QUON_LUMORA_TEST_TIMINGS");
    if (!text) return {};
    auto parsed = ql::main::parse_test_timings(*text);
    if (!parsed) {
        // The logger is not installed yet at this point of the start-up.
        const std::string name(quon_lumora::platform::program_identity().name);
        std::fprintf(stderr, "%s: ignoring QUON_LUMORA_TEST_TIMINGS: %s\n", name.c_str(), parsed.error().c_str());
        return {};
    }
    return *parsed;
}

// Every other switch (PROTOCOL.md, tests/fakes/README.md); what each asks
// is described where TestSwitches declares it.
ql::platform::TestSwitches test_switches() {
    ql::platform::TestSwitches switches;
    switches.setup_failure = variable("QUON_LUMORA_TEST_SETUP_FAILURE").value_or("");
    switches.automation_script_path = variable("QUON_LUMORA_AUTOMATION_SCRIPT").value_or("");
    switches.automation_body_limit = variable("QUON_LUMORA_AUTOMATION_BODY_LIMIT");
    switches.permission_dialog_answer = variable("QUON_LUMORA_AUTOMATION_PERMISSION_DIALOG").value_or("");
    switches.file_dialog_answer = variable("QUON_LUMORA_AUTOMATION_FILE_DIALOG").value_or("");
    if (const auto wait = variable("QUON_LUMORA_TEST_OPENER_WAIT_MS"); wait && !wait->empty()) {
        char* end = nullptr;
        const long long ms = std::strtoll(wait->c_str(), &end, 10);
        if (*end == '\0' && ms >= 0 && ms <= 3'600'000) switches.opener_wait = std::chrono::milliseconds(ms);
    }
    if (const auto updater = variable("QUON_LUMORA_TEST_UPDATER")) {
        switches.updater = ql::main::parse_test_updater(*updater);
        if (!switches.updater) switches.updater_refusal = "Ignoring QUON_LUMORA_TEST_UPDATER: not a JSON object";
    }
    // Test builds only: a launcher's environment must not send the sign-in
    // code and the tokens of a product build to another server.
    switches.account_service_url = variable("QUON_LUMORA_ACCOUNT_SERVICE_URL");
    switches.account_client_key = variable("QUON_LUMORA_ACCOUNT_CLIENT_KEY");
    return switches;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // --help and --version answer, and an unknown option is refused, before
    // anything starts, with or without a display.
    const std::span<char* const> options(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
    if (auto answer = quon_lumora::main::command_line_answer(options, quon_lumora::platform::program_identity())) {
        std::FILE* out = answer->exit_status == 0 ? stdout : stderr;
        std::fputs(answer->text.c_str(), out);
        if (std::fflush(out) != 0) return 1;
        return answer->exit_status;
    }
    // The product's durations and behaviour. A test build may take
    // shortened durations and the test switches, read here once, before
    // anything else of the program starts; a product build has no such
    // switch, and the modules only ever see these values.
    quon_lumora::supervision::SupervisionTimings timings;
    quon_lumora::platform::TestSwitches switches;
#ifdef QUON_LUMORA_TEST_SWITCHES
    timings = test_timings();
    switches = test_switches();
#endif
    return quon_lumora::main::main_entry(
        argc, argv, [=] { return quon_lumora::platform::create_platform(argc, argv, switches); }, timings, switches);
}

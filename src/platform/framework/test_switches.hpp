// What a test build's switches ask of the program (PROTOCOL.md and
// tests/fakes/README.md name their variables). Only the entry reads them,
// once, before anything else of the program starts; it hands this value to
// the platform it creates and registers it as the application's shared
// state. A product build reads none: every default here is what it does.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quon_lumora::platform {

struct TestSwitches {
    // The set-up hook fails with this text once it has run, to show what
    // its failure does; empty, its own result stands.
    std::string setup_failure;

    // GTK: the file of a script run in window "main" for automated checks
    // of the page; empty, none runs.
    std::string automation_script_path;
    // GTK, with an automation script: a lower body limit of a call, as its
    // body-size header would be written; none, the shell's own stands.
    std::optional<std::string> automation_body_limit;
    // GTK: the answers automation gives the microphone dialog ("allow" or
    // "deny") and the file dialog ("cancel" or a path); empty, the user does.
    std::string permission_dialog_answer;
    std::string file_dialog_answer;
    // GTK: how long a worker waits for the link opener; none, the shell's
    // own limit.
    std::optional<std::chrono::milliseconds> opener_wait;

    // Headless: the desktop updater's settings for tests (a JSON object);
    // none, the build's own. A value that was not an object leaves the
    // warning to log whenever an update command would have used it.
    std::optional<nlohmann::ordered_json> updater;
    std::string updater_refusal;

    // The account service's address and client key instead of the built-in
    // ones.
    std::optional<std::string> account_service_url;
    std::optional<std::string> account_client_key;
};

}  // namespace quon_lumora::platform

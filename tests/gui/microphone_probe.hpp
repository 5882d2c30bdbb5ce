// What the microphone GUI tests share: the probe's marker, the log line of
// the question to the user, and the program's options with the dialog's
// automatic answer ("allow", "deny", or empty for none). Header-only.
#pragma once

#include "support/headless_driver.hpp"

#include <string>

namespace quon_lumora::testing::microphone_probe {

inline const std::string marker = "[webview] QUON_MICROPHONE_PROBE ";
inline const std::string asking = "Asking whether the interface may use the microphone";

inline HeadlessOptions options(const std::string& answer) {
    auto options = gui_probe_options("microphone_probe.js");
    if (!answer.empty()) options.env["QUON_LUMORA_AUTOMATION_PERMISSION_DIALOG"] = answer;
    return options;
}

}  // namespace quon_lumora::testing::microphone_probe

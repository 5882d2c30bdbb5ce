// What the page probes of the GUI tests say in a program's log: the JSON a
// probe logged after its marker the n-th time. Header-only, for the GUI tests.
#pragma once

#include "support/eventually.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quon_lumora::testing::page_log {

// The JSON after `marker` on its line the `index`-th time (from 1) it
// appears; a test failure and null when it does not within `limit`.
inline Json nth_report(HeadlessApp& app, const std::string& marker, std::size_t index,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    Json report;
    const bool came = eventually(
        [&] {
            const std::string log = app.stderr_text();
            std::size_t at = std::string::npos;
            for (std::size_t seen = 0, from = 0; seen < index; ++seen, from = at + marker.size()) {
                if ((at = log.find(marker, from)) == std::string::npos) return false;
            }
            const auto end = log.find('\n', at);
            if (end == std::string::npos) return false;
            report = Json::parse(log.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
            return true;
        },
        limit);
    if (!came) ADD_FAILURE() << "no report " << index << " after " << marker << "; log:\n" << app.stderr_text();
    return report;
}

}  // namespace quon_lumora::testing::page_log

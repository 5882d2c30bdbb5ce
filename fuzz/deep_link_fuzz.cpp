// Links that reach a running program from outside: the hand-over message a
// later launch sends over the instance socket (any local process can
// connect), and the arguments of a launch. The links among them are what the
// deep-link plug-in keeps and hands to the page.
//
// Input: a hand-over message; the same bytes split at NUL also serve as a
// launch's argument vector.
//
// Properties: nothing crashes; the links picked are exactly the arguments
// (the program's path aside) whose scheme is the application's, compared
// without case, in their order.
#include "fuzz_support.hpp"
#include "platform/framework/deep_link.hpp"
#include "platform/framework/single_instance.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace platform = quon_lumora::platform;

// The application's scheme.
const std::vector<std::string> schemes{"quonlumora"};

bool is_link(std::string_view candidate) {
    for (const auto& scheme : schemes) {
        if (candidate.size() <= scheme.size() || candidate[scheme.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) {
            char c = candidate[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

void check_links(const std::vector<std::string>& args) {
    const auto links = platform::deep_link::links_in(args, schemes);
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (is_link(args[i])) expected.push_back(args[i]);
    }
    FUZZ_CHECK(links == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = quon_lumora::fuzz::as_text(data, size);
    if (auto hand_over = platform::parse_hand_over(text)) {
        check_links(hand_over->args);
    } else {
        FUZZ_CHECK(!hand_over.error().empty());
    }

    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            args.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    check_links(args);
    return 0;
}

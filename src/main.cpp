#include "main/command_line.hpp"
#include "main/startup.hpp"
#include "main/test_timings.hpp"
#include "platform/framework/platform.hpp"

#include <cstdio>
#include <span>

int main(int argc, char** argv) {
    // --help and --version answer before anything starts, with or without a
    // display.
    const std::span<char* const> options(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
    if (auto answer = quon_lumora::main::informational_answer(options, quon_lumora::platform::program_identity())) {
        std::fputs(answer->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The product's durations. A test build may take shortened ones, read
    // before anything else of the program starts; a product build has no
    // such switch.
    quon_lumora::supervision::SupervisionTimings timings;
#ifdef QUON_LUMORA_TEST_SWITCHES
    timings = quon_lumora::main::test_timings_from_environment();
#endif
    return quon_lumora::main::main_entry(
        argc, argv, [=] { return quon_lumora::platform::create_platform(argc, argv); }, timings);
}

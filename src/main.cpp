#include "main/command_line.hpp"
#include "main/startup.hpp"
#include "main/test_timings.hpp"
#include "platform/framework/platform.hpp"

#include <cstdio>
#include <span>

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

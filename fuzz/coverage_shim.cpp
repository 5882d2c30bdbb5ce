// Edge coverage for libFuzzer from GCC-built code.
//
// GCC offers -fsanitize-coverage=trace-pc (a call at the start of every basic
// block) and trace-cmp, but not the guard or inline-counter forms libFuzzer
// reads its coverage from. libFuzzer does read any counters placed in the
// "__libfuzzer_extra_counters" section as features, so every basic block
// bumps a counter there, chosen by a hash of its return address. The
// comparison callbacks of trace-cmp are libFuzzer's own, except the two for
// floating-point operands, which it lacks.
//
// The runtime's own __sanitizer_cov_trace_pc (a stub that ends the process)
// is weakened when the build copies the archive, so the one below wins.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t counter_slots = std::size_t{1} << 16;

// Slots a block has ever touched, for the closing coverage line; the
// counters themselves are cleared by libFuzzer before every run.
std::uint8_t ever_touched[counter_slots / 8];
std::size_t touched_slots = 0;

void report_coverage() {
    if (std::getenv("QUON_LUMORA_FUZZ_QUIET") == nullptr)
        std::fprintf(stderr, "coverage: %zu blocks (of %zu counter slots)\n", touched_slots, counter_slots);
}

}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t quon_lumora_fuzz_counters[counter_slots];

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15ull;
    const std::size_t slot = (pc >> 40) & (counter_slots - 1);
    std::uint8_t& counter = quon_lumora_fuzz_counters[slot];
    // Saturates: a wrapped counter would read as a block not run.
    if (counter != 0xFF) ++counter;
    if (counter == 1) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (slot & 7));
        if ((ever_touched[slot >> 3] & bit) == 0) {
            ever_touched[slot >> 3] |= bit;
            ++touched_slots;
        }
    }
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

// Printed when libFuzzer ends normally (its time or run limit, a merge).
struct CoverageReport {
    CoverageReport() { std::atexit(report_coverage); }
} coverage_report;

}  // namespace

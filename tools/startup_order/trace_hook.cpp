// Linked into a build compiled with -finstrument-functions by
// tools/startup-order.sh, never into a program that ships: records the
// first entry of every function, in order, and ten seconds after the start
// writes their offsets in the program's file (one hexadecimal number a
// line) to the file $QUON_LUMORA_STARTUP_TRACE.
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned slots = 1U << 20;
std::atomic<void*> seen[slots];
void* first_order[slots];
std::atomic<unsigned> entries{0};

__attribute__((no_instrument_function)) int program_base(dl_phdr_info* info, size_t, void* base) {
    *static_cast<ElfW(Addr)*>(base) = info->dlpi_addr;  // the first object is the program
    return 1;
}

__attribute__((no_instrument_function)) void* write_trace(void*) {
    sleep(10);
    ElfW(Addr) base = 0;
    dl_iterate_phdr(program_base, &base);
    const char* path = std::getenv("QUON_LUMORA_STARTUP_TRACE");
    FILE* out = path != nullptr ? std::fopen(path, "we") : nullptr;
    if (out == nullptr) return nullptr;
    const unsigned count = std::min(entries.load(), slots);
    for (unsigned i = 0; i < count; ++i)
        std::fprintf(out, "%lx\n", static_cast<unsigned long>(reinterpret_cast<ElfW(Addr)>(first_order[i]) - base));
    std::fclose(out);
    return nullptr;
}

__attribute__((constructor(101), no_instrument_function)) void start_writer() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, write_trace, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*) {
    unsigned at = static_cast<unsigned>((reinterpret_cast<unsigned long>(function) >> 4) * 2654435761U) & (slots - 1);
    for (;;) {
        void* held = seen[at].load(std::memory_order_relaxed);
        if (held == function) return;
        if (held == nullptr) {
            if (seen[at].compare_exchange_strong(held, function)) {
                const unsigned index = entries.fetch_add(1);
                if (index < slots) first_order[index] = function;
                return;
            }
            if (held == function) return;
        }
        at = (at + 1) & (slots - 1);
    }
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}

#include "platform/posix/random.hpp"

#include "platform/posix/process.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quon_lumora::posix {

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Up to 256 bytes come whole once the pool is ready; a larger ask may
        // be cut short by a signal, and is then finished.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("the system random source failed: " + errno_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

void fill_random_or_abort(std::span<std::uint8_t> out) {
    if (auto filled = fill_random(out); !filled) {
        std::fprintf(stderr, "%s\n", filled.error().c_str());
        std::abort();
    }
}

}  // namespace quon_lumora::posix

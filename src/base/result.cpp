#include "base/result.hpp"

#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace quon_lumora::result_detail {

void broken_promise(std::string_view reason, std::string_view error) noexcept {
    log::error("A step that cannot fail failed ({}): {}", reason, error);
    // A build with the tests stops at the fault, so a test sees it; a user's
    // run goes on, as it would have had the failure been dropped unseen.
#ifdef QUON_LUMORA_STRICT_DISCARDS
    std::fprintf(stderr, "A step that cannot fail failed (%.*s): %.*s\n", static_cast<int>(reason.size()),
                 reason.data(), static_cast<int>(error.size()), error.data());
    std::abort();
#endif
}

}  // namespace quon_lumora::result_detail

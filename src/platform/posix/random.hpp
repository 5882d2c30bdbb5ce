// Bytes from the kernel's random source, for tokens, secrets and nonces.
// Drawn with getrandom: the kernel's pool is what any library would seed
// from, and a process that only needs a token never has to start one.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <span>

namespace quon_lumora::posix {

// Fills `out`; fails with the system's text when the source cannot be read.
Status fill_random(std::span<std::uint8_t> out);

// The same for what cannot do without: a guessable token, secret or nonce
// would let others in, so a process that cannot draw one ends.
void fill_random_or_abort(std::span<std::uint8_t> out);

}  // namespace quon_lumora::posix

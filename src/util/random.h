// Bytes from the system's cryptographic random source, for tokens,
// suggested passwords and salts.
#pragma once

#include <cstddef>

namespace fh {

// Fills n bytes at into; waits (briefly, only at boot) until the source is ready.
void randomBytes(void* into, size_t n);

}  // namespace fh

/*
 * Keeps asking getrandom for the remainder until the buffer is full, since one call may return
 * fewer bytes.
 */
#include "util/random.h"

#include <sys/random.h>

namespace fh {

void randomBytes(void* into, size_t n) {
  auto* p = static_cast<unsigned char*>(into);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
}

}  // namespace fh

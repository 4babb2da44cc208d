#include "foundation/init.h"

#include <malloc.h>

#include <mutex>

#include "foundation/constants.h"

namespace karvost::foundation {

void initialize() {
  static std::once_flag once;
  // A failure (for instance a missing modification table) propagates and
  // leaves the flag unset, so nothing runs on half-built tables.
  std::call_once(once, [] { initialize_constants(); });
}

void keep_large_allocations_on_the_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

}  // namespace karvost::foundation

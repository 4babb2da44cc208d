#include "foundation/init.h"

#include <mutex>

#include "foundation/constants.h"

namespace karvost::foundation {

void initialize() {
  static std::once_flag once;
  // A failure (for instance a missing modification table) propagates and
  // leaves the flag unset, so nothing runs on half-built tables.
  std::call_once(once, [] { initialize_constants(); });
}

}  // namespace karvost::foundation

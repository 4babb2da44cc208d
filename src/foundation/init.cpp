#include "foundation/init.h"

#include <mutex>

namespace karvost::foundation {

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
  });
}

}  // namespace karvost::foundation

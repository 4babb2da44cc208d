#pragma once
// The tensor library's thread count, set for a scope.
//
//   {
//     auto threads = set_torch_n_threads(settings.general.n_threads);
//     train(...);   // runs with that many intra-op threads
//   }               // the former count is back, also after an exception
#include "foundation/errors.h"

namespace karvost::foundation {

class TorchThreadsScope {
 public:
  // Remembers the current intra-op thread count and sets `n_threads`
  // (ValueError unless it is positive).
  explicit TorchThreadsScope(int n_threads);
  // Restores the remembered count.
  ~TorchThreadsScope();
  TorchThreadsScope(const TorchThreadsScope&) = delete;
  TorchThreadsScope& operator=(const TorchThreadsScope&) = delete;

  int previous() const noexcept { return previous_; }

 private:
  int previous_;
};

// The scope as a value: auto scope = set_torch_n_threads(4);
[[nodiscard]] inline TorchThreadsScope set_torch_n_threads(int n_threads) {
  return TorchThreadsScope(n_threads);
}

// The tensor library's current intra-op thread count.
int get_torch_n_threads();

}  // namespace karvost::foundation

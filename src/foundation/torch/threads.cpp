#include "foundation/torch/threads.h"

#include <ATen/Parallel.h>
#include <fmt/format.h>

namespace karvost::foundation {

namespace {
int checked(int n_threads) {
  if (n_threads <= 0)
    throw ValueError(fmt::format("The thread count must be positive, not {}", n_threads));
  return n_threads;
}
}  // namespace

TorchThreadsScope::TorchThreadsScope(int n_threads) : previous_(at::get_num_threads()) {
  at::set_num_threads(checked(n_threads));
}

TorchThreadsScope::~TorchThreadsScope() {
  try {
    at::set_num_threads(previous_);
  } catch (...) {
    // A destructor must not throw; the count stays as it is.
  }
}

int get_torch_n_threads() { return at::get_num_threads(); }

}  // namespace karvost::foundation

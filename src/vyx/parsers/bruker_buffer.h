#pragma once
// Whole-run arrays of a timsTOF run: allocated once at their final size,
// written by the threads that fill them, then handed out read-only as
// SharedArray views.
//
// Large buffers come straight from anonymous memory maps, which are zero
// on first touch, and ask the kernel for transparent huge pages: a run of a
// few GB would otherwise take a page fault per 4 KiB on its first pass.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "foundation/array.h"

namespace karvost::vyx {

template <typename T>
class RunBuffer {
 public:
  // `n` elements; zero-filled when `zero` (mapped buffers always are).
  explicit RunBuffer(std::size_t n, bool zero = false) : size_(n) {
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    if (bytes >= kMapThreshold) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
      data_ = std::shared_ptr<T>(static_cast<T*>(p), [bytes](T* q) { ::munmap(q, bytes); });
    } else {
      T* p = zero ? new T[std::max<std::size_t>(n, 1)]() : new T[std::max<std::size_t>(n, 1)];
      data_ = std::shared_ptr<T>(p, [](T* q) { delete[] q; });
    }
  }
  T* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::span<T> span() const noexcept { return {data_.get(), size_}; }
  SharedArray<T> share() const { return SharedArray<T>(data_, data_.get(), size_); }
  // The first `n` elements (n <= size()), sharing the buffer.
  SharedArray<T> share(std::size_t n) const { return SharedArray<T>(data_, data_.get(), std::min(n, size_)); }

 private:
  static constexpr std::size_t kMapThreshold = std::size_t{4} << 20;
  std::shared_ptr<T> data_;
  std::size_t size_ = 0;
};

}  // namespace karvost::vyx

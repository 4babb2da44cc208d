#pragma once
// Helpers shared by the table's source files (not part of its interface).
#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "foundation/table.h"

namespace karvost::foundation::table_internal {

template <typename D>
struct is_list_data : std::false_type {};
template <typename T>
struct is_list_data<ListData<T>> : std::true_type {};
template <typename D>
inline constexpr bool is_list_data_v = is_list_data<D>::value;

// The stored element of a missing value.
template <typename T>
T missing_value() {
  if constexpr (std::is_floating_point_v<T>)
    return std::numeric_limits<T>::quiet_NaN();
  else
    return T{};
}

// Runs fn(lo, hi) over [0, n) in chunks, in parallel when n is large.
template <typename Fn>
void parallel_chunks(std::size_t n, Fn&& fn, std::size_t grain = 1 << 16) {
  if (n <= grain) {
    if (n) fn(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

// An empty column of the given type.
inline ColumnData make_empty(DType type) {
  ColumnData out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(type) == I ? (out.emplace<I>(), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<ColumnData>>{});
  return out;
}

// True when row i of a column holds no usable value (missing or NaN).
template <typename T>
inline bool is_absent(const Column& c, const std::vector<T>& v, std::size_t i) {
  if (!c.is_valid(i)) return true;
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v[i]);
  return false;
}

inline bool is_absent(const Column& c, const DictText&, std::size_t i) { return !c.is_valid(i); }

// Per row of a dictionary column, the rank of its text among the
// dictionary's texts (equal texts share a rank): sorting or grouping by the
// ranks is sorting or grouping by the texts.
std::vector<std::uint32_t> dictionary_ranks(const DictText& d);

// Allocator of the large scratch buffers of sort and join. Elements are
// left uninitialised on resize (every buffer is written in full before it
// is read), and blocks of 4 MiB and more are 2 MiB-aligned and marked for
// transparent huge pages: fresh memory then costs one page fault per 2 MiB
// instead of one per 4 KiB, which dominates the cost of a sort on systems
// where faults are slow.
template <typename T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <typename U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}

  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < 2 * kHuge)
      ::operator delete(p);
    else
      std::free(p);
  }
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const BufferAllocator<U>&) const noexcept {
    return true;
  }
};
template <typename T>
using Buffer = std::vector<T, BufferAllocator<T>>;

// take without the bounds check (rows of -1 give missing values).
Column take_unchecked(const Column& column, std::span<const std::int64_t> rows);
Table take_rows_unchecked(const Table& table, std::span<const std::int64_t> rows);
std::vector<std::int64_t> mask_to_rows(std::span<const std::uint8_t> mask);

}  // namespace karvost::foundation::table_internal

#pragma once
// Read-only arrays that share their storage.
//
// The spectra model never writes a peak array after it is built, so cuts,
// sub-maps and stored maps can all point into one buffer: an owned vector, or
// a read-only memory map of a container file. `SharedArray` is such a view: a
// pointer and a length plus a keep-alive handle of whatever owns the bytes.
// `NDArray` adds a row-major shape on top of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace karvost {

template <typename T>
class SharedArray {
 public:
  using value_type = T;

  SharedArray() = default;
  // A view of `size` elements at `data`, kept valid by `owner`.
  SharedArray(std::shared_ptr<const void> owner, const T* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // Takes ownership of a vector.
  SharedArray(std::vector<T> values) {  // NOLINT(google-explicit-constructor)
    auto holder = std::make_shared<const std::vector<T>>(std::move(values));
    data_ = holder->data();
    size_ = holder->size();
    owner_ = std::move(holder);
  }
  SharedArray(std::initializer_list<T> values) : SharedArray(std::vector<T>(values)) {}

  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("SharedArray index out of range");
    return data_[i];
  }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  const T& front() const { return at(0); }
  const T& back() const { return at(size_ - 1); }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  operator std::span<const T>() const noexcept { return span(); }  // NOLINT

  // Elements [start, stop), sharing storage. Bounds are clamped like a
  // slice: stop beyond the end is the end, start beyond stop is empty.
  SharedArray slice(std::size_t start, std::size_t stop) const {
    stop = std::min(stop, size_);
    start = std::min(start, stop);
    return SharedArray(owner_, data_ + start, stop - start);
  }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  // The keep-alive handle (the owning vector or memory map).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
  // True when both views point at the same elements of the same storage.
  bool same_storage(const SharedArray& other) const noexcept {
    return data_ == other.data_ && size_ == other.size_;
  }

 private:
  std::shared_ptr<const void> owner_;
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// A read-only row-major n-dimensional array over shared storage.
template <typename T>
class NDArray {
 public:
  NDArray() = default;
  NDArray(SharedArray<T> data, std::vector<std::int64_t> shape)
      : data_(std::move(data)), shape_(std::move(shape)) {
    if (static_cast<std::size_t>(element_count(shape_)) != data_.size())
      throw std::invalid_argument("NDArray shape does not match its data size");
  }
  NDArray(std::vector<T> values, std::vector<std::int64_t> shape)
      : NDArray(SharedArray<T>(std::move(values)), std::move(shape)) {}

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  std::int64_t dim(std::size_t axis) const { return shape_.at(axis); }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::size_t size() const noexcept { return data_.size(); }
  const T* data() const noexcept { return data_.data(); }
  const SharedArray<T>& flat() const noexcept { return data_; }

  // Element at a full index (row-major), unchecked beyond a debug assert.
  template <typename... I>
  const T& operator()(I... idx) const noexcept {
    std::int64_t index[] = {static_cast<std::int64_t>(idx)...};
    std::int64_t off = 0;
    for (std::size_t a = 0; a < sizeof...(I); ++a) off = off * shape_[a] + index[a];
    return data_[static_cast<std::size_t>(off)];
  }

  static std::int64_t element_count(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  }

 private:
  SharedArray<T> data_;
  std::vector<std::int64_t> shape_;
};

}  // namespace karvost

// A fixed-size array of trivial elements whose first element sits on an Align-byte boundary
// whatever the heap gives: the storage is over-allocated by Align - 1 bytes and the elements start
// at the first boundary inside it. The vector kernel reads its tables with aligned loads, and the
// 32-bit Windows heap guarantees only 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace fpsensor::imaging {

template <typename T, std::size_t Align>
class AlignedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0);

 public:
  AlignedArray() = default;
  // count value-initialised (zero) elements.
  explicit AlignedArray(std::size_t count) { Allocate(count); }
  AlignedArray(const AlignedArray& other) { *this = other; }
  AlignedArray& operator=(const AlignedArray& other) {
    if (this != &other) {
      Allocate(other.size_);
      if (size_ != 0) {
        std::memcpy(static_cast<void*>(data_), other.data_, size_ * sizeof(T));
      }
    }
    return *this;
  }
  AlignedArray(AlignedArray&& other) noexcept { *this = std::move(other); }
  AlignedArray& operator=(AlignedArray&& other) noexcept {
    storage_ = std::move(other.storage_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
  }
  ~AlignedArray() = default;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void Allocate(std::size_t count) {
    storage_.reset();
    data_ = nullptr;
    size_ = 0;
    if (count == 0) {
      return;
    }
    const std::size_t bytes = count * sizeof(T) + Align - 1;
    storage_ = std::make_unique<std::byte[]>(bytes);  // zero-filled
    void* start = storage_.get();
    std::size_t space = bytes;
    start = std::align(Align, count * sizeof(T), start, space);
    data_ = static_cast<T*>(start);
    std::uninitialized_value_construct_n(data_, count);
    size_ = count;
  }

  std::unique_ptr<std::byte[]> storage_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace fpsensor::imaging

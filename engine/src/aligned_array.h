// AlignedArray: 64-byte aligned storage of `count` value-initialised (zeroed) T, sized once:
// the runtime's output buffers and the Silero executor's weights and scratch, which vector
// kernels read.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrawl::extensions::onnx {

template <typename T>
class AlignedArray {
 public:
  AlignedArray() = default;
  explicit AlignedArray(std::size_t count)
      : data_(static_cast<T*>(::operator new(count * sizeof(T), kAlignment))), size_(count) {
    std::uninitialized_value_construct_n(data_, size_);
  }
  AlignedArray(AlignedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedArray& operator=(AlignedArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;
  ~AlignedArray() {
    if (data_ != nullptr) ::operator delete(data_, kAlignment);
  }
  T* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed one by one");
  static constexpr std::align_val_t kAlignment{64};
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace silero {
using AlignedFloats = AlignedArray<float>;
}  // namespace silero

}  // namespace kestrawl::extensions::onnx

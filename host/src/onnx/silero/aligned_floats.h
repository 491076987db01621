// AlignedFloats: the executor's weight and scratch storage.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace kestrawl::extensions::onnx::silero {

// 64-byte aligned floats, zero-initialised, sized once.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  // A count of 0 allocates nothing and leaves data() null.
  explicit AlignedFloats(std::size_t count)
      : data_(count == 0 ? nullptr
                         : static_cast<float*>(::operator new(count * sizeof(float), kAlignment))),
        size_(count) {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = 0.0f;
  }
  AlignedFloats(AlignedFloats&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  // Swaps rather than frees: the old buffer moves to `other` and is released by its destructor,
  // and assigning an object to itself changes nothing.
  AlignedFloats& operator=(AlignedFloats&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats() {
    // Memory from the aligned operator new must go back through the delete that takes the same
    // alignment.
    if (data_ != nullptr) ::operator delete(data_, kAlignment);
  }
  // Const applies to the pointer only; the floats stay writable through a const object.
  float* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::align_val_t kAlignment{64};
  float* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrawl::extensions::onnx::silero

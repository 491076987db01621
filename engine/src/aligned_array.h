// AlignedArray: 64-byte aligned storage of `count` value-initialised (zeroed) T, sized once:
// the runtime's output buffers and the Silero executor's weights and scratch, which vector
// kernels read.
//
// A large array of numbers (kMappedBytes and up: a network's weights) is its own mapping, its
// pages zeroed and mapped by the kernel in one call (MAP_POPULATE) rather than one page fault at
// a time as it is first written: on a virtual machine a fault costs microseconds, and a
// network's weights are hundreds of pages, a good part of a short process's start.
#pragma once

#include <sys/mman.h>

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
  explicit AlignedArray(std::size_t count) : size_(count) {
    if (count > kMaxCount) throw std::bad_array_new_length();
    if (mapped()) {
      void* pages = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<T*>(pages);  // zeroed: value-initialised numbers
      return;
    }
    data_ = static_cast<T*>(::operator new(bytes(), kAlignment));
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
    if (data_ == nullptr) return;
    if (mapped()) {
      ::munmap(data_, bytes());
    } else {
      ::operator delete(data_, kAlignment);
    }
  }
  T* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed one by one");
  static constexpr std::align_val_t kAlignment{64};
  static constexpr std::size_t kMappedBytes = std::size_t{1} << 16;
  static constexpr std::size_t kMaxCount = ~std::size_t{0} / sizeof(T);
  std::size_t bytes() const { return size_ * sizeof(T); }
  // Pages are aligned far beyond kAlignment, and zero bytes are zero numbers.
  bool mapped() const { return std::is_arithmetic_v<T> && bytes() >= kMappedBytes; }
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace silero {
using AlignedFloats = AlignedArray<float>;
}  // namespace silero

}  // namespace kestrawl::extensions::onnx

// ReadMostly<T>: a value that readers on any thread, the audio thread among them, take without a
// lock, an allocation or a free, and that writers replace as a whole.
//
// A reader pins the value with a Reader for as long as it uses it. A writer publishes a new value
// with a pointer exchange and retires the old one; it frees retired values once it sees no reader
// at all, at that publish or a later one (or in the destructor), so a value is never freed while a
// reader may hold it, and never by a reader. Memory held by retired values is bounded by the
// publishes made while readers were busy.
//
// Why this is safe: a reader counts itself in, then loads the pointer; a writer swaps the pointer,
// then reads the count (all sequentially consistent). A reader that loaded the old pointer counted
// itself in before the swap, so the writer sees it unless it has left, and its leaving (a
// release) happens before the writer frees (an acquire).
//
// Threads: Reader [any thread]; publish and current [writers, serialised by the caller].
#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace kestrawl {

template <typename T>
class ReadMostly {
 public:
  explicit ReadMostly(std::unique_ptr<const T> initial) : current_(initial.release()) {}
  ~ReadMostly() { delete current_.load(); }
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  class Reader {
   public:
    explicit Reader(const ReadMostly& slot) : slot_(slot) {
      slot_.readers_.fetch_add(1);
      value_ = slot_.current_.load();
    }
    ~Reader() { slot_.readers_.fetch_sub(1, std::memory_order_release); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    const ReadMostly& slot_;
    const T* value_;
  };

  // The value now published. [writers]
  const T& current() const { return *current_.load(); }

  // Publishes `next`; frees the values retired so far when no reader holds any. [writers]
  void publish(std::unique_ptr<const T> next) {
    retired_.emplace_back(current_.exchange(next.release()));
    if (readers_.load() == 0) retired_.clear();
  }

 private:
  std::atomic<const T*> current_;
  mutable std::atomic<unsigned> readers_{0};
  std::vector<std::unique_ptr<const T>> retired_;
};

}  // namespace kestrawl

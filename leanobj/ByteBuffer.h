// A growable run of bytes that is never zero-filled: the input block the
// streaming rescale reads into and the output each worker writes to.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace leanobj {

class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  // Keeps the first `size` bytes (no more than it holds).
  void Truncate(std::size_t size) { size_ = size; }

  // Where `room` more bytes can go; Commit says how many went there.
  // Throws std::bad_alloc when it cannot grow.
  char* Reserve(std::size_t room) {
    if (capacity_ - size_ < room) Grow(size_ + room);
    return data_.get() + size_;
  }
  void Commit(std::size_t written) { size_ += written; }

  void Append(const char* bytes, std::size_t count) {
    if (count == 0) return;  // `bytes` may then be null, as an empty buffer's
    std::memcpy(Reserve(count), bytes, count);
    size_ += count;
  }

  // Grows to hold at least `needed` bytes, by half again at the least, so
  // that appending line by line stays linear.
  void Grow(std::size_t needed) {
    std::size_t capacity = capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace leanobj

// A growable run of bytes that is never zero-filled: the input block the
// streaming rescale reads into and the output each worker writes to.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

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
    if (capacity_ - size_ < room) MakeRoom(room);
    return data_.get() + size_;
  }
  void Commit(std::size_t written) { size_ += written; }

  // A fixed buffer never grows: where it would have to, it is marked
  // overflowed and what follows is written over its first bytes, so that
  // the writing goes on to its end with nothing allocated and nothing
  // thrown (a throw allocates its exception). What it then holds is
  // garbage. A helper thread's output is fixed: memory it took would come
  // from a malloc arena of its own, whose address space outlives the call.
  void Fix(bool fixed) {
    fixed_ = fixed;
    overflowed_ = false;
  }
  bool fixed() const { return fixed_; }
  bool overflowed() const { return overflowed_; }
  void Overflow() { overflowed_ = true; }

  void Append(const char* bytes, std::size_t count) {
    if (count == 0) return;  // `bytes` may then be null, as an empty buffer's
    std::memcpy(Reserve(count), bytes, count);
    size_ += count;
  }

  // Grows to hold at least `needed` bytes, by half again at the least, so
  // that appending line by line stays linear.
  void Grow(std::size_t needed) {
    if (fixed_) {
      // More than its whole capacity at once: no room to write over.
      overflowed_ = true;
      throw std::bad_alloc();
    }
    std::size_t capacity = capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

 private:
  // Room for `room` more bytes, made when there is too little.
  void MakeRoom(std::size_t room) {
    if (fixed_ && room <= capacity_) {
      overflowed_ = true;
      size_ = 0;
      return;
    }
    Grow(size_ + room);
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool fixed_ = false;
  bool overflowed_ = false;
};

}  // namespace leanobj

#pragma once
// A fixed-capacity circular buffer: pushing onto a full one drops the oldest entry. The
// controller's histories are a few dozen entries at most, so nothing here allocates.

#include <array>
#include <cassert>
#include <cstddef>

namespace tq::core::rate_control {

template <class T, std::size_t N>
class Ring {
 public:
  void push(const T& v) {
    if (size_ == N) {
      head_ = (head_ + 1) % N;
      --size_;
    }
    items_[(head_ + size_) % N] = v;
    ++size_;
  }
  void pop_oldest() {
    assert(size_ > 0);
    head_ = (head_ + 1) % N;
    --size_;
  }
  void clear() { head_ = size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  static constexpr std::size_t capacity() { return N; }
  // Index 0 is the oldest entry.
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % N]; }
  T& operator[](std::size_t i) { return items_[(head_ + i) % N]; }
  const T& oldest() const { return (*this)[0]; }
  const T& newest() const { return (*this)[size_ - 1]; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tq::core::rate_control

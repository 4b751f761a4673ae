#pragma once
// The foundation's dynamic array {begin, end, capacity end}. Storage comes from the allocator pair
// and is never resized in place; a full array grows to twice its capacity plus one. Every size
// computation is checked in 32 bits. A growth that fails (memory, a throwing element copy) leaves
// the array as it was.
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/SafeInteger.h"

namespace qx::kel {

template <class T>
class Vector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = T const*;
  using size_type = uint32_t;

  Vector() noexcept = default;

  Vector(Vector const& other) {
    size_type const n = other.size();
    if (n == 0) return;
    T* storage = Allocate(n);
    T* built = storage;
    try {
      for (T const* p = other.begin_; p != other.end_; ++p, ++built) ::new (static_cast<void*>(built)) T(*p);
    } catch (...) {
      DestroyRange(storage, built);
      DllFree(storage);
      throw;
    }
    begin_ = storage;
    end_ = built;
    capEnd_ = storage + n;
  }

  Vector(Vector&& other) noexcept { swap(other); }

  Vector& operator=(Vector const& other) {
    if (this != &other) {
      Vector copy(other);
      swap(copy);
    }
    return *this;
  }

  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      Vector gone(std::move(other));
      swap(gone);
    }
    return *this;
  }

  ~Vector() { Release(begin_, end_); }

  iterator begin() noexcept { return begin_; }
  iterator end() noexcept { return end_; }
  const_iterator begin() const noexcept { return begin_; }
  const_iterator end() const noexcept { return end_; }
  T* data() noexcept { return begin_; }
  T const* data() const noexcept { return begin_; }

  size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
  size_type capacity() const noexcept { return static_cast<size_type>(capEnd_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }

  // Unchecked, as the array's users index only below size().
  T& operator[](size_type i) noexcept { return begin_[i]; }
  T const& operator[](size_type i) const noexcept { return begin_[i]; }
  T& front() noexcept { return *begin_; }
  T const& front() const noexcept { return *begin_; }
  T& back() noexcept { return end_[-1]; }
  T const& back() const noexcept { return end_[-1]; }

  void swap(Vector& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(capEnd_, other.capEnd_);
  }

  void push_back(T const& value) {
    if (end_ != capEnd_) {
      ::new (static_cast<void*>(end_)) T(value);
      ++end_;
      return;
    }
    // The value may live in this array: it is copied into the new storage before the old
    // storage goes.
    size_type const n = size();
    size_type const newCap = NextCapacity();
    T* storage = Allocate(newCap);
    try {
      ::new (static_cast<void*>(storage + n)) T(value);
    } catch (...) {
      DllFree(storage);
      throw;
    }
    try {
      CopyInto(begin_, end_, storage);
    } catch (...) {
      storage[n].~T();
      DllFree(storage);
      throw;
    }
    Adopt(storage, n + 1, newCap);
  }

  // Inserts a copy of value before pos; answers the position of the new element. The value is
  // copied first, so a value that refers into this array is inserted as it was.
  iterator insert(iterator pos, T const& value) {
    size_type const index = static_cast<size_type>(pos - begin_);
    T copy(value);
    if (end_ == capEnd_) Grow(NextCapacity());
    pos = begin_ + index;
    if (pos == end_) {
      ::new (static_cast<void*>(end_)) T(std::move(copy));
      ++end_;
      return pos;
    }
    // Move the tail up by one slot, last element first.
    ::new (static_cast<void*>(end_)) T(std::move(end_[-1]));
    ++end_;
    for (T* p = end_ - 2; p != pos; --p) *p = std::move(p[-1]);
    *pos = std::move(copy);
    return pos;
  }

  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    T* dst = first;
    for (T* src = last; src != end_; ++src, ++dst) *dst = std::move(*src);
    DestroyRange(dst, end_);
    end_ = dst;
    return first;
  }

  iterator erase(iterator pos) { return erase(pos, pos + 1); }

  void reserve(size_type n) {
    if (n <= capacity()) return;
    Grow(n);
  }

  void resize(size_type n, T const& prototype = T()) {
    size_type const old = size();
    if (n == old) return;
    if (n < old) {
      DestroyRange(begin_ + n, end_);
      end_ = begin_ + n;
      return;
    }
    // The new elements are made before the old ones move: the prototype may be one of them.
    T* storage = Allocate(n);
    T* built = storage + old;
    try {
      for (; built != storage + n; ++built) ::new (static_cast<void*>(built)) T(prototype);
      CopyInto(begin_, end_, storage);
    } catch (...) {
      DestroyRange(storage + old, built);
      DllFree(storage);
      throw;
    }
    Adopt(storage, n, n);
  }

 private:
  // Twice the capacity plus one; the doubling is skipped from 0x80000000 on, and the +1 is
  // checked, so a capacity of 0xFFFFFFFF cannot grow.
  size_type NextCapacity() const {
    size_type const c = capacity();
    uint64_t const d = c < 0x80000000u ? uint64_t{2} * c : c;
    return SafeAdd(d, 1);
  }

  static T* Allocate(size_type count) {
    return static_cast<T*>(DllAlloc(SafeMultiply(count, sizeof(T))));
  }

  static void DestroyRange(T* first, T* last) noexcept {
    for (; first != last; ++first) first->~T();
  }

  static void Release(T* first, T* last) noexcept {
    DestroyRange(first, last);
    DllFree(first);
  }

  // Copies (or, where that cannot fail, moves) [first, last) into raw storage; on a failure the
  // elements already made are destroyed and the failure passes on.
  static T* CopyInto(T* first, T* last, T* out) {
    T* built = out;
    try {
      for (; first != last; ++first, ++built) ::new (static_cast<void*>(built)) T(std::move_if_noexcept(*first));
    } catch (...) {
      DestroyRange(out, built);
      throw;
    }
    return built;
  }

  // Moves the elements into new storage of `count` slots.
  void Grow(size_type count) {
    T* storage = Allocate(count);
    T* built;
    try {
      built = CopyInto(begin_, end_, storage);
    } catch (...) {
      DllFree(storage);
      throw;
    }
    Adopt(storage, static_cast<size_type>(built - storage), count);
  }

  void Adopt(T* storage, size_type count, size_type cap) noexcept {
    Release(begin_, end_);
    begin_ = storage;
    end_ = storage + count;
    capEnd_ = storage + cap;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* capEnd_ = nullptr;
};

}  // namespace qx::kel

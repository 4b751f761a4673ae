#pragma once
// Handle of a shared, copy-on-write byte block {count, begin, capacity, end}. Copies share the
// block; the first handle to write a shared block first takes a private copy of it. The count
// changes atomically, so handles of one block may live on different threads; one handle is used by
// one thread at a time. Sizes are 32-bit and checked: a size past 0xFFFFFFFF raises
// qx::kel::exception::OutOfRange and changes nothing; out of memory raises std::bad_alloc and the
// contents stay as they were.
#include <cstddef>
#include <cstdint>

namespace qx::kel {

class AutoBuffer {
 public:
  AutoBuffer() noexcept = default;
  AutoBuffer(AutoBuffer const& other) noexcept;
  AutoBuffer(AutoBuffer&& other) noexcept;
  AutoBuffer& operator=(AutoBuffer const& other) noexcept;
  AutoBuffer& operator=(AutoBuffer&& other) noexcept;
  ~AutoBuffer();

  uint32_t size() const noexcept;      // used bytes; 0 when empty
  uint32_t capacity() const noexcept;  // bytes of storage; 0 when empty
  uint8_t const* data() const noexcept;  // first byte; null when empty

  // The first byte, for writing in place over [0, size()): makes the block private first.
  uint8_t* mutableData();

  // Shared: this handle lets go of the block and becomes empty. Private: the storage is kept,
  // the used size becomes 0.
  void clear() noexcept;

  // Ensures room for n bytes in all (nothing when the capacity already suffices, even shared).
  void reserve(std::size_t n);

  // Extends the used size by n bytes that are left unset; storage grows to exactly the new size.
  void grow(std::size_t n);

  // Appends n bytes; storage grows by at least 128 bytes and by about a tenth of the size.
  void append(void const* bytes, std::size_t n);

  // Appends the n bytes of an integer held in this processor's order in their little-endian form.
  void appendReversed(void const* bytes, std::size_t n);

  // Stores n bytes at offset, growing the storage when offset + n passes the capacity; the used
  // size stays (for filling in a header or a count over bytes already appended).
  void writeAt(std::size_t offset, void const* bytes, std::size_t n);

  // Drops the used bytes from n on (nothing when n >= size()); the storage stays.
  void truncate(uint32_t n);

  void swap(AutoBuffer& other) noexcept;

 private:
  struct Block;
  class Source;
  void release() noexcept;
  void makeWritable();                 // a private block, made when there is none
  void ensureCapacity(uint32_t needed);  // the append rule

  Block* block_ = nullptr;
};

}  // namespace qx::kel

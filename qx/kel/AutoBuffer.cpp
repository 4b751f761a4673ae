#include "qx/kel/AutoBuffer.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/SafeInteger.h"

namespace qx::kel {

namespace {
// The smallest number of spare bytes an append adds when the storage must grow.
constexpr uint32_t REALLOC_SIZE = 128;

// The buffer's own allocation functions: straight over malloc, realloc and free.
void* BufferMalloc(std::size_t n) {
  if (testseam::AllocationShouldFail(n)) throw std::bad_alloc();
  void* const p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Resizes storage to n > 0 bytes; on failure the old storage stays valid and bad_alloc is raised.
uint8_t* BufferRealloc(uint8_t* p, uint32_t n) {
  if (testseam::AllocationShouldFail(n)) throw std::bad_alloc();
  void* const q = std::realloc(p, n);
  if (q == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(q);
}
}  // namespace

struct AutoBuffer::Block {
  std::atomic<uint32_t> count{1};
  uint8_t* begin = nullptr;
  uint32_t capacity = 0;
  uint8_t* end = nullptr;

  uint32_t used() const noexcept { return static_cast<uint32_t>(end - begin); }

  static Block* Make() { return ::new (BufferMalloc(sizeof(Block))) Block(); }

  static void Free(Block* b) noexcept {
    std::free(b->begin);
    b->~Block();
    std::free(b);
  }

  // A new block (count 1) holding exactly a copy of this block's used bytes.
  Block* Copy() const {
    Block* const b = Make();
    uint32_t const n = used();
    if (n != 0) {
      try {
        b->begin = static_cast<uint8_t*>(BufferMalloc(n));
      } catch (...) {
        Free(b);
        throw;
      }
      std::memcpy(b->begin, begin, n);
    }
    b->capacity = n;
    b->end = b->begin + n;
    return b;
  }

  void Resize(uint32_t newCapacity) {
    uint32_t const n = used();
    begin = BufferRealloc(begin, newCapacity);
    capacity = newCapacity;
    end = begin + n;
  }
};

AutoBuffer::AutoBuffer(AutoBuffer const& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_acq_rel);
}

AutoBuffer::AutoBuffer(AutoBuffer&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

AutoBuffer& AutoBuffer::operator=(AutoBuffer const& other) noexcept {
  AutoBuffer copy(other);
  swap(copy);
  return *this;
}

AutoBuffer& AutoBuffer::operator=(AutoBuffer&& other) noexcept {
  AutoBuffer gone(std::move(other));
  swap(gone);
  return *this;
}

AutoBuffer::~AutoBuffer() { release(); }

void AutoBuffer::swap(AutoBuffer& other) noexcept { std::swap(block_, other.block_); }

void AutoBuffer::release() noexcept {
  Block* const b = std::exchange(block_, nullptr);
  if (b != nullptr && b->count.fetch_sub(1, std::memory_order_acq_rel) == 1) Block::Free(b);
}

uint32_t AutoBuffer::size() const noexcept { return block_ != nullptr ? block_->used() : 0; }
uint32_t AutoBuffer::capacity() const noexcept { return block_ != nullptr ? block_->capacity : 0; }
uint8_t const* AutoBuffer::data() const noexcept { return block_ != nullptr ? block_->begin : nullptr; }

uint8_t* AutoBuffer::mutableData() {
  if (block_ == nullptr) return nullptr;
  makeWritable();
  return block_->begin;
}

void AutoBuffer::makeWritable() {
  if (block_ == nullptr) {
    block_ = Block::Make();
  } else if (block_->count.load(std::memory_order_acquire) > 1) {
    Block* const copy = block_->Copy();
    release();
    block_ = copy;
  }
}

void AutoBuffer::clear() noexcept {
  if (block_ == nullptr || block_->begin == nullptr) return;
  if (block_->count.load(std::memory_order_acquire) > 1) {
    release();
  } else {
    block_->end = block_->begin;
  }
}

void AutoBuffer::reserve(std::size_t n) {
  if (n == 0) return;
  uint32_t const want = SafeAdd(n, 0);  // refuses a count past 32 bits
  if (block_ == nullptr) block_ = Block::Make();
  if (block_->capacity >= want) return;
  makeWritable();
  block_->Resize(want);
}

void AutoBuffer::ensureCapacity(uint32_t needed) {
  if (needed <= block_->capacity) return;
  uint32_t const spare = needed / 10 > REALLOC_SIZE ? needed / 10 : REALLOC_SIZE;
  uint32_t const newCapacity = spare > 0xFFFFFFFFu - needed ? needed : needed + spare;
  block_->Resize(newCapacity);
}

void AutoBuffer::grow(std::size_t n) {
  uint32_t const newSize = SafeAdd(size(), n);
  makeWritable();
  if (newSize > block_->capacity) block_->Resize(newSize);
  block_->end = block_->begin + newSize;
}

// Bytes to be written into the buffer. Bytes taken from the buffer's own storage are copied aside
// first when that storage is about to move or to be given up for a private copy, so they are
// never read from freed memory.
class AutoBuffer::Source {
 public:
  Source(Block const* block, uint32_t needed, void const* bytes, std::size_t n) : bytes_(bytes) {
    if (block == nullptr || n == 0 || block->begin == nullptr) return;
    auto const at = reinterpret_cast<std::uintptr_t>(bytes);
    auto const first = reinterpret_cast<std::uintptr_t>(block->begin);
    bool const inside = at >= first && at - first < block->capacity;
    bool const moves = needed > block->capacity || block->count.load(std::memory_order_acquire) > 1;
    if (!inside || !moves) return;
    aside_ = static_cast<uint8_t*>(BufferMalloc(n));
    std::memcpy(aside_, bytes, n);
    bytes_ = aside_;
  }
  Source(Source const&) = delete;
  Source& operator=(Source const&) = delete;
  ~Source() { std::free(aside_); }

  void const* bytes() const noexcept { return bytes_; }

 private:
  void const* bytes_;
  uint8_t* aside_ = nullptr;
};

void AutoBuffer::append(void const* bytes, std::size_t n) {
  uint32_t const needed = SafeAdd(size(), n);
  Source const source(block_, needed, bytes, n);
  makeWritable();
  ensureCapacity(needed);
  if (n != 0) std::memmove(block_->end, source.bytes(), n);
  block_->end += n;
}

void AutoBuffer::appendReversed(void const* bytes, std::size_t n) {
  if (n == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    append(bytes, n);
  } else {
    uint32_t const needed = SafeAdd(size(), n);
    Source const source(block_, needed, bytes, n);
    makeWritable();
    ensureCapacity(needed);
    auto const* src = static_cast<uint8_t const*>(source.bytes());
    for (std::size_t i = 0; i < n; ++i) block_->end[i] = src[n - 1 - i];
    block_->end += n;
  }
}

void AutoBuffer::writeAt(std::size_t offset, void const* bytes, std::size_t n) {
  uint32_t const needed = SafeAdd(offset, n);
  Source const source(block_, needed, bytes, n);
  makeWritable();
  ensureCapacity(needed);
  if (n != 0) std::memmove(block_->begin + offset, source.bytes(), n);  // the ranges may overlap
}

void AutoBuffer::truncate(uint32_t n) {
  if (n >= size()) return;
  makeWritable();
  block_->end = block_->begin + n;
}

}  // namespace qx::kel

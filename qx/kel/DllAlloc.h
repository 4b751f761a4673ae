#pragma once
// The foundation's allocator pair, over malloc, realloc and free. Strings, arrays, counted strings
// and reference-counted objects take their memory here; blocks carry no header of their own.
#include <cstddef>

namespace qx::kel {

void* DllMalloc(std::size_t bytes) noexcept;                  // null when out of memory
void* DllAlloc(std::size_t bytes);                            // raises std::bad_alloc instead of null
// Resizing to 0 bytes frees the block and answers null. Otherwise null means failure, and the old
// block then stays valid.
void* DllRealloc(void* block, std::size_t bytes) noexcept;
void* DllReallocChecked(void* block, std::size_t bytes);      // std::bad_alloc on failure (0 bytes never fails)
void DllFree(void* block) noexcept;                           // a null block is ignored

}  // namespace qx::kel

// Test seam: lets a test make chosen allocations fail. Consulted by the allocator pair above and by
// the shared byte buffer's own allocation functions. Not part of any host interface.
namespace qx::kel::testseam {

// Answers true to make an allocation (or reallocation) of `bytes` fail.
using AllocFailHook = bool (*)(void* context, std::size_t bytes);

// Installs a hook (null removes it); answers nothing. Install and remove only while no other
// thread allocates through the foundation.
void SetAllocFailHook(AllocFailHook hook, void* context) noexcept;

// True when the installed hook asks this allocation to fail.
bool AllocationShouldFail(std::size_t bytes) noexcept;

// Makes allocations fail while it lives: those of at least `minBytes`, after `skip` allocations
// of any size have succeeded.
class ScopedAllocFailure {
 public:
  explicit ScopedAllocFailure(std::size_t minBytes = 0, unsigned skip = 0) noexcept;
  ~ScopedAllocFailure();
  ScopedAllocFailure(ScopedAllocFailure const&) = delete;
  ScopedAllocFailure& operator=(ScopedAllocFailure const&) = delete;
  unsigned failures() const noexcept { return failures_; }

 private:
  static bool Decide(void* self, std::size_t bytes);
  std::size_t minBytes_;
  unsigned skip_;
  unsigned failures_ = 0;
};

}  // namespace qx::kel::testseam

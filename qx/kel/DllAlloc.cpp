#include "qx/kel/DllAlloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qx::kel::testseam {

namespace {
std::atomic<AllocFailHook> g_hook{nullptr};
std::atomic<void*> g_context{nullptr};
}  // namespace

void SetAllocFailHook(AllocFailHook hook, void* context) noexcept {
  g_context.store(context, std::memory_order_release);
  g_hook.store(hook, std::memory_order_release);
}

bool AllocationShouldFail(std::size_t bytes) noexcept {
  AllocFailHook const hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr && hook(g_context.load(std::memory_order_acquire), bytes);
}

ScopedAllocFailure::ScopedAllocFailure(std::size_t minBytes, unsigned skip) noexcept
    : minBytes_(minBytes), skip_(skip) {
  SetAllocFailHook(&ScopedAllocFailure::Decide, this);
}

ScopedAllocFailure::~ScopedAllocFailure() { SetAllocFailHook(nullptr, nullptr); }

bool ScopedAllocFailure::Decide(void* self, std::size_t bytes) {
  auto* me = static_cast<ScopedAllocFailure*>(self);
  if (me->skip_ > 0) {
    --me->skip_;
    return false;
  }
  if (bytes < me->minBytes_) return false;
  ++me->failures_;
  return true;
}

}  // namespace qx::kel::testseam

namespace qx::kel {

void* DllMalloc(std::size_t bytes) noexcept {
  if (testseam::AllocationShouldFail(bytes)) return nullptr;
  return std::malloc(bytes != 0 ? bytes : 1);  // a block even for 0 bytes, so null means failure
}

void* DllAlloc(std::size_t bytes) {
  void* const p = DllMalloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* DllRealloc(void* block, std::size_t bytes) noexcept {
  if (bytes == 0) {
    // realloc to 0 bytes frees the block on some C libraries and not on others: free it here,
    // always, so that a null answer for 0 bytes never leaves the caller holding a freed block.
    std::free(block);
    return nullptr;
  }
  if (testseam::AllocationShouldFail(bytes)) return nullptr;
  return std::realloc(block, bytes);
}

void* DllReallocChecked(void* block, std::size_t bytes) {
  void* const p = DllRealloc(block, bytes);
  if (p == nullptr && bytes != 0) throw std::bad_alloc();
  return p;
}

void DllFree(void* block) noexcept { std::free(block); }

}  // namespace qx::kel

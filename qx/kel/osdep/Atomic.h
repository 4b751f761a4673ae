#pragma once
// 32-bit atomic counters: reference counts, shared-buffer counts and one-time flags are plain,
// naturally aligned 32-bit words that are changed only through these functions.
//
// Ordering: increments and decrements are acquire-release read-modify-writes (so the thread that
// takes a count to 0 sees every write of the threads that dropped their references before), reads
// are acquire loads, and AtomicInit/AtomicWrite are sequentially consistent stores (a release
// followed by a full barrier). All of them are lock-free.

#include <cstdint>

namespace qx::kel::osdep {

inline void AtomicInit(uint32_t volatile* counter, uint32_t value) {
  __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
}
inline void AtomicInit(int32_t volatile* counter, int32_t value) {
  __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
}

// Nothing to release; kept so that every owner of a counter ends its life symmetrically.
inline void AtomicDestroy(uint32_t volatile*) {}
inline void AtomicDestroy(int32_t volatile*) {}

// Both answer the value this call stored; 0 after a decrement means the last reference is gone.
inline uint32_t AtomicIncrement(uint32_t volatile* counter) {
  return __atomic_add_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}
inline int32_t AtomicIncrement(int32_t volatile* counter) {
  return static_cast<int32_t>(AtomicIncrement(reinterpret_cast<uint32_t volatile*>(counter)));
}
inline uint32_t AtomicDecrement(uint32_t volatile* counter) {
  return __atomic_sub_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}
inline int32_t AtomicDecrement(int32_t volatile* counter) {
  return static_cast<int32_t>(AtomicDecrement(reinterpret_cast<uint32_t volatile*>(counter)));
}

inline uint32_t AtomicRead(uint32_t const volatile* counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }
inline int32_t AtomicRead(int32_t const volatile* counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }

inline void AtomicWrite(uint32_t volatile* counter, uint32_t value) {
  __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
}
inline void AtomicWrite(int32_t volatile* counter, int32_t value) {
  __atomic_store_n(counter, value, __ATOMIC_SEQ_CST);
}

// 1 when the counter, read atomically, is greater than the value; both compared as signed
// 32-bit integers. Else 0.
inline int AtomicGreaterThan(uint32_t const volatile* counter, int32_t value) {
  return static_cast<int32_t>(AtomicRead(counter)) > value ? 1 : 0;
}
inline int AtomicGreaterThan(int32_t const volatile* counter, int32_t value) {
  return AtomicRead(counter) > value ? 1 : 0;
}

}  // namespace qx::kel::osdep

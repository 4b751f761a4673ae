#pragma once
// Tells ThreadSanitizer about a lock the system builds itself (on atomics and futexes), so that
// it orders the holders' accesses by the lock and checks the order in which locks are taken, as
// it does for the C library's mutexes. Under any other build every call is empty and costs
// nothing.
//
// A lock calls LockCreated/LockDestroyed with the address that names it, brackets each taking
// with LockPreTake/LockTaken (or LockTryFailed) and each leaving with LockPreLeave/LockLeft. What
// it does inside a bracket (its own atomics, a spin, a futex wait) is not looked at.

#if defined(__SANITIZE_THREAD__)
#define QX_LOCK_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_LOCK_ANNOTATIONS 1
#endif
#endif

#ifdef QX_LOCK_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif

namespace qx::kel::osdep {

// The way of taking a lock: waiting until it is free, or only if it is free now.
enum class LockTake { Wait, Try };

#ifdef QX_LOCK_ANNOTATIONS
// recursive: the holder may take the lock again.
inline void LockCreated(void* lock, bool recursive) {
  __tsan_mutex_create(lock, recursive ? __tsan_mutex_write_reentrant : 0u);
}
inline void LockDestroyed(void* lock) { __tsan_mutex_destroy(lock, 0); }
inline unsigned LockTakeFlags(LockTake how) { return how == LockTake::Try ? __tsan_mutex_try_lock : 0u; }
inline void LockPreTake(void* lock, LockTake how) { __tsan_mutex_pre_lock(lock, LockTakeFlags(how)); }
inline void LockTaken(void* lock, LockTake how) { __tsan_mutex_post_lock(lock, LockTakeFlags(how), 0); }
inline void LockTryFailed(void* lock) {
  __tsan_mutex_post_lock(lock, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
}
inline void LockPreLeave(void* lock) { (void)__tsan_mutex_pre_unlock(lock, 0); }
inline void LockLeft(void* lock) { __tsan_mutex_post_unlock(lock, 0); }
#else
inline void LockCreated(void*, bool) {}
inline void LockDestroyed(void*) {}
inline void LockPreTake(void*, LockTake) {}
inline void LockTaken(void*, LockTake) {}
inline void LockTryFailed(void*) {}
inline void LockPreLeave(void*) {}
inline void LockLeft(void*) {}
#endif

}  // namespace qx::kel::osdep

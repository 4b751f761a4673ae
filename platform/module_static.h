#pragma once
// The module's statics and what may still reach them.
//
// A process may end (its statics be destroyed by exit) while the module's threads still run, a
// host still holds the module's objects, or a host thread is inside one of the module's calls.
// Every static that such a thread can reach is therefore a ModuleStatic: built where the static
// is, and destroyed with the statics only when the module is at rest. At rest means that nothing
// counts the module busy:
//   - a task spawned here, from its spawning until its thread's own clean-up has run;
//   - one of the module's other threads (ModuleThreadBody), for its whole life;
//   - a start-up of the module in force, a main interface a host holds, a host call under way
//     that touches the start-up's state (ModuleBusy).
// At the unloading that follows the host's last clean-up the module is at rest, and everything
// is freed as always. At the end of a process that still uses the module the statics are left
// as they are, to the threads that use them; the process's end reclaims them.
//
// The count itself is constant-initialised and never destroyed: it can be read at any time, also
// during and after the destruction of the statics.
#include <new>
#include <utility>

namespace qx::platform {

void ModuleBusyEnter() noexcept;
void ModuleBusyLeave() noexcept;
// True when nothing counts the module busy.
bool ModuleAtRest() noexcept;

// Counts the module busy for its own lifetime.
class ModuleBusy {
 public:
  ModuleBusy() noexcept { ModuleBusyEnter(); }
  ~ModuleBusy() { ModuleBusyLeave(); }
  ModuleBusy(ModuleBusy const&) = delete;
  ModuleBusy& operator=(ModuleBusy const&) = delete;
};

// A clean-up of one thread's own objects (a PerThread's slot), run when the thread ends.
struct ThreadEndHook {
  void (*run)(ThreadEndHook* hook) = nullptr;
  ThreadEndHook* next = nullptr;
};

// The calling thread (a spawned task, a ModuleThreadBody) runs its clean-ups itself, with
// RunThreadEndHooks, before it counts itself out.
void RunOwnThreadEnd() noexcept;
// On such a thread: adds the hook, to be run on this thread at its end, and answers true.
// Elsewhere answers false: the caller cleans up at the thread's end by its own means.
bool AtThreadEnd(ThreadEndHook* hook) noexcept;
// Runs the calling thread's hooks, the latest first; hooks added meanwhile are not taken.
void RunThreadEndHooks() noexcept;

// The body of one of the module's own threads (not a task), whose starter has called
// ModuleBusyEnter for it. Constructed first on the thread; its destruction is the thread's last
// act in the module: it runs the thread's clean-ups, then counts the thread out.
class ModuleThreadBody {
 public:
  ModuleThreadBody() noexcept;
  ~ModuleThreadBody();
  ModuleThreadBody(ModuleThreadBody const&) = delete;
  ModuleThreadBody& operator=(ModuleThreadBody const&) = delete;
};

// A static of the module: the value is built with the ModuleStatic and destroyed with it only
// when the module is at rest (see above); otherwise it is left in place, still reachable, and a
// value with a member leftInPlace() has it called then, to tidy up what it safely can while the
// module's threads still run.
template <class T>
class ModuleStatic {
 public:
  template <class... Args>
  explicit ModuleStatic(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~ModuleStatic() {
    if (ModuleAtRest()) {
      get().~T();
    } else if constexpr (requires(T& value) { value.leftInPlace(); }) {
      get().leftInPlace();
    }
  }
  ModuleStatic(ModuleStatic const&) = delete;
  ModuleStatic& operator=(ModuleStatic const&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  T* operator->() noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qx::platform

#include "platform/module_static.h"

#include <atomic>

namespace qx::platform {
namespace {

constinit std::atomic<long> g_busy{0};

// Trivially destructible: nothing of them is left to the thread's own end. In the static TLS
// block: read in a thread's last steps, they are never allocated on demand there (a module
// loaded with dlopen would otherwise have them made by the first access on each thread).
#define QX_STATIC_TLS __attribute__((tls_model("initial-exec")))
QX_STATIC_TLS thread_local bool t_runsOwnHooks = false;
QX_STATIC_TLS thread_local ThreadEndHook* t_hooks = nullptr;
#undef QX_STATIC_TLS

}  // namespace

void ModuleBusyEnter() noexcept { g_busy.fetch_add(1, std::memory_order_acq_rel); }
void ModuleBusyLeave() noexcept { g_busy.fetch_sub(1, std::memory_order_acq_rel); }
bool ModuleAtRest() noexcept { return g_busy.load(std::memory_order_acquire) == 0; }

bool AtThreadEnd(ThreadEndHook* hook) noexcept {
  if (!t_runsOwnHooks) return false;
  hook->next = t_hooks;
  t_hooks = hook;
  return true;
}

void RunThreadEndHooks() noexcept {
  t_runsOwnHooks = false;  // what a hook's work makes is cleaned up by its own means
  while (ThreadEndHook* hook = t_hooks) {
    t_hooks = hook->next;
    hook->run(hook);
  }
}

void RunOwnThreadEnd() noexcept { t_runsOwnHooks = true; }

ModuleThreadBody::ModuleThreadBody() noexcept { RunOwnThreadEnd(); }

ModuleThreadBody::~ModuleThreadBody() {
  RunThreadEndHooks();
  ModuleBusyLeave();
}

}  // namespace qx::platform

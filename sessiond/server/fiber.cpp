// fiber.cpp: tasks that take turns with their resumer on one thread (ucontext), with the stack switches told to
// the sanitizers so that they keep track of which stack is live.
#include "server/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct SV_Fiber {
  ucontext_t task{};
  ucontext_t resumer{};
  void (*body)(void*) = nullptr;
  void* arg = nullptr;
  void* mapping = nullptr;  // the guard page, then the stack
  size_t mapping_bytes = 0;
  void* stack = nullptr;
  size_t stack_bytes = 0;
  bool started = false;
  bool ended = false;
  std::mutex resuming;  // one resumer at a time
  // The resumer's stack, as AddressSanitizer tells it at each switch into the task.
  const void* resumer_bottom = nullptr;
  size_t resumer_size = 0;
  void* tsan_task = nullptr;
  void* tsan_resumer = nullptr;
};

namespace {

// Into the task's stack, or back to the resumer's: told to the sanitizers just before the switch. `fake` keeps
// AddressSanitizer's record of the stack left, null when that stack is done with for good.
void before_switch(SV_Fiber* f, bool into_task, void** fake) {
#if defined(__SANITIZE_ADDRESS__)
  if (into_task)
    __sanitizer_start_switch_fiber(fake, f->stack, f->stack_bytes);
  else
    __sanitizer_start_switch_fiber(fake, f->resumer_bottom, f->resumer_size);
#else
  (void)fake;
#endif
#if defined(__SANITIZE_THREAD__)
  if (into_task) f->tsan_resumer = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(into_task ? f->tsan_task : f->tsan_resumer, 0);
#else
  (void)f;
  (void)into_task;
#endif
}

// Just after arriving on the task's stack (in_task) or back on the resumer's.
void after_switch(SV_Fiber* f, bool in_task, void* fake) {
#if defined(__SANITIZE_ADDRESS__)
  if (in_task)
    __sanitizer_finish_switch_fiber(fake, &f->resumer_bottom, &f->resumer_size);
  else
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  (void)f;
  (void)in_task;
  (void)fake;
#endif
}

// The task's first frame: makecontext passes int arguments, so the fiber's address comes in two halves.
void trampoline(unsigned high, unsigned low) {
  auto* f = reinterpret_cast<SV_Fiber*>((uintptr_t(high) << 32) | uintptr_t(low));
  after_switch(f, true, nullptr);
  f->body(f->arg);
  f->ended = true;
  // Back for good: nothing of this stack is needed again, and no resume comes back here.
  before_switch(f, false, nullptr);
  setcontext(&f->resumer);
}

}  // namespace

extern "C" {

SV_Fiber* sv_fiber_create(void (*body)(void*), void* arg, size_t stack_bytes) {
  if (body == nullptr) return nullptr;
  auto* f = new (std::nothrow) SV_Fiber;
  if (f == nullptr) return nullptr;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  f->stack_bytes = (stack_bytes + page - 1) / page * page;
  f->mapping_bytes = f->stack_bytes + page;
  // Pages come as the stack grows; the lowest page stays unmapped, so an overflow faults rather than writes past.
  void* m = mmap(nullptr, f->mapping_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) {
    delete f;
    return nullptr;
  }
  if (mprotect(m, page, PROT_NONE) != 0) {
    munmap(m, f->mapping_bytes);
    delete f;
    return nullptr;
  }
  f->mapping = m;
  f->stack = static_cast<char*>(m) + page;
  f->body = body;
  f->arg = arg;
#if defined(__SANITIZE_THREAD__)
  f->tsan_task = __tsan_create_fiber(0);
#endif
  return f;
}

void sv_fiber_resume(SV_Fiber* f) {
  if (f == nullptr) return;
  std::lock_guard<std::mutex> lock(f->resuming);
  if (f->ended) return;
  if (!f->started) {
    if (getcontext(&f->task) != 0) return;
    f->task.uc_stack.ss_sp = f->stack;
    f->task.uc_stack.ss_size = f->stack_bytes;
    f->task.uc_link = nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(f);
    makecontext(&f->task, reinterpret_cast<void (*)()>(trampoline), 2, unsigned(at >> 32), unsigned(at & 0xffffffffu));
    f->started = true;
  }
  void* fake = nullptr;
  before_switch(f, true, &fake);
  swapcontext(&f->resumer, &f->task);
  after_switch(f, false, fake);
}

void sv_fiber_yield(SV_Fiber* f) {
  void* fake = nullptr;
  before_switch(f, false, &fake);
  swapcontext(&f->task, &f->resumer);
  after_switch(f, true, fake);
}

int sv_fiber_ended(const SV_Fiber* f) { return f != nullptr && f->ended ? 1 : 0; }

void sv_fiber_free(SV_Fiber* f) {
  if (f == nullptr) return;
#if defined(__SANITIZE_THREAD__)
  if (f->tsan_task != nullptr) __tsan_destroy_fiber(f->tsan_task);
#endif
  if (f->mapping != nullptr) munmap(f->mapping, f->mapping_bytes);
  delete f;
}

}  // extern "C"

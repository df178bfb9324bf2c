// fiber.h: a task with a stack of its own that runs on the thread of whoever resumes it, in turns with it: the
// resumer waits inside sv_fiber_resume until the task yields or ends, and the task waits inside sv_fiber_yield
// until it is resumed again. Nothing runs beside anything: a hand-over costs no thread switch and no wake-up.
//
// One thread at a time may resume a fiber (sv_fiber_resume serialises callers); the task yields only from its own
// stack. Built on ucontext, with the hand-overs told to AddressSanitizer and ThreadSanitizer.
#pragma once

#include <cstddef>

struct SV_Fiber;

extern "C" {

// A fiber that will run body(arg) on a stack of stack_bytes (rounded up to pages, with a guard page below), not
// started: the first resume starts it. Null when memory runs out.
SV_Fiber* sv_fiber_create(void (*body)(void* arg), void* arg, size_t stack_bytes);
// Runs the task until it yields or its body returns; nothing once it has ended.
void sv_fiber_resume(SV_Fiber* fiber);
// From the task: gives the thread back to the resumer, and returns when it is resumed.
void sv_fiber_yield(SV_Fiber* fiber);
// 1 once the body has returned.
int sv_fiber_ended(const SV_Fiber* fiber);
// Frees a fiber that has ended or never started (a task stopped half-way would leave what its stack holds).
void sv_fiber_free(SV_Fiber* fiber);

}  // extern "C"

// fiber_test.cpp: a fiber's task and its resumer take turns (each runs only while the other waits), the task can
// be resumed from another thread, uses its own stack, and ends once.
#include "server/fiber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

struct Steps {
  SV_Fiber* fiber = nullptr;
  std::string log;
  std::thread::id last_thread;
};

TEST(Fiber, TaskAndResumerTakeTurnsUntilTheTaskEnds) {
  Steps steps;
  steps.fiber = sv_fiber_create(
      [](void* arg) {
        auto* s = static_cast<Steps*>(arg);
        for (char c : std::string("abc")) {
          s->log += c;
          sv_fiber_yield(s->fiber);
        }
        // A megabyte of its own stack: more than a resumer's frame would leave room for below its own.
        char big[1 << 20];
        std::memset(big, 'x', sizeof big);
        s->log += big[sizeof big - 1];
        s->last_thread = std::this_thread::get_id();
      },
      &steps, 4u << 20);
  ASSERT_NE(steps.fiber, nullptr);
  EXPECT_EQ(sv_fiber_ended(steps.fiber), 0);
  for (int turn = 0; turn < 2; ++turn) {
    sv_fiber_resume(steps.fiber);
    steps.log += '.';
  }
  EXPECT_EQ(steps.log, "a.b.");
  // Another thread gives the next turns: the task goes on where it was, on that thread.
  std::thread other([&] {
    sv_fiber_resume(steps.fiber);
    steps.log += '.';
    sv_fiber_resume(steps.fiber);
  });
  other.join();
  EXPECT_EQ(steps.log, "a.b.c.x");
  EXPECT_NE(steps.last_thread, std::this_thread::get_id());
  EXPECT_EQ(sv_fiber_ended(steps.fiber), 1);
  sv_fiber_resume(steps.fiber);  // an ended task runs no more
  EXPECT_EQ(steps.log, "a.b.c.x");
  sv_fiber_free(steps.fiber);
}

TEST(Fiber, ANeverStartedFiberIsFreedWithoutRunning) {
  bool ran = false;
  SV_Fiber* f = sv_fiber_create([](void* arg) { *static_cast<bool*>(arg) = true; }, &ran, 64u << 10);
  ASSERT_NE(f, nullptr);
  sv_fiber_free(f);
  EXPECT_FALSE(ran);
  EXPECT_EQ(sv_fiber_create(nullptr, nullptr, 64u << 10), nullptr);
}

}  // namespace

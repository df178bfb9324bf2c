// progress_fake.h: a host's cancel tracker with its step progressor, for tests of builds that show progress and
// poll for cancellation: it records the range, step and positions it is given, how often it is shown, how often it
// is asked whether to go on, runs a test's step at each question (to act while a build is half way), and answers
// stop at a chosen question. References are counted, so that a test can
// check that a build gives back every one it took.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "placecore/le_interfaces.h"

namespace addrfind_test {

// The two interface words, apart in a standard-layout base: an interface pointer leads back to its whole by
// offsetof and a downcast.
struct ProgressFaces {
  const IStepProgressorVtbl* progressor_vtbl;
  const ITrackCancelVtbl* tracker_vtbl;
};

struct Progress : ProgressFaces {
  int refs = 1;
  int shows = 0;  // calls of the progressor's show operations
  int asked = 0;  // questions whether to go on
  int stop_at = 1 << 30;  // the question that answers stop
  std::function<void(int question)> on_question;  // run at each question (counted from 1) before it is answered
  int32_t min_range = -1, max_range = -1, step = -1;
  std::vector<int32_t> positions;  // every position given, in order

  IStepProgressor* progressor() { return reinterpret_cast<IStepProgressor*>(&progressor_vtbl); }
  ITrackCancel* tracker() { return reinterpret_cast<ITrackCancel*>(&tracker_vtbl); }
  static Progress* of(IStepProgressor* p) { return static_cast<Progress*>(reinterpret_cast<ProgressFaces*>(p)); }
  static Progress* of(ITrackCancel* t) {
    return static_cast<Progress*>(
        reinterpret_cast<ProgressFaces*>(reinterpret_cast<char*>(t) - offsetof(ProgressFaces, tracker_vtbl)));
  }

  static int pq(IStepProgressor* self, const GUID*, void** out) {
    ++of(self)->refs;
    *out = self;
    return 0;
  }
  static int padd(IStepProgressor* self) { return ++of(self)->refs, 0; }
  static int prel(IStepProgressor* self) { return --of(self)->refs, 0; }
  static int pnone(IStepProgressor*) { return 0; }
  static int pshow(IStepProgressor* self) { return ++of(self)->shows, 0; }
  static int pmin(IStepProgressor* self, int32_t v) { return of(self)->min_range = v, 0; }
  static int pmax(IStepProgressor* self, int32_t v) { return of(self)->max_range = v, 0; }
  static int pstep(IStepProgressor* self, int32_t v) { return of(self)->step = v, 0; }
  static int pposition(IStepProgressor* self, int32_t v) { return of(self)->positions.push_back(v), 0; }
  static int pgetmin(IStepProgressor* self, int32_t* v) { return *v = of(self)->min_range, 0; }
  static int pgetmax(IStepProgressor* self, int32_t* v) { return *v = of(self)->max_range, 0; }
  static constexpr IStepProgressorVtbl kProgressor = {nullptr, nullptr, pq,   padd,    prel,  pnone,
                                                      pnone,   pshow,   pnone, pshow,  pmin,  pgetmin,
                                                      pmax,    pgetmax, pstep, pnone,  pposition};

  static int tq(ITrackCancel* self, const GUID* iid, void** out) {
    if (!CO_guid_equal(iid, &IID_ITrackCancel) && !CO_guid_equal(iid, &IID_IUnknown)) {
      *out = nullptr;
      return -1;
    }
    ++of(self)->refs;
    *out = self;
    return 0;
  }
  static int tadd(ITrackCancel* self) { return ++of(self)->refs, 0; }
  static int trel(ITrackCancel* self) { return --of(self)->refs, 0; }
  static int tnone(ITrackCancel*) { return 0; }
  static int tprogressor(ITrackCancel* self, IUnknown** out) {
    Progress* p = of(self);
    ++p->refs;
    *out = reinterpret_cast<IUnknown*>(p->progressor());
    return 0;
  }
  static int tcontinue(ITrackCancel* self, int32_t* go_on) {
    Progress* p = of(self);
    EXPECT_EQ(*go_on, 1);
    ++p->asked;
    if (p->on_question) p->on_question(p->asked);
    *go_on = p->asked == p->stop_at ? 0 : 1;
    return 0;
  }
  static constexpr ITrackCancelVtbl kTracker = {nullptr, nullptr, tq,          tadd,  trel,  tnone,
                                                tnone,   tnone,   tprogressor, tnone, tnone, tcontinue};

  Progress() : ProgressFaces{&kProgressor, &kTracker} {}
};

}  // namespace addrfind_test

// locators_test.cpp: locators of the test component library through the engine: the per-instance cache (reuse,
// refusal, set_property failures, removal), the locate wrappers, the default batch loop (results to the callbacks,
// wide outputs, type checks, cancellation through a host's cancel tracker, a failing row), reverse locating and the
// factory operations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"

using placecore_test::EngineTest;
using placecore_test::make_props;
using placecore_test::Props;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs locator(const char* clsid, Pairs more = {}) {
  Pairs p{{"Locator.Library", "placecore_testcomp"}, {"Locator.CLSID", clsid}};
  p.insert(p.end(), more.begin(), more.end());
  return p;
}

TEST_F(EngineTest, CacheReusesCompatibleLocators) {
  Props p;
  make_props(inst, locator(kTestLocatorClsid), &p);
  LE_LOCATOR_HANDLE* a = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &a), 0);
  EXPECT_NE(a->reverse_locator, nullptr);
  EXPECT_EQ(a->owner, inst);
  LE_LOCATOR_HANDLE* b = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &b), 0);
  EXPECT_EQ(a, b);
  TestCompStats* s = stats();
  EXPECT_EQ(s->inits, 1);
  EXPECT_EQ(s->reusable_calls, 1);
  EXPECT_EQ(s->set_property_calls, 1);
  // Another class: a new handle at the head of the cache; both stay.
  Props q;
  make_props(inst, locator(kTestLocatorNoReverseClsid), &q);
  LE_LOCATOR_HANDLE* c = nullptr;
  ASSERT_EQ(LE_return_locator(inst, q.count, q.list, &c), 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->reverse_locator, nullptr);
  EXPECT_EQ(inst->locator_cache, c);
  EXPECT_EQ(c->next, a);
  // A locator that answers not reusable is never returned for the properties: x refuses, so y is made.
  Props r;
  make_props(inst, locator(kTestLocatorNoReverseClsid, {{"Test.Reusable", "FALSE"}}), &r);
  LE_LOCATOR_HANDLE* x = nullptr;
  ASSERT_EQ(LE_return_locator(inst, r.count, r.list, &x), 0);  // c takes them (and refuses from now on)
  EXPECT_EQ(x, c);
  LE_LOCATOR_HANDLE* y = nullptr;
  ASSERT_EQ(LE_return_locator(inst, r.count, r.list, &y), 0);
  EXPECT_NE(y, c);
  EXPECT_EQ(inst->locator_cache, y);
  // A locator whose set_property fails is passed over for that request and stays cached.
  Props fails;
  make_props(inst, locator(kTestLocatorClsid, {{"Test.SetPropertyFails", "TRUE"}}), &fails);
  LE_LOCATOR_HANDLE* g = nullptr;
  ASSERT_EQ(LE_return_locator(inst, fails.count, fails.list, &g), 0);  // a takes them; its next set_property fails
  EXPECT_EQ(g, a);
  LE_LOCATOR_HANDLE* d = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &d), 0);
  EXPECT_NE(d, a);
  EXPECT_EQ(inst->locator_cache, d);
  int cached = 0;
  for (LE_LOCATOR_HANDLE* h = inst->locator_cache; h != nullptr; h = h->next) ++cached;
  EXPECT_EQ(cached, 4);  // d, y, c, a
  // Freeing a handle in the middle keeps the others reachable.
  ASSERT_EQ(LE_free_locator(y), 0);
  cached = 0;
  for (LE_LOCATOR_HANDLE* h = inst->locator_cache; h != nullptr; h = h->next) {
    EXPECT_NE(h, y);
    ++cached;
  }
  EXPECT_EQ(cached, 3);
  EXPECT_EQ(LE_locator_validate(c), 0);
  EXPECT_EQ(LE_free_locator(nullptr), LE_INVALID_LOCATOR_HANDLE);
  // LE_instance_done (TearDown) releases the rest; ASan reports any that stays.
}

TEST_F(EngineTest, LocatorFailuresAreRecordedAndNothingIsKept) {
  Props init_fails;
  make_props(inst, locator(kTestLocatorClsid, {{"Test.InitFails", "TRUE"}}), &init_fails);
  LE_LOCATOR_HANDLE* h = reinterpret_cast<LE_LOCATOR_HANDLE*>(1);
  EXPECT_EQ(LE_return_locator(inst, init_fails.count, init_fails.list, &h), LE_LOCATOR_INIT_FAILED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(inst->locator_cache, nullptr);
  EXPECT_EQ(inst->errors[0].code, LE_LOCATOR_INIT_FAILED);  // the root cause first
  Props no_class;
  make_props(inst, {{"Locator.Library", "placecore_testcomp"}}, &no_class);
  EXPECT_EQ(LE_return_locator(inst, no_class.count, no_class.list, &h), -1);
  Props bad_library;
  make_props(inst, locator(kTestLocatorClsid, {}), &bad_library);
  LE_property_set_value(bad_library.list[0], "/tmp/evil");
  EXPECT_EQ(LE_return_locator(inst, bad_library.count, bad_library.list, &h), LE_LIBRARY_LOAD_FAILED);
  EXPECT_EQ(LE_return_locator(nullptr, 0, nullptr, &h), LE_INVALID_VALUE);
  EXPECT_EQ(LE_return_locator(inst, 0, nullptr, nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(LE_locate(nullptr, 0, nullptr, nullptr), LE_INVALID_LOCATOR_HANDLE);
  EXPECT_EQ(stats()->destroyed, stats()->created);  // a locator whose init failed was released
}

TEST_F(EngineTest, LocateAndDescribeThroughTheHandle) {
  Props p;
  make_props(inst, locator(kTestLocatorClsid, {{"Test.Results", "2"}}), &p);
  LE_LOCATOR_HANDLE* h = nullptr;
  ASSERT_EQ(LE_return_locator_no_caching(inst, p.count, p.list, &h), 0);
  EXPECT_EQ(inst->locator_cache, nullptr);
  int n = 0;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  ASSERT_EQ(LE_locator_describe_input(h, &n, &names, &aliases, &required, &sizes), 0);
  EXPECT_STREQ(names[0], "Street");
  EXPECT_EQ(LE_locator_free_input_descriptions(h, n, names, aliases, required, sizes), 0);
  EXPECT_EQ(LE_locator_describe_input(h, nullptr, &names, &aliases, &required, &sizes), LE_INVALID_POINTER);
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(LE_locator_describe_output(h, &n, &defs), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(LE_locator_free_output_descriptions(h, defs), 0);
  EXPECT_EQ(LE_locator_free_output_descriptions(h, nullptr), 0);
  int32_t type = 0, z = 0, m = 0;
  LE_COORDREF* cr = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
  EXPECT_EQ(LE_locator_describe_shape_parameters(h, &type, nullptr, &z, &m), LE_INVALID_VALUE);
  EXPECT_EQ(LE_locator_describe_shape_parameters(h, &type, cr, &z, &m), 0);
  EXPECT_EQ(type, 1);
  LE_coordref_free(cr);
  char out[32];
  void* outputs[] = {out};
  int16_t ind[1] = {0};
  ASSERT_EQ(LE_locate(h, 0, nullptr, nullptr), 0);
  ASSERT_EQ(LE_locate_get_next_result(h, outputs, ind), 0);
  EXPECT_STREQ(out, "1.1");
  ASSERT_EQ(LE_locate_get_next_result(h, outputs, ind), 0);
  EXPECT_EQ(LE_locate_get_next_result(h, outputs, ind), LE_FINISHED);
  EXPECT_EQ(LE_locate_get_next_result(h, nullptr, ind), LE_INVALID_POINTER);
  ASSERT_EQ(LE_reverse_locate(h, nullptr, 0), 0);
  char** texts = nullptr;
  ASSERT_EQ(LE_reverse_locate_get_next_result(h, nullptr, &texts), 0);
  ASSERT_NE(texts, nullptr);
  EXPECT_STREQ(texts[0], "1.1");
  EXPECT_EQ(texts[1], nullptr);
  ASSERT_EQ(LE_free_locator(h), 0);
  // Without the reverse interface: not implemented, and the error stack is left alone.
  Props q;
  make_props(inst, locator(kTestLocatorNoReverseClsid), &q);
  ASSERT_EQ(LE_return_locator(inst, q.count, q.list, &h), 0);
  LE_instance_clean_errors(inst);
  EXPECT_EQ(LE_reverse_locate(h, nullptr, 0), LE_NOT_IMPLEMENTED);
  char** none = nullptr;
  EXPECT_EQ(LE_reverse_locate_get_next_result(h, nullptr, &none), LE_NOT_IMPLEMENTED);
  EXPECT_EQ(inst->error_count, 0);
}

// ---- A host's cancel tracker and step progressor ----

struct Progressor {
  const IStepProgressorVtbl* vtbl;
  int refs = 1;
  int32_t min = 0, max = 0;
  std::vector<std::pair<std::string, int32_t>> calls{};
};
struct Tracker {
  const ITrackCancelVtbl* vtbl;
  int refs = 1;
  Progressor* progressor = nullptr;
  int asked = 0;
  int stop_after = 1 << 30;  // asks answered 1 before the first 0
  std::vector<int> rows_at_ask{};
  int* rows = nullptr;
};

// The IUnknown slots of a counted test object of one interface I (its id iid) at the head of Obj.
template <class Obj, class I, const GUID* Iid>
int counted_qi(I* self, const GUID* iid, void** out) {
  if (!CO_guid_equal(iid, Iid) && !CO_guid_equal(iid, &IID_IUnknown)) {
    *out = nullptr;
    return -1;
  }
  ++reinterpret_cast<Obj*>(self)->refs;
  *out = self;
  return 0;
}
template <class Obj, class I>
int counted_add_ref(I* self) {
  return ++reinterpret_cast<Obj*>(self)->refs, 0;
}
template <class Obj, class I>
int counted_release(I* self) {
  return --reinterpret_cast<Obj*>(self)->refs, 0;
}

constexpr auto p_qi = counted_qi<Progressor, IStepProgressor, &IID_IStepProgressor>;
constexpr auto p_add = counted_add_ref<Progressor, IStepProgressor>;
constexpr auto p_rel = counted_release<Progressor, IStepProgressor>;
int p_none(IStepProgressor*) { return 0; }
int p_op7(IStepProgressor* self) {
  reinterpret_cast<Progressor*>(self)->calls.emplace_back("show", 0);
  return 0;
}
int p_put(IStepProgressor* self, int32_t v) {
  reinterpret_cast<Progressor*>(self)->calls.emplace_back("put", v);
  return 0;
}
int p_step(IStepProgressor* self, int32_t v) {
  reinterpret_cast<Progressor*>(self)->calls.emplace_back("step", v);
  return 0;
}
int p_pos(IStepProgressor* self, int32_t v) {
  reinterpret_cast<Progressor*>(self)->calls.emplace_back("position", v);
  return 0;
}
int p_min(IStepProgressor* self, int32_t* v) { return *v = reinterpret_cast<Progressor*>(self)->min, 0; }
int p_max(IStepProgressor* self, int32_t* v) { return *v = reinterpret_cast<Progressor*>(self)->max, 0; }
const IStepProgressorVtbl kProgressorVtbl = {nullptr, nullptr, p_qi,  p_add, p_rel, p_none, p_none, p_op7, p_none,
                                             p_none,  p_put,   p_min, p_put, p_max, p_step, p_none, p_pos};

constexpr auto t_qi = counted_qi<Tracker, ITrackCancel, &IID_ITrackCancel>;
constexpr auto t_add = counted_add_ref<Tracker, ITrackCancel>;
constexpr auto t_rel = counted_release<Tracker, ITrackCancel>;
int t_none(ITrackCancel*) { return 0; }
int t_progressor(ITrackCancel* self, IUnknown** out) {
  auto* t = reinterpret_cast<Tracker*>(self);
  ++t->progressor->refs;
  *out = reinterpret_cast<IUnknown*>(t->progressor);
  return 0;
}
int t_continue(ITrackCancel* self, int32_t* go_on) {
  auto* t = reinterpret_cast<Tracker*>(self);
  EXPECT_EQ(*go_on, 1);  // preset by the caller
  t->rows_at_ask.push_back(*t->rows);
  *go_on = ++t->asked <= t->stop_after ? 1 : 0;
  return 0;
}
const ITrackCancelVtbl kTrackerVtbl = {nullptr, nullptr, t_qi,         t_add,  t_rel,  t_none,
                                       t_none,  t_none,  t_progressor, t_none, t_none, t_continue};

// ---- Batches ----

struct Batch {
  int rows_total = 0;
  int rows_given = 0;
  int fail_input_at = 0;
  std::vector<std::pair<int, int>> outputs;  // (row, result)
  std::vector<std::string> texts;
  char narrow[21] = "";
  char16_t wide[21] = {};
  bool wide_output = false;
};

int input(void* batch, void** row) {
  auto* b = static_cast<Batch*>(batch);
  if (b->rows_given == b->rows_total) return LE_FINISHED;
  ++b->rows_given;
  if (b->fail_input_at != 0 && b->rows_given == b->fail_input_at) return -99;
  *row = reinterpret_cast<void*>(static_cast<intptr_t>(b->rows_given));
  return 0;
}

int output(void* batch, void* row, int result) {
  auto* b = static_cast<Batch*>(batch);
  b->outputs.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(row)), result);
  if (result == 0) {
    if (b->wide_output) {
      std::string t;
      for (const char16_t* p = b->wide; *p != 0; ++p) t += static_cast<char>(*p);
      b->texts.push_back(t);
    } else {
      b->texts.push_back(b->narrow);
    }
  }
  return 0;
}

class BatchTest : public EngineTest {
 protected:
  void run(const Pairs& extra, Batch* b, int expected, int output_type = 5) {
    Props p;
    make_props(inst, locator(kTestLocatorClsid, extra), &p);
    LE_LOCATOR_HANDLE* h = nullptr;
    ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &h), 0);
    const LE_INPUT_DESC out_def[] = {{output_type, 20}};
    void* outputs[] = {output_type == 14 ? static_cast<void*>(b->wide) : static_cast<void*>(b->narrow)};
    b->wide_output = output_type == 14;
    int16_t ind[1] = {0};
    EXPECT_EQ(LE_batch_locate(inst, h, b, 0, nullptr, nullptr, input, 1, out_def, outputs, ind, output), expected);
  }
};

TEST_F(BatchTest, ResultsAndEndsOfRowsReachTheOutputCallback) {
  Batch b;
  b.rows_total = 2;
  run({{"Test.Results", "2"}}, &b, 0);
  const std::vector<std::pair<int, int>> expected = {{1, 0}, {1, 0}, {1, -4}, {2, 0}, {2, 0}, {2, -4}};
  EXPECT_EQ(b.outputs, expected);
  EXPECT_EQ(b.texts, (std::vector<std::string>{"1.1", "1.2", "2.1", "2.2"}));
}

TEST_F(BatchTest, NoInputCallsOnlyTheDescriptions) {
  Batch b;
  b.rows_total = 0;
  run({}, &b, 0);
  EXPECT_TRUE(b.outputs.empty());
  EXPECT_EQ(stats()->locates, 0);
}

TEST_F(BatchTest, WideOutputsReadNarrowColumnsAndTypesMustMatch) {
  Batch b;
  b.rows_total = 1;
  run({}, &b, 0, 14);
  EXPECT_EQ(b.texts, (std::vector<std::string>{"1.1"}));
  Batch c;
  c.rows_total = 1;
  run({{"Test.OutputType", "2"}}, &c, LE_LOCATOR_OUTPUT_MISMATCH, 5);
  EXPECT_TRUE(c.outputs.empty());
}

TEST_F(BatchTest, NoMatchIsNotAFailureAndClearsTheErrors) {
  Batch b;
  b.rows_total = 2;
  run({{"Test.NoMatch", "TRUE"}, {"Test.Results", "0"}}, &b, 0);
  EXPECT_EQ(b.outputs, (std::vector<std::pair<int, int>>{{1, -4}, {2, -4}}));
  EXPECT_EQ(inst->error_count, 0);
}

TEST_F(BatchTest, AFailingRowEndsTheBatchAndFinishesTheRowInHand) {
  Batch b;
  b.rows_total = 5;
  run({{"Test.FailAtRow", "2"}}, &b, LE_LOCATOR_INIT_FAILED);
  EXPECT_EQ(b.outputs, (std::vector<std::pair<int, int>>{{1, 0}, {1, -4}, {2, -4}}));
  Batch c;
  c.rows_total = 5;
  c.fail_input_at = 2;
  run({}, &c, -99);
}

TEST_F(BatchTest, CancellationIsAskedEveryPowerOfTwoRows) {
  Progressor progressor{&kProgressorVtbl};
  progressor.min = 0;
  progressor.max = 1000;  // d = 10: asked after rows 8, 16, 24, ...
  Tracker tracker{&kTrackerVtbl};
  tracker.progressor = &progressor;
  tracker.stop_after = 2;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, &tracker), 0);
  Batch b;
  b.rows_total = 100;
  Props p;
  make_props(inst, locator(kTestLocatorClsid), &p);
  LE_LOCATOR_HANDLE* h = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &h), 0);
  const LE_INPUT_DESC out_def[] = {{5, 20}};
  void* outputs[] = {b.narrow};
  int16_t ind[1] = {0};
  tracker.rows = &b.rows_given;
  EXPECT_EQ(LE_batch_locate(inst, h, &b, 0, nullptr, nullptr, input, 1, out_def, outputs, ind, output),
            LE_OPERATION_CANCELLED);
  EXPECT_EQ(tracker.rows_at_ask, (std::vector<int>{8, 16, 24}));
  EXPECT_EQ(b.rows_given, 24);  // the current row completes
  ASSERT_GE(progressor.calls.size(), 3u);
  EXPECT_EQ(progressor.calls.front(), std::make_pair(std::string("show"), 0));
  EXPECT_EQ(progressor.calls[1], std::make_pair(std::string("step"), 8));
  EXPECT_EQ(progressor.calls.back(), std::make_pair(std::string("position"), 24));
  EXPECT_EQ(tracker.refs, 1);  // every reference the batch took was given back
  EXPECT_EQ(progressor.refs, 1);
  // A small range asks after every row.
  progressor.max = 150;
  tracker.asked = 0;
  tracker.rows_at_ask.clear();
  tracker.stop_after = 1 << 30;
  Batch c;
  c.rows_total = 3;
  tracker.rows = &c.rows_given;
  void* outputs_c[] = {c.narrow};
  EXPECT_EQ(LE_batch_locate(inst, h, &c, 0, nullptr, nullptr, input, 1, out_def, outputs_c, ind, output), 0);
  EXPECT_EQ(tracker.rows_at_ask, (std::vector<int>{1, 2, 3}));
}

// A cached locator answers only while its reference file is the one it was built from: a file written anew (moved
// over, or rewritten in place) gives a new locator, and the old one stays usable for handles that still name it;
// a factory operation retires every cached locator of the instance.
TEST_F(EngineTest, CacheNeverAnswersFromAChangedDefinition) {
  const std::string folder = ::testing::TempDir();
  const std::string file = "ref_" + std::to_string(getpid()) + ".dat";
  auto write = [&](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(folder + "/" + file, "first");
  Props p;
  make_props(inst, locator(kTestLocatorClsid, {{"Ref.File", file}, {"DefaultPath", folder}}), &p);
  LE_LOCATOR_HANDLE* a = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &a), 0);
  LE_LOCATOR_HANDLE* again = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &again), 0);
  EXPECT_EQ(again, a) << "an unchanged file keeps its locator";
  // Moved over by a newer file.
  write(folder + "/" + file + ".new", "second, longer");
  ASSERT_EQ(std::rename((folder + "/" + file + ".new").c_str(), (folder + "/" + file).c_str()), 0);
  LE_LOCATOR_HANDLE* b = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &b), 0);
  EXPECT_NE(b, a);
  EXPECT_EQ(inst->retired_locators, a);
  EXPECT_EQ(LE_locator_validate(a), 0) << "a retired locator stays whole for whoever still names it";
  // Rewritten in place (a size of its own: a rewrite within the file system's clock tick that keeps the size is
  // told apart only when it moves a new file over the old one, as build tools do).
  write(folder + "/" + file, "third");
  LE_LOCATOR_HANDLE* c = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &c), 0);
  EXPECT_NE(c, b);
  // Gone: never answered from the locator built on it.
  std::remove((folder + "/" + file).c_str());
  LE_LOCATOR_HANDLE* d = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &d), 0);
  EXPECT_NE(d, c);
  // A factory operation: nothing cached is answered from afterwards.
  Props factory;
  make_props(inst, {{"Locator.FactoryLibrary", "placecore_testcomp"}, {"Locator.FactoryCLSID", kTestFactory2Clsid}},
             &factory);
  EXPECT_EQ(LE_refresh_locator(inst, factory.count, factory.list, "loc"), 0);
  EXPECT_EQ(inst->locator_cache, nullptr);
  LE_LOCATOR_HANDLE* e = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &e), 0);
  EXPECT_NE(e, d);
}

// A cached locator that says its stored definition changed is let go at once (freed when no call holds it, else
// when the last one is done) and a new one answers; the cache keeps only the new one.
TEST_F(EngineTest, AnOutdatedStoredLocatorIsLetGoAndMadeAgain) {
  Props p, changed;
  make_props(inst, locator(kTestLocatorClsid, {}), &p);
  make_props(inst, locator(kTestLocatorClsid, {{"Test.Outdated", "TRUE"}}), &changed);
  LE_LOCATOR_HANDLE* held = nullptr;
  ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &held), 0);
  LE_LOCATOR_HANDLE* fresh = nullptr;
  ASSERT_EQ(LE_return_locator(inst, changed.count, changed.list, &fresh), 0);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(inst->locator_cache, fresh);
  EXPECT_EQ(fresh->next, nullptr) << "the outdated locator stays cached";
  EXPECT_EQ(inst->retired_locators, held) << "a call still holds it";
  EXPECT_EQ(LE_locator_validate(held), 0);
  LE_locator_done(held);
  EXPECT_EQ(inst->retired_locators, nullptr);
  LE_locator_done(fresh);
  // Not held by any call: freed as it is let go.
  LE_LOCATOR_HANDLE* third = nullptr;
  ASSERT_EQ(LE_return_locator(inst, changed.count, changed.list, &third), 0);
  EXPECT_EQ(inst->locator_cache, third);
  EXPECT_EQ(third->next, nullptr);
  EXPECT_EQ(inst->retired_locators, nullptr);
  LE_locator_done(third);
}

TEST_F(EngineTest, FactoryOperations) {
  Props with2;
  make_props(inst, {{"Locator.FactoryLibrary", "placecore_testcomp"}, {"Locator.FactoryCLSID", kTestFactory2Clsid}},
             &with2);
  EXPECT_EQ(LE_define_locator(inst, with2.count, with2.list, "loc"), 0);
  EXPECT_EQ(LE_delete_locator(inst, with2.count, with2.list, "loc"), 0);
  EXPECT_EQ(LE_refresh_locator(inst, with2.count, with2.list, "fail"), LE_INVALID_SSA_PARAMETER);
  EXPECT_EQ(LE_rename_locator(inst, with2.count, with2.list, "new"), 0);
  EXPECT_EQ(LE_locator_grant_or_revoke_permissions(inst, with2.count, with2.list, 1, "ann"), 0);
  EXPECT_EQ(LE_copy_locator_by_props(inst, with2.count, with2.list, with2.count, with2.list), 0);
  EXPECT_EQ(stats()->renamed, 1);
  EXPECT_EQ(stats()->factory_calls, 5);
  Props only1;
  make_props(inst, {{"Locator.FactoryLibrary", "placecore_testcomp"}, {"Locator.FactoryCLSID", kTestFactoryClsid}},
             &only1);
  EXPECT_EQ(LE_rename_locator(inst, only1.count, only1.list, "new"), 0);  // no second interface: nothing done
  EXPECT_EQ(stats()->renamed, 1);
  EXPECT_EQ(LE_define_locator(nullptr, only1.count, only1.list, "x"), LE_INVALID_VALUE);
  EXPECT_EQ(stats()->created, stats()->destroyed);  // each factory lived for one call
}

}  // namespace

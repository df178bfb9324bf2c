// dummy_acg_test.cpp: the candidate generator without reference data, made by class id through the framework.
#include <gtest/gtest.h>

#include "af_test_support.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;

// Makes the generator by its class id and drives it through the IACG calls in a matcher's order:
// init, candidate length, then for each query one candidate, its shape, the end and the close. It
// also checks the answers to null arguments, that shape parameters leave a coordinate reference
// alone, and that reverse search is not offered.
class DummyAcg : public EngineTest {};

TEST_F(DummyAcg, OneEmptyCandidatePerQueryThenTheEnd) {
  Ref<IACG> acg;
  ASSERT_EQ(create(CLSID_DummyACG, IID_IACG, &acg), 0);
  EXPECT_EQ(IACG_init(acg.get(), inst, nullptr, nullptr, 0, nullptr), 0);
  int16_t len = 0;
  EXPECT_EQ(IACG_return_candidate_len(acg.get(), 0, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(IACG_return_candidate_len(acg.get(), 0, nullptr), LE_INVALID_POINTER);
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  // Two rounds, because the object remembers that it gave its candidate: the second round gets one
  // only if IACG_query cleared that mark.
  for (int query = 0; query < 2; ++query) {
    ASSERT_EQ(IACG_query(acg.get(), 0, nullptr, nullptr), 0);
    char* text = nullptr;
    ASSERT_EQ(IACG_get_next_candidate(acg.get(), &text), 0);
    EXPECT_STREQ(text, "0");
    // Both start at values the call must replace (0 becomes 1, -1 becomes 0), so a call that wrote
    // nothing would fail the checks.
    int32_t fid = 0, at_end = -1;
    ASSERT_EQ(IACG_get_candidate_parameters(acg.get(), text, shape, &fid, &at_end), 0);
    EXPECT_EQ(fid, 1);
    EXPECT_EQ(at_end, 0);
    EXPECT_NE(LE_shape_is_nil(shape), 0);
    // The end of this query's candidates: a matcher reading until -4 stops here.
    EXPECT_EQ(IACG_get_next_candidate(acg.get(), &text), LE_FINISHED);
    EXPECT_EQ(IACG_close_query_result(acg.get()), 0);
  }
  int32_t fid = 0, at_end = 0;
  EXPECT_EQ(IACG_get_candidate_parameters(acg.get(), nullptr, shape, &fid, &at_end), LE_INVALID_VALUE);
  EXPECT_EQ(IACG_get_candidate_parameters(acg.get(), "0", shape, nullptr, &at_end), LE_INVALID_POINTER);
  LE_shape_free(shape);
  // Shape parameters leave the caller's coordinate reference as it is.
  LE_COORDREF* cr = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
  ASSERT_EQ(LE_coordref_set_by_id(cr, 4326), 0);
  int32_t type = -1, z = -1, m = -1, id = 0;
  EXPECT_EQ(IACG_get_shape_parameters(acg.get(), &type, cr, &z, &m), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(LE_coordref_get_id(cr, &id), 0);
  EXPECT_EQ(id, 4326);
  EXPECT_EQ(IACG_get_shape_parameters(acg.get(), &type, nullptr, &z, &m), LE_INVALID_POINTER);
  LE_coordref_free(cr);
  EXPECT_EQ(IACG_reusable(acg.get(), inst, 0, nullptr), 0);
  EXPECT_EQ(IACG_validate(acg.get()), 0);
  // No reverse search.
  Ref<IReverseACG> rev;
  // DummyACG's interface table holds IACG alone, so a request for another interface ends with -1
  // and a null pointer.
  EXPECT_EQ(acg->vtbl->query_interface(acg.get(), &IID_IReverseACG, rev.vout()), -1);
  EXPECT_EQ(rev.get(), nullptr);
}

}  // namespace

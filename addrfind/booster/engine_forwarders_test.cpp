// engine_forwarders_test.cpp: what the index's three query engines answer through their shared operations before
// anything is set up: writes refused, properties and batch marks ignored, descriptions freed, and the wrapping
// engines' inner-engine and version calls refused while they have no inner engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "af_test_support.h"
#include "booster/calculated_qe.h"
#include "booster/index_query_engine.h"
#include "booster/standardized_qe.h"

namespace {

using addrfind_test::Ref;

class EngineForwarders : public addrfind_test::EngineTest {};

TEST_F(EngineForwarders, SharedOperationsOfAnEngineNotSetUp) {
  struct Case {
    const char* engine;
    const GUID* clsid;
    int fetch, close, shape;  // -1: no inner engine (the wrappers), else the index engine's own answers
    bool wraps;
  };
  const Case cases[] = {
      {"index", &CLSID_BoosterQE, LE_FINISHED, 0, -1, false},
      {"calculated", &CLSID_CalculatedQE, -1, -1, -1, true},
      {"standardized", &CLSID_StandardizedQE, -1, -1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    Ref<IQueryEngine> e;
    ASSERT_EQ(create(*c.clsid, IID_IQueryEngine, &e), 0);
    IQueryEngine* q = e.get();
    EXPECT_EQ(q->vtbl->insert(q), LE_NOT_IMPLEMENTED);
    EXPECT_EQ(q->vtbl->update(q, "1 = 1"), LE_NOT_IMPLEMENTED);
    EXPECT_EQ(q->vtbl->set_value(q, 0, nullptr), LE_NOT_IMPLEMENTED);
    EXPECT_EQ(q->vtbl->update_properties(q, inst, 0, nullptr), 0);
    EXPECT_EQ(q->vtbl->batch_start(q), 0);
    EXPECT_EQ(q->vtbl->batch_finish(q), 0);
    EXPECT_EQ(q->vtbl->free_descriptions(q, static_cast<TZ_COLUMN_DEF*>(std::calloc(2, sizeof(TZ_COLUMN_DEF)))), 0);
    EXPECT_EQ(q->vtbl->execute(q), -1);
    EXPECT_EQ(q->vtbl->fetch(q), c.fetch);
    EXPECT_EQ(q->vtbl->close(q), c.close);
    int32_t type = 0, is_3d = 0, measured = 0;
    EXPECT_EQ(q->vtbl->get_shape_parameters(q, &type, nullptr, &is_3d, &measured), c.shape);
    Ref<IVersionCtl> versions(addrfind::query<IVersionCtl>(q, &IID_IVersionCtl));
    EXPECT_EQ(versions.get() != nullptr, c.wraps);
    if (versions.get() != nullptr) {
      EXPECT_EQ(versions->vtbl->set_state_by_id(versions.get(), 7), -1);
      EXPECT_EQ(versions->vtbl->set_state_by_version_name(versions.get(), "v1"), -1);
    }
  }
}

}  // namespace

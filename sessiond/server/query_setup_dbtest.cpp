// query_setup_dbtest.cpp: the column set a set-up gives a stream, over a real instance: the shapes of a layer whose
// shapes carry annotation get their annotation record, in a query and in an insert set-up, and other layers' do not.
#include "server/query_setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hx/hx.h"
#include "server/insert_streams.h"
#include "services/layers.h"
#include "services/tables.h"
#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"

using pelmar::testing::TestSelect;
using pelmar::testing::worker_column;
using pelmar::testing::WorkerLayerDef;
using pelmar::testing::WorkerStream;
using pelmar::testing::WorkerStreamDb;

namespace {

class QuerySetUp : public WorkerStreamDb {
 protected:
  void make_layer(const char16_t* table, int eflags) {
    const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
    ASSERT_EQ(table_create(s->get(), table, 2, cols, u""), 0) << s->log;
    WorkerLayerDef def(table, eflags);
    ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  }
  // The annotation record of the stream's shape in column 1: "none", "zeros" or "filled".
  static std::string annotation(const _SV_StreamRecord* st) {
    if (st->column_count < 2 || st->values == nullptr) return "no columns";
    const auto* shape = static_cast<const HxShape*>(st->values[1]);
    if (shape->annotation == nullptr) return "none";
    const auto* bytes = static_cast<const unsigned char*>(shape->annotation);
    for (int i = 0; i < HX_ANNOTATION_SIZE; ++i)
      if (bytes[i] != 0) return "filled";
    return "zeros";
  }
};

TEST_F(QuerySetUp, ShapesOfAnAnnotationLayerGetTheirAnnotationRecord) {
  make_layer(u"signs", 0x2 | SV_LAYER_ANNOTATION);
  make_layer(u"roads", 0x2);
  struct Case {
    const char16_t* table;
    const char* want;
  } cases[] = {{u"signs", "zeros"}, {u"roads", "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(pelmar::testing::narrow(c.table));
    WorkerStream ws(s->get());
    TestSelect q({u"id", u"shape"}, {c.table});
    ASSERT_EQ(init_query(ws.s, q.get()), 0) << s->log;
    EXPECT_EQ(annotation(ws.s), c.want);
    // An insert set-up on a second stream, with the registration the insert request puts into its stream.
    _SV_StreamRecord* insert = nullptr;
    ASSERT_EQ(stream_create(s->get(), &insert), 0);
    _TZ_Registration reg{};
    ASSERT_EQ(registration_get_by_name(s->info.registry, c.table, &reg), 0);
    std::memcpy(insert->registration, &reg, sizeof reg);
    std::u16string id = u"id", shape = u"shape";
    char16_t* names[] = {id.data(), shape.data()};
    ASSERT_EQ(init_insert_table(insert, c.table, 2, names), 0) << s->log;
    EXPECT_EQ(annotation(insert), c.want);
    // The shape column, whose registered type is the layer's kind, knows its layer.
    ASSERT_NE(insert->column_layers, nullptr);
    EXPECT_NE(insert->column_layers[1], nullptr);
  }
}

}  // namespace

// complex_columns_dbtest.cpp: indexes on a column the system keeps itself (a raster column) are refused before
// anything is made; plain columns of the same table take them.
#include "services/table_objects.h"

#include <gtest/gtest.h>

#include <string>

#include "core/raster_column_cache.h"
#include "raster/raster_columns.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class ComplexColumns : public WorkerDb {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WorkerDb::SetUp());
    db.exec("CREATE TABLE " + schema() + ".images (id integer, img integer, name text)");
    _TZ_RasterColumnRecord rc{};
    rc.rastercolumn_id = 4;
    TZS_wstrncpy(rc.database_name, u16(one("SELECT lower(current_database())")).c_str(), TZ_RASTER_DATABASE_LEN - 1);
    TZS_wstrncpy(rc.owner, u16(user()).c_str(), TZ_RASTER_OWNER_LEN - 1);
    TZS_wstrcpy(rc.table_name, u"images");
    TZS_wstrcpy(rc.raster_column, u"img");
    rc.minimum_id = 1;
    ASSERT_EQ(DB_rastercolumn_def_insert(s->get()->conn, &rc), 0) << s->conn.log();
  }
  // What the instance close releases of the session's connection: the raster columns it read.
  void TearDown() override {
    db_rastercolumn_cache_free(s->get()->conn);
    db_raster_release(s->get()->conn);
    WorkerDb::TearDown();
  }
  std::string indexes() const {
    return one("SELECT coalesce(string_agg(indexname, ',' ORDER BY indexname), '') FROM pg_indexes WHERE "
               "tablename = 'images'");
  }
};

TEST_F(ComplexColumns, AnIndexOnARasterColumnIsRefusedAndNoneIsMade) {
  struct Case {
    const char16_t* column;
    int want;
  } const cases[] = {
      {u"img", TZE_INDEX_ON_COMPLEX_COLUMN},
      {u"images.img", TZE_INDEX_ON_COMPLEX_COLUMN},  // qualified: the part after the last "."
      {u"img,name", TZE_INDEX_ON_COMPLEX_COLUMN},    // the first column decides
      {u"name,img", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::u16string index = u"images_ix" + u16(std::to_string(++n));
    s->log.clear();
    EXPECT_EQ(table_create_index(s->get(), u"images", c.column, 0, 1, index.c_str(), u""), c.want)
        << narrow(c.column) << "\n" << s->why();
    if (c.want != 0) {
      EXPECT_NE(s->log.find("Error: Index creation not allowed on raster column images.img."), std::string::npos)
          << s->log;
    }
  }
  EXPECT_EQ(indexes(), "images_ix4");
}

}  // namespace

// rowid_ranges_dbtest.cpp: the next row id of a registered table over a real table: the larger of the stored
// minimum id and the highest id plus one, an empty table, a missing table, and a highest id after which no row id
// fits.
#include "services/rowid_ranges.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "test_worker_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using pelmar::testing::u16;
using pelmar::testing::WorkerDb;

namespace {

class NextRowId : public WorkerDb {
 protected:
  // The registration of the user's table `table` with row-id column id and stored minimum id `minimum`.
  _TZ_Registration reg(const char16_t* table, int minimum) {
    _TZ_Registration r{};
    r.registration_id = 1;
    TZS_wstrncpy(r.database_name, u16(db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(r.owner, u16(user()).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(r.table_name, table, TZ_REG_TABLE_LEN - 1);
    TZS_wstrcpy(r.rowid_column, u"id");
    r.object_flags = 0x1 | 0x2;
    r.minimum_id = minimum;
    return r;
  }
};

TEST_F(NextRowId, TheLargerOfTheStoredMinimumAndTheHighestIdPlusOne) {
  const std::string u = "\"" + user() + "\".";
  db.exec("CREATE TABLE " + u + "t (id integer); INSERT INTO " + u + "t VALUES (3), (10), (NULL);"
          "CREATE TABLE " + u + "empty (id integer); CREATE TABLE " + u + "full (id integer);"
          "INSERT INTO " + u + "full VALUES (" + std::to_string(INT_MAX) + ")");
  struct Case {
    const char16_t* table;
    int minimum;
    int want;
  } cases[] = {
      {u"t", 1, 11},
      {u"t", 50, 50},
      {u"empty", 1, 1},
      {u"empty", 7, 7},
      {u"missing", 1, TZE_TABLE_NOEXIST},
      {u"full", 1, TZE_INVALID_PARAM_VALUE},  // no row id is left after INT_MAX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pelmar::testing::narrow(c.table) + " from " + std::to_string(c.minimum));
    const _TZ_Registration r = reg(c.table, c.minimum);
    EXPECT_EQ(S_next_row_id(s->conn.get(), &r), c.want) << s->conn.log();
  }
}

}  // namespace

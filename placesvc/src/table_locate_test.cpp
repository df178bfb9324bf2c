// table_locate_test.cpp: the row cache of a table locate (loads, reuse, presort in alternating directions, the
// presort fields read from the properties) and the run's column helpers and update clause, over rows in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "table_locate.h"

namespace {

using placecore_test::EngineTest;
using placecore_test::Props;

// Builds a column description from zeroed memory, so copying at most size - 1 characters leaves
// the name terminated, with a longer one cut short. The column is marked nullable, which lets the
// tests store null streets and keys.
TZ_COLUMN_DEF def(const char* name, int32_t type, int32_t size) {
  TZ_COLUMN_DEF d{};
  std::strncpy(d.column_name, name, sizeof d.column_name - 1);
  d.tze_type = type;
  d.size = size;
  d.nulls_allowed = 1;
  return d;
}

// Input rows (key, street) handed to the cache by a fetch over a vector; a row with key -99 fails the fetch.
struct Source {
  std::vector<std::pair<int32_t, std::string>> rows;
  size_t next = 0;
};
// A fetch receives only the run's handle, so it finds its rows through this pointer. RowCache sets
// it in SetUp and clears it in TearDown; fetch_from_source must not run outside that span.
thread_local Source* t_source = nullptr;

// Stands in for the input stream's fetch. The position advances before the key is checked, so a
// failing row is consumed and leaves in_row as the previous fetch set it. An empty street is
// stored as null, so a source row cannot express an empty string.
int fetch_from_source(TableLocateHandle* h) {
  if (t_source->next >= t_source->rows.size()) return LE_FINISHED;
  auto& [key, street] = t_source->rows[t_source->next++];
  if (key == -99) return -51;
  IRow_set_value(h->in_row, 0, &key);
  IRow_set_value(h->in_row, 1, street.empty() ? nullptr : street.data());
  return 0;
}

// Fills in a handle by hand instead of through TableLocateHandle_init, so the cache runs with no
// connection or stream. The handle starts zeroed: presort is off and the cache size is 0 until a
// test sets them.
class RowCache : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    h = new TableLocateHandle{};
    h->le_instance = inst;
    h->num_keys = 1;
    h->num_inputs = 1;
    h->input_columns_present = present;
    h->fetch = fetch_from_source;
    ASSERT_EQ(NewRowList(&h->cache), 0);
    columns[0] = def("id", 2, 4);
    columns[1] = def("street", 5, 40);
    BatchRow* in = nullptr;
    ASSERT_EQ(BatchRow_create(inst, 2, columns, &h->sort_info, &in), 0);
    h->in_row = in->irow;
    // in_row needs a reference of its own, taken before the batch row around it is freed; TearDown
    // gives it back.
    IRow_add_ref(h->in_row);
    BatchRow_free(in);
    input_desc[0] = {5, 40};
    h->sort_info.num_inputs = 1;
    h->sort_info.input_desc = input_desc;
    // Input field 0 sits in column 1 of a cached row, because column 0 holds the key.
    h->sort_info.row_column = {1};
    t_source = &source;
  }
  void TearDown() override {
    // The list and the input row are reached through the handle, so both are released before it is
    // deleted.
    ListDelete(h->cache);
    IRow_release(h->in_row);
    delete h;
    t_source = nullptr;
    EngineTest::TearDown();
  }
  // The streets of the cache's current load, in list order.
  std::vector<std::string> load() {
    std::vector<std::string> out;
    for (int i = 0; i < ListGetCount(h->cache); ++i) {
      void* v = nullptr;
      auto* row = static_cast<BatchRow*>(ListGet(h->cache, i));
      out.push_back(IRow_get_value(row->irow, 1, &v) == 0 ? static_cast<char*>(v) : "<null>");
    }
    return out;
  }
  void sort_by_street() {
    h->sort_info.num_sort_columns = 1;
    // This is an index into the input fields, not into the row: field 0 leads through row_column
    // to column 1, the street. Taken as a row column it would sort by key.
    h->sort_info.sort_column_inds[0] = 0;
  }

  TableLocateHandle* h = nullptr;
  int present[1] = {1};
  TZ_COLUMN_DEF columns[2];
  LE_INPUT_DESC input_desc[1];
  Source source;
};

// 120 rows in loads of 50 give 50, 50 and 20, then an empty load. Each of the four returns 0, so
// the end of the input shows in an empty list and not in the return code.
TEST_F(RowCache, LoadsInStreamOrderAndKeepsOnlyTheLastLoad) {
  for (int i = 0; i < 120; ++i) source.rows.push_back({i, "S" + std::to_string(i)});
  h->presort_cache_size = 50;
  std::vector<int> sizes;
  std::vector<BatchRow*> first_objects;
  for (int load_no = 0; load_no < 4; ++load_no) {
    ASSERT_EQ(TableLocateHandle_read_cache(h), 0);
    sizes.push_back(ListGetCount(h->cache));
    if (load_no == 0) {
      // Remembers the row objects of the first load, to be compared by address with those of the
      // third.
      for (int i = 0; i < 50; ++i) first_objects.push_back(static_cast<BatchRow*>(ListGet(h->cache, i)));
      EXPECT_EQ(load().front(), "S0");
      EXPECT_EQ(load().back(), "S49");
    }
    if (load_no == 2) {
      EXPECT_EQ(load().front(), "S100");
      // Row objects are reused from load to load.
      EXPECT_EQ(ListGet(h->cache, 0), first_objects[0]);
    }
  }
  EXPECT_EQ(sizes, (std::vector<int>{50, 50, 20, 0}));
}

TEST_F(RowCache, PresortAlternatesDirectionAndComparesTextWithoutCase) {
  const std::vector<std::string> streets = {"b", "A", "c", "10", "9", "a2"};
  for (int load_no = 0; load_no < 3; ++load_no)
    for (size_t i = 0; i < streets.size(); ++i) source.rows.push_back({int32_t(i), streets[i]});
  // With the cache as large as the street list, each load takes exactly one of the three copies,
  // so the loads differ only in direction.
  h->presort_cache_size = int(streets.size());
  sort_by_street();
  // Numbers in a text field compare as characters, so "10" comes before "9"; "A" comes before "a2"
  // as its prefix once case is ignored.
  const std::vector<std::string> up = {"10", "9", "A", "a2", "b", "c"};
  const std::vector<std::string> down(up.rbegin(), up.rend());
  for (const auto& expected : {up, down, up}) {
    ASSERT_EQ(TableLocateHandle_read_cache(h), 0);
    EXPECT_EQ(load(), expected);
  }
}

// The keys 2, 3, 1 show that sorting moves whole rows: each key stays with its street, so a result
// would still go to the right output row.
TEST_F(RowCache, NullStreetsSortFirstAndKeysFollowTheirRows) {
  source.rows = {{1, "ELM"}, {2, ""}, {3, "ASH"}};
  h->presort_cache_size = 10;
  sort_by_street();
  ASSERT_EQ(TableLocateHandle_read_cache(h), 0);
  EXPECT_EQ(load(), (std::vector<std::string>{"<null>", "ASH", "ELM"}));
  std::vector<int32_t> keys;
  for (int i = 0; i < 3; ++i) {
    void* v = nullptr;
    ASSERT_EQ(IRow_get_value(static_cast<BatchRow*>(ListGet(h->cache, i))->irow, 0, &v), 0);
    keys.push_back(*static_cast<int32_t*>(v));
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{2, 3, 1}));
}

TEST_F(RowCache, EmptyCacheSizeLoadsNothingAndAFailedFetchFailsTheLoad) {
  source.rows = {{1, "ELM"}, {2, "OAK"}};
  h->presort_cache_size = 0;
  ASSERT_EQ(TableLocateHandle_read_cache(h), 0);
  EXPECT_EQ(ListGetCount(h->cache), 0);
  // A read failure is not the end of the rows: the run must not end as if every row were done.
  source.rows = {{1, "ELM"}, {-99, ""}};
  // The position is set back so that the new rows are read from their start: ELM is fetched, then
  // the second row fails, and the load returns that failure although one row was already read.
  source.next = 0;
  h->presort_cache_size = 10;
  EXPECT_EQ(TableLocateHandle_read_cache(h), -51);
}

class SortInfo : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Props p;
    const std::vector<std::pair<std::string, std::string>> pairs = {{"Locator.Library", "placecore_testcomp"},
                                                                    {"Locator.CLSID", kTestLocatorClsid}};
    placecore_test::make_props(inst, pairs, &p);
    ASSERT_EQ(LE_return_locator(inst, p.count, p.list, &locator), 0);
  }
  // Passes a list of presort fields as one property per value, all under the same name. The handle
  // carries nothing but these properties; the field names are resolved against the locator.
  int sort_info(const std::vector<std::string>& values, BatchSortInfo* info) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& v : values) pairs.push_back({"BatchPresortInputs", v});
    Props p;
    placecore_test::make_props(inst, pairs, &p);
    TableLocateHandle h{};
    h.num_properties = p.count;
    h.properties = p.list;
    LE_INPUT_DESC desc[1] = {{5, 100}};
    return _TableLocateHandle_get_sort_info(&h, locator, 1, desc, info);
  }
  LE_LOCATOR_HANDLE* locator = nullptr;
};

TEST_F(SortInfo, FieldsByNameOrAliasAndRefusals) {
  struct Case {
    std::vector<std::string> values;
    int rc;
    int16_t fields;
  };
  // The last case has one value more than LE_MAX_PRESORT_COLUMNS (32), the length of
  // sort_column_inds.
  const Case cases[] = {
      {{}, 0, 0},
      {{"street"}, 0, 1},
      {{"ADDRESS"}, 0, 1},                                 // the alias
      {{"Zone"}, LE_INVALID_PROPERTY_VALUE, 0},            // no such field
      {{"Street", "Street"}, LE_INVALID_PROPERTY_VALUE, 0},  // more than the locator has fields
      {std::vector<std::string>(33, "Street"), LE_INVALID_PROPERTY_VALUE, 0},
  };
  for (const Case& c : cases) {
    LE_instance_clean_errors(inst);
    BatchSortInfo info{};
    // A stale count shows that the call sets it itself: it must read 0 after a refusal and also
    // when no field is named, or a run would sort by leftover indexes.
    info.num_sort_columns = 7;
    EXPECT_EQ(sort_info(c.values, &info), c.rc) << c.values.size();
    EXPECT_EQ(info.num_sort_columns, c.fields) << c.values.size();
    EXPECT_EQ(info.descending, 0);
    if (c.rc != 0) {
      EXPECT_EQ(inst->errors[0].code, c.rc) << "the refusal stays on the error stack";
    }
  }
}

TEST(TableLocateHelpers, OutputKeysColumnsAndInputDescriptions) {
  char k1[] = "ID", o1[] = "id", o2[] = "", o3[] = "Score";
  char* keys[] = {k1};
  char* clash[] = {o2, o1};
  char* fine[] = {o2, o3};
  // "id" clashes with the key "ID" because case is ignored, while the empty name before it is
  // passed over. Without keys nothing can clash, and the key array may be null.
  EXPECT_EQ(check_output(1, keys, 2, clash), -1);
  EXPECT_EQ(check_output(1, keys, 2, fine), 0);
  EXPECT_EQ(check_output(0, nullptr, 2, clash), 0);

  const TZ_COLUMN_DEF cols[] = {def("Addr", 5, 100), def("ZIP", 5, 10), def("Zip", 2, 4)};
  // Both "ZIP" and "Zip" match without case; the first one wins.
  EXPECT_EQ(find_column(3, cols, "zip"), 1);
  EXPECT_EQ(find_column(3, cols, "city"), -1);

  const int present[] = {1, 0, 1};
  // Left uninitialized, so the zeros expected for the absent field must come from the function.
  // The definitions hold present fields only: field 0 takes cols[0], field 1 takes none, and field
  // 2 takes cols[1].
  LE_INPUT_DESC out[3];
  ASSERT_EQ(convert_column_defs_to_input_desc(3, present, cols, out), 0);
  EXPECT_EQ(out[0].tze_type, 5);
  EXPECT_EQ(out[0].size, 100);
  EXPECT_EQ(out[1].tze_type, 0);
  EXPECT_EQ(out[1].size, 0);
  EXPECT_EQ(out[2].tze_type, 5);  // the next record, not the third
  EXPECT_EQ(out[2].size, 10);

  struct NameCase {
    const char* name;
    bool plain;
  };
  // At most one dot is accepted, with a valid name on both sides of it. Names go into the
  // statement text unquoted, as in T.ID, so anything beyond a plain identifier has to be refused.
  for (const NameCase& c : {NameCase{"results", true}, NameCase{"alice.results", true}, NameCase{"_t$1", true},
                            NameCase{"", false}, NameCase{"a.b.c", false}, NameCase{"t; DROP TABLE x", false},
                            NameCase{"\"T\"", false}, NameCase{"1abc", false}, NameCase{"a.", false}})
    EXPECT_EQ(table_locate_plain_name(c.name), c.plain) << c.name;
}

TEST_F(RowCache, UpdateClauseQuotesStringKeysAndTypesNumbers) {
  const TZ_COLUMN_DEF key_cols[] = {def("ID", 2, 4), def("CODE", 5, 20)};
  BatchRow* row = nullptr;
  ASSERT_EQ(BatchRow_create(inst, 2, key_cols, &h->sort_info, &row), 0);
  int32_t id = 7;
  char code[] = "A'B";
  IRow_set_value(row->irow, 0, &id);
  IRow_set_value(row->irow, 1, code);
  TableLocateHandle u{};
  TZ_COLUMN_DEF update_keys[] = {key_cols[0], key_cols[1]};
  u.num_keys = 2;
  u.update_key_column_defs = update_keys;
  char table[] = "T";
  u.output_table = table;
  u.out_key_columns = {"ID", "CODE"};
  std::string where;
  ASSERT_EQ(table_locate_update_where(&u, row->irow, &where), 0);
  EXPECT_EQ(where, "(T.ID = 7) AND (T.CODE = 'A''B')");
  // A null key matches no row.
  IRow_set_value(row->irow, 0, nullptr);
  // The FALSE makes the whole AND chain false, whatever the other keys hold. The string still has
  // the first clause in it here, so the call must replace its content rather than append.
  ASSERT_EQ(table_locate_update_where(&u, row->irow, &where), 0);
  EXPECT_EQ(where, "(T.ID IS NULL AND FALSE) AND (T.CODE = 'A''B')");
  u.output_table = nullptr;
  BatchRow_free(row);
}

}  // namespace

namespace {

// A run asked to read its input in loads of no rows would read none and answer success: refused, naming the
// property, before the run touches the connection.
TEST_F(SortInfo, ACacheSizeBelowOneIsRefusedNamingTheProperty) {
  _TZ_Construct* sqlc = nullptr;
  ASSERT_EQ(TZ_sql_construct_alloc(1, &sqlc), 0);
  ASSERT_EQ(TZ_sql_construct_set_table(sqlc, 0, "addresses"), 0);
  char in[] = "address", out[] = "status";
  char* inputs[] = {in};
  char* outputs[] = {out};
  for (const char* size : {"0", "-1", "-50000"}) {
    SCOPED_TRACE(size);
    LE_instance_clean_errors(inst);
    Props p;
    placecore_test::make_props(inst, {{"BatchPresortCacheSize", size}}, &p);
    auto* h = new TableLocateHandle{};
    // The null connection backs up the claim that the size is checked before the connection is
    // used.
    EXPECT_EQ(TableLocateHandle_init(h, nullptr, inst, p.count, p.list, sqlc, 0, nullptr, nullptr, "located", 1,
                                     inputs, 1, outputs, 1),
              LE_INVALID_PROPERTY_VALUE);
    ASSERT_GE(inst->error_count, 1);
    EXPECT_EQ(inst->errors[0].code, LE_INVALID_PROPERTY_VALUE);
    EXPECT_EQ(std::string(inst->errors[0].text), std::string("BatchPresortCacheSize = ") + size);
    EXPECT_EQ(h->in_stream, nullptr);
    // The handle is freed after a failed init too, so the free has to cope with one that is only
    // partly filled. The statement description is shared by the three rounds and freed separately
    // after them.
    TableLocateHandle_free(h);
  }
  TZ_sql_construct_free(sqlc);
}

}  // namespace

// tze_location_test.cpp: what the location engine takes from the client library without a session: named mutexes,
// metadata-info properties, the shape and coordinate-reference entries with the client codes, narrow column
// definitions, blob records, constructs, copies of descriptions and their bound parameters, qualified names and the
// registration, version and layer records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_client_info.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_mutex.h"
#include "tze/tze_string.h"

namespace {

// Two threads share one mutex for the counting part. The misuse checks then run on the main thread
// alone, after both joins, so that no other holder can influence the codes they expect.
TEST(TzsMutex, LocksAcrossThreadsAndRefusesMisuse) {
  TZS_MUTEX m = nullptr;
  // A missing place for the handle gives the pointer code, while a null handle passed to lock or
  // destroy further down gives the parameter code.
  EXPECT_EQ(TZS_Mutex_Create(nullptr, "CO_MUTEX", nullptr), TZE_INVALID_POINTER);
  ASSERT_EQ(TZS_Mutex_Create(nullptr, "CO_MUTEX", &m), 0);
  EXPECT_STREQ(TZS_Mutex_Name(m), "CO_MUTEX");
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_EQ(TZS_Mutex_Lock(m), 0);
      // The counter is a plain int, so the total is only dependable because each increment happens
      // between lock and unlock. Two threads of 10000 rounds must give exactly 20000; a lock that
      // let both in could lose increments.
      ++counter;
      ASSERT_EQ(TZS_Mutex_UnLock(m), 0);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 20000);
  // An unlock without the lock, and a second lock by the holder, are refused, not undefined.
  EXPECT_NE(TZS_Mutex_UnLock(m), 0);
  ASSERT_EQ(TZS_Mutex_Lock(m), 0);
  // The mutex is of the error-checking kind, so this second lock returns an error at once. With an
  // ordinary mutex the test would hang here.
  EXPECT_NE(TZS_Mutex_Lock(m), 0);
  // A refused destroy must leave the handle alive, because the unlock and the second destroy below
  // still use it.
  EXPECT_NE(TZS_Mutex_Destroy(m), 0);  // still locked: kept
  ASSERT_EQ(TZS_Mutex_UnLock(m), 0);
  EXPECT_EQ(TZS_Mutex_Destroy(m), 0);
  EXPECT_EQ(TZS_Mutex_Lock(nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_Mutex_Destroy(nullptr), TZE_INVALID_PARAM_VALUE);
}

// Texts that are too long are shortened and the setters still return 0, so a caller gets no sign
// of the cut. The limits are 32 characters for a name and 255 for a value.
TEST(TzMetadataInfo, NamesAndValuesAreCutToTheirLimits) {
  TZ_METADATAINFO* p = nullptr;
  ASSERT_EQ(TZ_metadatainfo_create(&p), 0);
  // Both texts are longer than their limits: 40 characters must come back as the first 32, and 300
  // as the first 255.
  const std::string long_name(40, 'n');
  const std::string long_value(300, 'v');
  EXPECT_EQ(TZ_metadatainfo_set_property(p, long_name.c_str()), 0);
  EXPECT_EQ(TZ_metadatainfo_set_value(p, long_value.c_str()), 0);
  char name[TZ_METADATAINFO_NAME_LEN];
  char value[TZ_METADATAINFO_VALUE_LEN];
  EXPECT_EQ(TZ_metadatainfo_get_property(p, name), 0);
  EXPECT_EQ(TZ_metadatainfo_get_value(p, value), 0);
  EXPECT_EQ(std::string(name), long_name.substr(0, 32));
  EXPECT_EQ(std::string(value), long_value.substr(0, 255));
  // The target of a duplicate has to be created first; the call fills an existing record and does
  // not allocate one.
  TZ_METADATAINFO* q = nullptr;
  ASSERT_EQ(TZ_metadatainfo_create(&q), 0);
  EXPECT_EQ(TZ_metadatainfo_duplicate(p, q), 0);
  EXPECT_EQ(TZ_metadatainfo_get_value(q, value), 0);
  // The copy holds the value as already cut, 255 characters, not the 300 first passed in.
  EXPECT_EQ(std::string(value).size(), 255u);
  EXPECT_EQ(TZ_metadatainfo_set_value(nullptr, "x"), TZE_INVALID_POINTER);
  EXPECT_EQ(TZ_metadatainfo_get_property(p, nullptr), TZE_INVALID_POINTER);
  TZ_metadatainfo_free(p);
  TZ_metadatainfo_free(q);
  TZ_metadatainfo_free(nullptr);
}

// One shape goes from nil to a three-point line, is copied, and the copy is made nil again. The
// yes/no entries answer 1 or 0, whereas the others return 0 for success, so a 0 has to be read
// according to the entry called.
TEST(TzShapeEntries, AnswerClientCodesAndYesNo) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(TZ_coordref_create(&cr), 0);
  ASSERT_EQ(TZ_coordref_set_xy(cr, -1000, -1000, 1000), 0);
  double fx = 0, fy = 0, u = 0;
  EXPECT_EQ(TZ_coordref_get_xy(cr, &fx, &fy, &u), 0);
  EXPECT_EQ(u, 1000);
  HxShape* s = nullptr;
  ASSERT_EQ(TZ_shape_create(cr, &s), 0);
  EXPECT_EQ(TZ_shape_is_nil(s), 1);
  const HxPoint pts[] = {{1, 2}, {3, 4}, {5, 2}};
  // Three points in one part, with no part offsets and no z or measure arrays. The same shape is
  // passed to the refused call further down.
  ASSERT_EQ(TZ_shape_generate_simple_line(3, 1, nullptr, pts, nullptr, nullptr, s), 0);
  EXPECT_EQ(TZ_shape_is_nil(s), 0);
  EXPECT_EQ(TZ_shape_is_line(s), 1);
  EXPECT_EQ(TZ_shape_is_simple_line(s), 1);
  EXPECT_EQ(TZ_shape_is_point(s), 0);
  int32_t n = 0;
  EXPECT_EQ(TZ_shape_get_num_points(s, 0, 0, &n), 0);
  EXPECT_EQ(n, 3);
  HxShapeEnvelope env{};
  EXPECT_EQ(TZ_shape_get_extent(s, 0, &env), 0);
  // The largest x among (1,2), (3,4) and (5,2) is 5.
  EXPECT_EQ(env.maxx, 5);
  // libhx's codes come back as the client's: too few points (-2004) as -27, a bad part as -66.
  EXPECT_EQ(TZ_shape_generate_simple_line(1, 1, nullptr, pts, nullptr, nullptr, s), -27);
  // The line has a single part, so part 9 does not exist. Part 0, used above, asks for the extent
  // of the whole shape.
  EXPECT_EQ(TZ_shape_get_extent(s, 9, &env), TZE_INVALID_PARAM_VALUE);
  // The target is created without a coordinate reference, so the duplicate must also work into a
  // shape that had none.
  HxShape* copy = nullptr;
  ASSERT_EQ(TZ_shape_create(nullptr, &copy), 0);
  EXPECT_EQ(TZ_shape_duplicate(s, copy), 0);
  EXPECT_EQ(TZ_shape_get_num_points(copy, 0, 0, &n), 0);
  // Still three points: the refused one-point line above did not disturb the shape it was given.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(TZ_shape_make_nil(copy), 0);
  EXPECT_EQ(TZ_shape_is_nil(copy), 1);
  // The description text is the carrier here: written from one reference and read into a fresh
  // one, it must bring back the false origin of -1000.
  char text[HX_DESCRIPTION_SIZE];
  EXPECT_EQ(TZ_coordref_get_description(cr, text), 0);
  HxCoordRef* other = nullptr;
  ASSERT_EQ(TZ_coordref_create(&other), 0);
  EXPECT_EQ(TZ_coordref_set_by_description(other, text), 0);
  EXPECT_EQ(TZ_coordref_get_xy(other, &fx, &fy, &u), 0);
  EXPECT_EQ(fx, -1000);
  TZ_shape_free(s);
  TZ_shape_free(copy);
  TZ_shape_free(nullptr);
  TZ_coordref_free(cr);
  TZ_coordref_free(other);
}

// A definition goes from wide to narrow and back, and must keep its name and its null setting. The
// second half reuses the same wide record and changes only the type.
TEST(TzColumnDef, NarrowAndWideFormsRoundTrip) {
  _DB_ColumnDefinition wide{};
  // The record starts zeroed and at most 31 units are copied, so the name stays terminated. Its
  // six characters become seven bytes in the narrow form, as the sharp s takes two in UTF-8.
  std::u16string(u"stra\u00dfe").copy(wide.name, 31);
  wide.type = 5;
  wide.size = 40;
  wide.digits = 0;
  wide.nulls = 1;
  wide.rowid_type = 3;
  TZ_COLUMN_DEF narrow{};
  TZS_column_def_to_narrow(&wide, &narrow);
  // The literal is split before the final e because a hex escape takes every hex digit that
  // follows, and e is one.
  EXPECT_STREQ(narrow.column_name, "stra\xc3\x9f" "e");  // UTF-8, the engine's narrow text
  EXPECT_EQ(narrow.tze_type, 5);
  EXPECT_EQ(narrow.size, 40);
  EXPECT_EQ(narrow.row_id_type, 3);
  _DB_ColumnDefinition back{};
  TZS_column_def_to_wide(&narrow, &back);
  EXPECT_EQ(std::u16string(back.name), u"stra\u00dfe");
  EXPECT_EQ(back.nulls, 1);
  // A spatial column described by its kind of storage is the engine's shape; other types stay as they are.
  const int32_t cases[][2] = {{20, 8}, {22, 8}, {31, 8}, {8, 8}, {19, 19}, {32, 32}, {2, 2}};
  // Each pair is the type given and the type expected. 20, 22 and 31 become 8, and 8 stays 8;
  // their neighbours 19 and 32 are there to catch a mapping that reaches too far.
  for (const auto& [type, engine_type] : cases) {
    wide.type = type;
    TZS_column_def_to_narrow(&wide, &narrow);
    EXPECT_EQ(narrow.tze_type, engine_type) << type;
  }
}

TEST(TzBlob, FreeEmptiesTheRecord) {
  // The buffer comes from the heap because freeing the record also gives up its buffer; the record
  // itself is on the stack and stays readable afterwards.
  TZ_BLOB_INFO b{4, static_cast<char*>(std::malloc(4))};
  TZ_blob_free(&b);
  EXPECT_EQ(b.blob_buffer, nullptr);
  EXPECT_EQ(b.blob_length, 0);
  TZ_blob_free(nullptr);
}

// The number of tables is fixed when the construct is allocated, and tables are then set by an
// index counted from 0.
TEST(TzSqlConstruct, TablesAndWhereClause) {
  _TZ_Construct* c = nullptr;
  EXPECT_EQ(TZ_sql_construct_alloc(0, &c), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(TZ_sql_construct_alloc(1, &c), 0);
  // With one table the only valid index is 0, so 1 is already out of range.
  EXPECT_EQ(TZ_sql_construct_set_table(c, 1, "t"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_sql_construct_set_table(c, 0, "streets"), 0);
  EXPECT_EQ(TZ_sql_construct_set_where(c, "zip = 1"), 0);
  EXPECT_EQ(std::u16string(c->tables[0]), u"streets");
  EXPECT_EQ(std::u16string(c->where), u"zip = 1");
  // An empty clause removes the earlier one and leaves a null pointer, not an empty string, so
  // code reading the field has to expect null.
  EXPECT_EQ(TZ_sql_construct_set_where(c, ""), 0);
  EXPECT_EQ(c->where, nullptr);
  TZ_sql_construct_free(c);
  TZ_sql_construct_free(nullptr);
}

// A query description is filled, read back as copies and duplicated. Names and clauses are owned
// by each description, but bound parameter buffers stay the caller's and are only pointed to.
TEST(TzQueryInfo, CopiesOfPartsAndDuplicateWithBoundParameters) {
  _TZ_QueryInfo* q = nullptr;
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  const char* tables[] = {"a", "b"};
  const char* columns[] = {"x",
                           "stra\xc3\x9f"
                           "e"};
  ASSERT_EQ(TZ_queryinfo_set_tables(q, 2, tables), 0);
  ASSERT_EQ(TZ_queryinfo_set_columns(q, 2, columns), 0);
  ASSERT_EQ(TZ_queryinfo_set_where_clause(q, "x = ?"), 0);
  // These variables are bound by address, so they must outlive both descriptions that refer to
  // them.
  int32_t zip = 0;
  int16_t ind = 2;
  char name[21] = "";
  // Parameter 2 is bound first on purpose: the list must grow to two entries, with the first
  // described by a default type of 2 until its own binding arrives.
  ASSERT_EQ(TZ_queryinfo_set_dynamic_bind(q, 2, 5, 20, name, &ind), 0);
  ASSERT_EQ(q->param_count, 2);
  EXPECT_EQ(q->params[0].type, 2);  // described before it is bound
  ASSERT_EQ(TZ_queryinfo_set_dynamic_bind(q, 1, 2, 4, &zip, &ind), 0);
  EXPECT_EQ(q->param_count, 2);
  // Binding parameter 1 afterwards must not disturb parameter 2, which keeps type 5 and size 20.
  EXPECT_EQ(q->params[1].type, 5);
  EXPECT_EQ(q->params[1].size, 20);
  // Parameter positions count from 1, unlike the table index of a construct, so 0 is refused.
  EXPECT_EQ(TZ_queryinfo_set_dynamic_bind(q, 0, 2, 4, &zip, &ind), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_queryinfo_set_dynamic_bind(q, 1, 2, 4, nullptr, &ind), TZE_INVALID_POINTER);

  int32_t n = 0;
  char** texts = nullptr;
  ASSERT_EQ(TZ_queryinfo_get_columns(q, &n, &texts), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(texts[1],
               "stra\xc3\x9f"
               "e");
  // The array and its texts belong to the caller and are released with the count that came with
  // them; the same two variables are then reused for the tables.
  TZ_queryinfo_free_columns(n, texts);
  ASSERT_EQ(TZ_queryinfo_get_tables(q, &n, &texts), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(texts[0], "a");
  TZ_queryinfo_free_tables(n, texts);

  _TZ_QueryInfo* d = nullptr;
  ASSERT_EQ(TZ_queryinfo_create(&d), 0);
  ASSERT_EQ(TZ_queryinfo_duplicate(q, d), 0);
  EXPECT_EQ(d->column_count, 2);
  EXPECT_EQ(std::u16string(d->construct->where), u"x = ?");
  ASSERT_EQ(d->param_count, 2);
  // The duplicate points at the very same variables as the original, so a value put into zip
  // serves both.
  EXPECT_EQ(d->dynamic_binds[0].buffer, &zip);
  EXPECT_EQ(d->dynamic_binds[1].buffer, name);
  EXPECT_NE(d->columns[0], q->columns[0]);  // a deep copy
  // Replacing the parameters forgets the buffers bound to the former ones.
  const _TZ_ParamInfo one[] = {{2, 4}};
  ASSERT_EQ(TZ_queryinfo_set_parameters(d, 1, one), 0);
  EXPECT_EQ(d->dynamic_binds, nullptr);
  TZ_queryinfo_free(q);
  TZ_queryinfo_free(d);
}

// One name to parse and what must come of it. The four parts are compared only when rc is 0; for
// refused names they are placeholders.
struct NameCase {
  const char* name;
  int is_column;
  int rc;
  const char *database, *owner, *table, *column;
};

TEST(TzQualifiedName, ParseTable) {
  const NameCase cases[] = {
      {"streets", 0, 0, "", "", "streets", ""},
      {"gis.streets", 0, 0, "", "gis", "streets", ""},
      {"db:gis.streets", 0, 0, "db", "gis", "streets", ""},
      {"gis.streets.name", 1, 0, "", "gis", "streets", "name"},
      {"streets.name", 1, 0, "", "", "streets", "name"},
      {"\"a.b\".streets", 0, 0, "", "\"a.b\"", "streets", ""},
      {"db:streets", 0, TZE_INVALID_PARAM_VALUE, "", "", "", ""},  // a database needs an owner
      {"a.b.c", 0, TZE_INVALID_PARAM_VALUE, "", "", "", ""},
      {"streets", 1, TZE_INVALID_PARAM_VALUE, "", "", "", ""},  // no column
      {"gis.", 0, TZE_INVALID_PARAM_VALUE, "", "", "", ""},
      {"\"open.streets", 0, TZE_INVALID_PARAM_VALUE, "", "", "", ""},
      {"a:b:c.d", 0, TZE_INVALID_PARAM_VALUE, "", "", "", ""},
  };
  // Every accepted name is taken apart and put together again, and must come back letter for
  // letter. Quotes therefore stay in the parts: without them the dot inside "a.b" would read as a
  // separator the second time.
  for (const NameCase& c : cases) {
    char db[TZ_NAME_PART_LEN], owner[TZ_NAME_PART_LEN], table[TZ_NAME_TABLE_LEN], column[TZ_NAME_PART_LEN];
    // The last argument decides what the final part is. With 0, gis.streets is an owner and a
    // table; with 1, streets.name is a table and a column.
    int rc = TZ_table_parse_qualified_name(nullptr, c.name, db, owner, table, column, c.is_column);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc != 0) continue;
    EXPECT_STREQ(db, c.database) << c.name;
    EXPECT_STREQ(owner, c.owner) << c.name;
    EXPECT_STREQ(table, c.table) << c.name;
    EXPECT_STREQ(column, c.column) << c.name;
    char made[TZ_QUALIFIED_NAME_LEN];
    ASSERT_EQ(TZ_table_make_qualified_name(nullptr, db, owner, table, column, made), 0) << c.name;
    EXPECT_STREQ(made, c.name);
  }
  // A table name of 200 characters is refused as a whole and not shortened, as a cut name could
  // denote another table.
  const std::string long_table(200, 't');
  char db[TZ_NAME_PART_LEN], owner[TZ_NAME_PART_LEN], table[TZ_NAME_TABLE_LEN], column[TZ_NAME_PART_LEN];
  EXPECT_EQ(TZ_table_parse_qualified_name(nullptr, long_table.c_str(), db, owner, table, column, 0),
            TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_table_parse_qualified_name(nullptr, "t", nullptr, owner, table, column, 0), TZE_INVALID_POINTER);
  char made[TZ_QUALIFIED_NAME_LEN];
  // Making a name follows the same rule as parsing one: a database without an owner is refused.
  EXPECT_EQ(TZ_table_make_qualified_name(nullptr, "db", "", "t", "", made), TZE_INVALID_PARAM_VALUE);
  // A column may stand alone, and no separators are written for the empty parts before it.
  EXPECT_EQ(TZ_table_make_qualified_name(nullptr, "", "", "", "col", made), 0);
  EXPECT_STREQ(made, "col");
}

// The setters keep the flags in step with the fields, so the checks look at both the text and the
// object flags after each change.
TEST(TzRegInfo, FieldsAndFlags) {
  _TZ_Registration* r = nullptr;
  ASSERT_EQ(TZ_reginfo_create(&r), 0);
  EXPECT_STREQ(r->tag, "ReG");
  EXPECT_EQ(r->minimum_id, 1);
  EXPECT_EQ(TZ_reginfo_set_table_name(r, "gis.streets_idx"), 0);
  EXPECT_EQ(std::u16string(r->owner), u"gis");
  EXPECT_EQ(std::u16string(r->table_name), u"streets_idx");
  EXPECT_EQ(TZ_reginfo_set_creation_keyword(r, "DEFAULTS"), 0);
  EXPECT_EQ(std::u16string(r->config_keyword), u"DEFAULTS");
  EXPECT_EQ(TZ_reginfo_set_rowid_column(r, "objectid", TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_SDE), 0);
  EXPECT_EQ(r->object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM), TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM);
  // Type NONE with an empty name undoes the call above: both row id flags are cleared along with
  // the column name.
  EXPECT_EQ(TZ_reginfo_set_rowid_column(r, "", TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_NONE), 0);
  EXPECT_EQ(r->object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM), 0);
  EXPECT_EQ(r->rowid_column[0], 0);
  EXPECT_EQ(TZ_reginfo_set_rowid_column(r, "x", 9), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_reginfo_is_multiversion(r), 0);
  r->object_flags |= TZ_REG_MULTIVERSION;
  EXPECT_EQ(TZ_reginfo_is_multiversion(r), 1);
  // The answer is yes or no, so a null record counts as no and gives no error code.
  EXPECT_EQ(TZ_reginfo_is_multiversion(nullptr), 0);
  TZ_reginfo_free(r);
}

TEST(TzVersionAndLayerInfo, Accessors) {
  _TZ_VersionInfo* v = nullptr;
  ASSERT_EQ(TZ_versioninfo_create(&v), 0);
  // The number needs more than 32 bits, so a getter that narrowed it on the way would be caught.
  v->state_id = 1234567890123LL;
  int64_t state = 0;
  EXPECT_EQ(TZ_versioninfo_get_state_id64(v, &state), 0);
  EXPECT_EQ(state, 1234567890123LL);
  EXPECT_EQ(TZ_versioninfo_get_state_id64(v, nullptr), TZE_INVALID_POINTER);
  TZ_versioninfo_free(v);

  _DB_LayerRecord* l = nullptr;
  ASSERT_EQ(TZ_layerinfo_create(&l), 0);
  ASSERT_NE(l->coordref, nullptr);
  // The shape types come back with the z flag still among them; the same flag makes the layer 3D,
  // and the missing measure flag makes it not measured.
  l->eflags = 0x4 | 0x8 | HX_SHAPE_HAS_Z;
  static_cast<HxCoordRef*>(l->coordref)->xyunits = 100;
  int32_t types = 0;
  EXPECT_EQ(TZ_layerinfo_get_shape_types(l, &types), 0);
  EXPECT_EQ(types, 0x4 | 0x8 | HX_SHAPE_HAS_Z);
  EXPECT_EQ(TZ_layerinfo_is_3D(l), 1);
  EXPECT_EQ(TZ_layerinfo_is_measured(l), 0);
  // The caller supplies the coordinate reference to be filled and frees it separately from the
  // layer record.
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  EXPECT_EQ(TZ_layerinfo_get_coordref(l, cr), 0);
  EXPECT_EQ(cr->xyunits, 100);
  HxCoordRefFree(cr);
  TZ_layerinfo_free(l);
  TZ_layerinfo_free(nullptr);
}

}  // namespace

namespace {

// Stands in for a file writer: it counts its calls in the int behind the file pointer and reports
// everything as written, as fwrite would.
size_t count_writes(const void*, size_t, size_t count, void* file) {
  ++*static_cast<int*>(file);
  return count;
}

// Arguments are refused before the connection is used: null pointers, and names that could change the query (the
// export itself is tested through a session in the end-to-end tests).
TEST(TzeGcdRules, ExportRefusesArgumentsBeforeUsingTheConnection) {
  int writes = 0;
  auto* connection = reinterpret_cast<TZ_CONNECTION*>(&writes);  // never used: every call below is refused first
  struct Case {
    TZ_CONNECTION* connection;
    const char16_t* name;
    TZ_GCDRULE_WRITE_FN write;
    int code;
  } cases[] = {
      {nullptr, u"us_addr.stn", count_writes, TZE_INVALID_POINTER},
      {connection, nullptr, count_writes, TZE_INVALID_POINTER},
      {connection, u"us_addr.stn", nullptr, TZE_INVALID_POINTER},
      {connection, u"", count_writes, TZE_INVALID_PARAM_VALUE},
      {connection, u"x' OR 'a'='a", count_writes, TZE_INVALID_PARAM_VALUE},
      {connection, u"../etc/passwd", count_writes, TZE_INVALID_PARAM_VALUE},
      {connection, u"stra\u00dfe.stn", count_writes, TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(TZS_connection_export_gcdrule_file_proc(c.connection, c.name, c.write, &writes), c.code);
  // Every character is an acceptable one, so the length of 256 alone must cause the refusal.
  std::u16string long_name(256, u'a');
  EXPECT_EQ(TZS_connection_export_gcdrule_file_proc(connection, long_name.c_str(), count_writes, &writes),
            TZE_INVALID_PARAM_VALUE);
  // No refused call may have written anything, not even an empty piece.
  EXPECT_EQ(writes, 0);
  EXPECT_STREQ(TZ_error_get_string(TZE_GCDRULE_NOT_FOUND), "The geocoding rule is not in the geocoding rule table");
}

}  // namespace

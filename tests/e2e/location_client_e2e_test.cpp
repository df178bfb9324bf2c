// location_client_e2e_test.cpp: the client calls the location service uses, through the listener and a session:
// rows written and read through columns bound to value areas (the location engine's forms: UTF-8
// text, blob records, shapes), the engine's Row built on a query stream and bound to it, a query from a construct,
// a parameter read from its buffer at each execute, a delete by clause, the transaction's autocommit, and the
// registration and layer records read back; geocoding rule files exported from the instance's rule table (its
// rights and names), and the matching engine and a locator over the test town reading their rule files from there
// with the results they have from the files themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "locator/match_keys.h"
#include "locator/rule_table_files.h"
#include "hx/hx.h"
#include "placecore/le_engine.h"
#include "placecore/le_row.h"
#include "test_query_session.h"
#include "test_town.h"
#include "town_variant_scores.h"
#include "town_edge_locator.h"
#include "tze/tze_client_info.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_location.h"
#include "tze/tze_shape.h"

using pelmar::testing::hex;
using pelmar::testing::QuerySession;

namespace {

constexpr int kLayer = 1;
constexpr int kRegistration = 30;

class LocationClient : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema +
                 ".places (objectid integer PRIMARY KEY, name varchar(20), rank integer, "
                 "score double precision, payload bytea, shape geometry(Point, 3857))");
    register_table(kRegistration, "places", "shape", kLayer);
    ASSERT_NO_FATAL_FAILURE(make_rowid_generator(kRegistration, "places", true));
    open_stream();
  }

  int rows(const std::string& where = "true") {
    return inst.count("SELECT count(*) FROM " + schema + ".places WHERE " + where);
  }

  // Three rows through bound columns: the areas change between the executes, the stream reads them each time.
  void insert_rows() {
    const char* cols[] = {"name", "rank", "score", "payload", "shape"};
    ASSERT_EQ(TZ_stream_insert_table(stream, "places", 5, cols), 0) << stream_error();
    char name[81] = "";  // a text column of 20 characters: up to four bytes each
    int32_t rank = 0;
    double score = 0;
    char bytes[8] = "abc";
    TZ_BLOB_INFO payload{3, bytes};
    HxShape shape{};
    HxCoordRef* cr = nullptr;
    ASSERT_EQ(HxCoordRefCreate(&cr), 0);
    ASSERT_EQ(TZ_stream_get_coordref(stream, 5, cr), 0);
    ASSERT_EQ(HxsShapeInit(&shape, cr), 0);
    HxCoordRefFree(cr);
    int16_t ind[5] = {2, 2, 2, 2, 2};
    void* areas[] = {name, &rank, &score, &payload, &shape};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(TZ_stream_bind_input_column(stream, i + 1, areas[i], &ind[i]), 0);
    // The set-up answers the columns named and the row-id column the system fills after them: 6.
    EXPECT_EQ(TZ_stream_bind_input_column(stream, 7, name, &ind[0]), TZE_INVALID_PARAM_VALUE);
    for (int r = 1; r <= 3; ++r) {
      std::snprintf(name, sizeof name,
                    r == 2 ? "Stra\xc3\x9f"
                             "e %d"
                           : "Row %d",
                    r);  // UTF-8, the engine's narrow text
      ind[0] = r == 3 ? 1 : 2;
      rank = r * 10;
      score = r + 0.5;
      const HxPoint p{100.0 * r, 200.0};
      ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape), 0);
      ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
    }
    HxsShapeClear(&shape);
  }
};

TEST_F(LocationClient, BoundColumnsWriteAndReadRows) {
  insert_rows();
  ASSERT_EQ(rows(), 3);
  EXPECT_EQ(rows("name = 'Straße 2' AND rank = 20"), 1);  // stored as the session's UTF-8
  EXPECT_EQ(rows("name IS NULL AND rank = 30"), 1);
  EXPECT_EQ(rows("encode(payload, 'escape') = 'abc'"), 3);
  EXPECT_EQ(rows("ST_Equals(shape, ST_SetSRID(ST_MakePoint(200, 200), 3857))"), 1);

  // Read back with a construct, each column bound to an area of the engine's form.
  _TZ_Construct* construct = nullptr;
  ASSERT_EQ(TZ_sql_construct_alloc(1, &construct), 0);
  ASSERT_EQ(TZ_sql_construct_set_table(construct, 0, "places"), 0);
  ASSERT_EQ(TZ_sql_construct_set_where(construct, "rank >= 20"), 0);
  const char* cols[] = {"name", "rank", "score", "payload", "shape"};
  ASSERT_EQ(TZ_stream_query(stream, 5, cols, construct), 0) << stream_error();
  TZ_sql_construct_free(construct);
  char name[81] = "";
  int32_t rank = 0;
  double score = 0;
  TZ_BLOB_INFO payload{};
  HxShape shape{};
  int16_t ind[5] = {};
  void* areas[] = {name, &rank, &score, &payload, &shape};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TZ_stream_bind_output_column(stream, i + 1, areas[i], &ind[i]), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
  int seen = 0, rc = 0;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    ++seen;
    if (rank == 20) {
      EXPECT_EQ(ind[0], 2);
      EXPECT_STREQ(name,
                   "Stra\xc3\x9f"
                   "e 2");
      EXPECT_EQ(score, 2.5);
    } else {
      EXPECT_EQ(rank, 30);
      EXPECT_EQ(ind[0], 1);  // null
    }
    EXPECT_EQ(std::string(payload.blob_buffer, size_t(payload.blob_length)), "abc");
    TZ_blob_free(&payload);  // the fetched bytes are the caller's to release before the next fetch
    HxShapeEnvelope env{};
    ASSERT_EQ(HxShapeGetExtent(&shape, 0, &env), 0);
    EXPECT_EQ(env.minx, rank * 10.0);
  }
  EXPECT_EQ(rc, TZE_FINISHED);
  EXPECT_EQ(seen, 2);
  HxsShapeClear(&shape);
}

TEST_F(LocationClient, EngineRowBoundToAQueryStream) {
  insert_rows();
  ASSERT_EQ(LE_init(), 0);
  LE_INSTANCE* le = nullptr;
  ASSERT_EQ(LE_instance_init(&le), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"places"}, {"name", "rank", "payload", "shape"}, "rank < 30")), 0);
  IRow* irow = NewRow();
  ASSERT_NE(irow, nullptr);
  ITzeRow* row = nullptr;
  ASSERT_EQ(IRow_query_interface(irow, &IID_ITzeRow, reinterpret_cast<void**>(&row)), 0);
  ASSERT_EQ(ITzeRow_init_on_stream(row, le, stream), 0);
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(IRow_get_fields(irow, &count, &defs), 0);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(defs[0].column_name, "name");
  EXPECT_EQ(defs[1].tze_type, 2);
  ASSERT_EQ(ITzeRow_bind_to_stream_as_input(row, stream), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
  std::vector<std::string> names;
  int rc = 0;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    char text[64];
    ASSERT_EQ(IRow_get_string_value(irow, 0, text, sizeof text), 0);
    names.push_back(text);
    void* v = nullptr;
    ASSERT_EQ(IRow_get_value(irow, 2, &v), 0);
    auto* blob = static_cast<LE_BLOB*>(v);
    EXPECT_EQ(blob->ownership, LE_BLOB_TZE_OWNS);
    EXPECT_EQ(std::string(blob->blob.blob_buffer, size_t(blob->blob.blob_length)), "abc");
    ASSERT_EQ(IRow_get_value(irow, 3, &v), 0);
    LE_ENVELOPE env{};
    ASSERT_EQ(LE_shape_get_extent(static_cast<LE_SHAPE*>(v), 0, &env), 0);
    EXPECT_EQ(env.maxy, 200);
    ASSERT_EQ(ITzeRow_reset_blobs(row, LE_BLOB_TZE_OWNS), 0);  // before the next fetch
  }
  EXPECT_EQ(rc, TZE_FINISHED);
  EXPECT_EQ(names, (std::vector<std::string>{"Row 1",
                                             "Stra\xc3\x9f"
                                             "e 2"}));
  ITzeRow_release(row);
  IRow_release(irow);
  LE_instance_done(le);
  LE_done();
}

TEST_F(LocationClient, ParametersAreReadFromTheirBuffersAtEachExecute) {
  insert_rows();
  _TZ_QueryInfo* q = query({"places"}, {"rank"}, "rank > ? AND name LIKE ?");
  int32_t above = 0;
  char pattern[21] = "";
  int16_t ind = 2;
  ASSERT_EQ(TZ_queryinfo_set_dynamic_bind(q, 1, 2, 4, &above, &ind), 0);
  ASSERT_EQ(TZ_queryinfo_set_dynamic_bind(q, 2, 5, 20, pattern, &ind), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << stream_error();
  auto ranks = [&] {
    std::vector<int32_t> out;
    EXPECT_EQ(TZ_stream_execute(stream), 0) << stream_error();
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      int32_t r = 0;
      TZ_stream_get_integer(stream, 1, &r);
      out.push_back(r);
    }
    return out;
  };
  above = 5;
  std::strcpy(pattern, "%");
  EXPECT_EQ(ranks(), (std::vector<int32_t>{10, 20}));
  above = 15;
  EXPECT_EQ(ranks(), (std::vector<int32_t>{20}));
  std::strcpy(pattern, "Stra\xc3\x9f%");  // UTF-8 text, widened for the session
  above = 0;
  EXPECT_EQ(ranks(), (std::vector<int32_t>{20}));
  ind = 1;
  EXPECT_EQ(TZ_stream_execute(stream), TZE_INVALID_PARAM_VALUE);  // no null form for a parameter
}

TEST_F(LocationClient, DeleteByClauseAndAutocommitOffInATransaction) {
  insert_rows();
  ASSERT_EQ(TZ_stream_delete_from_table(stream, "places", "rank = 10"), 0) << stream_error();
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(TZ_stream_delete_from_table(stream, "places", "rank = 999"), TZE_NO_DELETE);
  ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
  ASSERT_EQ(TZ_connection_set_transaction_autocommit(conn, 0), 0);
  int32_t interval = -1;
  ASSERT_EQ(TZ_connection_get_autocommit(conn, &interval), 0);
  EXPECT_EQ(interval, 0);
  ASSERT_EQ(TZ_stream_delete_from_table(stream, "places", "rank >= 20"), 0);
  ASSERT_EQ(TZ_connection_rollback_transaction(conn), 0);
  EXPECT_EQ(rows(), 2);  // nothing was committed on its own
}

TEST_F(LocationClient, RegistrationAndLayerRecords) {
  _TZ_Registration* reg = nullptr;
  ASSERT_EQ(TZ_reginfo_create(&reg), 0);
  ASSERT_EQ(TZ_registration_get_info(conn, "places", reg), 0);
  EXPECT_EQ(reg->registration_id, kRegistration);
  EXPECT_EQ(TZ_reginfo_is_multiversion(reg), 0);
  EXPECT_NE(TZ_registration_get_info(conn, "no_such_table", reg), 0);
  TZ_reginfo_free(reg);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(TZ_layerinfo_create(&layer), 0);
  ASSERT_EQ(TZ_layer_get_info(conn, "places", "shape", layer), 0);
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(TZ_layerinfo_get_coordref(layer, cr), 0);
  EXPECT_EQ(cr->xyunits, pelmar::testing::kUnits);
  EXPECT_EQ(TZ_layerinfo_is_3D(layer), 0);
  int32_t types = 0;
  ASSERT_EQ(TZ_layerinfo_get_shape_types(layer, &types), 0);
  EXPECT_NE(types & 0x2, 0);
  HxCoordRefFree(cr);
  TZ_layerinfo_free(layer);
  _TZ_VersionInfo* version = nullptr;
  ASSERT_EQ(TZ_versioninfo_create(&version), 0);
  EXPECT_EQ(TZ_version_get_info(conn, "tze.DEFAULT", version), 0);
  int64_t state = -1;
  EXPECT_EQ(TZ_versioninfo_get_state_id64(version, &state), 0);
  EXPECT_GE(state, 0);
  TZ_versioninfo_free(version);
}

// ---- Geocoding rule files from the instance's rule table ----

std::string file_text(const std::string& name) {
  std::ifstream in(std::string(ADDRFIND_GEOCODE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Received {
  std::string bytes;
  std::vector<size_t> pieces;
  size_t accept = static_cast<size_t>(-1);  // elements the callback takes at most
};

size_t receive(const void* bytes, size_t size, size_t count, void* file) {
  auto* r = static_cast<Received*>(file);
  size_t n = count < r->accept ? count : r->accept;
  r->bytes.append(static_cast<const char*>(bytes), size * n);
  r->pieces.push_back(size * count);
  return n;
}

// The installation makes the rule table; the administrator fills it.
class GcdRuleTable : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    open_stream();
  }
  void add_rule(const std::string& name, const std::string& bytes) {
    inst.db.exec("INSERT INTO tze.gcdrules VALUES ('" + name + "', decode('" + hex(bytes) + "', 'hex'))");
  }
};

TEST_F(GcdRuleTable, ExportsARuleInPiecesByName) {
  std::string big(150000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  add_rule("us_addr.stn", file_text("us_addr.stn"));
  add_rule("big.bin", big);
  inst.db.exec("INSERT INTO tze.gcdrules VALUES ('empty.stn', NULL)");
  struct Case {
    const char16_t* name;
    int code;
    std::string bytes;
    std::vector<size_t> pieces;
  } cases[] = {
      {u"us_addr.stn", 0, file_text("us_addr.stn"), {file_text("us_addr.stn").size()}},
      {u"big.bin", 0, big, {60000, 60000, 30000}},
      {u"empty.stn", 0, "", {}},
      {u"absent.stn", TZE_GCDRULE_NOT_FOUND, "", {}},
      {u"US_ADDR.STN", TZE_GCDRULE_NOT_FOUND, "", {}},  // names are exact
  };
  for (const Case& c : cases) {
    Received r;
    EXPECT_EQ(TZS_connection_export_gcdrule_file_proc(conn, c.name, receive, &r), c.code) << stream_error();
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.pieces, c.pieces);
  }
  // A callback that takes less than it is given ends the export.
  Received short_write;
  short_write.accept = 10;
  EXPECT_EQ(TZS_connection_export_gcdrule_file_proc(conn, u"big.bin", receive, &short_write), TZE_OUT_OF_CLMEM);
  EXPECT_EQ(short_write.pieces.size(), 1u);
  // An instance without the rule table answers the stream's code. (The session's read keeps the table locked until
  // it ends, so the table is dropped between two sessions.)
  TZ_stream_free(stream);
  stream = nullptr;
  TZ_connection_free(conn);
  conn = nullptr;
  inst.db.exec("DROP TABLE tze.gcdrules");
  open_stream();
  Received none;
  EXPECT_EQ(TZS_connection_export_gcdrule_file_proc(conn, u"us_addr.stn", receive, &none), TZE_TABLE_NOEXIST);
  EXPECT_TRUE(none.bytes.empty());
}

// Every login reads the rule table, only its owner writes it, and it holds no name the export would refuse.
TEST_F(GcdRuleTable, EveryLoginReadsOnlyTheAdministratorWritesAndNamesAreThoseTheExportTakes) {
  pelmar::testing::TestRole login("gcd_reader");
  for (const char* right : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
    bool expected = std::string(right) == "SELECT";
    EXPECT_EQ(inst.db.query("SELECT has_table_privilege('" + login.name() + "', 'tze.gcdrules', '" + right +
                            "')::text"),
              std::vector<std::string>{expected ? "true" : "false"})
        << right;
  }
  EXPECT_EQ(inst.db.query("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'tze.gcdrules'::regclass"),
            std::vector<std::string>{"tze"});
  pelmar::testing::AdminSession admin(inst.db.name());
  struct Case {
    const char* name;
    bool stored;
  } cases[] = {{"us_addr.stn", true},  {"my-rules_2.MAT", true},  {"../etc/passwd", false},
               {"a b.stn", false},     {"x';--.stn", false},      {"", false}};
  for (const Case& c : cases) {
    std::string literal = "'";
    for (const char* p = c.name; *p != '\0'; ++p) literal += *p == '\'' ? std::string("''") : std::string(1, *p);
    literal += "'";
    EXPECT_EQ(admin.attempt("INSERT INTO tze.gcdrules VALUES (" + literal + ", '\\x00')"), c.stored) << c.name;
  }
  // One row per name.
  EXPECT_FALSE(admin.attempt("INSERT INTO tze.gcdrules VALUES ('us_addr.stn', NULL)"));
}

// The matching engine of a locator with "UseRuleTables" reads every rule file (the STN and MAT files and the table
// they include) from the rule table through the connection of the thread's engine instance, and standardises as it
// does from the files.
TEST_F(GcdRuleTable, RulesFromTheTableGiveTheResultsOfTheFiles) {
  for (const char* name : {"us_addr.stn", "us_addr.mat", "us_tokens.tbl"}) add_rule(name, file_text(name));
  ASSERT_EQ(LE_init(), 0);
  LE_INSTANCE* le = nullptr;
  ASSERT_EQ(LE_instance_init(&le), 0);
  ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CONNECTION, conn), 0);
  LE_PROPERTY* flag = nullptr;
  ASSERT_EQ(LE_property_create(le, &flag), 0);
  ASSERT_EQ(LE_property_set_property(flag, "UseRuleTables"), 0);
  ASSERT_EQ(LE_property_set_value(flag, "TRUE"), 0);
  ZOLK_LIB* table_lib = nullptr;
  ZOLK_LIB* file_lib = nullptr;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&table_lib, ADDRFIND_GEOCODE_DIR, nullptr, 1, &flag), 0);
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&file_lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
  MKey* keys[2] = {nullptr, nullptr};
  ZOLK_STAN* stans[2] = {nullptr, nullptr};
  ZOLK_LIB* libs[2] = {table_lib, file_lib};
  int32_t max[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(MKey_create(libs[i], "us_addr.stn", &keys[i]), 0);
    ASSERT_EQ(Stan_init(libs[i], &stans[i], keys[i], "us_addr.stn"), 0) << le->errors[0].text;
    List* fields = NewMFieldList();
    EXPECT_EQ(MFieldList_read_match_rules(fields, "us_addr.mat", libs[i], &max[i], 0, nullptr, nullptr), 0);
    EXPECT_EQ(ListGetCount(fields), 15);
    ListDelete(fields);
  }
  EXPECT_EQ(max[0], max[1]);
  for (const char* text : {"123 N Main St, Springfield, IL 62701", "4500 w 42nd street apt 5b", "77 Fifth Avenue"}) {
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Stan_standardize(stans[i], keys[i], text), 0);
      char saved[512] = {};
      ASSERT_EQ(MKey_save_values(keys[i], saved), 0);
      got[i] = saved;
    }
    EXPECT_EQ(got[0], got[1]) << text;
  }
  // A rule the table lacks: the one thing the error stack says.
  le->error_count = 0;
  List* fields = NewMFieldList();
  EXPECT_EQ(MFieldList_read_match_rules(fields, "absent.mat", table_lib, nullptr, 0, nullptr, nullptr),
            LE_CANNOT_OPEN_MAT_FILE);
  ListDelete(fields);
  ASSERT_GE(le->error_count, 1);
  EXPECT_EQ(le->errors[0].code, LE_GCDRULE_NOT_FOUND);
  EXPECT_STREQ(le->errors[0].text, "absent.mat");
  for (int i = 0; i < 2; ++i) {
    Stan_close(&stans[i]);
    MKey_free(keys[i]);
    ZOLK_LibExit(libs[i]);
  }
  LE_property_free(flag);
  LE_set_instance_attr(le, &LE_ENV_CONNECTION, nullptr);
  EXPECT_EQ(LE_instance_done(le), 0);
  EXPECT_EQ(LE_done(), 0);
}

// Two locators over the test town, one reading its rules from the files of the geocode path, one from the rule
// table (its geocode path names no folder, so nothing can come from files): each address gives both the same
// result, and the drawn ones their segment with the score of a whole address; the rule table's locator is kept until
// a row it read is rewritten.
TEST_F(GcdRuleTable, ALocatorOfTheRuleTableLocatesAsOneOfTheFiles) {
  for (const char* name : {"us_addr.stn", "us_addr.mat", "us_intsec.stn", "us_intsec.mat", "us_tokens.tbl"})
    add_rule(name, file_text(name));
  addrfind_test::TempDir dir;
  addrfind_test::Town town;
  ASSERT_EQ(town.write(dir.file("town.via")), "");
  ASSERT_EQ(LE_init(), 0);
  LE_INSTANCE* le = nullptr;
  ASSERT_EQ(LE_instance_init(&le), 0);
  ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CONNECTION, conn), 0);
  auto errors = [&] {
    std::string out;
    for (int i = 0; i < le->error_count; ++i) out += std::to_string(le->errors[i].code) + " " + le->errors[i].text + "; ";
    return out;
  };
  LE_LOCATOR_HANDLE* handles[2] = {nullptr, nullptr};
  {
    addrfind_test::Props from_files, from_table;
    addrfind_test::make_props(le, addrfind_test::town_edge_locator_props(dir.file("town.via"), ADDRFIND_GEOCODE_DIR),
                              &from_files);
    auto table_pairs = addrfind_test::town_edge_locator_props(dir.file("town.via"), dir.file("no_such_folder"));
    table_pairs.push_back({"UseRuleTables", "TRUE"});
    addrfind_test::make_props(le, table_pairs, &from_table);
    ASSERT_EQ(LE_return_locator(le, from_files.count, from_files.list, &handles[0]), 0) << errors();
    ASSERT_EQ(LE_return_locator(le, from_table.count, from_table.list, &handles[1]), 0) << errors();
  }
  addrfind_test::LocatorColumns columns[2];
  for (int i = 0; i < 2; ++i) columns[i].bind(le, handles[i]);
  const addrfind_test::TownSegment& main_block = town.segments[12 * 11 + 3];  // N MAIN AVE, block 4
  const addrfind_test::TownSegment& county = town.segments[town.segments.size() - 10];  // CO RD 5, block 3
  struct Case {
    std::string address, city, zip;
    int32_t ref_id;  // the segment a drawn address is on; 0 for the others
  } cases[] = {
      {"431 N MAIN AVE", "SPRINGFIELD", "62701", main_block.fid},
      {"431 north main avenue", "springfield", "62701", main_block.fid},
      {"431 N Main Ave", "Springfield", "", 0},
      {"431 N Mian Ave", "Springfield", "62701", 0},
      {"432 N Main Ave", "Springfield", "62701", main_block.fid},
      {"331 County Road 5", "Chatham", "62702", county.fid},
      {"2ND ST & N MAIN AVE", "SPRINGFIELD", "62701", 0},
      {"12 Nowhere Ln", "Springfield", "62701", 0},
  };
  ASSERT_EQ(main_block.sn, "MAIN");
  ASSERT_EQ(county.pt, "CO RD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + ", " + c.city + " " + c.zip + " | " + errors());
    addrfind_test::Located files = columns[0].locate(handles[0], c.address, c.city, c.zip);
    addrfind_test::Located table = columns[1].locate(handles[1], c.address, c.city, c.zip);
    EXPECT_EQ(table, files);
    if (c.ref_id != 0) {
      EXPECT_EQ(table.ref_id, c.ref_id);
      EXPECT_EQ(table.score, addrfind_test::full_score(c.ref_id == main_block.fid ? main_block : county));
    }
  }
  // The engine keeps the rule table's locator while the rows it read are the rows the table holds (their digests
  // agree), and builds it anew once another session rewrote one of them.
  {
    auto table_pairs = addrfind_test::town_edge_locator_props(dir.file("town.via"), dir.file("no_such_folder"));
    table_pairs.push_back({"UseRuleTables", "TRUE"});
    addrfind_test::Props from_table;
    addrfind_test::make_props(le, table_pairs, &from_table);
    LE_LOCATOR_HANDLE* again = nullptr;
    ASSERT_EQ(LE_return_locator(le, from_table.count, from_table.list, &again), 0) << errors();
    EXPECT_EQ(again, handles[1]);
    LE_locator_done(again);
    inst.db.exec("UPDATE tze.gcdrules SET rule_data = rule_data || '\\x0a'::bytea WHERE rule_name = 'us_tokens.tbl'");
    ASSERT_EQ(LE_return_locator(le, from_table.count, from_table.list, &again), 0) << errors();
    EXPECT_NE(again, handles[1]);
    EXPECT_NE(again->locator, handles[1]->locator);
    LE_locator_done(again);  // the instance's cache keeps it until the instance ends
  }
  for (LE_LOCATOR_HANDLE* h : handles) LE_free_locator(h);
  LE_set_instance_attr(le, &LE_ENV_CONNECTION, nullptr);
  EXPECT_EQ(LE_instance_done(le), 0);
  EXPECT_EQ(LE_done(), 0);
}

}  // namespace

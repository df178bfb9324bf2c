// registration_e2e_test.cpp: registrations and registered columns through the listener, sessions and the client
// calls: a table registered and its registration changed between the row-id kinds, the requests' refusals as a
// table of cases, a registration a layer or raster column depends on kept, registered columns listed and altered
// (NOT NULL reaching the table), the DBMS facts, a
// second session seeing every change at once, clients making and registering one table at once, and a refusal's
// words its own.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_client_layers.h"
#include "test_column_def.h"
#include "test_listener.h"
#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_client_info.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_logfiles.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_states.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

class Registrations : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    // Sessions read the registrations stamp on every lookup, so another session's change is seen at once; the
    // keyword DEFAULTS as an installation loads it.
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
                 "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); "
                 "INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'B_RTREE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
                 "CREATE TABLE " + schema + ".roads (id integer NOT NULL, name varchar(20), price numeric(10,2), "
                 "note text); INSERT INTO " + schema + ".roads SELECT g, 'road ' || g, g * 1.5, NULL "
                 "FROM generate_series(1, 4) g");
    ASSERT_EQ(connect(&a), 0);
    ASSERT_EQ(connect(&b), 0);
  }
  void TearDown() override {
    TZ_connection_free(a);
    TZ_connection_free(b);
    QuerySession::TearDown();
  }

  static _TZ_Registration record(const char16_t* table, int32_t flags, const char16_t* rowid) {
    _TZ_Registration r{};
    std::memcpy(r.tag, "ReG", 4);
    TZS_wstrncpy(r.table_name, table, TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(r.rowid_column, rowid, TZ_REG_COLUMN_LEN - 1);
    r.object_flags = flags;
    r.minimum_id = 1;
    return r;
  }

  TZ_CONNECTION* a = nullptr;
  TZ_CONNECTION* b = nullptr;
};

TEST_F(Registrations, ARegistrationChangedThroughItsRowIdKindsIsSeenAtOnceByAnotherSession) {
  _TZ_Registration seen{};
  EXPECT_EQ(TZ_registration_get_by_name(b, "roads", &seen), TZE_TABLE_NOREGISTERED);
  _TZ_Registration reg = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"objectid");
  ASSERT_EQ(TZ_registration_create(a, &reg), 0) << why(a);
  ASSERT_EQ(TZ_registration_get_by_name(b, "roads", &seen), 0) << why(b);
  EXPECT_EQ(std::u16string(seen.database_name), u" " + u16(inst.db.name()));  // as clients see it
  EXPECT_EQ(std::u16string(seen.rowid_column), u"objectid");
  EXPECT_EQ(seen.permissions, 0x2 | 0x4 | 0x8 | 0x10);
  EXPECT_EQ(one("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema + ".roads"), "1,2,3,4");

  struct Kind {
    const char* what;
    int32_t flags;
    const char16_t* rowid;
    const char* stored;
  };
  const std::vector<Kind> kinds = {
      {"no row ids", 0, u"", ":0"},
      {"the user's own column", TZ_REG_ROWID_COLUMN, u"id", "id:1"},
      {"system row ids again", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"objectid", "objectid:3"},
  };
  for (const Kind& k : kinds) {
    _TZ_Registration change = seen;  // as it came, database name and all
    change.object_flags = k.flags;
    TZS_wstrncpy(change.rowid_column, k.rowid, TZ_REG_COLUMN_LEN - 1);
    ASSERT_EQ(TZ_registration_alter(a, &change), 0) << k.what << ": " << why(a);
    EXPECT_EQ(one("SELECT coalesce(rowid_column, '') || ':' || object_flags FROM tze.table_registry"), k.stored);
    _TZ_Registration now{};
    ASSERT_EQ(TZ_registration_get_by_id(b, seen.registration_id, &now), 0);
    EXPECT_EQ(now.object_flags, k.flags) << k.what;
    EXPECT_EQ(std::u16string(now.rowid_column), std::u16string(k.rowid)) << k.what;
  }

  _TZ_Registration* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(TZ_registration_get_list(b, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::u16string(list[0].table_name), u"roads");
  TZ_registration_free_list(list);

  ASSERT_EQ(TZ_registration_delete(a, "roads"), 0) << why(a);
  EXPECT_EQ(TZ_registration_get_by_name(b, "roads", &seen), TZE_TABLE_NOREGISTERED);
  ASSERT_EQ(TZ_registration_get_list(b, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Registrations, RequestsAnswerTheirCodes) {
  const std::string long63(63, 'l');
  inst.db.exec("CREATE TABLE " + schema + ".lines (id integer); CREATE SCHEMA other_owner; "
               "CREATE TABLE other_owner.lines (id integer); CREATE TABLE " + schema + "." + long63 + " (id integer)");
  _TZ_Registration lines = record(u"lines", 0, u"");
  ASSERT_EQ(TZ_registration_create(a, &lines), 0) << why(a);
  ASSERT_EQ(TZ_registration_get_by_name(a, "lines", &lines), 0);
  struct Case {
    const char* what;
    int request;  // 77 create, 76 alter
    _TZ_Registration rec;
    int code;
  };
  auto altered = [&](int32_t flags, const char16_t* rowid) {
    _TZ_Registration r = lines;
    r.object_flags = flags;
    TZS_wstrncpy(r.rowid_column, rowid, TZ_REG_COLUMN_LEN - 1);
    return r;
  };
  const std::vector<Case> cases = {
      {"registered already", 77, record(u"lines", 0, u""), TZE_TABLE_REGISTERED},
      {"a row-id column name that is not an identifier", 77, record(u"roads", 3, u"1st"), TZE_INVALID_IDENTIFIER},
      {"a table name that is not an identifier", 77, record(u"road\"s", 0, u""), TZE_INVALID_IDENTIFIER},
      {"another owner's table", 77, record(u"other_owner.lines", 0, u""), TZE_NOT_TABLE_OWNER},
      {"archiving", 77, record(u"roads", TZ_REG_ARCHIVING, u""), TZE_ARCHIVE_FLAG_RESERVED},
      {"multiversion without system row ids", 77, record(u"roads", TZ_REG_MULTIVERSION | 1, u"id"),
       TZE_ROWID_COLUMN_MISSING},
      {"no such table", 77, record(u"nowhere", 0, u""), TZE_TABLE_NOEXIST},
      {"a row-id column the table lacks", 76, altered(TZ_REG_ROWID_COLUMN, u"nope"), TZE_ATTR_NOEXIST},
      {"archiving by an alter", 76, altered(TZ_REG_ARCHIVING, u""), TZE_ARCHIVE_FLAG_RESERVED},
      {"an unknown registration", 76, record(u"lines", 0, u""), TZE_INVALID_REGISTRATION_ID},
      {"a table name of 64 bytes", 77, record(std::u16string(64, u'l').c_str(), 0, u""), TZE_INVALID_IDENTIFIER},
  };
  for (const Case& c : cases) {
    int rc = c.request == 77 ? TZ_registration_create(a, &c.rec) : TZ_registration_alter(a, &c.rec);
    EXPECT_EQ(rc, c.code) << c.what;
  }
  EXPECT_EQ(one("SELECT string_agg(table_name || ':' || object_flags, ',') FROM tze.table_registry"), "lines:0");
  // A table name of 63 bytes is a name (a row-id column name travels in 31 units at most).
  _TZ_Registration longest = record(u16(long63).c_str(), 3, std::u16string(31, u'c').c_str());
  ASSERT_EQ(TZ_registration_create(a, &longest), 0) << why(a);
  EXPECT_EQ(one("SELECT length(table_name) || ':' || length(rowid_column) FROM tze.table_registry WHERE "
                "table_name = '" + long63 + "'"),
            "63:31");
  EXPECT_EQ(TZ_registration_delete(a, long63.c_str()), 0) << why(a);
  EXPECT_EQ(TZ_registration_delete(a, "roads"), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(TZ_registration_delete(a, "other_owner.lines"), TZE_NOT_TABLE_OWNER);
  EXPECT_EQ(TZ_registration_get_by_id(a, 0, &lines), TZE_INVALID_REGISTRATION_ID);
  _TZ_Registration* list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(TZ_registration_get_difference_list(a, 1, 2, &list, &count), TZE_STATE_NOEXIST);
  // The base state against itself: nothing differs.
  EXPECT_EQ(TZ_registration_get_difference_list(a, 0, 0, &list, &count), 0) << why(a);
  EXPECT_EQ(count, 0);
  // The session is still in step after every refusal.
  EXPECT_EQ(TZ_registration_get_by_name(a, "lines", &lines), 0);
}

TEST_F(Registrations, RegisteredColumnsAreListedDescribedAndAltered) {
  _TZ_Registration reg = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"objectid");
  ASSERT_EQ(TZ_registration_create(a, &reg), 0) << why(a);
  _TZ_RegisteredColumn* list = nullptr;
  int16_t count = 0;
  // Listed twice: the names are marked on what is sent, not on the session's cached list.
  ASSERT_EQ(TZ_table_get_column_list(b, "roads", &list, &count), 0) << why(b);
  TZ_registered_column_free_list(list);
  ASSERT_EQ(TZ_table_get_column_list(b, "roads", &list, &count), 0) << why(b);
  // Names behind a blank; types, sizes and digits; NOT NULL as the table says (flag 0x4 is "may be null").
  std::vector<std::string> seen;
  for (int i = 0; i < count; ++i) {
    char name[64];
    TZS_wstr_to_utf8(name, sizeof name, list[i].column_name);
    seen.push_back(std::string(name) + ":" + std::to_string(list[i].column_type) + ":" +
                   std::to_string(list[i].column_size) + ":" + std::to_string(list[i].decimal_digits) + ":" +
                   std::to_string(list[i].object_flags & 7));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{" id:2:10:0:0", " name:5:20:0:4", " price:4:10:2:4", " note:13:0:0:4",
                                            " objectid:2:10:0:3"}));

  // The name comes back as it was listed; the column refuses NULL from now on, in the table too.
  _TZ_RegisteredColumn name = list[1];
  TZ_registered_column_free_list(list);
  name.object_flags &= ~0x4;
  ASSERT_EQ(TZ_table_alter_column(a, "roads", &name), 0) << why(a);
  EXPECT_EQ(one("SELECT attnotnull FROM pg_attribute WHERE attrelid = '" + schema + ".roads'::regclass AND "
                "attname = 'name'"),
            "1");
  ASSERT_EQ(TZ_table_get_column_list(b, "roads", &list, &count), 0);
  ASSERT_EQ(count, 5);
  EXPECT_EQ(list[1].object_flags & 4, 0);
  TZ_registered_column_free_list(list);
  TZS_wstrncpy(name.column_name, u"nope", TZ_REG_COLUMN_LEN - 1);
  EXPECT_EQ(TZ_table_alter_column(a, "roads", &name), TZE_ATTR_NOEXIST);

  // A table without registered columns lists none.
  inst.db.exec("CREATE TABLE " + schema + ".bare (id integer)");
  ASSERT_EQ(TZ_table_get_column_list(b, "bare", &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

// Columns added and dropped, indexes made and described, storage conversions: the handlers' own checks first
// (identifiers, 64-bit integers without INT64TYPES), then the table workers, with the registered columns and
// another session following.
TEST_F(Registrations, ColumnsAndIndexesThroughTheirRequests) {
  _TZ_Registration reg = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"objectid");
  ASSERT_EQ(TZ_registration_create(a, &reg), 0) << why(a);
  auto column = [](const char16_t* name, int type, int size, int nulls) {
    _DB_ColumnDefinition d{};
    TZS_wstrncpy(d.name, name, 31);
    d.type = type;
    d.size = size;
    d.nulls = nulls;
    d.rowid_type = 3;
    return d;
  };
  auto listed = [&](TZ_CONNECTION* c) {
    _TZ_RegisteredColumn* list = nullptr;
    int16_t count = 0;
    EXPECT_EQ(TZ_table_get_column_list(c, "roads", &list, &count), 0);
    std::string out;
    for (int i = 0; i < count; ++i) {
      char name[64];
      TZS_wstr_to_utf8(name, sizeof name, list[i].column_name);
      out += std::string(name) + ":" + std::to_string(list[i].column_type) + ",";
    }
    TZ_registered_column_free_list(list);
    return out;
  };
  struct Case {
    const char* what;
    _DB_ColumnDefinition def;
    int code;
  };
  const std::vector<Case> refused = {
      {"a name that is not an identifier", column(u"1st", 2, 0, 1), TZE_INVALID_IDENTIFIER},
      {"a 64-bit integer without INT64TYPES", column(u"big", 11, 0, 1), TZE_INVALID_COLUMN_TYPE},
  };
  for (const Case& c : refused) EXPECT_EQ(TZ_table_add_column(a, "roads", &c.def), c.code) << c.what;
  const _DB_ColumnDefinition width = column(u"width", 4, 15, 1);
  ASSERT_EQ(TZ_table_add_column(a, "roads", &width), 0) << why(a);
  EXPECT_EQ(listed(b), " id:2, name:5, price:4, note:13, objectid:2, width:4,");
  ASSERT_EQ(TZ_table_drop_column(a, "roads", "width"), 0) << why(a);
  EXPECT_EQ(listed(b), " id:2, name:5, price:4, note:13, objectid:2,");

  // Two indexes made in one request, described back with their keys and directions.
  char16_t id[] = u"id", name[] = u"name", price[] = u"price";
  char16_t* one[] = {id};
  char16_t* two[] = {name, price};
  int32_t up[] = {1}, mixed[] = {0, 1};
  TZ_INDEX_DEF made[2]{};
  made[0].column_count = 1;
  made[0].column_names = one;
  made[0].ascending = up;
  made[0].unique = 1;
  TZS_wstrncpy(made[0].index_name, u"roads_id_ix", TZ_INDEX_NAME_LEN - 1);
  made[1].column_count = 2;
  made[1].column_names = two;
  made[1].ascending = mixed;
  TZS_wstrncpy(made[1].index_name, u"roads_name_ix", TZ_INDEX_NAME_LEN - 1);
  TZ_INDEX_DEF bad = made[1];
  TZS_wstrncpy(bad.index_name, u"bad-name", TZ_INDEX_NAME_LEN - 1);
  EXPECT_EQ(TZ_table_create_indexes(a, "roads", 1, &bad, ""), TZE_INVALID_IDENTIFIER);
  ASSERT_EQ(TZ_table_create_indexes(a, "roads", 2, made, ""), 0) << why(a);
  EXPECT_EQ(TZ_table_create_indexes(a, "roads", 0, nullptr, ""), 0);  // nothing to make
  int16_t count = 0;
  TZ_INDEX_DEF* defs = nullptr;
  ASSERT_EQ(TZ_table_describe_indexes(b, "roads", &count, &defs), 0) << why(b);
  std::string described;
  for (int16_t i = 0; i < count; ++i) {
    char text[200];
    TZS_wstr_to_utf8(text, sizeof text, defs[i].index_name);
    described += std::string(text) + (defs[i].unique ? " unique" : "") + ":";
    for (int16_t k = 0; k < defs[i].column_count; ++k) {
      TZS_wstr_to_utf8(text, sizeof text, defs[i].column_names[k]);
      described += std::string(text) + (defs[i].ascending[k] ? "+" : "-") + " ";
    }
  }
  EXPECT_NE(described.find("roads_id_ix unique:id+ "), std::string::npos) << described;
  EXPECT_NE(described.find("roads_name_ix:name- price+ "), std::string::npos) << described;
  TZS_free_index_defs(count, defs);
  inst.db.exec("CREATE TABLE " + schema + ".bare (id integer)");
  ASSERT_EQ(TZ_table_describe_indexes(b, "bare", &count, &defs), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(defs, nullptr);

  // Geometry storage is the DBMS's own here: nothing to convert, but the layer or registration must exist.
  EXPECT_EQ(TZ_convert_binary_table(a, "roads", 0), 0);
  EXPECT_EQ(TZ_convert_binary_table(a, "bare", 0), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(TZ_convert_binary_layer(a, "roads", "shape", 0), TZE_NO_LAYERS);
  // The session is in step after the requests that answer only their code.
  EXPECT_EQ(listed(a), " id:2, name:5, price:4, note:13, objectid:2,");
}

// Three clients make one new table and register it, all at once, round after round; then they register one table made
// beside them (every other round with system row ids, which each would add). Exactly one client makes the table (its
// registration comes with it, and is never undone by another's request); every other is refused with the code for
// what exists, in words of its own naming the table, never the database's duplicate-key text nor an earlier request's
// words.
TEST_F(Registrations, ClientsMakingAndRegisteringOneTableAtOnceGetExactAnswers) {
  constexpr int kClients = 3, kRounds = 4;
  TZ_CONNECTION* c3 = nullptr;
  ASSERT_EQ(connect(&c3), 0);
  TZ_CONNECTION* clients[kClients] = {a, b, c3};
  struct Answer {
    int code = 0;
    TZ_EXTENDED_ERROR words{};
  };
  // A request's answer with the words the session then keeps.
  auto answer = [](TZ_CONNECTION* c, int code) {
    Answer out;
    out.code = code;
    if (code != 0) {
      EXPECT_EQ(TZ_connection_get_ext_error(c, &out.words), code);
    }
    return out;
  };
  // Every client at once, each through `step`; the answers in client order.
  auto race = [&](auto step) {
    std::vector<std::vector<Answer>> answers(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[size_t(i)] = step(clients[i]);
      });
    for (std::thread& t : threads) t.join();
    return answers;
  };
  // A refusal with the code for what exists, in its own words naming the table.
  auto refused = [](const Answer& got, int code, const std::string& words, const std::string& table) {
    EXPECT_EQ(got.code, code) << got.words.err_msg1 << " " << got.words.err_msg2;
    EXPECT_EQ(got.words.tze_error, code);
    const std::string text = std::string(got.words.err_msg1) + " " + got.words.err_msg2;
    EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_NE(text.find(table), std::string::npos) << text;
    EXPECT_EQ(text.find("duplicate key"), std::string::npos) << text;
    EXPECT_EQ(text.find("pg_"), std::string::npos) << text;
  };
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2, 0, 0, 0), column_def(u"name", 5, 40)};
  for (int round = 0; round < kRounds; ++round) {
    const std::string made = "made" + std::to_string(round), plain = "plain" + std::to_string(round);
    SCOPED_TRACE(made);
    inst.db.exec("CREATE TABLE " + schema + "." + plain + " (id integer NOT NULL)");
    const std::u16string made16(made.begin(), made.end()), plain16(plain.begin(), plain.end());
    const auto makes = race([&](TZ_CONNECTION* c) {
      std::vector<Answer> out;
      out.push_back(answer(c, TZ_table_create(c, made.c_str(), 2, cols, "")));
      _TZ_Registration reg = record(made16.c_str(), 0, u"");
      out.push_back(answer(c, TZ_registration_create(c, &reg)));
      return out;
    });
    int made_by = 0;
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i + 1));
      const std::vector<Answer>& got = makes[size_t(i)];
      if (got[0].code == 0) {
        ++made_by;
      } else {
        refused(got[0], TZE_TABLE_EXISTS, "Table already exists", made);
      }
      // The table create registered it already, whoever made it: each registration is refused in its own words.
      refused(got[1], TZE_TABLE_REGISTERED, "Table already registered", made);
    }
    EXPECT_EQ(made_by, 1) << inst.session_log();
    EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = '" + made + "'"), "1") << inst.session_log();
    EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = '" + made + "'"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = '" + made + "'"), "2");

    // Every other round the registration asks for system row ids: each client would add the row-id column.
    const bool rowids = round % 2 == 1;
    const int32_t flags = rowids ? TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM : 0;
    const auto registers = race([&](TZ_CONNECTION* c) {
      _TZ_Registration reg = record(plain16.c_str(), flags, rowids ? u"objectid" : u"");
      return std::vector<Answer>{answer(c, TZ_registration_create(c, &reg))};
    });
    int registered_by = 0;
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i + 1) + " registering " + plain);
      const Answer& got = registers[size_t(i)][0];
      if (got.code == 0)
        ++registered_by;
      else
        refused(got, TZE_TABLE_REGISTERED, "Table already registered", plain);
    }
    EXPECT_EQ(registered_by, 1) << inst.session_log();
    EXPECT_EQ(one("SELECT object_flags FROM tze.table_registry WHERE table_name = '" + plain + "'"),
              std::to_string(flags));
    EXPECT_EQ(one("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" + schema +
                  "." + plain + "'::regclass AND attnum > 0 AND NOT attisdropped"),
              rowids ? "id,objectid" : "id");
  }
  TZ_connection_free(c3);
}

// One client makes a layer (even rounds) or a raster column (odd rounds) on a table nobody registered while
// another registers that table, both at once, round after round. They take turns: one registration comes of it,
// carrying the layer's or the column's flag; the maker is served (it made the registration, or joined the one it
// found), and the registration is answered 0 or -218 in its own words, never the database's duplicate-key text.
TEST_F(Registrations, ALayerOrRasterColumnMadeWhileAnotherRegistersTheTableGivesOneRegistration) {
  constexpr int kRounds = 24;
  inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''), ('DEFAULTS', 'BND_STORAGE', ''), "
               "('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '') "
               "ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
  int registered_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool layer = round % 2 == 0;
    const std::string table = "side" + std::to_string(round);
    const std::u16string table16(table.begin(), table.end());
    SCOPED_TRACE(table + (layer ? " with a layer" : " with a raster column"));
    inst.db.exec("CREATE TABLE " + schema + "." + table + " (id integer NOT NULL)");
    int made = 1, registered = 1;
    TZ_EXTENDED_ERROR words{};
    std::barrier start(2);
    std::thread maker([&] {
      start.arrive_and_wait();
      if (layer) {
        made = create_point_layer(a, table.c_str(), "shape");
      } else {
        _TZ_RasterColumnRecord column{};
        TZS_wstrncpy(column.table_name, table16.c_str(), TZ_RASTER_TABLE_LEN - 1);
        TZS_wstrcpy(column.raster_column, u"img");
        column.minimum_id = 1;
        made = TZ_rastercolumn_create(a, &column);
      }
    });
    std::thread registrar([&] {
      start.arrive_and_wait();
      // Round after round the registration sets out after another number of requests (0 to 63, each a round trip),
      // so that it meets the maker at every step of its work: a layer or a column takes some tens of them to reach
      // the registration, a registration a dozen.
      _TZ_Registration seen{};
      for (int i = 0; i < round * 5 % 64; ++i) TZ_registration_get_by_name(b, table.c_str(), &seen);
      _TZ_Registration reg = record(table16.c_str(), 0, u"");
      registered = TZ_registration_create(b, &reg);
      if (registered != 0) TZ_connection_get_ext_error(b, &words);
    });
    maker.join();
    registrar.join();
    EXPECT_EQ(made, 0) << why(a) << inst.session_log();
    if (registered == 0) {
      ++registered_first;
    } else {
      EXPECT_EQ(registered, TZE_TABLE_REGISTERED) << words.err_msg1 << " " << words.err_msg2;
      EXPECT_EQ(std::string(words.err_msg1), "Table already registered: " + table + ".");
    }
    EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = '" + table + "'"), "1");
    const int flags = std::stoi(one("SELECT object_flags FROM tze.table_registry WHERE table_name = '" + table + "'"));
    EXPECT_NE(flags & (layer ? TZ_REG_LAYER : TZ_REG_RASTER), 0) << flags;
  }
  std::printf("registration first in %d of %d rounds\n", registered_first, kRounds);
}

// A registration that a layer or a raster column depends on is not removed: -222 in words that name what depends
// on it and the table, and the registration and its dependent stay as they were (the raster column can still go).
TEST_F(Registrations, ARegistrationALayerOrRasterColumnDependsOnIsKept) {
  inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''), ('DEFAULTS', 'BND_STORAGE', ''), "
               "('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '') "
               "ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
  for (const bool layer : {true, false}) {
    const std::string table = layer ? "held_by_layer" : "held_by_raster";
    SCOPED_TRACE(table);
    inst.db.exec("CREATE TABLE " + schema + "." + table + " (id integer NOT NULL)");
    if (layer) {
      ASSERT_EQ(create_point_layer(a, table.c_str(), "shape"), 0) << why(a);
    } else {
      _TZ_RasterColumnRecord column{};
      const std::u16string table16(table.begin(), table.end());
      TZS_wstrncpy(column.table_name, table16.c_str(), TZ_RASTER_TABLE_LEN - 1);
      TZS_wstrcpy(column.raster_column, u"img");
      column.minimum_id = 1;
      ASSERT_EQ(TZ_rastercolumn_create(a, &column), 0) << why(a);
    }
    _TZ_Registration before{};
    ASSERT_EQ(TZ_registration_get_by_name(a, table.c_str(), &before), 0) << why(a);
    ASSERT_NE(before.object_flags & (layer ? TZ_REG_LAYER : TZ_REG_RASTER), 0) << before.object_flags;

    EXPECT_EQ(TZ_registration_delete(a, table.c_str()), TZE_REGISTRATION_IN_USE);
    TZ_EXTENDED_ERROR x{};
    EXPECT_EQ(TZ_connection_get_ext_error(a, &x), TZE_REGISTRATION_IN_USE);
    EXPECT_EQ(std::string(x.err_msg1),
              std::string(layer ? "A layer" : "A raster column") + " depends on the registration of " + table + ".");

    _TZ_Registration after{};
    ASSERT_EQ(TZ_registration_get_by_name(b, table.c_str(), &after), 0) << why(b);
    EXPECT_EQ(after.registration_id, before.registration_id);
    EXPECT_EQ(after.object_flags, before.object_flags);
    const std::string dependents = layer ? "tze.layers" : "tze.raster_columns";
    EXPECT_EQ(one("SELECT count(*) FROM " + dependents + " WHERE table_name = '" + table + "'"), "1");
    if (!layer) {
      ASSERT_EQ(TZ_rastercolumn_delete(a, table.c_str(), "img", 1), 0) << why(a);
      EXPECT_EQ(one("SELECT count(*) FROM tze.raster_columns WHERE table_name = '" + table + "'"), "0");
    }
  }
}

// A refusal that the database never saw keeps its own code and words, not those of the request before it.
TEST_F(Registrations, ARefusalKeepsItsOwnWordsNotThoseOfTheRequestBefore) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2, 0, 0, 0)};
  ASSERT_EQ(TZ_table_create(a, "kept", 1, cols, ""), 0) << why(a);
  // Words of a first refusal: the table exists.
  ASSERT_EQ(TZ_table_create(a, "kept", 1, cols, ""), TZE_TABLE_EXISTS);
  TZ_EXTENDED_ERROR x{};
  ASSERT_EQ(TZ_connection_get_ext_error(a, &x), TZE_TABLE_EXISTS);
  EXPECT_NE(std::string(x.err_msg1).find("kept"), std::string::npos) << x.err_msg1;
  // The next refusal, found before any DBMS work: its own code and words.
  _TZ_Registration reg = record(u"kept", 0, u"");
  ASSERT_EQ(TZ_registration_create(a, &reg), TZE_TABLE_REGISTERED);
  x = TZ_EXTENDED_ERROR{};
  ASSERT_EQ(TZ_connection_get_ext_error(a, &x), TZE_TABLE_REGISTERED);
  EXPECT_EQ(x.dbms_error, 0);
  EXPECT_NE(std::string(x.err_msg1).find("Table already registered"), std::string::npos) << x.err_msg1;
  EXPECT_EQ(std::string(x.err_msg1).find("exists"), std::string::npos) << x.err_msg1;
  EXPECT_EQ(std::string(x.err_msg2), "");
  // A served create leaves no words of the refusal before it.
  ASSERT_EQ(TZ_table_create(a, "kept2", 1, cols, ""), 0) << why(a);
  EXPECT_EQ(TZ_connection_get_ext_error(a, &x), 0);
}

// Requests of every kind that refuse, each after a request that failed in words: the last error the client then
// reads is the refusal's own (the code it answered, in words naming what it named), never the words of the request
// before.
TEST_F(Registrations, EveryRefusalLeavesTheLastErrorItsOwn) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2, 0, 0, 0)};
  ASSERT_EQ(TZ_table_create(a, "earlier_words", 1, cols, ""), 0) << why(a);
  struct Case {
    const char* what;
    int answer;      // the refusal's code
    int kept;        // what the last error then answers: the refusal's code
    const char* in;  // a word of its own text, if it has one
    std::function<int()> refuse;
  };
  const std::vector<Case> cases = {
      {"registration by id (79)", TZE_TABLE_NOREGISTERED, TZE_TABLE_NOREGISTERED, "Table not registered",
       [&] {
         _TZ_Registration r{};
         return TZ_registration_get_by_id(a, 999999, &r);
       }},
      {"registration by name (80)", TZE_TABLE_NOREGISTERED, TZE_TABLE_NOREGISTERED, "no_such_table",
       [&] {
         _TZ_Registration r{};
         return TZ_registration_get_by_name(a, "no_such_table", &r);
       }},
      {"layer by id (6)", TZE_NO_LAYERS, TZE_NO_LAYERS, "",
       [&] {
         _DB_LayerRecord* layer = nullptr;
         if (TZ_layerinfo_create(&layer) != 0) return 1;
         const int rc = TZ_layer_get_info_by_id(a, 999999, layer);
         TZ_layerinfo_free(layer);
         return rc;
       }},
      {"version by name (104)", TZE_VERSION_NOEXIST, TZE_VERSION_NOEXIST, "no_such_version",
       [&] {
         _TZ_VersionInfo v{};
         return TZ_version_get_info(a, "no_such_version", &v);
       }},
      {"state by id (116)", TZE_STATE_NOEXIST, TZE_STATE_NOEXIST, "",
       [&] {
         _TZ_StateInfo st{};
         const int rc = TZ_state_get(a, 999999, 0, &st);
         TZ_state_free_lineage(&st);
         return rc;
       }},
      {"raster column by name (133)", TZE_RASTER_COLUMN_NOEXIST, TZE_RASTER_COLUMN_NOEXIST, "no_such_table",
       [&] {
         _TZ_RasterColumnRecord r{};
         const int rc = TZ_rastercolumn_get_by_name(a, "no_such_table", "raster", &r);
         TZ_rastercolumn_free(&r);
         return rc;
       }},
      {"log file by name (151)", TZE_LOG_NOEXIST, TZE_LOG_NOEXIST, "no_such_log",
       [&] {
         _TZ_LogInfo log{};
         return TZ_log_get_by_name(a, "no_such_log", &log);
       }},
      {"table description (26)", TZE_TABLE_NOEXIST, TZE_TABLE_NOEXIST, "no_such_table",
       [&] {
         int32_t count = 0;
         _DB_ColumnDefinition* defs = nullptr;
         const int rc = TZ_table_describe(a, "no_such_table", &count, &defs);
         std::free(defs);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failure in words naming the table.
    ASSERT_EQ(TZ_table_create(a, "earlier_words", 1, cols, ""), TZE_TABLE_EXISTS);
    TZ_EXTENDED_ERROR x{};
    ASSERT_EQ(TZ_connection_get_ext_error(a, &x), TZE_TABLE_EXISTS);
    ASSERT_NE(std::string(x.err_msg1).find("earlier_words"), std::string::npos) << x.err_msg1;
    ASSERT_EQ(c.refuse(), c.answer);
    x = TZ_EXTENDED_ERROR{};
    EXPECT_EQ(TZ_connection_get_ext_error(a, &x), c.kept);
    const std::string words = std::string(x.err_msg1) + " " + x.err_msg2;
    EXPECT_NE(words.find(c.in), std::string::npos) << words;
    EXPECT_EQ(words.find("earlier_words"), std::string::npos) << words;
    EXPECT_EQ(words.find("already exists"), std::string::npos) << words;
  }
}

TEST_F(Registrations, DbmsFactsComeFromTheSession) {
  int32_t id = 0, properties = 0, mask = 0;
  ASSERT_EQ(TZ_connection_get_dbms_info(a, &id, &properties), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(properties & 0x10, 0);  // identifiers are not case-sensitive
  char separators[8];
  ASSERT_EQ(TZ_dbms_get_qualify_rules(a, &mask, separators), 0);
  EXPECT_EQ(std::string(separators), ":..");
  int32_t count = 0;
  char** names = nullptr;
  ASSERT_EQ(TZ_dbms_get_function(a, &count, &names), 0);
  EXPECT_EQ(count, 57);
  TZ_dbms_free_names(count, names);
  ASSERT_EQ(TZ_dbms_get_reserved_keyword_info(a, &count, &names), 0);
  bool limit = false;
  for (int32_t i = 0; i < count; ++i) limit = limit || std::string(names[i]) == "LIMIT";
  EXPECT_TRUE(limit);  // PostgreSQL's own reserved words are among them
  TZ_dbms_free_names(count, names);
}

}  // namespace
}  // namespace pelmar::testing

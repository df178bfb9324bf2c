// system_tables_test.cpp: the one definition of each system table, and the storage clause that the
// system-table creators append.

#include "schema/system_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tze/tze_dbtune.h"

namespace {

// Checks the system table definitions and the storage clause appended to their CREATE statements,
// without a database connection. Each storage test zeroes a configuration record, fills chosen
// entries through this helper and compares the text that comes back. The helper copies the
// characters without a terminator, so it relies on the record having been zeroed first and on the
// text being shorter than the field. The record must also carry marker 100 before its entries
// count.
void set(char16_t* field, const std::u16string& text) { text.copy(field, text.size()); }

TEST(SystemStorageClause, OnlyAFilledRecordWithANonEmptyEntryGivesAClause) {
  auto rec = std::make_unique<_DB_SystemStorageConfigRecord>();
  *rec = {};
  set(rec->B_STORAGE, u"WITH (fillfactor=90)");
  set(rec->VERSIONS_TABLE, u"TABLESPACE t1");
  char16_t out[64];

  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u"") << "marker 0: not filled";
  rec->marker = 100;
  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u" WITH (fillfactor=90)");
  db_system_storage_clause(rec.get(), DB_SYSSTORE_VERSIONS_TABLE, out, 64);
  EXPECT_EQ(std::u16string(out), u" TABLESPACE t1");
  db_system_storage_clause(rec.get(), DB_SYSSTORE_STATES_TABLE, out, 64);
  EXPECT_EQ(std::u16string(out), u"");
  db_system_storage_clause(rec.get(), 6, out, 64);
  EXPECT_EQ(std::u16string(out), u"") << "the file reader's own entry";
  // The clause needs 22 units: a leading space, 20 characters and the terminator. With room for 10
  // the result is empty, not a cut-off clause that would make broken SQL.
  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 10);
  EXPECT_EQ(std::u16string(out), u"") << "does not fit";
  db_system_storage_clause(nullptr, DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u"");
  // Overwrites the whole field, including its terminating zero, so the text has no end inside the
  // entry.
  std::fill(std::begin(rec->B_STORAGE), std::end(rec->B_STORAGE), u'x');
  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u"") << "unterminated";
}

TEST(SystemTableRows, EveryTableHasOneRowInSchemaTze) {
  std::set<std::u16string> names;
  for (int i = 0; i < DB_SYSTAB_COUNT; ++i) {
    const DB_SystemTableDef& t = db_system_table(DB_SYSTEM_TABLE(i));
    std::u16string name = t.name;
    EXPECT_EQ(name.substr(0, 4), u"tze.") << i;
    // insert().second is false when the name is already in the set, which catches two enum values
    // sharing one table.
    EXPECT_TRUE(names.insert(name).second) << i << " repeats a table";
    EXPECT_NE(std::u16string(t.body), u"") << i;
    EXPECT_NE(std::u16string(t.public_rights).find(u"SELECT"), std::u16string::npos) << i;
  }
  EXPECT_EQ(std::u16string(db_system_table(DB_SYSTAB_LAYERS).name), u"tze.layers");
  EXPECT_EQ(std::u16string(db_system_table(DB_SYSTAB_LINEAGES_MODIFIED).name), u"tze.lineages_modified");
}

TEST(SystemTableRows, CreateStatementEndsWithTheRowsStorageClause) {
  auto rec = std::make_unique<_DB_SystemStorageConfigRecord>();
  *rec = {};
  rec->marker = 100;
  set(rec->B_STORAGE, u"WITH (fillfactor=90)");
  set(rec->STATES_TABLE, u"TABLESPACE s");
  EXPECT_EQ(db_system_table_create_sql(DB_SYSTAB_LOGFILE_POOL, rec.get()),
            u"CREATE TABLE tze.tze_tze_logfile_pool (table_id integer NOT NULL, tze_id integer, "
            u"CONSTRAINT logfile_pool_pk PRIMARY KEY (table_id)) WITH (fillfactor=90)");
  EXPECT_EQ(std::u16string(db_system_table(DB_SYSTAB_LOGFILE_POOL).public_rights), u"SELECT, REFERENCES");
  std::u16string states = db_system_table_create_sql(DB_SYSTAB_STATES, rec.get());
  // The suffix is 14 characters long, and its closing parenthesis proves that the clause follows
  // the column list.
  EXPECT_EQ(states.substr(states.size() - 14), u") TABLESPACE s");
  std::u16string plain = db_system_table_create_sql(DB_SYSTAB_DBTUNE, nullptr);
  // With a null record the statement stops at the column list's closing parenthesis, with no
  // trailing space.
  EXPECT_EQ(plain.substr(plain.size() - 54), u"CONSTRAINT dbtune_uk UNIQUE (keyword, parameter_name))");
}

}  // namespace

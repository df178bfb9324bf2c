// system_tables_test.cpp: the storage clause that the system-table creators append.

#include "schema/system_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tze/tze_dbtune.h"

namespace {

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
  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 10);
  EXPECT_EQ(std::u16string(out), u"") << "does not fit";
  db_system_storage_clause(nullptr, DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u"");
  std::fill(std::begin(rec->B_STORAGE), std::end(rec->B_STORAGE), u'x');
  db_system_storage_clause(rec.get(), DB_SYSSTORE_B_STORAGE, out, 64);
  EXPECT_EQ(std::u16string(out), u"") << "unterminated";
}

}  // namespace

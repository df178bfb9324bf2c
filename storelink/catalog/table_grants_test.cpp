// table_grants_test.cpp: which table names the table list takes for the support tables of other parts of the
// system.
#include "catalog/table_grants.h"

#include <gtest/gtest.h>

TEST(SupportTables, LetterAndDigitsOrKnownPrefixes) {
  const struct {
    const char16_t* name;
    int support;
  } cases[] = {{u"a123", 1}, {u"d7", 1}, {u"i2", 1},  {u"l10", 1},  {u"B5", 1}, {u"a", 1},   {u"a1b", 0},
               {u"c12", 0},  {u"ab", 0}, {u"x", 0},   {u"", 0},     {u"tze_xml_doc3", 1}, {u"TZE_XML_IDX_9", 1},
               {u"tze_tze_logfile_pool", 1}, {u"tze_tze_logpool_4", 1}, {u"tze_xml", 0}, {u"parcels", 0}};
  for (const auto& c : cases) EXPECT_EQ(S_is_support_table(c.name), c.support) << c.support;
  EXPECT_EQ(S_is_support_table(nullptr), 0);
}

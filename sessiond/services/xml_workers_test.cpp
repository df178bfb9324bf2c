// xml_workers_test.cpp: the document ids of an insert row without a database: only XML columns with a value ask
// for an id; every other XML column's id becomes 0 and other columns are left alone; a failed id is the result
// while the other columns are still served.
#include "services/xml_workers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/registration_changes.h"
#include "tze/tze_errors.h"

namespace {

TEST(XmlWorkers, NewDocumentIdsOnlyForXmlColumnsWithAValue) {
  auto* server = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
  _DB_ColumnDefinition cols[4] = {};
  cols[0].type = 10;  // XML, null
  cols[1].type = 2;   // integer with a value
  cols[2].type = 10;  // XML with a value: its id is asked of the shared state, which this record lacks
  cols[3].type = 10;  // XML, null
  int32_t ids[4] = {99, 99, 99, 99};
  void* values[4] = {&ids[0], &ids[1], &ids[2], &ids[3]};
  const int16_t indicators[4] = {TZ_IND_NULL, TZ_IND_VALUE, TZ_IND_VALUE, TZ_IND_NULL};
  EXPECT_EQ(xml_get_new_id(server, 7, 4, cols, values, indicators), TZE_INVALID_POINTER);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 99);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], 0);
  // Without XML values there is nothing to ask for.
  const int16_t none[4] = {TZ_IND_NULL, TZ_IND_VALUE, TZ_IND_NULL, TZ_IND_NULL};
  EXPECT_EQ(xml_get_new_id(server, 7, 4, cols, values, none), 0);
  std::free(server);
}

// The XML bit of a registration is changed through the registration workers, which sit above this file and hand
// their change over when the library loads; unset, every XML column change would answer -83.
TEST(XmlWorkers, RegistrationChangeIsHandedOverAtLoad) {
  EXPECT_EQ(sv_xml_registration_alter, &registration_alter);
}

}  // namespace

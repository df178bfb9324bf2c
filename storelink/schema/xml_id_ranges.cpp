// xml_id_ranges.cpp: XML document ids cached per handle in blocks taken from the XML column's generator, and the
// generator's restart after a column's documents went. One generator call serves a block of single inserts.
#include "schema/xml_id_ranges.h"

#include <cstdlib>

#include "core/object_naming.h"
#include "core/xml_column_cache.h"
#include "schema/id_generators.h"
#include "schema/server_handle.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Column names match without regard to case, so "body" and "BODY" share one entry. A used-up entry
// is still returned, so callers must look at remaining too.
_SM_XmlIdEntry* xml_entry_of(_SM_ServerHandle* handle, int registration_id, const char16_t* column) {
  for (_SM_XmlIdEntry* e = handle->xml_ids; e != nullptr; e = e->next)
    if (e->registration_id == registration_id && TZS_wstrcasecmp(e->column, column) == 0) return e;
  return nullptr;
}

// The XML index number of the registered table's column, read through the connection's XML-column cache.
int xml_index_of(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const char16_t* column, int* index) {
  int count = 0;
  _DB_XmlColumnCacheEntry** entries = nullptr;
  int status = db_construct_xml_cache_for(conn, &reg, column, &count, &entries);
  if (status != 0) return status;
  // *index is written only when a column was found. The free below releases the pointer array
  // alone, not the entries it points to.
  if (count > 0) *index = entries[0]->column_id;
  std::free(entries);
  return count > 0 ? 0 : TZE_NO_XML_COLUMN;
}

}  // namespace

extern "C" {

// Returns an id or an error status in the same int. A positive count yields one id, whatever its
// size, and caches the rest of the block; a negative count restarts the numbering and returns a
// status, not an id.
int SM_xml_get_id_range(_SM_ServerHandle* handle, int registration_id, const char16_t* column, int count) {
  if (handle == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  _SM_XmlIdEntry* e = xml_entry_of(handle, registration_id, column);
  if (e != nullptr && e->remaining > 0) {
    if (count >= 0) {
      --e->remaining;
      return e->next_id++;
    }
    // The generator is about to restart at 1, so ids left over from the old block must no longer
    // be handed out.
    e->remaining = 0;
  }
  _TZ_Registration reg;
  int status = SM_shared_registration_get(handle, registration_id, &reg);
  if (status != 0) return status;
  int index = 0;
  status = xml_index_of(handle->connection, reg, column, &index);
  if (status != 0) return status;
  int kind = DBS_GENERATOR_XML_BASE + index;
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  int first = 0, obtained = 0;
  if (count < 0) {
    // Moving the main row back by (next - 1) makes the next id 1.
    status = DBS_generator_get_range(handle->connection, kind, routine, 0, &first, &obtained);
    if (status != 0) return status;
    // If the peek gave first = 401, the move is 1 - 401 = -400.
    return DBS_generator_get_range(handle->connection, kind, routine, 1 - first, &first, &obtained);
  }
  status = DBS_generator_get_range(handle->connection, kind, routine, SM_ID_BLOCK, &first, &obtained);
  if (status != 0) return status;
  // With count 0 the block is taken but not cached, so its other ids stay unused.
  if (first > 0 && count > 0) {
    if (e == nullptr) {
      // A failed allocation costs only the cache, since first is still returned. Zeroed memory
      // keeps the names terminated, as each copy stops one unit short.
      e = static_cast<_SM_XmlIdEntry*>(std::calloc(1, sizeof(_SM_XmlIdEntry)));
      if (e != nullptr) {
        e->registration_id = registration_id;
        TZS_wstrncpy(e->database, reg.database_name, TZ_REG_DATABASE_LEN - 1);
        TZS_wstrncpy(e->owner, reg.owner, DB_NAME_UNITS - 1);
        TZS_wstrncpy(e->column, column, TZ_REG_COLUMN_LEN - 1);
        e->next = handle->xml_ids;
        handle->xml_ids = e;
      }
    }
    if (e != nullptr) {
      e->xml_index = index;
      // The caller gets first itself: a block of 400 from 1 leaves next_id 2 and remaining 399.
      e->next_id = first + 1;
      e->remaining = obtained - 1;
    }
  }
  return first;
}

int SM_xml_set_id_start(_SM_ServerHandle* handle, const _TZ_Registration* reg, const char16_t* column, int xml_index,
                        int start) {
  if (handle == nullptr || reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  // A rest cached before the restart could repeat or undercut the new numbering, so it is dropped
  // first.
  if (_SM_XmlIdEntry* e = xml_entry_of(handle, reg->registration_id, column)) e->remaining = 0;
  char16_t documents[DB_QUALIFIED_NAME_LEN];
  db_make_xmldoc_table_name(xml_index, nullptr, reg->owner, documents);
  int64_t largest = 0;
  int status = DBS_table_get_max_id(handle->connection, documents, "tze_xml_id", &largest);
  if (status != 0) return status;
  // With 57 as the highest stored id, a start of 5 becomes 58 while a start of 100 stands.
  if (largest >= start) start = int(largest + 1);
  int kind = DBS_GENERATOR_XML_BASE + xml_index;
  status = DBS_generator_delete(handle->connection, kind, reg->registration_id);
  if (status != 0) return status;
  return DBS_generator_create(handle->connection, kind, reg, start);
}

}  // extern "C"

// Drops the cached rest of every column of the registration, then restarts each listed column's
// generator at its own minimum_id, stopping at the first failure. Both pointers must be valid.
int sm_xml_ids_reset(_SM_ServerHandle* handle, const _TZ_Registration* reg) {
  for (_SM_XmlIdEntry* e = handle->xml_ids; e != nullptr; e = e->next)
    if (e->registration_id == reg->registration_id) e->remaining = 0;
  int count = 0;
  _DB_XmlColumnCacheEntry** entries = nullptr;
  int status = db_construct_xml_cache_for(handle->connection, reg, u"*", &count, &entries);
  for (int i = 0; status == 0 && i < count; ++i)
    status = DBS_generator_reset(handle->connection, DBS_GENERATOR_XML_BASE + entries[i]->column_id, reg,
                                 entries[i]->minimum_id);
  std::free(entries);
  return status;
}

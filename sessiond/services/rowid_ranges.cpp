// rowid_ranges.cpp: the row-id blocks a connection holds per registered table: handed out by the shared state,
// remembered in the registration cache's entries, checked and given back, and dropped when the ids are reset.
#include "services/rowid_ranges.h"

#include <cstdint>
#include <cstdlib>

#include "core/object_naming.h"
#include "schema/id_ranges.h"
#include "schema/shared_state.h"
#include "tze/tze_errors.h"
#include "versions/registered_tables.h"

namespace {

// Gives null when memory runs out, leaving the caller to turn that into a code. Blocks come from
// calloc, so they must be released with std::free, as the functions below do.
rowid_block* new_block(int first, int count, rowid_block* next) {
  auto* b = static_cast<rowid_block*>(std::calloc(1, sizeof(rowid_block)));
  if (b != nullptr) *b = rowid_block{first, count, next};
  return b;
}

// Relies on S_entry_add putting the new entry at the head of cache->entries. Null means the entry
// could not be added.
registry_entry* entry_made(srvr_registry* cache, int id) {
  registry_entry* e = S_entry_ref(cache, id);
  if (e == nullptr && S_entry_add(cache, id) == 0) e = cache->entries;
  return e;
}

}  // namespace

extern "C" {

int S_add_rowid_range(srvr_registry* cache, int id, int first, int count) {
  registry_entry* e = S_entry_ref(cache, id);
  if (e == nullptr) return 0;
  // link points at the pointer that leads to the current block, so inserting at the head of the
  // list needs no separate case.
  rowid_block** link = &e->rowid_blocks;
  rowid_block* before = nullptr;  // the last block whose first id is above the new one
  while (*link != nullptr && (*link)->first_id > first) {
    before = *link;
    link = &(*link)->next;
  }
  rowid_block* at = *link;
  // A block of 5 ids from 10 and a new range from 15 touch (10 + 5 == 15), so only the count
  // grows. The sum is 64-bit because a block ending at the top of the int range would overflow.
  if (at != nullptr && int64_t(at->first_id) + at->count == first) {
    at->count += count;
  } else if (before != nullptr && int64_t(first) + count == before->first_id) {
    // A range of 5 from 15 ends where a block from 20 begins, so that block now starts at 15.
    before->first_id = first;
    before->count += count;
  } else {
    rowid_block* b = new_block(first, count, at);
    if (b == nullptr) return TZE_OUT_OF_SVMEM;
    *link = b;
  }
  return 0;
}

int S_delete_rowid_range(srvr_registry* cache, int id, int first, int count) {
  registry_entry* e = S_entry_ref(cache, id);
  if (e == nullptr) return 0;
  for (rowid_block** link = &e->rowid_blocks; *link != nullptr; link = &(*link)->next) {
    rowid_block* b = *link;
    const int64_t end = int64_t(b->first_id) + b->count, range_end = int64_t(first) + count;
    // The range must lie wholly inside this one block; a range spread over two blocks matches
    // neither.
    if (b->first_id > first || range_end > end) continue;
    if (b->first_id == first && range_end == end) {
      *link = b->next;
      std::free(b);
    } else if (b->first_id == first) {
      b->first_id += count;
      b->count -= count;
    } else if (range_end == end) {
      b->count -= count;
    } else {
      // Taking 4 ids from 13 out of a block of 10 from 10 leaves 3 from 10 and 3 from 17. The
      // upper part is allocated before b is changed, so running out of memory leaves the block
      // whole.
      rowid_block* upper = new_block(int(range_end), int(end - range_end), b->next);
      if (upper == nullptr) return TZE_OUT_OF_SVMEM;
      b->count = first - b->first_id;
      b->next = upper;
    }
    return 0;
  }
  return TZE_ROWID_RANGE_NOT_HELD;
}

int registration_get_rowid_range(srvr_registry* cache, int id, int count, int* first_id, int* given) {
  *first_id = *given = 0;
  if (id < 1) return TZE_INVALID_REGISTRATION_ID;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  int rc = SM_registration_get_rowid_range(cache->server->shared, id, count, 0, 0, first_id, given);
  if (rc != 0) return rc;
  registry_entry* e = entry_made(cache, id);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  // Set even when count was 0 and no ids came back, which is what lets
  // registration_initialize_rowids skip its next request.
  e->rowids_initialised = 1;
  return *given > 0 ? S_add_rowid_range(cache, id, *first_id, *given) : 0;
}

// The count comes before the first id here, the reverse of the block list functions and the shared
// state's call.
int registration_return_rowid_range(srvr_registry* cache, int id, int count, int first_id) {
  if (id < 1) return TZE_INVALID_REGISTRATION_ID;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  if (count == 0) return SM_registration_return_rowid_range(cache->server->shared, id, first_id, 0);
  // A range the cache knows nothing of was never handed to this connection.
  if (S_entry_ref(cache, id) == nullptr) return TZE_ROWID_RANGE_NOT_HELD;
  // The blocks are checked and reduced first, so a range this connection does not hold never
  // reaches the shared state.
  int rc = S_delete_rowid_range(cache, id, first_id, count);
  if (rc != 0) return rc;
  rc = SM_registration_return_rowid_range(cache->server->shared, id, first_id, count);
  if (rc != 0) S_add_rowid_range(cache, id, first_id, count);
  return rc;
}

// A missing entry counts as not initialised; the request for 0 ids creates it.
int registration_initialize_rowids(srvr_registry* cache, int id) {
  registry_entry* e = S_entry_ref(cache, id);
  if (e != nullptr && e->rowids_initialised) return 0;
  int first = 0, given = 0;
  return registration_get_rowid_range(cache, id, 0, &first, &given);
}

int S_next_row_id(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  uint32_t highest = 0;
  int rc = DB_registered_table_get_max_rowid(conn, reg, &highest);
  if (rc != 0) return rc;
  // The layer compares ids unsigned; one at or above INT32_MAX leaves no row id to give after it.
  if (highest >= uint32_t(INT32_MAX)) return TZE_INVALID_PARAM_VALUE;
  // The test above keeps this sum within int32_t. With a highest id of 41, a minimum_id of 100
  // gives 100 and one of 10 gives 42.
  const int32_t next = int32_t(highest) + 1;
  return reg->minimum_id > next ? reg->minimum_id : next;
}

int registration_reset_ids(srvr_registry* cache, const char16_t* table) {
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, name[DB_NAME_TABLE_LEN] = {0};
  int rc = DB_table_parse_name(server->conn, table, database, owner, name);
  if (rc != 0) return rc;
  _TZ_Registration reg{};
  rc = SM_registration_find(server->shared, database, owner, name, &reg);
  if (rc == TZE_TABLE_NOREGISTERED) return 0;
  if (rc != 0) return rc;
  // The blocks are dropped only after this succeeds; on failure the connection keeps them.
  if ((rc = SM_reset_ids(server->shared, table, &reg)) != 0) return rc;
  if ((reg.object_flags & TZ_REG_ROWID_SYSTEM) != 0) {
    if (registry_entry* e = S_entry_ref(cache, reg.registration_id)) {
      // Each block is unlinked before it is freed, and the loop ends with the entry's list empty.
      while (rowid_block* b = e->rowid_blocks) {
        e->rowid_blocks = b->next;
        std::free(b);
      }
    }
  }
  return 0;
}

}  // extern "C"

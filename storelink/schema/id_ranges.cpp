// id_ranges.cpp: row-id and feature-id blocks cached in the shared-state handle, their return, and generator
// resets. One generator call serves SM_ID_BLOCK requests of one id, which is what makes single inserts cheap.
#include "schema/id_ranges.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/object_naming.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/raster_ids.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "schema/xml_id_ranges.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Walks the handle's list and answers null when the registration is not cached. The entry belongs
// to the handle, so the pointer must not be kept across a call that may empty the cache.
_SM_RegistrationCacheEntry* entry_of(_SM_ServerHandle* handle, int registration_id) {
  for (_SM_RegistrationCacheEntry* e = handle->registrations; e != nullptr; e = e->next)
    if (e->registration.registration_id == registration_id) return e;
  return nullptr;
}

// A null answer also steers the callers: SM_layer_get_fid_range then reads the layer's row, and
// SM_layer_set_fid_start goes on to look for a generator.
_SM_LayerFidEntry* layer_entry_of(_SM_ServerHandle* handle, int layer_id) {
  for (_SM_LayerFidEntry* e = handle->layer_fids; e != nullptr; e = e->next)
    if (e->layer_id == layer_id) return e;
  return nullptr;
}

// What the id calls need of a layer's row.
struct LayerIds {
  char16_t database[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table[TZ_REG_TABLE_LEN];
  // Lowest id a new or reset generator may start with; read_layer puts 1 here when the column is
  // null.
  int minimum_id;
};

// The layer's row by id, or (layer_id 0) by its table's owner and name. -20 when there is none.
int read_layer(_DB_InstanceRecord* conn, int layer_id, const _TZ_Registration* by_table, LayerIds* out) {
  db::Statement st(conn);
  st.few_rows();
  if (by_table == nullptr) {
    st.prepare(u"SELECT database_name, owner, table_name, minimum_id FROM tze.layers WHERE layer_id = ?");
    st.bind(int32_t(layer_id));
  } else {
    st.prepare(u"SELECT database_name, owner, table_name, minimum_id FROM tze.layers "
               u"WHERE owner = ? AND table_name = ?");
    st.bind(db_name_exact(conn, by_table->owner)).bind(db_name_exact(conn, by_table->table_name));
  }
  int status = st.fetch_one();
  // No row is an ordinary end of fetch for the statement, so it is turned into the layer error
  // that callers pass on.
  if (status == TZE_FINISHED) return TZE_NO_LAYERS;
  if (status != 0) return status;
  // Zeroing first and copying at most length minus one leaves a terminator at the end of each
  // name, even when a name fills its field.
  std::memset(out, 0, sizeof *out);
  TZS_wstrncpy(out->database, st.text(1).c_str(), TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(out->owner, db_name_client(st.text(2)).c_str(), TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(out->table, db_name_client(st.text(3)).c_str(), TZ_REG_TABLE_LEN - 1);
  out->minimum_id = st.is_null(4) ? 1 : st.int32(4);
  return 0;
}

// Decides whether this connection may create a layer's generator. It compares with
// conn->current_user, which therefore has to be filled in before the feature-id calls are used.
bool user_owns(_DB_InstanceRecord* conn, const char16_t* owner) {
  return db_name_equal(conn, conn->current_user, owner);
}

// The name is built on the registration id, not the table name: registration 7 gives i7_get_ids.
// The buffer needs DBS_GENERATOR_NAME_LEN units.
void get_routine(const _TZ_Registration& reg, char16_t* out) {
  db_make_generator_get_range_name(reg.database_name, reg.owner, reg.registration_id, out);
}

// The layer's registration: through the layer entry's registration id when the handle has one.
int layer_registration(_SM_ServerHandle* handle, int layer_id, LayerIds* layer, _TZ_Registration* reg) {
  // The row is read from the database on each call, and handle->layer_fids is not consulted; a
  // caller that wants to save the read tests the entry first. When the read fails, reg stays
  // unfilled.
  int status = read_layer(handle->connection, layer_id, nullptr, layer);
  if (status != 0) return status;
  return SM_registration_find(handle, layer->database, layer->owner, layer->table, reg);
}

// First feature id of a table without a generator: the generator is made past the highest id in use.
int create_layer_generator(_SM_ServerHandle* handle, const LayerIds& layer, const _TZ_Registration& reg,
                           int* first) {
  _DB_InstanceRecord* conn = handle->connection;
  int64_t largest = 0;
  // Without a row-id column there is nothing to search, so largest stays 0 and the layer's minimum
  // alone decides the start.
  if (reg.rowid_column[0] != 0) {
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(nullptr, reg.owner, reg.table_name, table);
    // A UTF-16 unit needs at most three bytes in UTF-8, so four bytes for each unit leave room for
    // a full-length name and its terminator.
    char column[4 * TZ_REG_COLUMN_LEN];
    TZS_wstr_to_utf8(column, sizeof column, reg.rowid_column);
    if (int status = DBS_table_get_max_id(conn, table, column, &largest); status != 0) return status;
  }
  // With 41 as the highest id and a minimum of 10 the start is 42; an empty table with the same
  // minimum starts at 10.
  int start = int(std::max<int64_t>(largest + 1, layer.minimum_id));
  int status = DBS_generator_create(conn, DBS_GENERATOR_ROWID, &reg, start);
  if (status != 0) return status;
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  get_routine(reg, routine);
  int number = 0;
  // A whole block leaves the new generator, and only its first id is passed on. With a start of 42
  // and a block of 400 the generator then stands at 442.
  return DBS_generator_get_range(conn, DBS_GENERATOR_ROWID, routine, SM_ID_BLOCK, first, &number);
}

}  // namespace

extern "C" {

// Serves the request from the handle's cached range if there is one, else from the generator.
// *number can be smaller than count, so a caller that needs more has to ask again. The two unnamed
// arguments have no effect. After an error both outputs are 0.
int SM_registration_get_rowid_range(_SM_ServerHandle* handle, int registration_id, int count, int, int,
                                    int* first_id, int* number) {
  if (handle == nullptr || first_id == nullptr || number == nullptr) return TZE_INVALID_POINTER;
  *first_id = 0;
  *number = 0;
  _SM_RegistrationCacheEntry* e = entry_of(handle, registration_id);
  if (e != nullptr && e->has_range) {
    *first_id = e->next_id;
    // Strictly less, so the cached range is never left marked present but empty by this branch.
    // With 11..400 cached, a request for 5 gets 11..15 and leaves 385 ids; a request for 395 gets
    // the remaining 390 and drops the range. A count of 0 changes nothing and just shows the next
    // id.
    if (count < e->remaining) {
      *number = count;
      e->next_id += count;
      e->remaining -= count;
    } else {
      *number = e->remaining;
      e->has_range = 0;
      e->remaining = 0;
    }
    return 0;
  }
  _TZ_Registration reg;
  int status = SM_shared_registration_get(handle, registration_id, &reg);
  if (status != 0) return status;
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  get_routine(reg, routine);
  int first = 0, obtained = 0;
  // Small requests are raised to a full block and the surplus is cached below; a request of 500
  // asks for exactly 500. A count of 0 also takes a block here, all of which goes to the cache.
  status = DBS_generator_get_range(handle->connection, DBS_GENERATOR_ROWID, routine, std::max(count, SM_ID_BLOCK),
                                   &first, &obtained);
  if (status != 0) return status;
  // Nothing is left over to cache, so the whole range goes to the caller and the entry is not
  // touched.
  if (obtained <= count) {
    *first_id = first;
    *number = obtained;
    return 0;
  }
  // The registration read may have emptied the cache (the registrations stamp moved): look again.
  e = entry_of(handle, registration_id);
  if (e == nullptr) {
    // If memory runs out the request still succeeds with its count; only the caching of the
    // surplus is skipped.
    e = static_cast<_SM_RegistrationCacheEntry*>(std::calloc(1, sizeof(_SM_RegistrationCacheEntry)));
    if (e != nullptr) {
      e->registration = reg;
      e->next = handle->registrations;
      handle->registrations = e;
    }
  }
  if (e != nullptr) {
    e->has_range = 1;
    // For a block of 1..400 and a count of 1 the caller gets 1, and the entry keeps 2..400, which
    // is 399 ids.
    e->next_id = first + count;
    e->remaining = obtained - count;
  }
  *first_id = first;
  *number = count;
  return 0;
}

// Takes back unused ids. An entry holds one contiguous range, so the returned ids become that
// range, join it, or force one of the two ranges back to the generator.
int SM_registration_return_rowid_range(_SM_ServerHandle* handle, int registration_id, int first_id, int count) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (count == 0) return 0;
  _SM_RegistrationCacheEntry* e = entry_of(handle, registration_id);
  _TZ_Registration reg;
  if (e == nullptr) {
    // Without a cache entry there is nothing to merge with; the registration is needed only to
    // name the return routine.
    int status = SM_shared_registration_get(handle, registration_id, &reg);
    if (status != 0) return status;
  } else if (!e->has_range || e->remaining <= 0) {
    e->has_range = 1;
    e->next_id = first_id;
    e->remaining = count;
    return 0;
  } else {
    reg = e->registration;
    // Orders the two ranges by first id so that one test covers a returned range on either side of
    // the cached one.
    int low_first = std::min(first_id, e->next_id), high_first = std::max(first_id, e->next_id);
    int low_count = first_id < e->next_id ? count : e->remaining;
    int high_count = first_id < e->next_id ? e->remaining : count;
    // The ranges touch: 4..5 returned while 6..400 is cached gives 4 + 2 = 6, and the entry
    // becomes 4..400 with 397 ids.
    if (low_first + low_count == high_first) {
      e->next_id = low_first;
      e->remaining = low_count + high_count;
      return 0;
    }
    // With a gap between them the higher range stays cached and the lower one goes to the
    // generator. Returning 1..2 while 5..400 is cached keeps 5..400 here, and 1..2 can be handed
    // to another connection at once.
    e->next_id = high_first;
    e->remaining = high_count;
    first_id = low_first;
    count = low_count;
  }
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_return_range_name(reg.database_name, reg.owner, reg.registration_id, routine);
  // This call takes the count before the first id, the reverse of the order in this function's own
  // parameters.
  return DBS_generator_return_range(handle->connection, DBS_GENERATOR_ROWID, routine, count, first_id);
}

// The answer is the id itself or a negative error code, which is why more than one id cannot be
// served. A count of 0 answers one past the next id and uses none up: after ids 1 and 2 it answers
// 4, and the next single request still gets 3.
int SM_layer_get_fid_range(_SM_ServerHandle* handle, int layer_id, int count) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  if (count > 1) {
    TZS_print_tzeerr(handle->error_log, 1, "Attempting to obtain %d ids from layer %u.\n", count, layer_id);
    return TZE_NOT_IMPLEMENTED;
  }
  _SM_LayerFidEntry* entry = layer_entry_of(handle, layer_id);
  int registration_id = 0;
  LayerIds layer{};
  _TZ_Registration reg{};
  bool have_layer = false;
  // A usable entry supplies the registration id and saves reading the layer and registration. In
  // that case layer and reg stay zeroed, which have_layer records for the generator branch below.
  if (entry != nullptr && entry->owner[0] != 0 && entry->registration_id >= 1) {
    registration_id = entry->registration_id;
  } else {
    int status = layer_registration(handle, layer_id, &layer, &reg);
    if (status != 0) return status;
    registration_id = reg.registration_id;
    have_layer = true;
  }

  int first = 0, number = 0;
  int status = SM_registration_get_rowid_range(handle, registration_id, count, 0, 0, &first, &number);
  if (status == 0) {
    if (count == 0) ++first;
  } else if (status == TZE_TABLE_NOEXIST) {
    if (!have_layer) {
      status = layer_registration(handle, layer_id, &layer, &reg);
      if (status != 0) return status;
    }
    if (!user_owns(conn, layer.owner)) {
      TZS_print_tzeerr(handle->error_log, 1, "No sequence exists for layer %u.\n", layer_id);
      return TZE_DBMS_ERROR;
    }
    status = create_layer_generator(handle, layer, reg, &first);
    if (status != 0) return status;
  } else {
    return status;
  }

  // Without an entry the layer was read above.
  if (first > 0 && count == 1 && entry == nullptr) {
    auto* e = static_cast<_SM_LayerFidEntry*>(std::calloc(1, sizeof(_SM_LayerFidEntry)));
    if (e != nullptr) {
      e->layer_id = layer_id;
      e->registration_id = registration_id;
      TZS_wstrncpy(e->database, layer.database, TZ_REG_DATABASE_LEN - 1);
      TZS_wstrncpy(e->owner, layer.owner, TZ_REG_OWNER_LEN - 1);
      e->next = handle->layer_fids;
      handle->layer_fids = e;
    }
  }
  return first;
}

// Creates the generator from the highest id that the callback reports. The callback runs only when
// the layer has no entry, belongs to the current user and has no generator, so a costly search is
// not repeated.
int SM_layer_set_fid_start(_SM_ServerHandle* handle, int layer_id, SM_LayerFidStartFunc start, void* arg) {
  if (handle == nullptr || start == nullptr) return TZE_INVALID_POINTER;
  if (layer_entry_of(handle, layer_id) != nullptr) return 0;
  LayerIds layer;
  _TZ_Registration reg;
  int status = layer_registration(handle, layer_id, &layer, &reg);
  if (status != 0) return status;
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  get_routine(reg, routine);
  if (!user_owns(handle->connection, layer.owner) ||
      DBS_generator_exists(handle->connection, DBS_GENERATOR_ROWID, routine))
    return 0;
  int highest = start(arg, layer_id);
  // A negative answer is the callback's error code and is passed on; otherwise 99, for example,
  // makes the generator start at 100.
  if (highest < 0) return highest;
  status = DBS_generator_create(handle->connection, DBS_GENERATOR_ROWID, &reg, highest + 1);
  // A generator that has appeared since the test above serves just as well, so this counts as
  // success.
  if (status == TZE_TABLE_EXISTS) return 0;
  if (status == TZE_ATTR_NOEXIST) return TZE_TABLE_EXISTS;
  return status;
}

int SM_layer_clear_fids(_SM_ServerHandle* handle, int layer_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  // Walking by the address of each link lets the first entry be unlinked like the others. The
  // row-id range cached for the registration is left alone, so the next feature id continues where
  // the last one ended.
  for (_SM_LayerFidEntry** p = &handle->layer_fids; *p != nullptr; p = &(*p)->next)
    if ((*p)->layer_id == layer_id) {
      _SM_LayerFidEntry* gone = *p;
      *p = gone->next;
      std::free(gone);
      break;
    }
  int status = SM_layer_touch(handle, 0);
  if (status != 0) return status;
  LayerIds layer;
  status = read_layer(handle->connection, layer_id, nullptr, &layer);
  if (status != 0) return status;
  if (user_owns(handle->connection, layer.owner)) return 0;
  _TZ_Registration reg;
  return SM_registration_find(handle, layer.database, layer.owner, layer.table, &reg);
}

int SM_reset_ids(_SM_ServerHandle* handle, const char16_t* table, const _TZ_Registration* reg) {
  if (handle == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  if (reg->object_flags & TZ_REG_ROWID_SYSTEM) {
    // The cached range has to go as well, or ids from before the reset would still be handed out
    // ahead of the restarted generator.
    if (_SM_RegistrationCacheEntry* e = entry_of(handle, reg->registration_id)) {
      e->has_range = 0;
      e->remaining = 0;
    }
    int status = DBS_generator_reset(conn, DBS_GENERATOR_ROWID, reg, reg->minimum_id);
    if (status != 0) return status;
  }
  if (reg->object_flags & TZ_REG_LAYER) {
    LayerIds layer;
    // The layer id is not known here, so the row is found by the registration's owner and table
    // name.
    int status = read_layer(conn, 0, reg, &layer);
    // This resets the same generator as the row-id step, and coming later it wins: with a
    // registration minimum of 1 and a layer minimum of 10, ids restart at 10.
    if (status == 0) status = DBS_generator_reset(conn, DBS_GENERATOR_ROWID, reg, layer.minimum_id);
    if (status != 0) return status;
  }
  if (reg->object_flags & TZ_REG_XML) {
    if (int status = sm_xml_ids_reset(handle, reg); status != 0) return status;
  }
  if (reg->object_flags & TZ_REG_RASTER) return sm_raster_ids_reset(handle, reg);
  return 0;
}

}  // extern "C"

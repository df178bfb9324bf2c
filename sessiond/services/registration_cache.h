// registration_cache.h: the session's per-connection registration cache: the user's rights and the
// registered columns of each table it has met, valid while the instance's registrations stamp stays put.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. The cache belongs to one
// srvr_info and is used by its command loop only (no locks). Registrations come from the shared state;
// -220 when a table is not registered, -25 when the user has no rights on it (the administrator excepted),
// -37 for a table hidden from clients below release 89001, -219 for a registration id below 1.
#pragma once

#include <cstdint>

#include "schema/registration_lookup.h"
#include "server/srvr_info.h"
#include "versions/registry.h"

// Row ids this connection holds for a table.
struct rowid_block {
  int first_id;
  int count;
  rowid_block* next;
};

// What the cache keeps per registration id; zero-filled at creation.
struct registry_entry {
  int registration_id;
  int stamp;                          // registrations stamp under which rights and columns were read; 0 never
  int permissions;                    // privilege mask; -1 while a list call waits for it
  int rowids_initialised;
  _TZ_RegisteredColumn* columns;      // owned
  int column_count;
  unsigned valid;                     // REGISTRY_PERMISSIONS_VALID, REGISTRY_COLUMNS_VALID
  rowid_block* rowid_blocks;          // owned
  registry_entry* next;
};
constexpr unsigned REGISTRY_PERMISSIONS_VALID = 0x1;
constexpr unsigned REGISTRY_COLUMNS_VALID = 0x2;

struct srvr_registry {
  int capacity;          // highest registration id when the cache was made (array form only; 0 otherwise)
  int form;              // 2: list of entries (the only form the shared state answers)
  srvr_info* server;
  registry_entry* entries;  // newest first
};

// Client releases below this do not see registrations flagged TZ_REG_OLD_CLIENT_HIDDEN.
constexpr int REGISTRY_HIDDEN_RELEASE = 89001;

extern "C" {

// Makes the cache of `server` (its connection and shared-state handle must be open). -12.
int registry_create(srvr_info* server, srvr_registry** cache);
// Frees every entry with its columns and row-id blocks, then the cache. A null cache is harmless.
void registry_free(srvr_registry* cache);

int S_entry_add(srvr_registry* cache, int registration_id);     // new entry at the head; -12
void S_entry_remove(srvr_registry* cache, int registration_id);  // unlinks and frees it, if present
registry_entry* S_entry_ref(srvr_registry* cache, int registration_id);  // null when absent

// The registration of a table "[db:][owner.]table" (default owner: the session user) with the user's
// rights in its permissions field. Rights are re-read when the registrations stamp moved; a refusal (no rights)
// is not kept, so it is read again on the next lookup.
int registration_get_by_name(srvr_registry* cache, const char16_t* table, _TZ_Registration* reg);
// The table's registration from the session's cache, zeroed when the table is not registered; another failure is
// kept as the server record's code (sv_keep_code) and returned.
int sv_registration_or_none(srvr_info* server, const char16_t* table, _TZ_Registration* reg);
// registration_get_by_name for a request on the table the client named (a lock): a table that is not registered
// is refused (-220) with words that name it as the client gave it, kept for the client's error request.
int sv_registration_named(srvr_info* server, const char16_t* table, _TZ_Registration* reg);
// The same by registration id.
int registration_get_by_id(srvr_registry* cache, int registration_id, _TZ_Registration* reg);
// The registered columns of a table "[db:][owner.]table": the cache entry's own list (valid until the table's
// registration changes; the caller does not free it), read from the column registry on first need. An
// unregistered table, and one without column rows (asked again next time), answer 0 with *count 0; the
// lookup's other codes; -12, -51 (kept as the session's error).
int registered_column_get_list(srvr_registry* cache, const char16_t* table, _TZ_RegisteredColumn** list,
                               int16_t* count);
// Stamps the registrations so every connection re-reads rights (after grants, layer creation).
int registration_touch(srvr_registry* cache, int registration_id);

// Registration lists. Each list is one TZS_buffer_alloc block of count records plus a trailer record
// whose minimum_id holds the block's size in bytes and whose permissions holds 2; the caller frees it
// with registration_free_list. only_accessible: keep only records the user has rights on (all for the
// administrator). count 0 gives a null list.
int registration_get_list(srvr_registry* cache, const DB_RegistrationBitmap* bitmap, int only_accessible,
                          _TZ_Registration** list, int* count);
int registration_get_masked_list(srvr_registry* cache, int mask, int match, int only_accessible,
                                 _TZ_Registration** list, int* count);
int registration_get_modified_list(srvr_registry* cache, int from_high, int from_low, int to_high, int to_low,
                                   int lineage_high, int lineage_low, int only_accessible,
                                   _TZ_Registration** list, int* count);
// Gives a list back; 0 (also for count 0 and a null list).
int registration_free_list(int count, _TZ_Registration* list);

// The user's privilege mask (0x2 select, 0x4 update, 0x8 insert, 0x10 delete) on a table named
// "[db:][owner.]table"; 0 when the table does not exist. 0 or the read's code.
int registry_table_get_permissions(_DB_InstanceRecord* conn, const char16_t* table, int* permissions);
}

// worker_support.h: what the registration workers share beside worker_common.h: the DBMS's rules for comparing
// and folding names, and the registration of a table name without the cache's rights. Private to
// sessiond/services.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "server/srvr_info.h"
#include "services/worker_common.h"

extern "C" {

// 1 when two client-form names are the same name (the one name rule, db_name_equal), else 0.
int sv_same_name(srvr_info* server, const char16_t* a, const char16_t* b);
// Rewrites a name field in place in its canonical client form (db_name_normalize: a quoted name keeps its
// case, any other folds); units is the field's size with its terminator. A form that does not fit leaves the
// field as it was.
void sv_fold_name(srvr_info* server, char16_t* name, int units);

// The registration of a table "[db:][owner.]table" (the session user the default owner) from the shared state,
// without the rights of the registration cache: *reg is zero-filled first, and its permissions field holds the
// registrations stamp on return. The parser's codes (-322); -220 when the table is not registered.
int sv_find_registration(srvr_info* server, const char16_t* table, _TZ_Registration* reg);
// 0 when the session user owns the table and it lies in the current database, else -96 or -162.
int sv_owner_here(srvr_info* server, const char16_t* database, const char16_t* owner);

}

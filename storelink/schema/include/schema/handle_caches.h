// handle_caches.h: the release of a shared-state handle's caches, giving their ranges back to their generators:
// by the handle's close (shared_state.h), the stamp poll and the touches (stamps.h).
#pragma once

#include "schema/server_handle.h"

// Frees every entry of the handle's registration cache, giving each cached row-id range back to its
// generator first (used by the close, the stamp poll and the registration touch).
void sm_registration_cache_release(_SM_ServerHandle* handle);
// The same for the cached XML document-id ranges.
void sm_xml_ids_release(_SM_ServerHandle* handle);
// Frees the archive cache.
void sm_archive_cache_release(_SM_ServerHandle* handle);

// handle_caches.cpp: the release of a shared-state handle's caches: the registration cache and the XML
// document-id ranges give their unused ids back to their generators first; the archive cache is freed.
#include "schema/handle_caches.h"

#include <cstdlib>

#include "core/object_naming.h"
#include "schema/id_generators.h"

void sm_registration_cache_release(_SM_ServerHandle* handle) {
  while (handle->registrations != nullptr) {
    _SM_RegistrationCacheEntry* e = handle->registrations;
    if (e->has_range && e->remaining > 0) {
      char16_t name[DBS_GENERATOR_NAME_LEN];
      db_make_generator_return_range_name(e->registration.database_name, e->registration.owner,
                                          e->registration.registration_id, name);
      DBS_generator_return_range(handle->connection, DBS_GENERATOR_ROWID, name, e->remaining, e->next_id);
    }
    handle->registrations = e->next;
    std::free(e);
  }
}

void sm_xml_ids_release(_SM_ServerHandle* handle) {
  while (handle->xml_ids != nullptr) {
    _SM_XmlIdEntry* e = handle->xml_ids;
    if (e->remaining > 0) {
      char16_t name[DBS_GENERATOR_NAME_LEN];
      db_make_generator_return_range_name(e->database, e->owner, e->registration_id, name);
      DBS_generator_return_range(handle->connection, DBS_GENERATOR_XML_BASE + e->xml_index, name, e->remaining,
                                 e->next_id);
    }
    handle->xml_ids = e->next;
    std::free(e);
  }
}

void sm_archive_cache_release(_SM_ServerHandle* handle) {
  while (handle->archives != nullptr) {
    _SM_ArchiveCacheEntry* e = handle->archives;
    handle->archives = e->next;
    std::free(e->info);
    std::free(e);
  }
}

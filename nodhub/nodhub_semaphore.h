// nodhub_semaphore.h: name of the instance semaphore, which the listener creates when no master does and
// every session opens. Test sessions include it to form the same name.
#pragma once

#include <string>

#include "schema/shared_state.h"

// The name the shared-state library gives the instance semaphore (SM_semaphore_name), so the
// listener, the master handle and the sessions can never disagree on it.
inline std::string nodhub_semaphore_name(const std::string& instance) {
  char name[SM_SEMAPHORE_NAME_LEN];
  SM_semaphore_name(instance.c_str(), name);
  return name;
}

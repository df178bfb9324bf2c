// lock_names.cpp: the display names of the lock types of every lock kind (lock_names.h).
#include "schema/lock_names.h"

extern "C" {

const char* const SM_lock_type_names[SM_LOCK_NAME_COUNT] = {
    // Layer locks.
    "Shared Layer", "Update Layer", "Shared Area", "Update Area", "Auto Area",
    // State locks.
    "Shared Tree", "Exclusive Tree", "Shared State", "Exclusive State", "Auto Shared State",
    "Auto Exclusive State", "State Mark",
    // Table locks (types 1 and 2).
    "Shared Table", "Exclusive Table",
    // Object locks.
    "Shared Object", "Exclusive Object", "Auto Exclusive Object",
};

const char* SM_lock_type_name(int entry) {
  return entry >= 0 && entry < SM_LOCK_NAME_COUNT ? SM_lock_type_names[entry] : "Unknown";
}

}  // extern "C"

// tze_mutex.h: process-local mutexes by name, as the location engine and its component libraries take them.
// The name is kept for messages only; two mutexes of one name are two mutexes.
//
// Results: 0; -65 for a null out pointer; -66 for a null handle; -13 when memory fails; the pthread code
// negated when the system refuses (a lock that would deadlock: -EDEADLK). One handle is destroyed once.
#pragma once

extern "C" {

typedef struct TZS_MUTEX_REC* TZS_MUTEX;

// A new unlocked mutex into *mutex (null on failure). attributes must be null (no shared or recursive kinds).
int TZS_Mutex_Create(void* attributes, const char* name, TZS_MUTEX* mutex);
int TZS_Mutex_Lock(TZS_MUTEX mutex);
int TZS_Mutex_UnLock(TZS_MUTEX mutex);
// Frees an unlocked mutex. -16 (busy) leaves a locked one in place.
int TZS_Mutex_Destroy(TZS_MUTEX mutex);
// The name the mutex was created with ("" for null).
const char* TZS_Mutex_Name(TZS_MUTEX mutex);

}  // extern "C"

// tze_mutex.cpp: named process-local mutexes over pthread mutexes (error-checking kind, so that an unlock by a
// thread that does not hold it, or a second lock by the holder, is refused rather than undefined).
#include "tze/tze_mutex.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "tze/tze_errors.h"

struct TZS_MUTEX_REC {
  pthread_mutex_t mutex;
  char name[64];
};

extern "C" {

int TZS_Mutex_Create(void* attributes, const char* name, TZS_MUTEX* mutex) {
  if (mutex == nullptr) return TZE_INVALID_POINTER;
  *mutex = nullptr;
  if (attributes != nullptr) return TZE_INVALID_PARAM_VALUE;
  auto* m = static_cast<TZS_MUTEX_REC*>(std::calloc(1, sizeof(TZS_MUTEX_REC)));
  if (m == nullptr) return TZE_OUT_OF_CLMEM;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    std::free(m);
    return rc == ENOMEM ? TZE_OUT_OF_CLMEM : -rc;
  }
  std::snprintf(m->name, sizeof m->name, "%s", name != nullptr ? name : "");
  *mutex = m;
  return 0;
}

int TZS_Mutex_Lock(TZS_MUTEX mutex) {
  if (mutex == nullptr) return TZE_INVALID_PARAM_VALUE;
  return -pthread_mutex_lock(&mutex->mutex);
}

int TZS_Mutex_UnLock(TZS_MUTEX mutex) {
  if (mutex == nullptr) return TZE_INVALID_PARAM_VALUE;
  return -pthread_mutex_unlock(&mutex->mutex);
}

int TZS_Mutex_Destroy(TZS_MUTEX mutex) {
  if (mutex == nullptr) return TZE_INVALID_PARAM_VALUE;
  int rc = pthread_mutex_destroy(&mutex->mutex);
  if (rc != 0) return -rc;
  std::free(mutex);
  return 0;
}

const char* TZS_Mutex_Name(TZS_MUTEX mutex) { return mutex != nullptr ? mutex->name : ""; }

}  // extern "C"

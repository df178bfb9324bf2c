// shared_state.cpp: the master and per-connection shared-state handles, the instance semaphore, the
// instance-wide info codes, and the release of the handle's caches (ranges go back to their generators).
// The semaphore is created for the instance's user only (0600), by the holder of the owner's lock; the DBMS
// serialises everything else.
#include "schema/shared_state.h"

#include "schema/layer_locks.h"

#include "schema/server_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/startup_read.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/layer_locks.h"
#include "schema/object_locks.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "shared_state_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A session started as another operating-system user cannot open the listener's semaphore (0600) by name: the
// listener hands it down as an open descriptor of the semaphore's file, whose number this variable holds. The
// file is the semaphore itself, so mapping it is what sem_open does.
constexpr const char* kSemaphoreFdVariable = "TZE_SEMAPHORE_FD";

// Semaphores mapped from handed-down descriptors. Each descriptor is closed once it is mapped, so that the process
// holds no descriptor of the listener's file, and the mapping is kept for the process's life: a later open that
// names the same descriptor number and semaphore gets it again. Guarded by handed_mutex.
struct HandedSemaphore {
  long fd;
  std::string path;
  sem_t* sem;
};
std::mutex handed_mutex;
std::vector<HandedSemaphore> handed;

// The instance semaphore of `name`: the handed-down one when the variable is set (it must be the file of that
// very semaphore), else the one of that name. SEM_FAILED with errno set when neither opens.
sem_t* open_semaphore(const char* name) {
  const char* text = std::getenv(kSemaphoreFdVariable);
  if (text == nullptr) return sem_open(name, 0);
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  const std::string path = std::string("/dev/shm/sem.") + (name[0] == '/' ? name + 1 : name);
  std::lock_guard<std::mutex> lock(handed_mutex);
  for (const HandedSemaphore& h : handed) {
    if (h.fd == fd && h.path == path) return h.sem;
  }
  char link[PATH_MAX] = {0};
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  struct stat st;
  if (end == text || *end != 0 || errno != 0 || fd < 0 || fd > INT_MAX ||
      readlink(own.c_str(), link, sizeof link - 1) < 0 || path != link || fstat(int(fd), &st) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size < off_t(sizeof(sem_t))) {
    errno = EBADF;
    return SEM_FAILED;
  }
  void* p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
  if (p == MAP_FAILED) return SEM_FAILED;
  handed.push_back(HandedSemaphore{fd, path, static_cast<sem_t*>(p)});
  close(int(fd));
  return static_cast<sem_t*>(p);
}

void close_semaphore(sem_t* sem) {
  {
    std::lock_guard<std::mutex> lock(handed_mutex);
    for (const HandedSemaphore& h : handed) {
      if (h.sem == sem) return;  // its descriptor is gone: it stays mapped for the next open
    }
  }
  sem_close(sem);
}

void log_xerr(TZ_ERRLOG* log, _DB_InstanceRecord* conn) {
  if (log == nullptr) return;
  TZS_print_tzeerr(log, 0, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
}

// Step shared by the master create and init: each missing shared-state table is created.
int ensure_tables(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log) {
  for (const DBS_SharedTableDef& t : DBS_shared_tables) {
    int count = 0;
    int status = DBS_table_get_row_count(conn, t.name, &count);
    if (status == TZE_TABLE_NOEXIST) {
      db_clear_tze_error(conn);
      status = t.create(conn, storage);
      if (status != 0) {
        if (log != nullptr) TZS_print_tzeerr(log, 0, "ERROR in creating %U.\nError: %d\n", t.name, status);
        log_xerr(log, conn);
        return status;
      }
    } else if (status != 0) {
      if (log != nullptr) TZS_print_tzeerr(log, 0, "ERROR in testing %U's existence.\nError: %d\n", t.name, status);
      log_xerr(log, conn);
      return status;
    }
  }
  return 0;
}

// The first seven sequences answer -1 when they cannot be made, the connection sequence its own code.
int ensure_sequences(_DB_InstanceRecord* conn, TZ_ERRLOG* log) {
  for (const DBS_SequenceDef& s : DBS_id_sequences) {
    int status = DBS_id_sequence_ensure(conn, &s);
    if (status == 0) continue;
    if (log != nullptr)
      TZS_print_tzeerr(log, 0, "ERROR in creating %s sequence.\nError: %d\nDBMS error code: %d\n%U\n%U\n", s.word,
                       status, conn->xerr.native_code, conn->xerr.message, conn->xerr.detail);
    bool connection_sequence = &s == &DBS_id_sequences[std::size(DBS_id_sequences) - 1];
    return connection_sequence ? status : TZE_FAILURE;
  }
  return 0;
}

void print_errno(const char* prefix) { std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(errno)); }

int count_of(_SM_ServerHandle* h, const char16_t* table) {
  int count = 0;
  return DBS_table_get_row_count(h->connection, table, &count) == 0 ? count : 0;
}

int64_t max_of(_SM_ServerHandle* h, const char16_t* table, const char* column) {
  int64_t value = 0;
  return DBS_table_get_max_id(h->connection, table, column, &value) == 0 ? value : 0;
}

int64_t next_of(_SM_ServerHandle* h, const char* sequence) {
  int64_t value = 0;
  return DBS_sequence_get_nextval(h->connection, sequence, &value) == 0 ? value : -1;
}

// The DEFAULT version's state id, re-read when the DEFAULT lineage moved since it was cached.
int64_t default_state_id(_SM_ServerHandle* h) {
  bool stale = std::getenv("TZENOFLAGGING") != nullptr;
  time_t stamp = 0;
  _SM_LineageStampEntry* entry = nullptr;
  if (!stale && !h->read_only && !h->tlm_check_disabled) {
    for (_SM_LineageStampEntry* e = h->lineage_stamps; e != nullptr; e = e->next)
      if (e->lineage_id == -1) entry = e;
    if (entry != nullptr && sm_lineage_stamp_current(h, entry)) {
      stamp = entry->stamp;
      stale = uint64_t(h->default_state_stamp) < uint64_t(entry->stamp);
    } else if (SM_lineage_get_last_modified(h, -1, -1, &stamp) != 0) {
      stale = true;
    } else {
      stale = uint64_t(h->default_state_stamp) < uint64_t(stamp);
      entry = nullptr;
    }
  }
  if (!stale && h->default_state_id != -1) return h->default_state_id;
  db::Statement st(h->connection);
  st.prepare(u"SELECT state_id FROM tze.versions WHERE name = 'DEFAULT' AND owner = 'tze'");
  int status = st.fetch_one();
  h->default_state_stamp = entry != nullptr ? entry->stamp : stamp;
  if (status != 0 || st.is_null(1)) return 0;
  h->default_state_id = st.int64(1);
  return h->default_state_id;
}

template <typename T>
void free_list(T** head) {
  while (*head != nullptr) {
    T* next = (*head)->next;
    std::free(*head);
    *head = next;
  }
}

void release_handle(_SM_ServerHandle* h) {
  if (h->semaphore != nullptr) close_semaphore(h->semaphore);
  sm_pinfo_scan_free(&h->process_scan);
  free_list(&h->layer_fids);
  free_list(&h->lineage_stamps);
  free_list(&h->state_locks);
  free_list(&h->layer_locks);
  free_list(&h->table_locks);
  std::free(h);
}

}  // namespace

extern "C" {

void SM_semaphore_name(const char* instance, char* out) {
  auto clean = [](const char* in) {
    std::string s;
    for (; in != nullptr && *in != 0; ++in) {
      char c = *in;
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
      s += keep ? c : '_';
    }
    return s;
  };
  std::string name = "/TZE_" + clean(SM_RELEASE_TEXT) + "_" + clean(instance) + "_hubctl_shared_semaphore";
  // One path component of at most NAME_LEN - 1 bytes; the system adds its own prefix within NAME_MAX.
  if (name.size() > 240) name.resize(240);
  std::snprintf(out, SM_SEMAPHORE_NAME_LEN, "%s", name.c_str());
}

int SM_master_create(_DB_InstanceRecord* conn, const char* instance, int, int, int, int, int, int, int, int, int,
                     const _DB_SystemStorageConfigRecord* storage, _SM_MasterHandle** out, TZ_ERRLOG* error_log) {
  if (out == nullptr || conn == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  auto* h = static_cast<_SM_MasterHandle*>(std::calloc(1, sizeof(_SM_MasterHandle)));
  if (h == nullptr) return TZE_OUT_OF_SVMEM;
  h->connection = conn;
  h->pid = int(getpid());
  h->process_record_updated = time(nullptr);
  h->error_log = error_log;
  *out = h;

  int status = ensure_sequences(conn, error_log);
  if (status == 0) status = ensure_tables(conn, storage, error_log);
  if (status == 0) {
    status = DBS_lock_and_process_tables_purge(conn);
    if (status != 0 && error_log != nullptr) {
      TZS_print_tzeerr(error_log, 0, "ERROR in creating %U.\nError: %d\n", u"tze.process_information", status);
      log_xerr(error_log, conn);
    }
  }
  if (status == 0) status = db_commit_ddlsql(conn);
  if (status != 0) {
    std::free(h);
    *out = nullptr;
    return status;
  }
  SM_semaphore_name(instance, h->semaphore_name);
  sem_unlink(h->semaphore_name);  // a leftover of an owner that died (a live one holds the owner's lock)
  mode_t old_mask = umask(077);
  h->semaphore = sem_open(h->semaphore_name, O_CREAT | O_EXCL, 0600, 1);
  umask(old_mask);
  if (h->semaphore == SEM_FAILED) {
    print_errno("sem_open");
    std::free(h);
    *out = nullptr;
    return TZE_NO_SHARED_STATE;
  }
  return 0;
}

int SM_master_init(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return ensure_tables(conn, nullptr, conn->errlog);
}

int SM_owner_lock_take(const char* instance, const char* note, _SM_OwnerLock* lock, char* holder,
                       size_t holder_size) {
  if (lock == nullptr || instance == nullptr) return TZE_INVALID_POINTER;
  auto say = [&](const std::string& text) {
    if (holder != nullptr && holder_size > 0) std::snprintf(holder, holder_size, "%s", text.c_str());
  };
  lock->fd = -1;
  char name[SM_SEMAPHORE_NAME_LEN];
  SM_semaphore_name(instance, name);
  std::snprintf(lock->path, sizeof lock->path, "/dev/shm/%s.owner", name + 1);
  // The last owner removes the file as it lets go: one opened just before that is no longer the file of that
  // name, so the lock is taken again on the file the name gives now.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(lock->path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      say(std::string(lock->path) + ": " + std::strerror(errno));
      return TZE_NO_SHARED_STATE;
    }
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &want) != 0) {
      const int err = errno;
      if (err != EACCES && err != EAGAIN) {
        close(fd);
        say(std::string(lock->path) + ": " + std::strerror(err));
        return TZE_NO_SHARED_STATE;
      }
      struct flock who {};
      who.l_type = F_WRLCK;
      who.l_whence = SEEK_SET;
      if (fcntl(fd, F_GETLK, &who) != 0 || who.l_type == F_UNLCK) {
        close(fd);  // let go meanwhile: try again
        continue;
      }
      char text[512] = {0};
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      std::string told = n > 0 ? std::string(text, size_t(n)) : std::string();
      while (!told.empty() && (told.back() == '\n' || told.back() == ' ')) told.pop_back();
      close(fd);
      say("process " + std::to_string(who.l_pid) + (told.empty() ? std::string() : " (" + told + ")"));
      return TZE_SHARED_STATE_ACTIVE;
    }
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(lock->path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock->fd = fd;
      SM_owner_lock_note(lock, note);
      return 0;
    }
    close(fd);
  }
  say(std::string(lock->path) + ": removed and made again too often");
  return TZE_NO_SHARED_STATE;
}

int SM_owner_lock_note(const _SM_OwnerLock* lock, const char* note) {
  if (lock == nullptr || lock->fd < 0) return TZE_FAILURE;
  const std::string text = std::string(note != nullptr ? note : "") + "\n";
  if (ftruncate(lock->fd, 0) != 0 || pwrite(lock->fd, text.data(), text.size(), 0) != ssize_t(text.size()))
    return TZE_FAILURE;
  return 0;
}

void SM_owner_lock_release(_SM_OwnerLock* lock) {
  if (lock == nullptr || lock->fd < 0) return;
  // Removed while still locked, so no other process takes a lock on a file that is about to go.
  unlink(lock->path);
  close(lock->fd);
  lock->fd = -1;
}

void SM_master_destroy(_SM_MasterHandle* handle) {
  if (handle == nullptr) return;
  DBS_lock_and_process_tables_purge(handle->connection);
  if (handle->semaphore != nullptr) {
    sem_close(handle->semaphore);
    handle->semaphore = nullptr;
  }
  if (handle->semaphore_name[0] != 0) sem_unlink(handle->semaphore_name);
  release_handle(handle);
}

int SM_server_open(_DB_InstanceRecord* conn, const char* instance, const char*, int direct_connect, int read_only,
                   int tlm_interval, void* caller_data, _SM_ServerHandle** out, TZ_ERRLOG* error_log) {
  if (out == nullptr || conn == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  auto* h = static_cast<_SM_ServerHandle*>(std::calloc(1, sizeof(_SM_ServerHandle)));
  if (h == nullptr) return TZE_OUT_OF_SVMEM;
  *out = h;
  h->connection = conn;
  h->pid = int(getpid());
  h->process_record_updated = time(nullptr);
  // PROCSTATS of the connection's configuration (seconds between refreshes of the process record) when it
  // is -1 or more; -1, never, otherwise.
  h->process_record_interval = -1;
  if (conn->server_config != nullptr && conn->server_config->PROCSTATS >= -1)
    h->process_record_interval = conn->server_config->PROCSTATS;
  h->error_log = error_log;
  h->direct_connect = direct_connect;
  h->read_only = read_only;
  h->tlm_interval = tlm_interval;
  for (time_t& s : h->tlm_stamps) s = SM_TLM_UNSET;
  h->default_state_id = -1;
  h->default_state_stamp = 1;
  h->caller_data = caller_data;

  // A session's start-up drew its id with its first reads (startup_read.h).
  int id = 0;
  if (!db_startup_take_id(conn, &id)) id = DBS_tze_id_get(conn);
  if (id < 0) {
    TZS_print_tzeerr(error_log, 0, "ERROR in ontaining connection id.\nError: %d\nDBMS error code: %d\n%U\n%U\n", id,
                     conn->xerr.native_code, conn->xerr.message, conn->xerr.detail);
    std::free(h);
    *out = nullptr;
    return id;
  }
  h->tze_id = id;
  conn->process_id = id;
  if (direct_connect) return 0;
  SM_semaphore_name(instance, h->semaphore_name);
  h->semaphore = open_semaphore(h->semaphore_name);
  if (h->semaphore == SEM_FAILED) {
    print_errno("sem_open");
    std::free(h);
    *out = nullptr;
    return TZE_NO_SHARED_STATE;
  }
  return 0;
}

int SM_local_server_open(...) { return TZE_NOT_IMPLEMENTED; }

void SM_server_close(_SM_ServerHandle* handle) {
  if (handle == nullptr) return;
  free_list(&handle->layer_fids);
  sm_registration_cache_release(handle);
  sm_xml_ids_release(handle);
  free_list(&handle->lineage_stamps);
  free_list(&handle->table_locks);
  sm_archive_cache_release(handle);
  // A scan a caller left open ends here.
  DBS_layer_lock_scan(handle->connection, 3, nullptr, nullptr, &handle->lock_scans[SM_LOCK_SCAN_LAYER]);
  DBS_state_lock_scan(handle->connection, 3, nullptr, nullptr, &handle->lock_scans[SM_LOCK_SCAN_STATE]);
  DBS_table_lock_scan(handle->connection, 3, nullptr, nullptr, &handle->lock_scans[SM_LOCK_SCAN_TABLE]);
  DBS_object_lock_scan(handle->connection, 3, nullptr, nullptr, &handle->lock_scans[SM_LOCK_SCAN_OBJECT]);
  // No lock call runs after the handle: its kept statements go with it.
  db_lock_calls_release(handle->connection);
  // The locks of every kind, the final counters, the row (direct connect) and the purge, in that order: one
  // call and one commit where the instance has the routine, else each through its own routine, the purge
  // staying the safety net for what a failed call leaves.
  const bool refresh = handle->process_record_interval >= 0 || handle->direct_connect == 0;
  if (refresh) {
    handle->process_record_updated = 0;
    handle->process_record_interval = 0;
  }
  const bool own_record = handle->own_process_record.tze_id == handle->tze_id;
  if (DBS_end_connection(handle->connection, handle->tze_id, &handle->own_process_record, refresh && own_record,
                         handle->direct_connect) != 0) {
    SM_locks_delete_user(handle, handle->tze_id);
    SM_state_locks_delete_user(handle, handle->tze_id);
    SM_table_locks_delete_user(handle, handle->tze_id);
    SM_object_locks_delete_user(handle, handle->tze_id);
    if (refresh) SM_pinfo_update(handle, &handle->own_process_record);
    if (handle->direct_connect) SM_pinfo_delete(handle, handle->tze_id);
    DBS_lock_and_process_tables_purge(handle->connection);
  }
  release_handle(handle);
}

int SM_shared_mutex_lock(_SM_ServerHandle* handle) { return SM_shared_mutex_lock_within(handle, -1); }

int SM_shared_mutex_lock_within(_SM_ServerHandle* handle, int timeout_ms) {
  if (handle == nullptr || handle->semaphore == nullptr) return TZE_FAILURE;
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  while ((timeout_ms < 0 ? sem_wait(handle->semaphore) : sem_timedwait(handle->semaphore, &deadline)) != 0) {
    if (errno == EINTR) continue;
    print_errno("sem_wait");
    return TZE_FAILURE;
  }
  return 0;
}

int SM_shared_mutex_unlock(_SM_ServerHandle* handle) {
  if (handle == nullptr || handle->semaphore == nullptr) return TZE_FAILURE;
  if (sem_post(handle->semaphore) != 0) {
    print_errno("sem_post");
    return TZE_FAILURE;
  }
  return 0;
}

int64_t SM_shared_info64(_SM_ServerHandle* h, int code) {
  switch (code) {
    case 25: case 26: case 27: case 29: return 2;
    default: break;
  }
  if (h == nullptr) return 0;
  switch (code) {
    case 1: case 2: return count_of(h, u"tze.process_information");
    case 3: case 4: return count_of(h, u"tze.layer_locks");
    case 5: return count_of(h, u"tze.layers");
    case 6: return max_of(h, u"tze.layers", "layer_id");
    case 7: return count_of(h, u"tze.table_registry");
    case 8: return max_of(h, u"tze.table_registry", "registration_id");
    case 9: case 10: return count_of(h, u"tze.state_locks");
    case 12: return max_of(h, u"tze.raster_columns", "rastercolumn_id");
    case 13: case 14: return count_of(h, u"tze.table_locks");
    case 15: return next_of(h, "tze.state_id_generator");
    case 16: return next_of(h, "tze.metadata_id_generator");
    case 17: return next_of(h, "tze.locator_id_generator");
    case 18: return next_of(h, "tze.version_id_generator");
    case 19: case 20: return count_of(h, u"tze.object_locks");
    case 21: return default_state_id(h);
    case 22: return next_of(h, "tze.layer_id_generator");
    case 23: return next_of(h, "tze.table_id_generator");
    case 24: return next_of(h, "tze.rastercolumn_id_generator");
    case 28: return h->tze_id;
    default: return 0;
  }
}

int SM_shared_info(_SM_ServerHandle* handle, int code) { return int(SM_shared_info64(handle, code)); }

int SM_instance_scan(_SM_ServerHandle*) { return TZE_FINISHED; }

int SM_next_state_id_set(...) { return 0; }
int SM_next_metadata_id_set(...) { return 0; }
int SM_next_locator_id_set(...) { return 0; }
int SM_next_version_id_set(...) { return 0; }
int SM_available_layer_ids_set(...) { return 0; }
int SM_return_layer_id(...) { return 0; }
int SM_available_rastercolumn_ids_set(...) { return 0; }
int SM_return_rastercolumn_id(...) { return 0; }
int SM_return_registration_id(...) { return 0; }
int SM_raster_return_id(...) { return 0; }
int SM_rasterband_return_id(...) { return 0; }
int SM_delete_all_locks(int first, ...) { return first; }
}

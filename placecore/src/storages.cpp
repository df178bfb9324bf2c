// storages.cpp: a locator's database environment made from its properties, its storage opened by the property
// "SafeLocatorName", files copied in 16384-byte chunks, whole storages measured, copied (with progress) and printed.
#include <cstdio>
#include <cstring>

#include "le_internal.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"

namespace {

using placecore::release;

// Walks storages recursively through one shared loop, each_entry, which measuring, copying and
// printing drive with a callback and re-enter for nested storages. A storage is reached from
// properties in stages: the database environment is instantiated and initialised, queried for its
// storage manager, and the manager opens the named storage. A copy between two property sets opens
// the source, then the target, sizes the source for the progress bar and copies the tree. Codes
// travel up unchanged or recorded with their step, 0 meaning success, and the first failure ends
// the walk.
enum { kNameSize = 1024 };

// body(type, size, name) for each entry of the storage, in its order, until one answers other than 0: 0, body's
// code, or the walk's (recorded with next_step unless that is null).
template <class Body>
int each_entry(IStorage* storage, const char* next_step, Body&& body) {
  int32_t type = 0;
  FSIZE size = 0;
  // Refilled at each step, so a body must not keep the pointer after it returns. Each level of
  // recursion has its own buffer on the stack.
  char name[kNameSize];
  int rc = IStorage_get_first(storage, &type, &size, name, kNameSize);
  while (rc == 0) {
    if ((rc = body(type, size, name)) != 0) return rc;
    rc = IStorage_get_next(storage, &type, &size, name, kNameSize);
  }
  // If get_first already answers LE_FINISHED, the loop is skipped and the storage counts as an
  // empty one, with success.
  if (rc == LE_FINISHED) return 0;
  return next_step != nullptr ? LE_FAIL_CALL(rc, next_step) : rc;
}

// Adds to *total without clearing it, which lets nested calls share one sum: files of 10 and 20
// beside a storage holding one of 5 give 35. The outermost caller must set it to 0.
int measure(IStorage* storage, FSIZE* total) {
  return each_entry(storage, "IStorage_get_next(storage, ...)", [&](int32_t type, FSIZE size, const char* name) {
    if (type == LE_STORAGE_ENTRY_FILE) {
      *total += size;
      return 0;
    }
    if (type != LE_STORAGE_ENTRY_STORAGE) return LE_FAIL(-1, "entry is a file or a storage");
    IStorage* sub = nullptr;
    int rc = IStorage_open_storage(storage, name, "rb", &sub);
    if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_storage(storage, name, \"rb\", &sub)");
    rc = measure(sub, total);
    // Released before rc is looked at, so a failed nested measure does not leave the storage open.
    release(sub);
    return rc;
  });
}

// Entry name of source opened for reading and of destination for writing (a file or a storage, by open); each
// failure recorded with its step.
template <class T>
int open_both(int (*open)(IStorage*, const char*, const char*, T**), IStorage* source, IStorage* destination,
              const char* name, T** in, T** out, const char* read_step, const char* write_step) {
  int rc = open(source, name, "rb", in);
  if (rc != 0) return LE_FAIL_CALL(rc, read_step);
  rc = open(destination, name, "wb", out);
  // The source entry is already open at this point and stays in *in; the caller releases it.
  if (rc != 0) return LE_FAIL_CALL(rc, write_step);
  return 0;
}

// Copies depth first and stops at the first failure; entries copied before it stay in the
// destination. A null bar copies without progress.
int copy_tree(IStorage* source, IStorage* destination, LE_PROGRESSBAR* bar) {
  return each_entry(source, "IStorage_get_next(source, ...)", [&](int32_t type, FSIZE size, const char* name) {
    int rc = 0;
    if (type == LE_STORAGE_ENTRY_FILE) {
      ISequentialFile* in = nullptr;
      ISequentialFile* out = nullptr;
      rc = open_both(IStorage_open_file, source, destination, name, &in, &out,
                     "IStorage_open_file(source, name, \"rb\", &in)",
                     "IStorage_open_file(destination, name, \"wb\", &out)");
      if (rc == 0) rc = LE_copy_file(in, out);
      // Moves by the entry's size, the same figure measure added up, so the moves of a full copy
      // sum to the bar's range. An answer other than 0 from the bar stops the copy.
      if (rc == 0 && bar != nullptr) rc = LE_progressbar_move_pos(bar, size);
      // Both handles start null and are released whatever happened, which covers an open_both that
      // got only the first.
      release(in);
      release(out);
    } else if (type == LE_STORAGE_ENTRY_STORAGE) {
      IStorage* in = nullptr;
      IStorage* out = nullptr;
      rc = open_both(IStorage_open_storage, source, destination, name, &in, &out,
                     "IStorage_open_storage(source, name, \"rb\", &in)",
                     "IStorage_open_storage(destination, name, \"wb\", &out)");
      if (rc == 0) rc = copy_tree(in, out, bar);
      release(in);
      release(out);
    } else {
      rc = LE_FAIL(LE_INVALID_VALUE, "entry is a file or a storage");
    }
    return rc;
  });
}

int print_tree(IStorage* storage, LE_PRINT_FUNC print, int indent) {
  // With a null step, a failure of the walk itself is returned without being recorded.
  return each_entry(storage, nullptr, [&](int32_t type, FSIZE size, const char* name) {
    // Skips the entry and, for a storage, everything below it, since the recursion further down is
    // not reached.
    if (name[0] == '.') return 0;
    const char* kind = type == LE_STORAGE_ENTRY_STORAGE ? "./" : "";
    if (print != nullptr) {
      // The "%*s" with an empty argument writes indent blanks. A file "a" of 120 bytes at indent 2
      // gives two blanks, the name padded to 40 and the size right-aligned in 10.
      print("%*s%s%-40s%10lld\n", indent, "", kind, name, static_cast<long long>(size));
    } else {
      _Error("%*s%s%-40s%10lld\n", indent, "", kind, name, static_cast<long long>(size));
    }
    if (type != LE_STORAGE_ENTRY_STORAGE) return 0;
    IStorage* sub = nullptr;
    int rc = IStorage_open_storage(storage, name, "rb", &sub);
    if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_storage(storage, name, \"rb\", &sub)");
    rc = print_tree(sub, print, indent + 2);
    release(sub);
    return rc;
  });
}

}  // namespace

extern "C" {

int LE_load_DBEnv(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* workspace_property,
                  IDBEnv** environment) {
  if (environment == nullptr) return LE_FAIL(LE_INVALID_POINTER, "environment != NULL");
  *environment = nullptr;
  int rc = LE_instantiate_object(count, properties, "DBEnv.Library", "DBEnv.CLSID", &IID_IDBEnv,
                                 reinterpret_cast<void**>(environment));
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_instantiate_object(DBEnv.Library, DBEnv.CLSID)");
  char* workspace = nullptr;
  // The property is optional: the code of this lookup is not examined, and a workspace still null
  // is replaced below so that IDBEnv_init gets a non-null pointer.
  if (workspace_property != nullptr) _LE_property_get_concatenated(count, properties, workspace_property, &workspace);
  rc = IDBEnv_init(*environment, instance, count, properties, workspace != nullptr ? workspace : "");
  // Freed before rc is tested, so success and failure share the one call.
  _LE_property_free_concatenated(workspace);
  // *environment stays set after a failed init; the caller owns it and has to release it even
  // then.
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_init(environment, instance, count, properties, workspace)");
  return 0;
}

int LE_get_loc_storage_manager_from_props(LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                          IStorageManager** manager) {
  if (manager == nullptr) return LE_FAIL(LE_INVALID_POINTER, "manager != NULL");
  *manager = nullptr;
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  IDBEnv* environment = nullptr;
  int rc = LE_load_DBEnv(instance, count, properties, "LocatorWorkspaceString", &environment);
  if (rc == 0) {
    rc = IDBEnv_query_interface(environment, &IID_IStorageManager, reinterpret_cast<void**>(manager));
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_query_interface(environment, IID_IStorageManager)");
  }
  // Reached on failure too, because LE_load_DBEnv may hand back an environment whose init failed.
  // By COM convention the queried manager holds its own reference and outlives this one.
  release(environment);
  return rc;
}

int LE_get_loc_storage_from_props(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int32_t mode,
                                  IStorage** storage) {
  // Checked first so that *storage is null on each later failure.
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage != NULL");
  *storage = nullptr;
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  IStorageManager* manager = nullptr;
  int rc = LE_get_loc_storage_manager_from_props(instance, count, properties, &manager);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_loc_storage_manager_from_props");
  char name[LE_MAX_PROP_VALUE + 1];
  // Whatever code the lookup gives, the caller sees LE_PROPERTY_NOT_FOUND with the property's name
  // attached.
  if (_LE_get_single_property(count, properties, "SafeLocatorName", name) != 0) {
    rc = LE_FAIL_INFO(LE_PROPERTY_NOT_FOUND, "_LE_get_single_property(SafeLocatorName)", "SafeLocatorName");
  } else {
    rc = IStorageManager_open_storage(manager, name, mode, storage);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorageManager_open_storage(manager, name, mode, storage)");
  }
  release(manager);
  return rc;
}

// The size is read once and counted down, and the loop never seeks, so both files should stand at
// their start. A size of 40000 goes as 16384, 16384 and 7232; a size of 0 writes nothing.
int LE_copy_file(ISequentialFile* source, ISequentialFile* destination) {
  FSIZE size = 0;
  int rc = ISequentialFile_get_size(source, &size);
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_get_size(source, &size)");
  char buffer[LE_COPY_CHUNK];
  while (size > 0) {
    const int32_t chunk = size < LE_COPY_CHUNK ? static_cast<int32_t>(size) : LE_COPY_CHUNK;
    rc = ISequentialFile_read(source, buffer, chunk, 1);
    if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_read(source, buffer, chunk, 1)");
    rc = ISequentialFile_write(destination, buffer, chunk, 1);
    if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_write(destination, buffer, chunk, 1)");
    size -= chunk;
  }
  return 0;
}

int LE_get_storage_volume_size(IStorage* storage, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  *size = 0;
  return measure(storage, size);
}

int LE_copy_storage(IStorage* source, IStorage* destination, LE_PROGRESSBAR* bar) {
  FSIZE total = 0;
  // Runs even without a bar, so an unknown entry type or a nested storage that does not open ends
  // the call before anything is written.
  int rc = LE_get_storage_volume_size(source, &total);
  if (rc != 0) return rc;
  if (bar != nullptr && total > 1) {
    rc = LE_progressbar_set(bar, 0, total, 1);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_progressbar_set(bar, 0, size, 1)");
  }
  return copy_tree(source, destination, bar);
}

int LE_copy_storage_by_props(LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
                             LE_PROPERTY** properties2, IStorage** destination) {
  if (destination != nullptr) *destination = nullptr;
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  IStorage* source = nullptr;
  IStorage* target = nullptr;
  ITrackCancel* tracker = nullptr;
  LE_PROGRESSBAR* bar = nullptr;
  int rc = LE_get_loc_storage_from_props(instance, count1, properties1, STORAGE_READ, &source);
  // The target is opened for writing only once the source has opened.
  if (rc == 0) rc = LE_get_loc_storage_from_props(instance, count2, properties2, STORAGE_WRITE, &target);
  if (rc == 0) {
    void* value = nullptr;
    // Cancelling is optional: without the attribute, or if it lacks the interface, tracker stays
    // null and the bar is created with that.
    if (LE_get_instance_attr(instance, &LE_ENV_CANCEL_TRACKER, &value) == 0 && value != nullptr)
      IUnknown_query_interface(static_cast<IUnknown*>(value), &IID_ITrackCancel, reinterpret_cast<void**>(&tracker));
    rc = LE_progressbar_create(tracker, &bar);
  }
  if (rc == 0) rc = LE_copy_storage(source, target, bar);
  if (rc == 0) {
    IStorage_close(source);
    if (destination != nullptr) {
      // The caller's reference, which balances the release of target below. The target is handed
      // over still open.
      IStorage_add_ref(target);
      *destination = target;
    } else {
      // With nobody to take the target it is closed here, and a failed close makes the whole copy
      // fail.
      rc = IStorage_close(target);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorage_close(destination)");
    }
  }
  // The bar goes before the tracker it was created with.
  LE_progressbar_free(bar);
  release(target);
  release(source);
  release(tracker);
  return rc;
}

int LE_print_storage(IStorage* storage, LE_PRINT_FUNC print) { return print_tree(storage, print, 0); }

}  // extern "C"

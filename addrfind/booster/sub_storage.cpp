// sub_storage.cpp: SubStorage: a directory's list of entries read from or written to its own container file,
// lookups by name (a sorted index when read-only, the greatest name kept when writing), and every segment operation
// of its files forwarded to the container by the entry's container id.
#include "booster/sub_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "booster/container_forwarders.h"
#include "booster/index_encoding.h"
#include "booster/sub_file.h"

namespace {

enum { kNameBuffer = 1024 };

// Both recover the same object from one of its two interface pointers. The numbers are interface
// positions: 0 is IStorage and 1 is IStorageImpl, as in the forwarders and in interface_of below,
// so they must change together.
SubStorage* S(IStorage* self) { return addrfind::object_of<SubStorage, 0>(self); }
SubStorage* I(IStorageImpl* self) { return addrfind::object_of<SubStorage, 1>(self); }

int closed() { return LE_FAIL(-1, "directory open"); }

int count(const SubStorage* s) { return ListGetCount(s->file_list); }
FileItem* item(const SubStorage* s, int32_t local_id) {
  // A negative id or one past the end gives null, which callers turn into -1. They test file_list
  // first, because a closed directory has no list to count.
  return local_id >= 0 && local_id < count(s) ? static_cast<FileItem*>(ListGet(s->file_list, local_id)) : nullptr;
}

// Names greater than the greatest so far are new without a search: "$n" names by their number, others by STRICMP.
bool after_last(const SubStorage* s, const char* name) {
  // An empty directory has no greatest name, so the answer is false: find then scans nothing, and
  // add_entry needs its own null test for the first name.
  if (s->last_name == nullptr) return false;
  // Compared as text, "$10" sorts before "$9"; by number 10 > 9, so it counts as new.
  if (name[0] == '$' && s->last_name[0] == '$') return std::atol(name + 1) > std::atol(s->last_name + 1);
  return STRICMP(name, s->last_name) > 0;
}

// Appends an entry, whose position in the list becomes its local id. The name is copied into the
// pool because callers pass stack buffers (load_list, st_open_file_by_id) that do not outlive the
// call.
int add_entry(SubStorage* s, const char* name, int32_t parent_fileid) {
  void* memory = nullptr;
  int index = 0;
  int rc = MemoryArray_new_elt(s->file_list_mem, &memory, &index);
  if (rc != 0) return LE_FAIL_CALL(rc, "MemoryArray_new_elt(file_list_mem)");
  auto* e = static_cast<FileItem*>(memory);
  rc = MemoryPool_strdup(s->file_name_mem, name, &e->name);
  if (rc != 0) return LE_FAIL_CALL(rc, "MemoryPool_strdup(file_name_mem, name)");
  e->parent_fileid = parent_fileid;
  if (ListAdd(s->file_list, e) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(file_list, item)");
  // last_name borrows the pool's copy, not the caller's string, so it is valid only as long as
  // file_name_mem. A read-only directory leaves it null and never takes the shortcut in find.
  if (!s->ro && (s->last_name == nullptr || after_last(s, e->name))) s->last_name = e->name;
  return 0;
}

// Built once and kept. That holds because a read-only directory gains no entries after load_list,
// so neither the positions nor the borrowed name pointers go stale.
int build_index(SubStorage* s) {
  if (s->ftbl_index != nullptr) return 0;
  const int n = count(s);
  s->ftbl_index = static_cast<FTblIndexEntry*>(std::malloc(sizeof(FTblIndexEntry) * (n + 1)));
  if (s->ftbl_index == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(ftbl_index)");
  for (int i = 0; i < n; ++i) s->ftbl_index[i] = {item(s, i)->name, i};
  // The order must be the one lower_bound in find searches by. Sorting with STRICMP here and
  // searching with strcmp there would miss names that exist.
  std::sort(s->ftbl_index, s->ftbl_index + n,
            [](const FTblIndexEntry& a, const FTblIndexEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  s->index_count = n;
  return 0;
}

// The container id of the entry called name, or -1 when the directory has none.
int find(SubStorage* s, const char* name, int32_t* parent_fileid) {
  *parent_fileid = -1;
  if (name == nullptr) return LE_FAIL(LE_INVALID_VALUE, "name != NULL");
  // Case matters only on this path. A writable directory, or a read-only one with a single entry,
  // falls through to the case-blind scan: "header" finds "Header" while writing, but not once the
  // directory is read back with several entries.
  if (s->ro && count(s) > 1) {
    int rc = build_index(s);
    if (rc != 0) return rc;
    FTblIndexEntry* end = s->ftbl_index + s->index_count;
    const FTblIndexEntry* hit = std::lower_bound(
        s->ftbl_index, end, name, [](const FTblIndexEntry& e, const char* n) { return std::strcmp(e.name, n) < 0; });
    // lower_bound gives the first name not less than the one sought, which may be a different name
    // or the end, hence the equality test.
    if (hit != end && std::strcmp(hit->name, name) == 0) *parent_fileid = item(s, hit->id)->parent_fileid;
    // A missing name is no error: the result is 0 and the id stays -1, which open_by_name reads as
    // "absent".
    return 0;
  }
  // With "$2" as the greatest name, "$3" ends here, while "$1" goes on to the scan. This spares
  // the index build a full scan for each new, ascending name.
  if (after_last(s, name)) return 0;
  for (int i = 0; i < count(s); ++i) {
    if (STRICMP(item(s, i)->name, name) == 0) {
      *parent_fileid = item(s, i)->parent_fileid;
      return 0;
    }
  }
  return 0;
}

// Opens the entry called name through the container (open(container id, out)), a new entry of the container for a
// name the directory does not have yet.
template <class T, class Open>
int open_by_name(SubStorage* s, const char* name, T** out, Open open) {
  if (out != nullptr) *out = nullptr;
  if (s->file_list == nullptr) return closed();
  int32_t id = -1;
  int rc = find(s, name, &id);
  if (rc != 0) return rc;
  if (id < 0 && s->ro) return LE_FAIL_INFO(FILE_STORAGE_NOT_FOUND, "entry of a directory opened for reading", name);
  // Noted before the open, since the container replaces the -1 in id with the id of the entry it
  // makes.
  const bool absent = id < 0;
  rc = open(&id, out);
  if (rc != 0) return rc;
  // The name is listed only after the open succeeded, so a refused open leaves no entry pointing
  // at nothing.
  return absent ? add_entry(s, name, id) : 0;
}

int st_open_file(IStorage* self, const char* name, const char* mode, ISequentialFile** file) {
  SubStorage* s = S(self);
  return open_by_name(s, name, file, [&](int32_t* id, ISequentialFile** out) {
    int rc = IStorage_open_file_by_id(s->parent_storage, id, mode, out);
    return rc != 0 ? LE_FAIL_CALL(rc, "IStorage_open_file_by_id(parent_storage, &id, mode, file)") : 0;
  });
}

// Subdirectories are opened by id through IStorageImpl, files through IStorage; this is why the
// directory holds the container under both interfaces.
int st_open_storage(IStorage* self, const char* name, const char* mode, IStorage** storage) {
  SubStorage* s = S(self);
  return open_by_name(s, name, storage, [&](int32_t* id, IStorage** out) {
    int rc = IStorageImpl_open_storage_by_id(s->parent, id, mode, out);
    return rc != 0 ? LE_FAIL_CALL(rc, "IStorageImpl_open_storage_by_id(parent, &id, mode, storage)") : 0;
  });
}

// Reports the entry at the list's cursor and moves the cursor on. Arguments are checked before the
// cursor moves, so a refused call skips no entry. The cursor belongs to the list, so two
// enumerations of one directory at the same time disturb each other.
int describe(SubStorage* s, int32_t* type, FSIZE* size, char* name, int name_size) {
  if (type == nullptr) return LE_FAIL(LE_INVALID_POINTER, "type != NULL");
  if (name != nullptr && name_size <= 0) return LE_FAIL(LE_INVALID_VALUE, "buf_size > 0");
  if (s->file_list == nullptr) return closed();
  auto* e = static_cast<FileItem*>(ListGetNext(s->file_list));
  if (e == nullptr) return LE_FINISHED;
  // A name too long for the buffer is cut, not refused: "LongerName" in 8 bytes becomes "LongerN".
  if (name != nullptr) estrncpy(name, e->name, name_size);
  // No name is asked of the container; the caller gets the one from the directory's own list.
  int rc = IStorageImpl_describe_file_by_id(s->parent, e->parent_fileid, type, nullptr, 0);
  if (rc == 0 && size != nullptr) rc = IStorageImpl_get_file_size(s->parent, e->parent_fileid, size);
  return rc != 0 ? LE_FAIL_CALL(rc, "describe the entry in the container") : 0;
}

int st_get_first(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  SubStorage* s = S(self);
  if (s->file_list != nullptr) ListReset(s->file_list);
  int rc = describe(s, type, size, name, name_size);
  // An empty directory counts as a failure here, whereas st_get_next returns the plain LE_FINISHED
  // as the normal end of an enumeration.
  if (rc == LE_FINISHED) return LE_FAIL(LE_FINISHED, "directory has an entry");
  return rc;
}
int st_get_next(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  return describe(S(self), type, size, name, name_size);
}

// A negative *id asks for a new entry, any other value is a local id that must exist. For a new
// entry *id receives the local id, not the container's.
int st_open_file_by_id(IStorage* self, int32_t* id, const char* mode, ISequentialFile** file) {
  SubStorage* s = S(self);
  if (file != nullptr) *file = nullptr;
  if (id == nullptr) return LE_FAIL(LE_INVALID_POINTER, "id != NULL");
  if (s->file_list == nullptr) return closed();
  int32_t parent_fileid = -1;
  if (*id < 0) {
    if (mode == nullptr || (std::strcmp(mode, "wb") != 0 && std::strcmp(mode, "a+b") != 0))
      return LE_FAIL(LE_INVALID_VALUE, "new entry opened with wb or a+b");
    if (s->ro) return LE_FAIL(-1, "directory opened for writing");
  } else {
    const FileItem* e = item(s, *id);
    if (e == nullptr) return LE_FAIL(-1, "local id is an entry");
    parent_fileid = e->parent_fileid;
  }
  int rc = IStorage_open_file_by_id(s->parent_storage, &parent_fileid, mode, file);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file_by_id(parent_storage, &parent_fileid, mode, file)");
  // *id is still negative for a new entry, as only parent_fileid was given to the container. The
  // local id is the count before adding: after "$0", "$1", "$2" and "Header" the next entry made
  // by id is 4, named "$4".
  if (*id < 0) {
    const int32_t local = count(s);
    char name[32];
    std::snprintf(name, sizeof name, "$%ld", static_cast<long>(local));
    rc = add_entry(s, name, parent_fileid);
    if (rc != 0) {
      addrfind::release(*file);
      return rc;
    }
    *id = local;
  }
  SubFile* sf = nullptr;
  rc = SubFile_from_ISequentialFile(*file, &sf);
  // Only files opened by id hold the directory; st_open_file makes no such call, so a file opened
  // by name does not keep the directory alive.
  if (rc == 0) rc = SubFile_set_local_parent(sf, addrfind::interface_of<IStorageImpl, 1>(s));
  if (rc != 0) {
    addrfind::release(*file);
    return LE_FAIL_CALL(rc, "SubFile_set_local_parent(file, self)");
  }
  return 0;
}

// Serves both st_close and the object's destruction. A failed write does not stop the cleanup, and
// its code is still returned. A second call finds file_list null, writes nothing and returns 0.
int close_directory(SubStorage* s) {
  int rc = 0;
  // A directory whose im_init failed part way has a list but is not initialised, and must not
  // write that list.
  if (s->file_list != nullptr && s->initialised && !s->ro) {
    const int n = count(s);
    rc = _write_long(s->file, n);
    for (int i = 0; rc == 0 && i < n; ++i) {
      rc = _write_string(s->file, item(s, i)->name);
      if (rc == 0) rc = _write_long(s->file, item(s, i)->parent_fileid);
    }
    if (rc != 0) rc = LE_FAIL_CALL(rc, "write the directory's list");
  }
  addrfind::release(s->parent_storage);
  addrfind::release(s->parent);
  addrfind::release(s->file);  // closing it hands the list to the container
  // The list goes; its items and names live in the pools.
  if (s->file_list != nullptr) {
    // Without this the list could try to free items that file_list_mem owns.
    s->file_list->free_func = nullptr;
    ListDelete(s->file_list);
  }
  s->file_list = nullptr;
  std::free(s->ftbl_index);
  s->ftbl_index = nullptr;
  s->index_count = 0;
  // The pools go after the list and the index, which point into them; last_name points there too
  // and is cleared below.
  MemoryPool_free(s->file_name_mem);
  MemoryPool_free(s->file_list_mem);
  s->file_name_mem = s->file_list_mem = nullptr;
  s->last_name = nullptr;
  s->initialised = 0;
  return rc;
}

int st_close(IStorage* self) { return close_directory(S(self)); }

// Entries are added in file order, so each gets back the local id it had when the directory was
// written. A count of zero or less gives an empty directory.
int load_list(SubStorage* s) {
  int32_t n = 0;
  int rc = _read_long(s->file, &n);
  if (rc != 0) return LE_FAIL_CALL(rc, "_read_long(file, &count)");
  // A lying count ends at the file's end: each entry takes at least 5 bytes.
  for (int32_t i = 0; i < n; ++i) {
    char name[kNameBuffer];
    int32_t id = 0;
    rc = _read_string_buf(s->file, name, kNameBuffer);
    if (rc != 0) return rc;
    rc = _read_long(s->file, &id);
    if (rc != 0) return LE_FAIL_CALL(rc, "_read_long(file, &parent_fileid)");
    rc = add_entry(s, name, id);
    if (rc != 0) return rc;
  }
  return 0;
}

int im_init(IStorageImpl* self, IDBEnv*, IStorageImpl* parent, ISequentialFile* parent_file, const char*,
            const char* mode) {
  SubStorage* s = I(self);
  if (parent == nullptr || parent_file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "parent && parent_file");
  if (s->file_list != nullptr) return LE_FAIL(-1, "directory not open yet");
  if (mode == nullptr || std::strcmp(mode, "a+b") == 0) return LE_FAIL(LE_INVALID_VALUE, "mode is rb or wb");
  // References are stored as soon as they are taken, so when a later step fails, close_directory
  // still finds and releases them.
  IStorageImpl_add_ref(parent);
  s->parent = parent;
  ISequentialFile_add_ref(parent_file);
  s->file = parent_file;
  s->file_list = ListNew();
  if (s->file_list == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "ListNew()");
  int rc = MemoryPool_create(&s->file_name_mem, 4096);
  if (rc == 0) rc = MemoryArray_create(&s->file_list_mem, sizeof(FileItem), 256);
  if (rc != 0) return LE_FAIL_CALL(rc, "the directory's pools");
  // Must be set before load_list, because add_entry looks at ro to decide whether to track the
  // greatest name.
  s->ro = std::strcmp(mode, "rb") == 0 ? 1 : 0;
  if (s->ro) {
    rc = load_list(s);
    if (rc != 0) return rc;
  }
  s->parent_storage = addrfind::query<IStorage>(parent, &IID_IStorage);
  if (s->parent_storage == nullptr) return LE_FAIL(-1, "IStorage of the container");
  // Set last: close_directory writes the list only for a directory that got this far.
  s->initialised = 1;
  return 0;
}

// A forwarded operation (the container's table slot Slot): the local id names the entry whose container id the
// container is asked with.
template <auto Slot>
struct ByLocalId;
// The argument types after the id are deduced from the slot's own type, so call has exactly that
// slot's signature and can stand in g_impl. For read_segment, A is int32_t*, void*.
template <class... A, int (*IStorageImplVtbl::*Slot)(IStorageImpl*, int32_t, A...)>
struct ByLocalId<Slot> {
  static int call(IStorageImpl* self, int32_t local_id, A... args) {
    SubStorage* s = I(self);
    if (s->file_list == nullptr) return closed();
    const FileItem* e = item(s, local_id);
    if (e == nullptr) return LE_FAIL(-1, "local id is an entry");
    return (s->parent->vtbl->*Slot)(s->parent, e->parent_fileid, args...);
  }
};

// Unlike st_open_file_by_id this makes no entry: a negative id is refused. The container works on
// a copy of the id, so a failed open leaves the caller's *id unchanged; on success it becomes the
// container id.
int im_open_storage_by_id(IStorageImpl* self, int32_t* id, const char* mode, IStorage** storage) {
  if (id == nullptr) return LE_FAIL(LE_INVALID_POINTER, "id != NULL");
  SubStorage* s = I(self);
  if (s->file_list == nullptr) return closed();
  const FileItem* e = item(s, *id);
  if (e == nullptr) return LE_FAIL(-1, "local id is an entry");
  int32_t fileid = e->parent_fileid;
  int rc = IStorageImpl_open_storage_by_id(s->parent, &fileid, mode, storage);
  if (rc == 0) *id = fileid;
  return rc;
}
int im_update_header(IStorageImpl*, const void*, int32_t) { return LE_FAIL(-1, "a directory has no header"); }
int im_get_header(IStorageImpl*, ISequentialFile**) { return LE_FAIL(-1, "a directory has no header"); }

const IStorageVtbl g_storage = {AF_FORWARDERS(SubStorage, IStorage, 0),
                                st_open_file,
                                st_open_storage,
                                st_get_first,
                                st_get_next,
                                st_open_file_by_id,
                                st_close};
// Filled by position, so the order must follow IStorageImplVtbl; two slots of equal signature
// could be swapped without a compile error.
const IStorageImplVtbl g_impl = {AF_FORWARDERS(SubStorage, IStorageImpl, 1),
                                 im_init,
                                 im_open_storage_by_id,
                                 ByLocalId<&IStorageImplVtbl::describe_file_type_by_id>::call,
                                 ByLocalId<&IStorageImplVtbl::close_by_id>::call,
                                 ByLocalId<&IStorageImplVtbl::get_file_size>::call,
                                 ByLocalId<&IStorageImplVtbl::update_file_size>::call,
                                 ByLocalId<&IStorageImplVtbl::get_max_segment_size>::call,
                                 ByLocalId<&IStorageImplVtbl::read_segment>::call,
                                 ByLocalId<&IStorageImplVtbl::read_all>::call,
                                 ByLocalId<&IStorageImplVtbl::write_segment>::call,
                                 im_update_header,
                                 im_get_header};

}  // namespace

AF_STORAGE_CLASS(SubStorage, g_storage, g_impl)

int SubStorage::done(void* object) {
  // Releasing a writable directory without closing it still writes its list, but a failure to
  // write is lost here; callers who need the code call close first.
  close_directory(static_cast<SubStorage*>(object));
  return 0;
}

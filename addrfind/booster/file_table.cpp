// file_table.cpp: FTbl: entries of a container by id and name, their open state and cursors, the FAT of a file
// container with its free list, and the container header written to and read from the container.
#include "booster/file_table.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "booster/index_encoding.h"
#include "booster/mem_file.h"
#include "booster/sub_file.h"
#include "booster/sub_storage.h"

namespace {

// Smallest stored size of one record, by which read_header_items bounds its counts. An entry takes
// 8 bytes of size, 4 and 4 of chain ends, at least 1 of name and 4 of kind, 21 in all; a FAT
// record takes 4 + 8 + 4 = 16.
enum { kInitialCapacity = 256, kMinItemBytes = 8 + 4 + 4 + 1 + 4, kFATItemBytes = 16 };

// Only these three exact strings pass, which is why open_by_id can later tell the modes apart by
// their first character alone.
bool valid_mode(const char* mode) {
  return mode != nullptr &&
         (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "a+b") == 0);
}

bool valid_id(const FTbl* t, int32_t id) { return id >= 0 && id < t->num_files; }

// Room for one more item of an array of count items: its capacity doubled (from kInitialCapacity) once count has
// reached it, below 2^30 items. -12, traced with the array's name.
template <class T>
int grow_array(T** items, int32_t* capacity, int32_t count, const char* limit_step, const char* realloc_step) {
  // A count below the capacity means there is room already. Otherwise an empty array goes to 256
  // items and one of 256 to 512; an array sized by read_header_items doubles from there, such as
  // 301 to 602.
  if (count < *capacity) return 0;
  const int64_t wanted = *capacity > 0 ? 2 * static_cast<int64_t>(*capacity) : int64_t{kInitialCapacity};
  if (wanted > INT32_MAX / 2) return LE_FAIL(LE_OUT_OF_MEMORY, limit_step);
  // The old block stays owned by *items until realloc has succeeded, so a failure loses nothing.
  // On success the array may have moved: references and pointers into it taken before the call
  // must not be used afterwards.
  auto* grown = static_cast<T*>(std::realloc(*items, sizeof(T) * static_cast<size_t>(wanted)));
  if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, realloc_step);
  *items = grown;
  *capacity = static_cast<int32_t>(wanted);
  return 0;
}

int grow_entries(FTbl* t) {
  return grow_array(&t->ftbl, &t->ftbl_capacity, t->num_files, "entries below 2^30", "realloc(ftbl)");
}

// Appends an entry and gives its index as the id. The count goes up last, after the name is copied
// into the pool, so a failure on the way leaves the table with the entries it had. The name is not
// compared with existing ones here; looking for it first is the part of find_by_name.
int new_entry(FTbl* t, const char* name, int is_storage, int32_t* id) {
  // The same limit as the name buffer in read_header_items, so that a name accepted here still
  // fits when the header is parsed again.
  if (std::strlen(name) > MAX_FTBL_FILE_NAME) return LE_FAIL(-1, "strlen(name) <= MAX_FTBL_FILE_NAME");
  int rc = grow_entries(t);
  if (rc != 0) return rc;
  char* copy = nullptr;
  rc = MemoryPool_strdup(t->mem_names, name, &copy);
  if (rc != 0) return LE_FAIL_CALL(rc, "MemoryPool_strdup(mem_names, name, &copy)");
  FTblItem& e = t->ftbl[t->num_files];
  // Memory from realloc is not cleared, so the slot is reset before its fields are filled.
  e = FTblItem{};
  e.name = copy;
  e.is_storage = is_storage;
  // Zero is a valid FAT index, so an entry without segments needs -1 in these fields.
  e.start_segment = e.end_segment = e.curr_seg = -1;
  *id = t->num_files++;
  return 0;
}

// Sorts names with their ids once and keeps the result until FTbl_free. That holds because the
// index is used only on tables not opened for writing, where open_by_id refuses to add entries.
// Names beginning with '.' are left out, so a lookup through the index does not find them.
int build_index(FTbl* t) {
  if (t->ftbl_index != nullptr) return 0;
  t->ftbl_index = static_cast<FTblIndexEntry*>(std::malloc(sizeof(FTblIndexEntry) * (t->num_files + 1)));
  if (t->ftbl_index == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(ftbl_index)");
  t->index_count = 0;
  for (int32_t i = 0; i < t->num_files; ++i) {
    if (t->ftbl[i].name[0] != '.') t->ftbl_index[t->index_count++] = {t->ftbl[i].name, i};
  }
  std::sort(t->ftbl_index, t->ftbl_index + t->index_count,
            [](const FTblIndexEntry& a, const FTblIndexEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  return 0;
}

// The entry of name, or -1 (a new entry) for a writing mode when there is none.
int find_by_name(FTbl* t, const char* name, const char* mode, int want_storage, int32_t* id) {
  if (name == nullptr || std::strlen(name) >= FTBL_MAX_PATH || name[0] == '/')
    return LE_FAIL(LE_INVALID_VALUE, "name is a relative name below _MAX_PATH");
  if (!valid_mode(mode)) return LE_FAIL(-1, "mode is rb, wb or a+b");
  int32_t found = -1;
  // A table open for writing can gain entries at any time, which a stored index would miss, so it
  // is scanned in id order and the lowest matching id wins. With fewer than two entries an index
  // would gain nothing.
  if (t->for_write || t->num_files < 2) {
    for (int32_t i = 0; i < t->num_files && found < 0; ++i)
      if (std::strcmp(t->ftbl[i].name, name) == 0) found = i;
  } else {
    int rc = build_index(t);
    if (rc != 0) return rc;
    FTblIndexEntry* end = t->ftbl_index + t->index_count;
    // lower_bound gives the first name not less than the one wanted, which may be a different name
    // or the end, so equality is still tested.
    const FTblIndexEntry* hit = std::lower_bound(
        t->ftbl_index, end, name, [](const FTblIndexEntry& e, const char* n) { return std::strcmp(e.name, n) < 0; });
    if (hit != end && std::strcmp(hit->name, name) == 0) found = hit->id;
  }
  if (found < 0) {
    if (std::strcmp(mode, "rb") == 0) return LE_FAIL_INFO(FILE_STORAGE_NOT_FOUND, "name found", name);
    *id = -1;
    return 0;
  }
  if ((t->ftbl[found].is_storage != 0) != (want_storage != 0))
    return LE_FAIL_INFO(FILE_STORAGE_WRONG_KIND, "entry of the kind asked", name);
  *id = found;
  return 0;
}

// Opens entry *id (a new one for a negative id and a writing mode) as a SubFile in *file. On failure nothing is
// handed out and the entry is left as it was.
int open_by_id(FTbl* t, int32_t* id, const char* name, const char* mode, int as_storage, ISequentialFile** file) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_POINTER, "file != NULL");
  *file = nullptr;
  if (id == nullptr) return LE_FAIL(LE_INVALID_VALUE, "id != NULL");
  if (!valid_mode(mode)) return LE_FAIL(-1, "mode is rb, wb or a+b");
  const bool reading = std::strcmp(mode, "rb") == 0;
  if (!reading && !t->for_write) return LE_FAIL(-1, "container opened for writing");
  if (*id >= t->num_files) return LE_FAIL(-1, "id < self->num_files");
  ISequentialFile* made = nullptr;
  // The SubFile is made before any entry is added, so failing to create it leaves no new entry
  // behind. From here on each failing path has to release it.
  int rc = QuickCreate_SubFile_as_ISequentialFile(&made);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_SubFile_as_ISequentialFile(file)");
  SubFile* sf = nullptr;
  SubFile_from_ISequentialFile(made, &sf);
  const bool created = *id < 0;
  if (*id < 0) {
    if (reading) {
      addrfind::release(made);
      return LE_FAIL(-1, "new entry opened for writing");
    }
    char anonymous[32];
    if (name == nullptr) {
      // A nameless entry is named after the id it is about to get. With 5 entries present, *id ==
      // -1 gives ".5", which enumeration hides, and another negative id such as
      // STORAGE_FID_INVALID gives "$5", which enumeration shows.
      std::snprintf(anonymous, sizeof anonymous, *id == -1 ? ".%ld" : "$%ld", static_cast<long>(t->num_files));
      name = anonymous;
    }
    rc = new_entry(t, name, as_storage, id);
    if (rc != 0) {
      addrfind::release(made);
      return rc;
    }
  }
  // Taken only now because new_entry may have moved the array.
  FTblItem& e = t->ftbl[*id];
  if ((e.is_storage != 0) != (as_storage != 0)) {
    addrfind::release(made);
    return LE_FAIL(-1, "entry of the kind asked");
  }
  // An entry has one cursor and one size, so it can be open only once at a time. The test comes
  // before rewrite_entry, so a refused second open does not touch the stored content.
  if (e.is_locked) {
    addrfind::release(made);
    return LE_FAIL(-1, "!entry->is_locked");
  }
  if (reading && t->stored_bytes != nullptr) {
    // A stored size is outside input: a reader sizes its memory by it, so it must be what the segments hold.
    int64_t held = 0;
    rc = t->stored_bytes(t->seg_storage, *id, &held);
    if (rc == 0 && e.size > held) rc = LE_FAIL_INFO(-1, "entry's size within its stored segments", e.name);
    if (rc != 0) {
      addrfind::release(made);
      return rc;
    }
  }
  if (mode[0] == 'w' && !created && t->rewrite_entry != nullptr) {
    int rc = t->rewrite_entry(t->seg_storage, *id);
    if (rc != 0) {
      addrfind::release(made);
      return LE_FAIL_CALL(rc, "rewrite_entry(container, id)");
    }
  }
  const FTblItem before = e;
  e.is_locked = 1;
  // Reading and "wb" start at the head of the chain, or at byte 0 without a FAT. For "wb" the old
  // segments stay linked and are written over in place; FTbl_close_by_id frees those not reached.
  e.curr_seg = t->has_FAT ? e.start_segment : 0;
  e.writes = reading ? 0 : 1;
  if (mode[0] == 'w') {
    e.size = 0;
  } else if (mode[0] == 'a') {
    // Appending with a FAT starts with no cursor, so the first write takes a free or new segment
    // behind the chain, and the close finds nothing to cut. Without a FAT the cursor is the byte
    // offset of the end.
    e.curr_seg = t->has_FAT ? -1 : e.size;
  }
  rc = SubFile_set_parent(sf, t->seg_storage, *id);
  if (rc == 0) rc = ISequentialFile_init(made, e.name, mode);
  if (rc != 0) {
    addrfind::release(made);
    t->ftbl[*id] = before;  // the entry was not opened after all
    return LE_FAIL_CALL(rc, "ISequentialFile_init(file, name, mode)");
  }
  *file = made;
  return 0;
}

// Parses the fields in the order FTbl_write_header puts them: counts, entries, then with a FAT the
// head of the free list and the FAT records. It expects a table without entries or FAT, since both
// arrays are assigned without freeing earlier ones.
int read_header_items(FTbl* t, ISequentialFile* file, int64_t header_size) {
  int32_t version = 0, segment_size = 0, num_files = 0, num_segments = 0;
  int rc = _read_long(file, &version);
  if (rc == 0) rc = _read_long(file, &segment_size);
  if (rc == 0) rc = _read_long(file, &num_files);
  if (rc == 0 && t->has_FAT) rc = _read_long(file, &num_segments);
  if (rc != 0) return LE_FAIL_CALL(rc, "read the header's counts");
  // The counts just read took four 4-byte numbers with a FAT and three without. For a header of
  // 100 bytes with a FAT, 84 are left, which allows at most 84 / 21 = 4 entries and 84 / 16 = 5
  // segments.
  const int64_t left = header_size - (t->has_FAT ? 16 : 12);
  // Counts are checked against the bytes that must hold their records before anything is sized by them.
  if (num_files < 0 || num_files > left / kMinItemBytes) return LE_FAIL(-1, "num_files fits the header");
  if (num_segments < 0 || num_segments > left / kFATItemBytes) return LE_FAIL(-1, "num_segments fits the header");
  if (segment_size <= 0 || segment_size > 64 * FTBL_SEGMENT_SIZE) return LE_FAIL(-1, "self->segment_size > 0");
  t->version = version;
  t->segment_size = segment_size;
  // One item more than needed, so that a count of 0 does not ask for zero bytes, for which a null
  // result would not mean failure.
  t->ftbl = static_cast<FTblItem*>(std::calloc(static_cast<size_t>(num_files) + 1, sizeof(FTblItem)));
  if (t->ftbl == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(ftbl)");
  t->ftbl_capacity = num_files + 1;
  for (int32_t i = 0; i < num_files; ++i) {
    int64_t size = 0;
    int32_t start = -1, end = -1;
    char name[MAX_FTBL_FILE_NAME + 1];
    int is_storage = 0;
    rc = _read_int64(file, &size);
    if (rc == 0) rc = _read_long(file, &start);
    if (rc == 0) rc = _read_long(file, &end);
    if (rc != 0) return LE_FAIL_CALL(rc, "read an item record");
    rc = _read_string_buf(file, name, sizeof name);
    if (rc != 0) return rc;
    rc = _read_bool(file, &is_storage);
    if (rc != 0) return LE_FAIL_CALL(rc, "_read_bool(file, &is_storage)");
    // The header stores 64 bits but FTblItem keeps 32, so the range is checked before the cast.
    // The largest size accepted is 2147483646.
    if (size < 0 || size >= INT32_MAX) return LE_FAIL(-1, "size < TZ_INT32_MAX");
    // Each end is -1 or an index into the FAT, and both are -1 or neither is. Start -1 with end 3
    // is refused, because code that appends tests only the start before it uses the end as an
    // index.
    if (t->has_FAT &&
        (start < -1 || start >= num_segments || end < -1 || end >= num_segments || (start < 0) != (end < 0)))
      return LE_FAIL(-1, "chain ends within the FAT");
    char* copy = nullptr;
    rc = MemoryPool_strdup(t->mem_names, name, &copy);
    if (rc != 0) return rc;
    FTblItem& e = t->ftbl[i];
    e.name = copy;
    e.size = static_cast<int32_t>(size);
    e.is_storage = is_storage;
    e.start_segment = t->has_FAT ? start : -1;
    e.end_segment = t->has_FAT ? end : -1;
    e.curr_seg = -1;
    // Raised entry by entry, so that after a failure num_files covers only entries that were
    // filled completely.
    t->num_files = i + 1;
  }
  if (!t->has_FAT) return 0;
  int32_t free_list = -1;
  rc = _read_long(file, &free_list);
  if (rc != 0) return LE_FAIL_CALL(rc, "_read_long(file, &free_segments_list)");
  if (free_list < -1 || free_list >= num_segments) return LE_FAIL(-1, "free_segments_list < num_segments");
  t->free_segments_list = free_list;
  t->FAT = static_cast<FATItem*>(std::calloc(static_cast<size_t>(num_segments) + 1, sizeof(FATItem)));
  if (t->FAT == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(FAT)");
  t->FAT_capacity = num_segments + 1;
  for (int32_t i = 0; i < num_segments; ++i) {
    FATItem& f = t->FAT[i];
    rc = _read_long(file, &f.next_segment);
    if (rc == 0) rc = _read_int64(file, &f.offset);
    if (rc == 0) rc = _read_long(file, &f.size);
    if (rc != 0) return LE_FAIL_CALL(rc, "read a FAT record");
    // Each link is checked for range only. A loop made of valid indices passes here, which is why
    // FTbl_close_by_id counts its steps.
    if (f.next_segment < -1 || f.next_segment >= num_segments || f.offset < 0 || f.size < 0 || f.size > segment_size)
      return LE_FAIL(-1, "FAT record within the file and its segment size");
    t->num_segments = i + 1;
  }
  return 0;
}

}  // namespace

int FTbl_create(FTbl** table, IStorageImpl* seg_storage, int32_t segment_size, int32_t for_write, int32_t has_FAT) {
  if (table == nullptr) return LE_FAIL(LE_INVALID_POINTER, "table != NULL");
  *table = nullptr;
  auto* t = static_cast<FTbl*>(std::calloc(1, sizeof(FTbl)));
  if (t == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(FTbl)");
  int rc = MemoryPool_create(&t->mem_names, 4096);
  if (rc != 0) {
    std::free(t);
    return LE_FAIL_CALL(rc, "MemoryPool_create(&mem_names, 4096)");
  }
  t->seg_storage = seg_storage;
  t->segment_size = segment_size;
  t->for_write = for_write;
  t->has_FAT = has_FAT;
  // The table is otherwise zeroed: null arrays of capacity 0, which grow_array treats as empty,
  // and null callbacks, which open_by_id skips. The free list needs -1, because 0 would name the
  // first FAT item.
  t->free_segments_list = -1;
  *table = t;
  return 0;
}

void FTbl_free(FTbl* table) {
  if (table == nullptr) return;
  // Entry names and the names in the index both point into this pool, so they go with it and are
  // not freed one by one.
  MemoryPool_free(table->mem_names);
  std::free(table->ftbl_index);
  std::free(table->ftbl);
  std::free(table->FAT);
  std::free(table);
}

// Builds the whole header in a memory file and hands it to the container in one call, only if
// every write succeeded. The order and widths of the fields must match read_header_items; a change
// to one needs the same change in the other.
int FTbl_write_header(FTbl* t) {
  ISequentialFile* file = nullptr;
  int rc = QuickCreate_MemFile_as_ISequentialFile(&file);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_MemFile_as_ISequentialFile(&file)");
  IMemFile* mem = addrfind::query<IMemFile>(file, &IID_IMemFile);
  if (mem == nullptr) rc = LE_FAIL(-1, "IMemFile of the memory file");
  // Room is reserved from the counts: 10 segments and 2 entries ask for 240 + 96 + 16384 = 16720
  // bytes.
  if (rc == 0) rc = IMemFile_reserve_memory(mem, 24LL * t->num_segments + 48LL * t->num_files + 16384);
  if (rc == 0) rc = _write_long(file, 0);
  if (rc == 0) rc = _write_long(file, t->segment_size);
  if (rc == 0) rc = _write_long(file, t->num_files);
  if (rc == 0 && t->has_FAT) rc = _write_long(file, t->num_segments);
  for (int32_t i = 0; rc == 0 && i < t->num_files; ++i) {
    const FTblItem& e = t->ftbl[i];
    rc = _write_int64(file, e.size);
    if (rc == 0) rc = _write_long(file, e.start_segment);
    if (rc == 0) rc = _write_long(file, e.end_segment);
    if (rc == 0) rc = _write_string(file, e.name);
    if (rc == 0) rc = _write_bool(file, e.is_storage);
  }
  if (rc == 0 && t->has_FAT) {
    rc = _write_long(file, t->free_segments_list);
    for (int32_t i = 0; rc == 0 && i < t->num_segments; ++i) {
      rc = _write_long(file, t->FAT[i].next_segment);
      if (rc == 0) rc = _write_int64(file, t->FAT[i].offset);
      if (rc == 0) rc = _write_long(file, t->FAT[i].size);
    }
  }
  if (rc != 0) rc = LE_FAIL_CALL(rc, "write the container header");
  if (rc == 0) {
    void* memory = nullptr;
    FSIZE size = 0;
    // The pointer refers to the memory file's own buffer, so the container gets it before the
    // releases below.
    rc = IMemFile_get_memory_ptr(mem, &memory, &size);
    if (rc == 0) rc = IStorageImpl_update_header(t->seg_storage, memory, static_cast<int32_t>(size));
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorageImpl_update_header(seg_storage, memory, size)");
  }
  addrfind::release(mem);
  addrfind::release(file);
  return rc;
}

int FTbl_read_header(FTbl* t) {
  ISequentialFile* file = nullptr;
  int rc = IStorageImpl_get_header(t->seg_storage, &file);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_get_header(seg_storage, &file)");
  IRandomAccessFile* raf = addrfind::query<IRandomAccessFile>(file, &IID_IRandomAccessFile);
  FSIZE size = 0;
  if (raf == nullptr) rc = LE_FAIL(-1, "IRandomAccessFile of the header");
  // Parsing has to begin at byte 0, since the size taken next is the bound for the counts and is
  // reckoned from the start of the header.
  if (rc == 0) rc = IRandomAccessFile_seek(raf, 0, 0);
  if (rc == 0) rc = ISequentialFile_get_size(file, &size);
  if (rc == 0) rc = read_header_items(t, file, size);
  addrfind::release(raf);
  addrfind::release(file);
  return rc;
}

int FTbl_sync_header(FTbl* table) {
  if (table == nullptr) return LE_INVALID_VALUE;
  return table->for_write ? FTbl_write_header(table) : 0;
}

int FTbl_open_file(FTbl* t, const char* name, const char* mode, ISequentialFile** file) {
  if (file != nullptr) *file = nullptr;
  int32_t id = -1;
  // An id left at -1 means the name is absent and the mode writes, so open_by_id then creates the
  // entry under this name.
  int rc = find_by_name(t, name, mode, 0, &id);
  if (rc != 0) return rc;
  return open_by_id(t, &id, name, mode, 0, file);
}

int FTbl_open_storage(FTbl* t, const char* name, const char* mode, IStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  int32_t id = -1;
  int rc = find_by_name(t, name, mode, 1, &id);
  if (rc != 0) return rc;
  return FTbl_open_storage_by_id(t, &id, name, mode, storage);
}

int FTbl_open_file_by_id(FTbl* t, int32_t* id, const char* mode, ISequentialFile** file) {
  return open_by_id(t, id, nullptr, mode, 0, file);
}

int FTbl_open_storage_by_id(FTbl* t, int32_t* id, const char* name, const char* mode, IStorage** storage) {
  // Tested before open_by_id, so that a null out pointer neither creates nor opens an entry.
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage != NULL");
  *storage = nullptr;
  ISequentialFile* file = nullptr;
  int rc = open_by_id(t, id, name, mode, 1, &file);
  if (rc != 0) return rc;
  IStorageImpl* impl = nullptr;
  rc = QuickCreate_SubStorage_as_IStorageImpl(&impl);
  if (rc == 0) {
    // The directory is itself stored as an entry of kind storage: the SubFile opened above carries
    // its content, while its segments come from the same container.
    rc = IStorageImpl_init(impl, nullptr, t->seg_storage, file, "$NULL", mode);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorageImpl_init(storage, NULL, seg_storage, file, \"$NULL\", mode)");
  }
  if (rc == 0) {
    *storage = addrfind::query<IStorage>(impl, &IID_IStorage);
    if (*storage == nullptr) rc = LE_FAIL(-1, "IStorage of the directory");
  }
  addrfind::release(impl);
  addrfind::release(file);  // the directory holds its own reference
  return rc;
}

// Ends the open state and, after a rewrite, frees the unused rest of the chain. With chain 2, 5, 7
// and the cursor on 5, segment 2 becomes the end, 7 is linked to the old free head and 5 becomes
// the new one. A cursor of -1 means the chain was used to its end, and nothing is cut.
int FTbl_close_by_id(FTbl* t, int32_t id) {
  if (!valid_id(t, id)) return LE_FAIL(-1, "id is an entry");
  FTblItem& e = t->ftbl[id];
  if (!e.is_locked) return LE_FAIL(FTBL_NOT_OPEN, "entry->is_locked");
  // Rewritten shorter than its old chain: what follows the last segment written goes to the free list.
  if (t->has_FAT && t->for_write && e.writes && e.curr_seg != -1) {
    const int32_t cut = e.curr_seg;
    int32_t old_end = cut;
    for (int32_t steps = 0; t->FAT[old_end].next_segment >= 0; ++steps) {
      // A sound chain has at most num_segments items, so more steps prove a loop. This walk and
      // the one below finish before any link changes; on their errors the entry stays open and the
      // chain and free list are as before.
      if (steps > t->num_segments) return LE_FAIL(-1, "chain without a cycle");
      old_end = t->FAT[old_end].next_segment;
    }
    // The cursor never left the first segment, so nothing was written: the whole chain is freed
    // and the entry is left without segments.
    if (e.start_segment == cut) {
      e.start_segment = e.end_segment = -1;
    } else {
      int32_t p = e.start_segment;
      for (int32_t steps = 0; p >= 0 && t->FAT[p].next_segment != cut; ++steps) {
        if (steps > t->num_segments) return LE_FAIL(-1, "chain without a cycle");
        p = t->FAT[p].next_segment;
      }
      if (p < 0) return LE_FAIL(-1, "cursor on the entry's chain");
      t->FAT[p].next_segment = -1;
      e.end_segment = p;
    }
    // The cut part goes in front of the free list as a whole. Its tail must take the old head
    // before the head is replaced, or the earlier free segments would be lost.
    t->FAT[old_end].next_segment = t->free_segments_list;
    t->free_segments_list = cut;
  }
  e.is_locked = 0;
  e.writes = 0;
  e.curr_seg = -1;
  return 0;
}

int FTbl_is_open(const FTbl* t, int32_t id) { return t != nullptr && valid_id(t, id) && t->ftbl[id].is_locked; }

int FTbl_get_file_size(FTbl* t, int32_t id, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  if (!valid_id(t, id)) return LE_FAIL(-1, "id is an entry");
  *size = t->ftbl[id].size;
  return 0;
}

int FTbl_update_file_size(FTbl* t, int32_t id, FSIZE size) {
  if (!valid_id(t, id)) return LE_FAIL(-1, "id is an entry");
  // The same range that read_header_items accepts, so a size set here can be read back from a
  // stored header.
  if (size < 0 || size >= INT32_MAX) return LE_FAIL(-1, "size < TZ_INT32_MAX");
  t->ftbl[id].size = static_cast<int32_t>(size);
  return 0;
}

int FTbl_get_max_segment_size(FTbl* t, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  *size = t->segment_size;
  return 0;
}

int FTbl_describe_by_id(FTbl* t, int32_t id, int show_hidden, int32_t* type, FSIZE* size, char* name, int name_size) {
  if (type == nullptr) return LE_FAIL(LE_INVALID_POINTER, "type != NULL");
  if (name != nullptr && name_size <= 0) return LE_FAIL(LE_INVALID_VALUE, "name_size > 0");
  // An id past the end clears the outputs and gives LE_FINISHED, which FTbl_get_next uses as its
  // end mark. A negative id is answered the same way.
  if (!valid_id(t, id)) {
    if (name != nullptr) name[0] = 0;
    *type = 0;
    if (size != nullptr) *size = 0;
    return LE_FINISHED;
  }
  const FTblItem& e = t->ftbl[id];
  // Returns before any output is written, so the caller's values stay as they were.
  if (!show_hidden && e.name[0] == '.') return FILE_STORAGE_HIDDEN_ENTRY;
  if (name != nullptr) estrncpy(name, e.name, name_size);
  *type = e.is_storage ? FTBL_ENTRY_STORAGE : FTBL_ENTRY_FILE;
  if (size != nullptr) *size = e.size;
  return 0;
}

int FTbl_get_first(FTbl* t, int32_t* type, FSIZE* size, char* name, int name_size) {
  // The position is kept in the table, so there is one enumeration at a time: starting another
  // restarts the first.
  t->enum_pos = 0;
  return FTbl_get_next(t, type, size, name, name_size);
}

int FTbl_get_next(FTbl* t, int32_t* type, FSIZE* size, char* name, int name_size) {
  for (;;) {
    int rc = FTbl_describe_by_id(t, t->enum_pos, 0, type, size, name, name_size);
    // The position is not moved at the end, so further calls give LE_FINISHED again until an entry
    // is added. For entries ".0", "a", ".2" the first call skips id 0 and gives "a", and the
    // second skips id 2 and ends.
    if (rc == LE_FINISHED) return rc;
    ++t->enum_pos;
    if (rc != FILE_STORAGE_HIDDEN_ENTRY) return rc;
  }
}

// Returns the index of the new item, or a negative code, so callers test for below 0. The item is
// on no chain yet, and the FAT may have moved.
int FTbl_create_new_FAT_item(FTbl* t) {
  int rc = grow_array(&t->FAT, &t->FAT_capacity, t->num_segments, "FAT below 2^30 items", "realloc(FAT)");
  if (rc != 0) return rc;
  t->FAT[t->num_segments] = FATItem{-1, 0, 0};
  return t->num_segments++;
}

// Appends a new segment to the entry's chain and sets the cursor on it. The size should not exceed
// the table's segment_size, because read_header_items refuses a larger FAT record.
int FTbl_alloc_segment(FTbl* t, int32_t id, int32_t size, int64_t offset) {
  if (!valid_id(t, id)) return LE_FAIL(-1, "id is an entry");
  const int32_t item = FTbl_create_new_FAT_item(t);
  if (item < 0) return item;
  t->FAT[item] = FATItem{-1, offset, size};
  FTblItem& e = t->ftbl[id];
  if (e.start_segment < 0)
    e.start_segment = item;
  else
    t->FAT[e.end_segment].next_segment = item;
  e.end_segment = item;
  e.curr_seg = item;
  return 0;
}

// Cuts an item in two and links the rest right behind it. Item 3 with offset 1000, size 16384 and
// next 9, split at 4000, keeps offset 1000 and size 4000; the new item gets offset 5000, size
// 12384 and next 9. An entry's end_segment is not updated here; the caller does that.
int FTbl_split_FATItem(FTbl* t, int32_t index, int32_t size) {
  if (index < 0 || index >= t->num_segments || size >= t->FAT[index].size || size <= 0)
    return LE_FAIL(-1, "size < item size");
  const int32_t rest = FTbl_create_new_FAT_item(t);
  if (rest < 0) return rest;
  t->FAT[rest] = FATItem{t->FAT[index].next_segment, t->FAT[index].offset + size, t->FAT[index].size - size};
  t->FAT[index].size = size;
  t->FAT[index].next_segment = rest;
  return 0;
}

// Gives out the segment and leaves the cursor on it. The writer has to move the cursor to
// next_segment after filling it: otherwise the next call returns the same segment, and the close
// would free it. The size returned can be smaller than asked, since a short segment is given as it
// is, so larger data needs several calls.
int FTbl_get_file_segment(FTbl* t, int32_t id, int32_t size, int64_t suggested_offset, int32_t* segment_size,
                          int64_t* segment_offset) {
  if (segment_size == nullptr || segment_offset == nullptr) return LE_FAIL(LE_INVALID_POINTER, "segment != NULL");
  if (!valid_id(t, id)) return LE_FAIL(-1, "id is an entry");
  int32_t c = t->ftbl[id].curr_seg;
  bool from_free = false;
  if (c == -1) {
    c = t->free_segments_list;
    from_free = c != -1;
  }
  if (c == -1) {
    int rc = FTbl_alloc_segment(t, id, size, suggested_offset);
    if (rc != 0) return rc;
    *segment_size = size;
    *segment_offset = suggested_offset;
    return 0;
  }
  if (size < t->FAT[c].size) {
    int rc = FTbl_split_FATItem(t, c, size);
    if (rc != 0) return rc;
    // The rest follows c in its chain: on the entry's chain it may now be the last item.
    if (!from_free && t->ftbl[id].end_segment == c) t->ftbl[id].end_segment = t->FAT[c].next_segment;
  }
  *segment_size = t->FAT[c].size;
  *segment_offset = t->FAT[c].offset;
  if (from_free) {
    FTblItem& e = t->ftbl[id];
    // The head moves on before the link is cleared. With free list 4, 6 and 5000 bytes wanted from
    // item 4 of 16384, the split adds an item 8 of 11384 bytes between them; the free list becomes
    // 8, 6 and item 4 alone joins the entry's chain.
    t->free_segments_list = t->FAT[c].next_segment;
    t->FAT[c].next_segment = -1;
    if (e.start_segment < 0)
      e.start_segment = c;
    else
      t->FAT[e.end_segment].next_segment = c;
    e.end_segment = c;
    e.curr_seg = c;
  }
  return 0;
}

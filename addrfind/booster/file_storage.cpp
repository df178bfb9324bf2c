// file_storage.cpp: FileStorage: the container in one operating-system file: header chunks, data segments through
// the FAT, and the new file that replaces the old one only at a successful close.
#include "booster/file_storage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "booster/container_forwarders.h"
#include "booster/index_encoding.h"
#include "booster/mem_file.h"
#include "booster/plain_file.h"

namespace {

FileStorage* S(IStorage* self) { return addrfind::object_of<FileStorage, 0>(self); }
FileStorage* I(IStorageImpl* self) { return addrfind::object_of<FileStorage, 1>(self); }

int no_table() { return LE_FAIL(-1, "container open"); }

int file_size(FileStorage* s, FSIZE* size) {
  int rc = ISequentialFile_get_size(s->parent, size);
  return rc != 0 ? LE_FAIL_CALL(rc, "ISequentialFile_get_size(parent, &size)") : 0;
}

int seek(FileStorage* s, int64_t offset) {
  int rc = IRandomAccessFile_seek(s->parent_raf, offset, 0);
  return rc != 0 ? LE_FAIL_CALL(rc, "IRandomAccessFile_seek(parent_raf, offset, 0)") : 0;
}

// Ends the container: the header when asked to keep what was written, then the file; a new file replaces the old
// one only when everything before succeeded, and is removed otherwise.
int close_storage(FileStorage* s, bool keep) {
  int rc = 0;
  if (s->ftbl != nullptr) {
    if (keep) rc = FTbl_sync_header(s->ftbl);
    FTbl_free(s->ftbl);
    s->ftbl = nullptr;
  }
  if (s->temp_path != nullptr && keep && rc == 0) {
    PlainFile* plain = nullptr;
    rc = PlainFile_from_ISequentialFile(s->parent, &plain);
    if (rc == 0) rc = PlainFile_sync(plain);
    if (rc == 0) rc = ISequentialFile_close(s->parent);
  }
  addrfind::release(s->parent_raf);
  addrfind::release(s->parent);
  if (s->temp_path != nullptr) {
    if (keep && rc == 0) {
      if (std::rename(s->temp_path, s->path) != 0) rc = LE_FAIL_INFO(-1, "rename(temp_path, path) == 0", s->path);
    }
    if (!keep || rc != 0) unlink(s->temp_path);
    std::free(s->temp_path);
    s->temp_path = nullptr;
  }
  std::free(s->path);
  s->path = nullptr;
  return rc;
}

// Reads the entry's segments from its cursor: one (its length in *length) or all of them into buffer. A chain
// longer than the entry, or a cycle, is refused before anything lands outside the entry's bytes.
int read_regular_segments(FileStorage* s, int32_t id, bool all, int32_t* length, char* buffer) {
  FTbl* t = s->ftbl;
  if (t == nullptr) return no_table();
  if (id < 0 || id >= t->num_files) return LE_FAIL(-1, "id is an entry");
  FTblItem& e = t->ftbl[id];
  int64_t total = 0;
  for (int32_t steps = 0; e.curr_seg != -1; ++steps) {
    if (steps >= t->num_segments || e.curr_seg < 0 || e.curr_seg >= t->num_segments)
      return LE_FAIL(-1, "segment chain within the FAT");
    const FATItem& item = t->FAT[e.curr_seg];
    if (total + item.size > e.size) return LE_FAIL(-1, "segments within the entry's size");
    int rc = seek(s, item.offset);
    if (rc != 0) return rc;
    if (item.size > 0) {
      rc = ISequentialFile_read(s->parent, buffer + total, item.size, 1);
      if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_read(parent, buffer, size, 1)");
    }
    e.curr_seg = item.next_segment;
    total += item.size;
    if (!all) {
      *length = item.size;
      return 0;
    }
  }
  if (total == 0 && e.size != 0) return LE_FAIL(-1, "a segment left to read");
  if (all && total != e.size) return LE_FAIL(-1, "segments cover the entry");
  return 0;
}

int st_open_file(IStorage* self, const char* name, const char* mode, ISequentialFile** file) {
  FileStorage* s = S(self);
  if (s->ftbl == nullptr) return no_table();
  int rc = FTbl_open_file(s->ftbl, name, mode, file);
  return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_file(ftbl, name, mode, file)") : 0;
}
int st_open_storage(IStorage* self, const char* name, const char* mode, IStorage** storage) {
  FileStorage* s = S(self);
  if (s->ftbl == nullptr) return no_table();
  int rc = FTbl_open_storage(s->ftbl, name, mode, storage);
  return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_storage(ftbl, name, mode, storage)") : 0;
}
int st_get_first(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  FileStorage* s = S(self);
  return s->ftbl == nullptr ? no_table() : FTbl_get_first(s->ftbl, type, size, name, name_size);
}
int st_get_next(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  FileStorage* s = S(self);
  return s->ftbl == nullptr ? no_table() : FTbl_get_next(s->ftbl, type, size, name, name_size);
}
int st_open_file_by_id(IStorage* self, int32_t* id, const char* mode, ISequentialFile** file) {
  FileStorage* s = S(self);
  if (s->ftbl == nullptr) return no_table();
  int rc = FTbl_open_file_by_id(s->ftbl, id, mode, file);
  return rc != 0 ? LE_FAIL_CALL(rc, "FTbl_open_file_by_id(ftbl, id, mode, file)") : 0;
}
int st_close(IStorage* self) { return close_storage(S(self), true); }

int im_init(IStorageImpl* self, IDBEnv*, IStorageImpl* parent, ISequentialFile* parent_file, const char* name,
            const char* mode) {
  FileStorage* s = I(self);
  if (parent != nullptr || parent_file != nullptr) return LE_FAIL(LE_INVALID_VALUE, "parent == NULL");
  if (name == nullptr || name[0] == 0) return LE_FAIL(LE_INVALID_VALUE, "name != NULL");
  if (s->ftbl != nullptr || s->parent != nullptr) return LE_FAIL(-1, "container not open yet");
  const bool write = mode != nullptr && std::strcmp(mode, "wb") == 0;
  if (!write && (mode == nullptr || std::strcmp(mode, "rb") != 0)) return LE_FAIL(-1, "mode is rb or wb");
  s->path = strdup(name);
  if (s->path == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(name)");
  const char* open_name = name;
  if (write) {
    std::string temp = std::string(name) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return LE_FAIL_INFO(-1, "mkstemp(name.XXXXXX) >= 0", name);
    close(fd);
    s->temp_path = strdup(temp.c_str());
    if (s->temp_path == nullptr) {
      unlink(temp.c_str());
      return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(temp_path)");
    }
    open_name = s->temp_path;
  }
  int rc = QuickCreate_PlainFile_as_ISequentialFile(&s->parent);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_PlainFile_as_ISequentialFile(&parent)");
  rc = ISequentialFile_init(s->parent, open_name, write ? "w+b" : "rb");
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_init(parent, name, mode)");
  s->parent_raf = addrfind::query<IRandomAccessFile>(s->parent, &IID_IRandomAccessFile);
  if (s->parent_raf == nullptr) return LE_FAIL(-1, "IRandomAccessFile of the file");
  rc = FTbl_create(&s->ftbl, self, FTBL_SEGMENT_SIZE, write ? 1 : 0, 1);
  if (rc != 0) return LE_FAIL_CALL(rc, "FTbl_create(&ftbl, self, 16384, for_write, TRUE)");
  rc = write ? FTbl_write_header(s->ftbl) : FTbl_read_header(s->ftbl);
  return rc != 0 ? LE_FAIL_CALL(rc, "the container header") : 0;
}

using Forward = addrfind::FileTableForwarders<FileStorage, I, no_table>;

int im_read_segment(IStorageImpl* self, int32_t id, int32_t* length, void* buffer) {
  if (length == nullptr || buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "length != NULL && buffer != NULL");
  return read_regular_segments(I(self), id, false, length, static_cast<char*>(buffer));
}
int im_read_all(IStorageImpl* self, int32_t id, void* buffer) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "buffer != NULL");
  int32_t length = 0;
  return read_regular_segments(I(self), id, true, &length, static_cast<char*>(buffer));
}

int im_write_segment(IStorageImpl* self, int32_t id, const void* buffer, int32_t size) {
  FileStorage* s = I(self);
  FTbl* t = s->ftbl;
  if (t == nullptr) return no_table();
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "buffer != NULL");
  if (size < 0 || size > t->segment_size) return LE_FAIL(-1, "size <= segment_size");
  if (id < 0 || id >= t->num_files) return LE_FAIL(-1, "id is an entry");
  const char* bytes = static_cast<const char*>(buffer);
  int32_t left = size;
  while (left > 0) {
    FSIZE end = 0;
    int rc = file_size(s, &end);
    int32_t length = 0;
    int64_t offset = 0;
    if (rc == 0) rc = FTbl_get_file_segment(t, id, left, end, &length, &offset);
    if (rc == 0 && (length <= 0 || length > left)) rc = LE_FAIL(-1, "segment of 1 to size bytes");
    if (rc == 0) rc = seek(s, offset);
    if (rc == 0) {
      rc = ISequentialFile_write(s->parent, bytes, length, 1);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "ISequentialFile_write(parent, bytes, length, 1)");
    }
    if (rc != 0) return rc;
    FTblItem& e = t->ftbl[id];
    e.curr_seg = t->FAT[e.curr_seg].next_segment;
    bytes += length;
    left -= length;
  }
  return 0;
}

int write_next_offset(FileStorage* s, int64_t value) {
  int rc = _write_int64(s->parent, value);
  return rc != 0 ? LE_FAIL_CALL(rc, "_write_int64(parent, next)") : 0;
}

int im_update_header(IStorageImpl* self, const void* header, int32_t size) {
  FileStorage* s = I(self);
  if (s->parent == nullptr) return no_table();
  if (size <= 0) return 0;
  static const char zeros[HEADER_SEGMENT_SIZE] = {};
  const char* bytes = static_cast<const char*>(header);
  int64_t offset = 0;
  bool chain_ended = false;
  for (int32_t done = 0;;) {
    const int32_t take = size - done < HEADER_SEGMENT_SIZE ? size - done : HEADER_SEGMENT_SIZE;
    int rc = seek(s, offset);
    if (rc == 0) rc = ISequentialFile_write(s->parent, bytes + done, take, 1);
    if (rc == 0 && take < HEADER_SEGMENT_SIZE)
      rc = ISequentialFile_write(s->parent, zeros, HEADER_SEGMENT_SIZE - take, 1);
    if (rc != 0) return LE_FAIL_CALL(rc, "write a header chunk");
    done += take;
    if (done == size) return write_next_offset(s, -1);
    int64_t next = -1;
    if (!chain_ended) {
      FSIZE end = 0;
      rc = file_size(s, &end);
      if (rc != 0) return rc;
      if (offset + HEADER_SEGMENT_SIZE + 8 <= end) {
        rc = _read_int64(s->parent, &next);
        if (rc != 0) return LE_FAIL_CALL(rc, "_read_int64(parent, &next)");
      }
      if (next < 0) chain_ended = true;
    }
    if (chain_ended) {
      FSIZE end = 0;
      rc = file_size(s, &end);
      if (rc == 0) rc = seek(s, offset + HEADER_SEGMENT_SIZE);
      next = end + 8;
      if (rc == 0) rc = write_next_offset(s, next);
      if (rc != 0) return rc;
    }
    offset = next;
  }
}

int im_get_header(IStorageImpl* self, ISequentialFile** header) {
  if (header == nullptr) return LE_FAIL(LE_INVALID_POINTER, "header != NULL");
  *header = nullptr;
  FileStorage* s = I(self);
  if (s->parent == nullptr) return no_table();
  FSIZE end = 0;
  int rc = file_size(s, &end);
  if (rc != 0) return rc;
  ISequentialFile* mem = nullptr;
  rc = QuickCreate_MemFile_as_ISequentialFile(&mem);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_MemFile_as_ISequentialFile(&header)");
  std::vector<char> chunk(HEADER_SEGMENT_SIZE);
  int64_t offset = 0;
  // Each chunk lies within the file, and there are never more chunks than the file can hold: a damaged chain
  // that loops or points outside ends the read.
  for (int64_t chunks = 0; offset >= 0; ++chunks) {
    if (offset + HEADER_SEGMENT_SIZE + 8 > end || chunks > end / (HEADER_SEGMENT_SIZE + 8))
      rc = LE_FAIL(-1, "header chunk within the file");
    if (rc == 0) rc = seek(s, offset);
    if (rc == 0) rc = ISequentialFile_read(s->parent, chunk.data(), HEADER_SEGMENT_SIZE, 1);
    if (rc == 0) rc = ISequentialFile_write(mem, chunk.data(), HEADER_SEGMENT_SIZE, 1);
    if (rc == 0) rc = _read_int64(s->parent, &offset);
    if (rc != 0) {
      addrfind::release(mem);
      return LE_FAIL_CALL(rc, "read a header chunk");
    }
  }
  *header = mem;
  return 0;
}

const IStorageVtbl g_storage = {AF_FORWARDERS(FileStorage, IStorage, 0),
                                st_open_file,
                                st_open_storage,
                                st_get_first,
                                st_get_next,
                                st_open_file_by_id,
                                st_close};
const IStorageImplVtbl g_impl = {AF_FORWARDERS(FileStorage, IStorageImpl, 1),
                                 im_init,
                                 Forward::open_storage_by_id,
                                 Forward::describe,
                                 Forward::close_by_id,
                                 Forward::get_file_size,
                                 Forward::update_file_size,
                                 Forward::get_max_segment_size,
                                 im_read_segment,
                                 im_read_all,
                                 im_write_segment,
                                 im_update_header,
                                 im_get_header};

}  // namespace

CO_MEMBER_ENTRY FileStorage::members[3];
int FileStorage::members_filled = 0;

void FileStorage::init_members() {
  members[0] = {IID_IUNKNOWN, 0};
  members[1] = {IID_IStorage, CO_INTERFACE_OFFSET(0)};
  members[2] = {IID_IStorageImpl, CO_INTERFACE_OFFSET(1)};
}
void FileStorage::set_tables(FileStorage* s) {
  s->storage_vtbl = &g_storage;
  s->impl_vtbl = &g_impl;
}
const void* FileStorage::table(int k) {
  return k == 0 ? static_cast<const void*>(&g_storage) : k == 1 ? &g_impl : nullptr;
}
// Released without a close: what a writable container holds is dropped, the old file stays.
int FileStorage::done(void* object) {
  close_storage(static_cast<FileStorage*>(object), false);
  return 0;
}

AF_CLASS_MAKE(FileStorage)
AF_CLASS_QUICK_CREATE(FileStorage, IStorage, 0)
AF_CLASS_QUICK_CREATE(FileStorage, IStorageImpl, 1)
AF_CLASS_FROM(FileStorage, IStorage, 0)
AF_CLASS_FROM(FileStorage, IStorageImpl, 1)
AF_CLASS_CREATE(FileStorage)

// file_storage.cpp: FileStorage: the container in one operating-system file: header chunks, data segments through
// the FAT, the new file that replaces the old one only at a successful close (and the new files of killed builds
// removed by the next), and each entry's chain checked against the file before the entry is read.
#include "booster/file_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

FileStorage* I(IStorageImpl* self) { return addrfind::object_of<FileStorage, 1>(self); }

// A new file is "<name>.new-XXXXXX" beside the container; its build holds an exclusive lock on it for its life.
constexpr char kNewSuffix[] = ".new-";
constexpr int kUniqueChars = 6;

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
  if (s->holds_lock) close(s->lock_fd);  // the build's lock ends with its file
  s->holds_lock = 0;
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

int st_close(IStorage* self) { return close_storage(addrfind::object_of<FileStorage, 0>(self), true); }

// Removes the new files that killed builds of the container at path left beside it: those whose lock no build
// holds (a live build holds its own from the moment it made the file). Other files are never touched.
void remove_stale_new_files(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kNewSuffix;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kUniqueChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string stale = slash == std::string::npos ? name : folder + name;
    const int fd = open(stale.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(stale.c_str());
    close(fd);
  }
  closedir(d);
}

// A new file beside the container, locked for this build; its path in s->temp_path. A file another build's removal
// of stale files took away between its making and its lock is made again.
int make_new_file(FileStorage* s) {
  remove_stale_new_files(s->path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = std::string(s->path) + kNewSuffix + std::string(kUniqueChars, 'X');
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return LE_FAIL_INFO(-1, "mkostemp(name.new-XXXXXX) >= 0", s->path);
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      continue;
    }
    s->temp_path = strdup(temp.c_str());
    if (s->temp_path == nullptr) {
      unlink(temp.c_str());
      close(fd);
      return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(temp_path)");
    }
    s->lock_fd = fd;
    s->holds_lock = 1;
    return 0;
  }
  return LE_FAIL_INFO(-1, "a new file beside the container", s->path);
}

// The bytes entry id's chain holds, every segment within the file; -1 for a chain that leaves the FAT or the file
// or comes round again.
int stored_bytes(IStorageImpl* container, int32_t id, int64_t* bytes) {
  FileStorage* s = I(container);
  FTbl* t = s->ftbl;
  FSIZE end = 0;
  int rc = file_size(s, &end);
  if (rc != 0) return rc;
  int64_t total = 0;
  int32_t steps = 0;
  for (int32_t k = t->ftbl[id].start_segment; k != -1; k = t->FAT[k].next_segment) {
    if (k < 0 || k >= t->num_segments || ++steps > t->num_segments) return LE_FAIL(-1, "segment chain within the FAT");
    const FATItem& f = t->FAT[k];
    if (f.offset > end - f.size) return LE_FAIL_INFO(-1, "segment within the file", t->ftbl[id].name);
    total += f.size;
  }
  *bytes = total;
  return 0;
}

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
  int rc = write ? make_new_file(s) : 0;
  if (rc != 0) return rc;
  const char* open_name = write ? s->temp_path : name;
  rc = QuickCreate_PlainFile_as_ISequentialFile(&s->parent);
  if (rc != 0) return LE_FAIL_CALL(rc, "QuickCreate_PlainFile_as_ISequentialFile(&parent)");
  rc = ISequentialFile_init(s->parent, open_name, write ? "w+b" : "rb");
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_init(parent, name, mode)");
  s->parent_raf = addrfind::query<IRandomAccessFile>(s->parent, &IID_IRandomAccessFile);
  if (s->parent_raf == nullptr) return LE_FAIL(-1, "IRandomAccessFile of the file");
  rc = FTbl_create(&s->ftbl, self, FTBL_SEGMENT_SIZE, write ? 1 : 0, 1);
  if (rc != 0) return LE_FAIL_CALL(rc, "FTbl_create(&ftbl, self, 16384, for_write, TRUE)");
  rc = write ? FTbl_write_header(s->ftbl) : FTbl_read_header(s->ftbl);
  if (rc != 0) return LE_FAIL_CALL(rc, "the container header");
  if (!write) s->ftbl->stored_bytes = stored_bytes;
  return 0;
}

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

}  // namespace

AF_CONTAINER_CLASS(FileStorage, no_table, st_close, im_init, im_read_segment, im_read_all, im_write_segment,
                   im_update_header, im_get_header)

// Released without a close: what a writable container holds is dropped, the old file stays.
int FileStorage::done(void* object) {
  close_storage(static_cast<FileStorage*>(object), false);
  return 0;
}

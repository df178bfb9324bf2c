// sub_file.cpp: SubFile: one segment buffered between the caller and the container, whole segments written and
// read through IStorageImpl, buffer memory reported to an LRU node and reclaimable by it.
#include "booster/sub_file.h"

#include <climits>
#include <cstring>

namespace {

// Slot 0 is ISequentialFile and slot 1 ILRUNodeClient; these numbers must match the order in
// kInterfaces, since the object is found from the interface pointer by its slot.
SubFile* S(ISequentialFile* self) { return addrfind::object_of<SubFile, 0>(self); }

// Widens before multiplying, so 70000 * 70000 gives 4900000000 instead of overflowing 32 bits. A
// negative factor gives -1, which the callers turn into LE_INVALID_VALUE.
int64_t byte_count(int32_t size, int32_t count) {
  if (size < 0 || count < 0) return -1;
  return static_cast<int64_t>(size) * count;
}

// Hands the buffered bytes to the storage as one segment (after the size that counts them).
int flush_buffer(SubFile* f) {
  if (f->buf_pos <= 0) return 0;
  int rc = IStorageImpl_update_file_size(f->parent, f->id, f->size);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_update_file_size(parent, id, size)");
  rc = IStorageImpl_write_segment(f->parent, f->id, f->buffer, f->buf_pos);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_write_segment(parent, id, buffer, buf_pos)");
  // Reset only after both storage calls succeed: a failed flush keeps the bytes, and the next
  // flush tries the same segment again.
  f->buf_pos = 0;
  return 0;
}

// The amount taken back from the LRU node must equal the one reported at allocation, so
// max_segment_size must not change while a buffer exists.
void drop_buffer(SubFile* f) {
  if (f->buffer == nullptr) return;
  LRUNodeEx_notify(f->lru_node, -f->max_segment_size);
  std::free(f->buffer);
  f->buffer = nullptr;
}

// Serves both the explicit close and destruction, and may run on a file that never opened. A
// failed flush skips the close in the container, but the buffer, name and both parent references
// are given up in every case and the first error is returned. Reopening the object therefore needs
// SubFile_set_parent again.
int close_file(SubFile* f) {
  int result = 0;
  if (f->is_open) {
    if (!f->ro) result = flush_buffer(f);
    if (result == 0 && f->parent != nullptr) {
      // A directory closes its entries in the container that holds both, by the same id: the file goes there
      // straight, whether or not the directory it was opened through is still open.
      int rc = IStorageImpl_close_by_id(f->parent, f->id);
      if (rc != 0) result = LE_FAIL_CALL(rc, "IStorageImpl_close_by_id(parent, id)");
    }
  }
  drop_buffer(f);
  std::free(f->name);
  f->name = nullptr;
  addrfind::release(f->parent);
  addrfind::release(f->local_parent);
  f->is_open = 0;
  return result;
}

// Needs the parent and id from SubFile_set_parent first, because the segment size and the file
// size come from the container. is_open is set last, so a failure on the way leaves the file
// closed and init can be called again.
int sf_init(ISequentialFile* self, const char* name, const char* mode) {
  SubFile* f = S(self);
  if (f->is_open) return LE_FAIL(-1, "!self->is_open");
  std::free(f->name);
  f->name = strdup(name != nullptr ? name : "");
  if (f->name == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "self->name = strdup(name)");
  if (mode == nullptr) return LE_FAIL(-1, "mode is rb, wb or a+b");
  const bool read = std::strcmp(mode, "rb") == 0;
  if (!read && std::strcmp(mode, "wb") != 0 && std::strcmp(mode, "a+b") != 0)
    return LE_FAIL(-1, "mode is rb, wb or a+b");
  if (f->parent == nullptr) return LE_FAIL(-1, "self->parent != NULL");
  f->ro = read ? 1 : 0;
  int rc = IStorageImpl_get_max_segment_size(f->parent, f->id, &f->max_segment_size);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_get_max_segment_size(parent, id, &max_segment_size)");
  rc = IStorageImpl_get_file_size(f->parent, f->id, &f->size);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_get_file_size(parent, id, &size)");
  if (f->max_segment_size <= 0 || f->size < 0) return LE_FAIL(-1, "segment size > 0 && size >= 0");
  f->pos = 0;
  f->buf_max = 0;
  if (read) {
    // A reader never needs more than the whole file: with 4096-byte segments a 40-byte file gets a
    // 40-byte buffer. An empty file still allocates one byte, so that malloc does not get a zero
    // size, whose result may be null.
    if (f->size < f->max_segment_size) f->max_segment_size = static_cast<int32_t>(f->size);
    f->buffer = static_cast<char*>(std::malloc(static_cast<size_t>(f->max_segment_size > 0 ? f->max_segment_size : 1)));
    if (f->buffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "(self->buffer) != 0");
    LRUNodeEx_notify(f->lru_node, f->max_segment_size);
    f->buf_pos = f->max_segment_size;  // used up: the first read fetches a segment
  } else {
    // Appending counts on from the stored size. The buffer itself is not allocated until the first
    // write.
    if (mode[0] == 'a') f->pos = f->size;
    f->buf_pos = 0;
  }
  f->is_open = 1;
  return 0;
}

int sf_read(ISequentialFile* self, void* buffer, int32_t size, int32_t count) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  SubFile* f = S(self);
  if (!f->ro || !f->is_open) return LE_FAIL(-1, "self->ro");
  if (f->parent == nullptr) return LE_FAIL(-1, "self->parent != NULL");
  const int64_t n = byte_count(size, count);
  if (n < 0) return LE_FAIL(LE_INVALID_VALUE, "size >= 0 && count >= 0");
  // A request for the whole file from its start goes straight into the caller's memory and
  // bypasses the segment buffer. The buffer is then marked as used up and pos stands at the end,
  // so a further read of one or more bytes fails.
  if (n == f->size && f->pos == 0 && n > 0) {
    int rc = IStorageImpl_read_all(f->parent, f->id, buffer);
    f->pos = n;
    f->buf_pos = f->max_segment_size;
    f->buf_max = 0;
    if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_read_all(parent, id, buffer)");
    return 0;
  }
  char* out = static_cast<char*>(buffer);
  int64_t left = n;
  while (left > 0) {
    // Checked on each pass, not up front: a request for 4 bytes at position 8 of a 10-byte file
    // copies the last 2, moves pos to 10 and then fails with -1. A request for 0 bytes never
    // enters the loop and succeeds.
    if (f->pos >= f->size) return LE_FAIL(-1, "read within the file");
    if (f->buf_pos >= f->buf_max) {
      int32_t got = 0;
      int rc = IStorageImpl_read_segment(f->parent, f->id, &got, f->buffer);
      if (rc != 0) return LE_FAIL_CALL(rc, "IStorageImpl_read_segment(parent, id, &buf_max, buffer)");
      // A storage that delivers nothing (or more than the buffer) would never end the loop or overrun it.
      if (got <= 0 || got > f->max_segment_size) return LE_FAIL(-1, "segment of 1 to max_segment_size bytes");
      f->buf_max = got;
      f->buf_pos = 0;
    }
    const int64_t have = f->buf_max - f->buf_pos;
    const int64_t take = left < have ? left : have;
    std::memcpy(out, f->buffer + f->buf_pos, static_cast<size_t>(take));
    f->buf_pos += static_cast<int32_t>(take);
    f->pos += take;
    out += take;
    left -= take;
  }
  return 0;
}

// Fills the buffer and hands over each segment as soon as it is full. With 10-byte segments and 7
// bytes buffered, a write of 15 takes 3 and flushes, takes 10 and flushes, then leaves 2 in the
// buffer.
int sf_write(ISequentialFile* self, const void* buffer, int32_t size, int32_t count) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  SubFile* f = S(self);
  if (f->ro || !f->is_open) return LE_FAIL(-1, "!self->ro");
  const int64_t n = byte_count(size, count);
  if (n < 0) return LE_FAIL(LE_INVALID_VALUE, "size >= 0 && count >= 0");
  // The sum is made in 64 bits and tested before anything is copied, so a refused write leaves the
  // size, position and buffer unchanged.
  if (f->size + n > INT32_MAX) return LE_FAIL(-1, "file below 2147483648 bytes");
  // The buffer is missing before the first write and again after sf_free_memory has reclaimed it;
  // both cases allocate and report it here.
  if (n > 0 && f->buffer == nullptr) {
    f->buffer = static_cast<char*>(std::malloc(static_cast<size_t>(f->max_segment_size)));
    if (f->buffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "(self->buffer) != 0");
    LRUNodeEx_notify(f->lru_node, f->max_segment_size);
  }
  const char* in = static_cast<const char*>(buffer);
  int64_t left = n;
  while (left > 0) {
    // Zero only when an earlier flush of a full buffer failed; that pass copies nothing and
    // retries the flush before taking new bytes.
    const int64_t room = f->max_segment_size - f->buf_pos;
    const int64_t take = left < room ? left : room;
    std::memcpy(f->buffer + f->buf_pos, in, static_cast<size_t>(take));
    f->buf_pos += static_cast<int32_t>(take);
    f->size += take;
    f->pos += take;
    in += take;
    left -= take;
    if (f->buf_pos == f->max_segment_size) {
      int rc = flush_buffer(f);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Reading at the end of the file is an error here too, not an end-of-file result, so callers
// compare position and size first.
int sf_read_byte(ISequentialFile* self, unsigned char* byte) { return sf_read(self, byte, 1, 1); }

int sf_get_size(ISequentialFile* self, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  *size = S(self)->size;
  return 0;
}

// Writes a partly filled buffer as a short segment: with 30 of 100 bytes buffered, the storage
// gets a segment of 30 and the next write starts a new one. For a reader or a closed file there is
// nothing to write, and the call succeeds.
int sf_flush(ISequentialFile* self) {
  SubFile* f = S(self);
  if (f->ro || !f->is_open) return 0;
  return flush_buffer(f);
}

// Reports the memory held now, not the segment size as such: 0 for a writer that has not written
// yet or whose buffer was reclaimed.
int sf_get_buf_size(ISequentialFile* self, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  SubFile* f = S(self);
  *size = f->buffer != nullptr ? f->max_segment_size : 0;
  return 0;
}

int sf_get_pos(ISequentialFile* self, FSIZE* pos) {
  if (pos == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((pos) != 0)");
  *pos = S(self)->pos;
  return 0;
}

int sf_close(ISequentialFile* self) { return close_file(S(self)); }

int sf_set_lru_info(ILRUNodeClient* self, void* node) {
  addrfind::object_of<SubFile, 1>(self)->lru_node = static_cast<LRUNodeEx*>(node);
  return 0;
}

// The LRU that calls this accounts the freed bytes itself.
int sf_free_memory(ILRUNodeClient* self, int32_t, int32_t* freed) {
  SubFile* f = addrfind::object_of<SubFile, 1>(self);
  if (freed != nullptr) *freed = 0;
  if (f->buffer == nullptr) return 0;
  // A writer's bytes must reach the storage before their memory goes. If that fails, the buffer
  // stays and freed remains 0.
  if (!f->ro && f->is_open) {
    int rc = flush_buffer(f);
    if (rc != 0) return rc;
  }
  if (freed != nullptr) *freed = f->max_segment_size;
  std::free(f->buffer);
  f->buffer = nullptr;
  if (f->ro) f->buf_pos = f->buf_max = 0;
  return 0;
}

const ISequentialFileVtbl g_sequential = {AF_FORWARDERS(SubFile, ISequentialFile, 0),
                                          sf_init,
                                          sf_read,
                                          sf_write,
                                          sf_read_byte,
                                          sf_get_size,
                                          sf_flush,
                                          sf_get_buf_size,
                                          sf_get_pos,
                                          sf_close};
const ILRUNodeClientVtbl g_lru = {AF_FORWARDERS(SubFile, ILRUNodeClient, 1), sf_set_lru_info, sf_free_memory};

}  // namespace

const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_ISequentialFile, &IID_ILRUNodeClient}, {&g_sequential, &g_lru}};
AF_CLASS_INTERFACES(SubFile, kInterfaces)
int SubFile::done(void* object) {
  // The close result is dropped here, so a caller that must know whether the last segment was
  // written has to call close itself before the final release.
  close_file(static_cast<SubFile*>(object));
  return 0;
}

AF_CLASS_FUNCTIONS(SubFile, ISequentialFile, ILRUNodeClient)

int SubFile_set_parent(SubFile* file, IStorageImpl* parent, int32_t id) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  // The new reference is taken before the old one is released, so setting the same parent again
  // cannot drop its last reference in between.
  if (parent != nullptr) IStorageImpl_add_ref(parent);
  addrfind::release(file->parent);
  file->parent = parent;
  file->id = id;
  return 0;
}

// This reference is only held until the file closes; reads, writes and the close itself go through
// parent.
int SubFile_set_local_parent(SubFile* file, IStorageImpl* local_parent) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  if (local_parent != nullptr) IStorageImpl_add_ref(local_parent);
  addrfind::release(file->local_parent);
  file->local_parent = local_parent;
  return 0;
}

// For callers that keep sizes in 32 bits: a larger value is refused with -1 rather than truncated,
// and *size is written only on success.
int _ISequentialFile_get_size(ISequentialFile* file, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  FSIZE s = 0;
  int rc = ISequentialFile_get_size(file, &s);
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_get_size(file, &size)");
  if (s < 0 || s > INT32_MAX) return LE_FAIL(-1, "size <= TZ_INT32_MAX");
  *size = static_cast<int32_t>(s);
  return 0;
}

int _ISequentialFile_get_pos(ISequentialFile* file, int32_t* pos) {
  if (pos == nullptr) return LE_FAIL(LE_INVALID_POINTER, "pos != NULL");
  FSIZE p = 0;
  int rc = ISequentialFile_get_pos(file, &p);
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_get_pos(file, &pos)");
  if (p < 0 || p > INT32_MAX) return LE_FAIL(-1, "pos <= TZ_INT32_MAX");
  *pos = static_cast<int32_t>(p);
  return 0;
}

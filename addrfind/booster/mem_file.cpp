// mem_file.cpp: MemFile: reads, writes and seeks over one memory block that grows by doubling, and direct access
// to the block for the storages that hand a finished header on without another copy.
#include "booster/mem_file.h"

#include <climits>
#include <cstring>

namespace {

// Keeps a file's content in one heap block and serves it through three interfaces of the same
// object, which share one position, size and capacity. Reads and seeks stay within the content,
// while a write past the capacity first goes through set_capacity, the one place that reallocates.
// Each entry point turns its interface pointer back into the MemFile by the interface's slot
// number, so those numbers must match the order in kInterfaces. Close drops the block and zeroes
// the counters, after which the file can be written again.
MemFile* M(ISequentialFile* self) { return addrfind::object_of<MemFile, 0>(self); }

// Byte count of size x count; -1 when either is negative or the product does not fit 32 bits.
int64_t byte_count(int32_t size, int32_t count) {
  // Negatives are refused before multiplying, since two of them would give a positive product: -2
  // x -3 would pass as 6.
  if (size < 0 || count < 0) return -1;
  const int64_t n = static_cast<int64_t>(size) * count;
  // The product is formed in 64 bits, so 65536 x 65536 is seen as 4294967296 and refused instead
  // of wrapping to 0.
  return n > INT32_MAX ? -1 : n;
}

// Makes the capacity exactly `wanted` (content kept). 0 or -12 with the old block and capacity kept.
int set_capacity(MemFile* f, int64_t wanted) {
  if (wanted > INT32_MAX) return LE_FAIL(LE_OUT_OF_MEMORY, "(self->buffer) != 0");
  // A request for 0 bytes is raised to 1, because realloc with size 0 may free the block and
  // return null, which would read as a failure here. The result goes to a local first so that a
  // failed realloc does not lose the old block.
  char* grown = static_cast<char*>(std::realloc(f->buffer, static_cast<size_t>(wanted > 0 ? wanted : 1)));
  if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "(self->buffer) != 0");
  f->buffer = grown;
  f->capacity = static_cast<int32_t>(wanted);
  return 0;
}

// Name and mode are ignored, and content, position and capacity stay as they are.
int mf_init(ISequentialFile*, const char*, const char*) { return 0; }

int mf_read(ISequentialFile* self, void* buffer, int32_t size, int32_t count) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  MemFile* f = M(self);
  const int64_t n = byte_count(size, count);
  if (n < 0) return LE_FAIL(LE_INVALID_VALUE, "size >= 0 && count >= 0");
  // The sum is 64-bit, so it cannot wrap. With size 10 and position 8, a read of 4 bytes gives 12
  // > 10 and nothing is copied or moved.
  if (f->position + n > f->size) return -1;  // a short read is the caller's to judge: not recorded
  // An empty file may have a null buffer, and memcpy must not be given null even for 0 bytes.
  if (n > 0) std::memcpy(buffer, f->buffer + f->position, static_cast<size_t>(n));
  f->position += static_cast<int32_t>(n);
  return 0;
}

int mf_write(ISequentialFile* self, const void* buffer, int32_t size, int32_t count) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  MemFile* f = M(self);
  const int64_t n = byte_count(size, count);
  if (n < 0) return LE_FAIL(LE_INVALID_VALUE, "size >= 0 && count >= 0");
  const int64_t end = f->position + n;
  if (end > f->capacity) {
    const int64_t doubled = 2 * static_cast<int64_t>(f->capacity);
    // Doubling is used when it is enough, otherwise the exact end: capacity 10 and end 11 give 20,
    // capacity 20 and end 111 give 111. On failure the write returns before position or size
    // change.
    int rc = set_capacity(f, doubled >= end ? doubled : end);
    if (rc != 0) return rc;
  }
  if (n > 0) std::memcpy(f->buffer + f->position, buffer, static_cast<size_t>(n));
  f->position = static_cast<int32_t>(end);
  // The size only rises here: after 10 bytes, a seek to 0 and a write of 4, the position is 4 and
  // the size stays 10.
  if (f->size < f->position) f->size = f->position;
  return 0;
}

int mf_read_byte(ISequentialFile* self, unsigned char* byte) { return mf_read(self, byte, 1, 1); }

int mf_get_size(ISequentialFile* self, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  *size = M(self)->size;
  return 0;
}

int mf_flush(ISequentialFile*) { return 0; }

int mf_get_buf_size(ISequentialFile* self, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  *size = M(self)->capacity;
  return 0;
}

int mf_get_pos(ISequentialFile* self, FSIZE* pos) {
  if (pos == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((pos) != 0)");
  *pos = M(self)->position;
  return 0;
}

// The content goes; the file reads as empty afterwards.
int mf_close(ISequentialFile* self) {
  MemFile* f = M(self);
  std::free(f->buffer);
  f->buffer = nullptr;
  // All three counters go to 0 with the pointer; a stale capacity would let the next write skip
  // set_capacity and copy into a null block.
  f->position = f->capacity = f->size = 0;
  return 0;
}

int mf_seek(IRandomAccessFile* self, FSIZE pos, int32_t origin) {
  MemFile* f = addrfind::object_of<MemFile, 1>(self);
  // Origin 1 counts from the position and 2 from the end; other values leave pos as an offset from
  // the start.
  if (origin == 1) pos += f->position;
  if (origin == 2) pos += f->size;
  // A position equal to the size is accepted, and a write there appends. On refusal the old
  // position is kept.
  if (pos < 0 || pos > f->size) return LE_FAIL(-1, "pos >= 0 && pos <= self->size");
  f->position = static_cast<int32_t>(pos);
  return 0;
}

int mf_get_memory_ptr(IMemFile* self, void** memory_ptr, FSIZE* memory_size) {
  if (memory_ptr == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((memory_ptr) != 0)");
  if (memory_size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((memory_size) != 0)");
  // The caller gets the block itself, not a copy: a later growing write, a larger reservation or a
  // close makes the pointer stale. The size handed out is the content's, so after a bare
  // reservation it is 0 although the pointer is set.
  MemFile* f = addrfind::object_of<MemFile, 2>(self);
  *memory_ptr = f->buffer;
  *memory_size = f->size;
  return 0;
}

int mf_reserve_memory(IMemFile* self, FSIZE size) {
  MemFile* f = addrfind::object_of<MemFile, 2>(self);
  // A smaller or equal request keeps the block, so reserving never cuts content off.
  if (f->capacity >= size) return 0;
  return set_capacity(f, size);
}

const ISequentialFileVtbl g_sequential = {AF_FORWARDERS(MemFile, ISequentialFile, 0),
                                          mf_init,
                                          mf_read,
                                          mf_write,
                                          mf_read_byte,
                                          mf_get_size,
                                          mf_flush,
                                          mf_get_buf_size,
                                          mf_get_pos,
                                          mf_close};
const IRandomAccessFileVtbl g_random = {AF_FORWARDERS(MemFile, IRandomAccessFile, 1), mf_seek};
const IMemFileVtbl g_mem = {AF_FORWARDERS(MemFile, IMemFile, 2), mf_get_memory_ptr, mf_reserve_memory};

}  // namespace

// Entry i of the ids belongs to entry i of the tables, and both follow the slot numbers 0, 1 and 2
// given to object_of above.
const addrfind::ClassInterfaces<3> kInterfaces = {{&IID_ISequentialFile, &IID_IRandomAccessFile, &IID_IMemFile},
                                                  {&g_sequential, &g_random, &g_mem}};
AF_CLASS_INTERFACES(MemFile, kInterfaces)
int MemFile::done(void* object) {
  std::free(static_cast<MemFile*>(object)->buffer);
  return 0;
}

AF_CLASS_FUNCTIONS(MemFile, ISequentialFile, IRandomAccessFile, IMemFile)

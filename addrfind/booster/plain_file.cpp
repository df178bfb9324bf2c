// plain_file.cpp: PlainFile: the file contract over LE_file_open and its siblings.
#include "booster/plain_file.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "placecore/le_text.h"

namespace {

// Passes the file interfaces' calls on to one operating-system file handle, checking arguments
// first and recording failures on the way back. Init opens the handle, closing an earlier one
// first, and close or the object's end gives it up. In between, reads, writes, seeks and queries
// need an open handle and answer -1 without one. PlainFile_sync stands outside the interfaces and
// takes the object itself to force written data to disk.
PlainFile* P(ISequentialFile* self) { return addrfind::object_of<PlainFile, 0>(self); }

int close_file(PlainFile* f) {
  // Nothing open counts as success, so close can be repeated, and init and done can call this
  // without checking.
  if (f->handle == nullptr) return 0;
  LE_FILE* handle = f->handle;
  f->handle = nullptr;  // forgotten whatever the close answers
  int rc = LE_file_close(handle);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_close(handle)") : 0;
}

int pf_init(ISequentialFile* self, const char* name, const char* mode) {
  PlainFile* f = P(self);
  // An object can be initialised again: the old file is closed first, and the result of that close
  // does not stop the new open.
  close_file(f);
  // Only the stored copy is cut to the field; the open below gets the caller's full name, so a
  // longer path still opens. A null name is stored as empty text.
  estrncpy(f->name, name != nullptr ? name : "", PLAIN_FILE_NAME_SIZE);
  int rc = LE_file_open(name, mode, &f->handle);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_open(name, mode, &handle)") : 0;
}

int pf_read(ISequentialFile* self, void* buffer, int32_t size, int32_t count) {
  PlainFile* f = P(self);
  // The handle is checked before the buffer, so a closed file answers -1 even when the buffer is
  // null too.
  if (f->handle == nullptr) return LE_FAIL(-1, "self->handle != NULL");
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  // Negative counts give -1 here, where MemFile answers LE_INVALID_VALUE; callers that handle both
  // classes should not rely on one code.
  if (size < 0 || count < 0) return LE_FAIL(-1, "size >= 0 && count >= 0");
  int rc = LE_file_read(f->handle, buffer, size, count);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_read(handle, buffer, size, count)") : 0;
}

int pf_write(ISequentialFile* self, const void* buffer, int32_t size, int32_t count) {
  PlainFile* f = P(self);
  // The checks and their order match pf_read, so both directions refuse the same arguments with
  // the same codes.
  if (f->handle == nullptr) return LE_FAIL(-1, "self->handle != NULL");
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((buffer) != 0)");
  if (size < 0 || count < 0) return LE_FAIL(-1, "size >= 0 && count >= 0");
  int rc = LE_file_write(f->handle, buffer, size, count);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_write(handle, buffer, size, count)") : 0;
}

int pf_read_byte(ISequentialFile* self, unsigned char* byte) {
  // Checked here ahead of the handle, so a null byte gives LE_INVALID_POINTER even on a closed
  // file.
  if (byte == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((byte) != 0)");
  return pf_read(self, byte, 1, 1);
}

int pf_get_size(ISequentialFile* self, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  PlainFile* f = P(self);
  if (f->handle == nullptr) return LE_FAIL(-1, "self->handle != NULL");
  int rc = LE_file_get_size(f->handle, size);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_get_size(handle, size)") : 0;
}

// Nothing is pushed out here; PlainFile_sync is the call that flushes the stream and the system's
// cache.
int pf_flush(ISequentialFile*) { return 0; }

// The size is 0 with or without an open file, since the handle is not looked at.
int pf_get_buf_size(ISequentialFile*, int32_t* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((size) != 0)");
  *size = 0;
  return 0;
}

// The position as a 32-bit query gives it: beyond 2147483647 it cannot be told.
int pf_get_pos(ISequentialFile* self, FSIZE* pos) {
  if (pos == nullptr) return LE_FAIL(LE_INVALID_POINTER, "((pos) != 0)");
  PlainFile* f = P(self);
  if (f->handle == nullptr) return LE_FAIL(-1, "self->handle != NULL");
  // The answer goes to a local first, so the caller's value stays untouched on failure; -1 is a
  // start value that the range check refuses.
  FSIZE p = -1;
  int rc = LE_file_get_pos(f->handle, &p);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_file_get_pos(handle, &pos)");
  // Position 2147483647 is still reported; 3000000000 gives -1 although the file itself can stand
  // there.
  if (p < 0 || p > INT32_MAX) return LE_FAIL(-1, "pos >= 0");
  *pos = p;
  return 0;
}

int pf_close(ISequentialFile* self) { return close_file(P(self)); }

int pf_seek(IRandomAccessFile* self, FSIZE pos, int32_t origin) {
  PlainFile* f = addrfind::object_of<PlainFile, 1>(self);
  if (f->handle == nullptr) return LE_FAIL(-1, "self->handle != NULL");
  // Range and origin are not checked here; LE_file_seek judges them and its code is returned.
  int rc = LE_file_seek(f->handle, pos, origin);
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_file_seek(handle, pos, origin)") : 0;
}

const ISequentialFileVtbl g_sequential = {AF_FORWARDERS(PlainFile, ISequentialFile, 0),
                                          pf_init,
                                          pf_read,
                                          pf_write,
                                          pf_read_byte,
                                          pf_get_size,
                                          pf_flush,
                                          pf_get_buf_size,
                                          pf_get_pos,
                                          pf_close};
const IRandomAccessFileVtbl g_random = {AF_FORWARDERS(PlainFile, IRandomAccessFile, 1), pf_seek};

}  // namespace

// The order gives the slot numbers: sequential is 0, as in P, and random access is 1, as in
// pf_seek.
const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_ISequentialFile, &IID_IRandomAccessFile},
                                                  {&g_sequential, &g_random}};
AF_CLASS_INTERFACES(PlainFile, kInterfaces)
int PlainFile::done(void* object) {
  // An object let go without a close still gives its handle back, and after a close this does
  // nothing.
  close_file(static_cast<PlainFile*>(object));
  return 0;
}

AF_CLASS_FUNCTIONS(PlainFile, ISequentialFile, IRandomAccessFile)

int PlainFile_sync(PlainFile* file) {
  if (file == nullptr || file->handle == nullptr) return LE_FAIL(-1, "file->handle != NULL");
  // The order matters: fflush moves the stream's buffer to the system, and fsync then writes what
  // the system holds to disk. The other way round, bytes still in the stream would miss the disk
  // write.
  if (std::fflush(file->handle) != 0) return LE_FAIL(-1, "fflush(handle) == 0");
  if (fsync(fileno(file->handle)) != 0) return LE_FAIL(-1, "fsync(fileno(handle)) == 0");
  return 0;
}

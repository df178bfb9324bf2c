// rule_table_files.cpp: rule files of the database's geocoding rule table held whole in memory, read and written
// with C stdio's results by the matching engine through its file callbacks.
#include "locator/rule_table_files.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "placecore/le_base.h"
#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_string.h"

namespace {

// Gives tbl_fwrite the untyped file argument the export expects; the pointer must be the TblFile
// that tbl_fopen hands over beside this callback.
size_t write_callback(const void* bytes, size_t size, size_t count, void* file) {
  return tbl_fwrite(bytes, size, count, static_cast<TblFile*>(file));
}

}  // namespace

extern "C" char16_t* wastrcpy_with_default_cpg(char16_t* destination, const char* source) {
  return TZS_wastrcpy(destination, source, 0);
}

extern "C" TblFile* tbl_fopen(const char* name, const char* mode) {
  (void)mode;
  if (name == nullptr) {
    LE_FAIL(LE_INVALID_VALUE, "tbl_fopen");
    return nullptr;
  }
  // Every character of the name takes at most one UTF-16 unit from the default code page.
  size_t length = std::strlen(name);
  // A name of up to 511 bytes fits here with its NUL; a longer one goes to the heap, and wide then
  // differs from fixed, which decides the free below.
  char16_t fixed[TBLFILE_NAME_UNITS];
  char16_t* wide = fixed;
  if (length + 1 > TBLFILE_NAME_UNITS) {
    wide = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (wide == nullptr) {
      LE_FAIL(LE_OUT_OF_MEMORY, "tbl_fopen");
      return nullptr;
    }
  }
  TblFile* file = nullptr;
  LE_INSTANCE* instance = nullptr;
  void* connection = nullptr;
  // From here each step runs only while rc is 0, so the first failure falls through to the one
  // cleanup at the end instead of returning early and leaking the name or the file.
  int rc = wastrcpy_with_default_cpg(wide, name) != nullptr ? 0 : LE_FAIL(LE_FAILURE, "wastrcpy_with_default_cpg");
  if (rc == 0 && (rc = LE_find_active_instance(&instance)) != 0) LE_FAIL_CALL(rc, "LE_find_active_instance");
  if (rc == 0 && (rc = LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &connection)) != 0)
    LE_FAIL_CALL(rc, "LE_get_instance_attr LE_ENV_CONNECTION");
  if (rc == 0) {
    // The zeroed block starts the file with pos and size 0 and a null buf, so tbl_fclose can take
    // it even when the buffer allocation fails.
    file = static_cast<TblFile*>(std::calloc(1, sizeof(TblFile)));
    if (file != nullptr) {
      std::memcpy(file->tag, "%-\\", 4);
      file->capacity = TBLFILE_INITIAL_CAPACITY;
      file->buf = static_cast<char*>(std::calloc(1, TBLFILE_INITIAL_CAPACITY));
    }
    if (file == nullptr || file->buf == nullptr) {
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "tbl_fopen");
    } else if ((rc = TZS_connection_export_gcdrule_file_proc(static_cast<TZ_CONNECTION*>(connection), wide,
                                                             write_callback, file)) != 0) {
      if (rc == TZE_GCDRULE_NOT_FOUND) {
        // The one thing to say: this rule is not in the table.
        LE_instance_clean_errors(instance);
        LE_FAIL_INFO(LE_GCDRULE_NOT_FOUND, "TZS_connection_export_gcdrule_file_proc", name);
      } else {
        LE_FAIL_INFO(rc, "TZS_connection_export_gcdrule_file_proc", name);
      }
    }
  }
  // Success and failure both pass here, so the heap copy of the name is released once on either
  // path.
  if (wide != fixed) std::free(wide);
  // A file that could not be had whole is no file: the engine must not read a short copy as the rule.
  if (rc != 0) {
    // file is still null when an earlier step failed; tbl_fclose accepts that.
    tbl_fclose(file);
    return nullptr;
  }
  // Each write of the export moved pos on to the end of its bytes; without this reset the first
  // read would report the end of the file.
  file->pos = 0;
  return file;
}

extern "C" int tbl_fclose(TblFile* f) {
  if (f == nullptr) return -1;
  std::free(f->buf);
  std::free(f);
  return 0;
}

extern "C" int tbl_fflush(TblFile*) { return 0; }

// Unlike C's feof, this is true as soon as the last byte has been consumed, without a read that
// fails first; an empty file is at its end from the start.
extern "C" int tbl_feof(TblFile* f) { return f->pos >= f->size ? 1 : 0; }

extern "C" void tbl_rewind(TblFile* f) { f->pos = 0; }

extern "C" int tbl_fseek(TblFile* f, long offset, int whence) {
  long target = 0;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = f->pos + offset; break;
    case SEEK_END: target = f->size + offset; break;
    default: return -1;
  }
  // Refusing targets past the end keeps pos within 0..size, which the reads and tbl_fwrite rely on
  // when they index buf. With size 100, SEEK_END and -10 give 90, while +1 is refused.
  if (target < 0 || target > f->size) return -1;
  f->pos = static_cast<int32_t>(target);
  return 0;
}

extern "C" int tbl_fgetc(TblFile* f) {
  if (f->pos >= f->size) return EOF;
  // The cast keeps a byte 0xFF at 255; as a signed char it would come out as -1 and look like the
  // end.
  return static_cast<unsigned char>(f->buf[f->pos++]);
}

extern "C" char* tbl_fgets(char* buffer, int n, TblFile* f) {
  if (buffer == nullptr || n < 1 || f->pos >= f->size) return nullptr;
  const char* start = f->buf + f->pos;
  const void* lf = std::memchr(start, '\n', static_cast<size_t>(f->size - f->pos));
  // The length includes the line feed; a last line without one runs to the end of the file.
  int32_t line = lf != nullptr ? static_cast<int32_t>(static_cast<const char*>(lf) - start) + 1 : f->size - f->pos;
  int32_t copied = line < n - 1 ? line : n - 1;
  std::memcpy(buffer, start, static_cast<size_t>(copied));
  // The rest of a line longer than the buffer is skipped.
  f->pos += line;
  // With "ABC\r\n" and n = 10, five bytes are copied and become "ABC\n", four bytes, while pos
  // still moves by five. The test on copied keeps the index from going below zero.
  if (copied > 1 && buffer[copied - 2] == '\r' && buffer[copied - 1] == '\n') {
    buffer[copied - 2] = '\n';
    --copied;
  }
  buffer[copied] = '\0';
  return buffer;
}

extern "C" size_t tbl_fread(void* destination, size_t size, size_t count, TblFile* f) {
  if (size == 0 || f->pos >= f->size) return 0;
  // Dividing first avoids the overflow that size * count could have. With 25 bytes left and
  // elements of 10, two are read and pos moves by 20; the last 5 bytes stay unread.
  size_t whole = static_cast<size_t>(f->size - f->pos) / size;
  if (whole > count) whole = count;
  std::memcpy(destination, f->buf + f->pos, whole * size);
  f->pos += static_cast<int32_t>(whole * size);
  return whole;
}

// A write is all or nothing: each refusal returns 0 before pos, size or the contents change.
// Writing starts at pos, so after a seek back it overwrites, and size grows only when the end
// passes it.
extern "C" size_t tbl_fwrite(const void* source, size_t size, size_t count, TblFile* f) {
  if (size == 0 || count == 0) return 0;
  // Tested by division, before the product below can overflow; the next test then keeps the end
  // position within int32_t.
  if (count > static_cast<size_t>(INT32_MAX) / size) return 0;
  size_t len = size * count;
  if (static_cast<size_t>(f->pos) + len > static_cast<size_t>(INT32_MAX)) return 0;
  int32_t end = f->pos + static_cast<int32_t>(len);
  if (end > f->size) {
    if (end > f->capacity) {
      int64_t doubled = static_cast<int64_t>(f->capacity) * 2;
      // Doubling keeps the number of reallocations low, and a larger need is met exactly: from
      // 1024, an end of 1500 gives 2048 and an end of 5000 gives 5000. Where doubling would pass
      // INT32_MAX, the exact end is used.
      int64_t capacity = doubled > end ? doubled : end;
      if (capacity > INT32_MAX) capacity = end;
      char* grown = static_cast<char*>(std::realloc(f->buf, static_cast<size_t>(capacity)));
      // A failed realloc leaves the old block valid, and f->buf still points to it.
      if (grown == nullptr) return 0;
      // f->capacity must still hold the old value here, since it marks where the new,
      // uninitialised bytes begin.
      std::memset(grown + f->capacity, 0, static_cast<size_t>(capacity - f->capacity));
      f->buf = grown;
      f->capacity = static_cast<int32_t>(capacity);
    }
    f->size = end;
  }
  std::memcpy(f->buf + f->pos, source, len);
  f->pos = end;
  return count;
}

extern "C" int tbl_fprintf(int x) { return x; }

extern "C" void tbl_file_digest(const TblFile* f, char digest[TBLFILE_DIGEST_SIZE]) {
  digest[0] = '\0';
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The text was emptied first, so a null file or a failed digest leaves it empty. Requiring 16
  // bytes also guarantees that 32 digits and the NUL fill exactly TBLFILE_DIGEST_SIZE.
  if (f == nullptr || EVP_Digest(f->buf, static_cast<size_t>(f->size), md, &length, EVP_md5(), nullptr) != 1 ||
      length != 16)
    return;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x5e becomes "5e".
    digest[2 * i] = kHex[md[i] >> 4];
    digest[2 * i + 1] = kHex[md[i] & 15];
  }
  digest[2 * length] = '\0';
}

// These adapters ignore the library handle, so all state lies in the TblFile. The file argument of
// the others must be a pointer this one returned, as they cast it back unchecked.
extern "C" void* _tbl_fopen(ZOLK_LIB*, const char* name, const char* mode) { return tbl_fopen(name, mode); }
extern "C" int _tbl_fclose(ZOLK_LIB*, void* f) { return tbl_fclose(static_cast<TblFile*>(f)); }
extern "C" int _tbl_fflush(ZOLK_LIB*, void* f) { return tbl_fflush(static_cast<TblFile*>(f)); }
extern "C" int _tbl_feof(ZOLK_LIB*, void* f) { return tbl_feof(static_cast<TblFile*>(f)); }
extern "C" int _tbl_fseek(ZOLK_LIB*, void* f, long offset, int whence) {
  return tbl_fseek(static_cast<TblFile*>(f), offset, whence);
}
extern "C" void _tbl_rewind(ZOLK_LIB*, void* f) { tbl_rewind(static_cast<TblFile*>(f)); }
extern "C" int _tbl_fgetc(ZOLK_LIB*, void* f) { return tbl_fgetc(static_cast<TblFile*>(f)); }
extern "C" char* _tbl_fgets(ZOLK_LIB*, char* buffer, int n, void* f) {
  return tbl_fgets(buffer, n, static_cast<TblFile*>(f));
}
extern "C" size_t _tbl_fread(ZOLK_LIB*, void* p, size_t size, size_t count, void* f) {
  return tbl_fread(p, size, count, static_cast<TblFile*>(f));
}
extern "C" size_t _tbl_fwrite(ZOLK_LIB*, const void* p, size_t size, size_t count, void* f) {
  return tbl_fwrite(p, size, count, static_cast<TblFile*>(f));
}

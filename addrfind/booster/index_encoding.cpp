// index_encoding.cpp: the scalar items of the index and storage files in their little-endian form, the integers of
// stored trie nodes, the varINT64 encoder of shape records, index-name shortening, the comma tokenizer and the index
// storage's opening.
#include "booster/index_encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/af_component.h"
#include "tze/tze_client_info.h"
#include "tze/tze_varint.h"

namespace {

// Copies the value's bit pattern into v, so one template serves integers and doubles, then emits
// the low sizeof(T) bytes of v, least significant first: int32_t -2 becomes FE FF FF FF. T can be
// at most 8 bytes wide, the size of v.
template <class T>
void to_le(T value, unsigned char* bytes) {
  uint64_t v = 0;
  std::memcpy(&v, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}
// The reverse of to_le. Bytes are widened to 64 bits before the shift, and memcpy turns the low
// bytes back into a T, so a double keeps its exact bits.
template <class T>
T from_le(const unsigned char* bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  T value;
  std::memcpy(&value, &v, sizeof(T));
  return value;
}

template <class T>
int write_item(ISequentialFile* file, T value) {
  unsigned char bytes[sizeof(T)];
  to_le(value, bytes);
  return ISequentialFile_write(file, bytes, sizeof(T), 1);
}
// The array starts zeroed, so a read that fails without touching it leaves 0 in *value instead of
// an indeterminate number.
template <class T>
int read_item(ISequentialFile* file, T* value) {
  unsigned char bytes[sizeof(T)] = {};
  int rc = ISequentialFile_read(file, bytes, sizeof(T), 1);
  *value = from_le<T>(bytes);
  return rc;
}

}  // namespace

// The parameter type picks T and with it the stored width: 4 bytes here, 2 for a short, 8 for an
// int64 or a double. Changing a parameter type changes the file format.
int _write_long(ISequentialFile* file, int32_t value) { return write_item(file, value); }
int _write_short(ISequentialFile* file, int16_t value) { return write_item(file, value); }
// int32_t is spelled out to pin the stored width to the four bytes that _read_bool consumes.
int _write_bool(ISequentialFile* file, int value) { return write_item<int32_t>(file, value != 0 ? -1 : 0); }
int _write_int64(ISequentialFile* file, int64_t value) { return write_item(file, value); }
int _write_lfloat(ISequentialFile* file, double value) { return write_item(file, value); }

int _read_long(ISequentialFile* file, int32_t* value) { return read_item(file, value); }
int _read_short(ISequentialFile* file, int16_t* value) { return read_item(file, value); }
// Goes through a 32-bit temporary because the stored true is -1 while callers get 1.
int _read_bool(ISequentialFile* file, int* value) {
  int32_t stored = 0;
  int rc = read_item(file, &stored);
  *value = stored != 0 ? 1 : 0;
  return rc;
}
int _read_int64(ISequentialFile* file, int64_t* value) { return read_item(file, value); }
int _read_lfloat(ISequentialFile* file, double* value) { return read_item(file, value); }

// A null text is stored like an empty one, so a reader can't tell them apart. The NUL is written
// too, as it is the sole mark of the end: "ZIP" takes 4 bytes.
int _write_string(ISequentialFile* file, const char* text) {
  if (text == nullptr) text = "";
  int rc = ISequentialFile_write(file, text, static_cast<int32_t>(std::strlen(text) + 1), 1);
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_write(file, text, strlen(text) + 1, 1)");
  return 0;
}

int _write_string_array(ISequentialFile* file, List* list) {
  const int n = ListGetCount(list);
  int rc = _write_long(file, n);
  if (rc != 0) return LE_FAIL_CALL(rc, "_write_long(file, count)");
  for (int i = 0; i < n; ++i) {
    rc = _write_string(file, static_cast<const char*>(ListGet(list, i)));
    // _write_string has already recorded its failure, so it passes through as it is; the count's
    // failure is recorded above because _write_long records nothing.
    if (rc != 0) return rc;
  }
  return 0;
}

// The five numbers take 20 bytes after the name and its NUL, so STREET_NAME gives 12 + 20 = 32 and
// an empty name 21, the minimum by which _Booster_read_header bounds its column count.
int _write_column_def(ISequentialFile* file, const TZ_COLUMN_DEF* d) {
  int rc = _write_string(file, d->column_name);
  if (rc == 0) rc = _write_long(file, d->tze_type);
  if (rc == 0) rc = _write_long(file, d->size);
  if (rc == 0) rc = _write_long(file, d->decimal_digits);
  if (rc == 0) rc = _write_long(file, d->nulls_allowed);
  if (rc == 0) rc = _write_long(file, d->row_id_type);
  if (rc != 0) return LE_FAIL_CALL(rc, "_write_column_def(file, definition)");
  return 0;
}

int _write_envelope(ISequentialFile* file, const LE_ENVELOPE* e) {
  int rc = _write_lfloat(file, e->minx);
  if (rc == 0) rc = _write_lfloat(file, e->miny);
  if (rc == 0) rc = _write_lfloat(file, e->maxx);
  if (rc == 0) rc = _write_lfloat(file, e->maxy);
  if (rc != 0) return LE_FAIL_CALL(rc, "_write_envelope(file, envelope)");
  return 0;
}

int _read_string_buf(ISequentialFile* file, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return LE_FAIL(LE_INVALID_VALUE, "buffer != NULL && size > 0");
  // No length is stored, so the text is taken byte by byte up to its NUL. That leaves the file
  // exactly at the next item.
  for (int i = 0; i < size; ++i) {
    unsigned char c = 0;
    int rc = ISequentialFile_read_byte(file, &c);
    if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_read_byte(file, &c)");
    buffer[i] = static_cast<char>(c);
    if (c == 0) return 0;
  }
  // The room ran out before a NUL came: the last character gives way to a terminator, so the
  // buffer is still a valid text, and the file stands in the middle of the string.
  buffer[size - 1] = 0;
  return LE_FAIL(-1, "string ends within its buffer");
}

int _read_string(ISequentialFile* file, char** text) {
  if (text == nullptr) return LE_FAIL(LE_INVALID_POINTER, "text != NULL");
  *text = nullptr;
  // The length is known only once the NUL arrives, so the text is gathered here and then copied at
  // its exact size. The caller frees the copy.
  char buffer[INDEX_STRING_MAX];
  int rc = _read_string_buf(file, buffer, INDEX_STRING_MAX);
  if (rc != 0) return rc;
  *text = strdup(buffer);
  if (*text == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "strdup(buffer)");
  return 0;
}

int _read_string_array(ISequentialFile* file, List* list) {
  int32_t n = 0;
  int rc = _read_long(file, &n);
  if (rc != 0) return LE_FAIL_CALL(rc, "_read_long(file, &count)");
  // A lying count ends at the file's end: every string read is at least its NUL.
  for (int32_t i = 0; i < n; ++i) {
    char* text = nullptr;
    rc = _read_string(file, &text);
    if (rc != 0) return rc;
    // A text the list takes is left to the list; a refused one is still ours and is freed here.
    // Strings added before a failure stay in the list.
    if (ListAdd(list, text) != 0) {
      std::free(text);
      return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(list, text)");
    }
  }
  return 0;
}

int _read_column_def(ISequentialFile* file, TZ_COLUMN_DEF* d) {
  // All six items go into locals first, so a failed read leaves d as it was. The full-size name
  // buffer also consumes an overlong name to its NUL, without which the numbers after it would be
  // read from the wrong place.
  char name[INDEX_STRING_MAX];
  int32_t type = 0, size = 0, digits = 0, nulls = 0, row_id = 0;
  int rc = _read_string_buf(file, name, INDEX_STRING_MAX);
  if (rc != 0) return rc;
  rc = _read_long(file, &type);
  if (rc == 0) rc = _read_long(file, &size);
  if (rc == 0) rc = _read_long(file, &digits);
  if (rc == 0) rc = _read_long(file, &nulls);
  if (rc == 0) rc = _read_long(file, &row_id);
  if (rc != 0) return LE_FAIL_CALL(rc, "_read_column_def(file, definition)");
  estrncpy(d->column_name, name, sizeof d->column_name);
  d->tze_type = type;
  d->size = size;
  // Stored as 32 bits but held in 16: -1 comes back as -1, while 0x10003 would become 3.
  d->decimal_digits = static_cast<int16_t>(digits);
  d->nulls_allowed = nulls;
  d->row_id_type = static_cast<int16_t>(row_id);
  return 0;
}

// Unlike _read_column_def this fills the caller's structure directly, so after a failure some of
// its fields may already have changed.
int _read_envelope(ISequentialFile* file, LE_ENVELOPE* e) {
  int rc = _read_lfloat(file, &e->minx);
  if (rc == 0) rc = _read_lfloat(file, &e->miny);
  if (rc == 0) rc = _read_lfloat(file, &e->maxx);
  if (rc == 0) rc = _read_lfloat(file, &e->maxy);
  if (rc != 0) return LE_FAIL_CALL(rc, "_read_envelope(file, envelope)");
  return 0;
}

int32_t trie_int(const unsigned char* b) {
  // Each byte is widened to unsigned before its shift, which keeps a top byte of 0x80 or more from
  // being shifted into a sign bit. Reading bytewise also asks no alignment of b.
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// The client library's coder writes exactly this form (sign bit 0x40 in the first byte, groups of the magnitude
// least significant first).
unsigned char* _TZS_encode_varINT64(int64_t value, unsigned char* position) {
  return TZS_encode_varINT64(value, position);
}

void mangle_index_name(char* name) {
  const size_t length = std::strlen(name);
  // A shortened name has 10 + 8 = 18 characters, so shortening it again changes nothing.
  if (length <= 18) return;
  uint32_t b[4] = {0, 0, 0, 0};
  // Checksum byte k adds up every fourth character from position 10 + k, the j-th one shifted left
  // by j, modulo 256. For ADDRESS_POINTS_IDXX byte 0 takes I, _ and X: 0x49 + 0xBE + 0x60 = 0x167,
  // which leaves 67, the first two digits of 67e0dc03.
  for (size_t k = 0; k < 4; ++k) {
    for (size_t j = 0, p = 10 + k; p < length; ++j, p += 4) {
      const uint32_t c = static_cast<unsigned char>(name[p]);
      b[k] = (b[k] + ((c << (j % 32)) & 0xFF)) & 0xFF;
    }
  }
  const uint32_t value = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  // Eight digits and the NUL end at index 18, within the at least 19 characters the name had, so
  // the buffer needs no extra room.
  std::snprintf(name + 10, 9, "%08x", value);
}

void mangle_qualified_index_name(IDBEnv* environment, char* name) {
  // Without an environment the qualifier is neither counted nor changed: in
  // owner.ADDRESS_POINTS_IDXX just the 19 characters after the dot are measured.
  if (environment == nullptr) {
    char* last = std::strrchr(name, '.');
    mangle_index_name(last != nullptr ? last + 1 : name);
    return;
  }
  char database[TZ_NAME_TABLE_LEN] = "", owner[TZ_NAME_TABLE_LEN] = "", table[TZ_NAME_TABLE_LEN] = "",
       column[TZ_NAME_TABLE_LEN] = "";
  IDBEnv_table_parse_qualified_name(environment, name, database, owner, table, column, 0);
  mangle_index_name(table);
  IDBEnv_table_make_qualified_name(environment, database, owner, table, column, name);
}

// The tokens point into text, so it must outlive them.
int comma_tokenize(char* text, char** tokens, int max_tokens, int* count) {
  return Tokenize(text, tokens, max_tokens, count, ',', 0, 0, 0, 0, ' ');
}

// The property count and array go unused and therefore have no names. Every return after
// Buffer_init passes through Buffer_done.
int _IDBEnv_open_booster_storage(IDBEnv* environment, int, LE_PROPERTY**, const char* locator_name, int mode,
                                 IStorage** storage) {
  Buffer name;
  Buffer_init(&name);
  int rc = Buffer_add(&name, locator_name);
  if (rc != 0) {
    Buffer_done(&name);
    return LE_FAIL_CALL(rc, "Buffer_add(&name, locator_name)");
  }
  if (storage == nullptr) {
    Buffer_done(&name);
    return LE_FAIL(LE_INVALID_POINTER, "storage != NULL");
  }
  IStorageManager* manager = nullptr;
  rc = IDBEnv_query_interface(environment, &IID_IStorageManager, reinterpret_cast<void**>(&manager));
  if (rc != 0) {
    Buffer_done(&name);
    return LE_FAIL_CALL(rc, "IDBEnv_query_interface(environment, IID_IStorageManager)");
  }
  rc = IStorageManager_open_storage(manager, Buffer_get(&name), mode, storage);
  if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorageManager_open_storage(manager, name, mode, storage)");
  // The manager is needed for the open alone and is released whether or not that worked; an opened
  // storage belongs to the caller.
  addrfind::release(manager);
  Buffer_done(&name);
  return rc;
}

// large_objects.cpp: large-object columns in their bytea/text form: values are staged in the record and
// travel as ordinary column values, so no server-side object, descriptor or handle exists.
#include "core/large_objects.h"

#include <cstdlib>
#include <cstring>

#include "core/cli_record.h"
#include "tze/tze_errors.h"

namespace {

// Moves a large value between two buffers of one record: data, the caller's bytes, and lo_pointer,
// the buffer that is bound to a parameter or filled from a fetched row. To write, allocate the
// record, set data and data_len, then call db_cli_lo_create, which copies into lo_pointer for the
// bind. To read, db_cli_lo_get_value fills lo_pointer and db_cli_lo_create in a read mode copies
// it to data. A pointer_len of SQL_NULL_DATA marks NULL throughout, which keeps it apart from an
// empty value of length 0.
constexpr int16_t kSpecSize = 8;       // mode and column name length
constexpr int16_t kPointerSize = 4096; // initial value buffer; grows with the value
constexpr int16_t kStatusSize = 8;     // the object size as a 64-bit count

// Enlarges to exactly the needed size and keeps the contents. On failure the old buffer and
// capacity stay valid and owned by the record. Callers ask for at least 1 byte, since realloc with
// 0 may return null.
bool grow(unsigned char** buf, SQLLEN* cap, SQLLEN need) {
  if (*buf != nullptr && *cap >= need) return true;
  void* p = std::realloc(*buf, size_t(need));
  if (p == nullptr) return false;
  *buf = static_cast<unsigned char*>(p);
  *cap = need;
  return true;
}

}  // namespace

extern "C" {

int db_cli_lo_get_info(int item, int16_t* size) {
  switch (item) {
    case DB_LO_INFO_SPEC_SIZE: *size = kSpecSize; return 0;
    case DB_LO_INFO_POINTER_SIZE: *size = kPointerSize; return 0;
    case DB_LO_INFO_STATUS_SIZE: *size = kStatusSize; return 0;
    default: return TZE_INVALID_PARAM_VALUE;
  }
}

// The record must come zero-filled, because its buffer pointers and sizes are read here before
// they are set. Buffers allocated before a failure stay in the record for db_cli_lo_free.
int db_cli_lo_allocate(_DB_InstanceRecord* conn, _DB_CliLoRecord* lo, int mode) {
  db_cli_init(conn, &lo->stmt);
  int status = db_cli_allocate(&lo->stmt);
  if (status != 0) return status;
  lo->hdbc = lo->stmt.hdbc;
  lo->hstmt = lo->stmt.hstmt;
  // -1 means no value. It overwrites an earlier length, so a writer sets data_len after this call.
  lo->data_len = -1;
  if (mode != DB_LO_CREATE && mode != DB_LO_CREATE_APPEND) return 0;
  int16_t size = 0;
  db_cli_lo_get_info(DB_LO_INFO_SPEC_SIZE, &size);
  if (lo->spec_size < size) {
    void* p = std::realloc(lo->create_spec, size_t(size));
    if (p == nullptr) return TZE_OUT_OF_SVMEM;
    lo->create_spec = static_cast<unsigned char*>(p);
    lo->spec_size = size;
  }
  std::memset(lo->create_spec, 0, size_t(lo->spec_size));
  std::memcpy(lo->create_spec, &mode, sizeof mode);
  std::memcpy(lo->create_spec + sizeof mode, &lo->column_name_len, sizeof lo->column_name_len);
  lo->spec_len = lo->spec_size;
  db_cli_lo_get_info(DB_LO_INFO_POINTER_SIZE, &size);
  if (!grow(&lo->lo_pointer, &lo->pointer_size, size)) return TZE_OUT_OF_SVMEM;
  lo->pointer_len = SQL_NULL_DATA;
  return 0;
}

int db_cli_lo_create(_DB_CliLoRecord* lo, int mode) {
  lo->mode = mode;
  if (mode == DB_LO_CREATE || mode == DB_LO_CREATE_APPEND) {
    lo->open_flag = 1;
    // No value is staged as NULL; an empty value goes on below with length 0 and a one-byte
    // buffer.
    if (lo->data == nullptr || lo->data_len == -1) {
      lo->pointer_len = SQL_NULL_DATA;
      lo->object_size = 0;
      return 0;
    }
    SQLLEN n = lo->data_len;
    if (!grow(&lo->lo_pointer, &lo->pointer_size, n > 0 ? n : 1)) return TZE_OUT_OF_SVMEM;
    if (n > 0) std::memcpy(lo->lo_pointer, lo->data, size_t(n));
    lo->pointer_len = n;
    lo->object_size = int(n);
    return 0;
  }

  // NULL is copied out as zero bytes, so data alone looks like an empty value; pointer_len still
  // tells them apart.
  SQLLEN n = lo->pointer_len == SQL_NULL_DATA || lo->lo_pointer == nullptr ? 0 : lo->pointer_len;
  if (lo->pointer_len != SQL_NULL_DATA) lo->open_flag = 1;
  // The value, then zeros over the rest of the old contents, so a shorter value leaves nothing stale behind.
  SQLLEN need = n + 1;
  SQLLEN old_len = lo->data_len > 0 ? lo->data_len : 0;
  if (lo->data == nullptr || lo->data_capacity < need) {
    void* p = std::realloc(lo->data, size_t(need));
    if (p == nullptr) return TZE_OUT_OF_SVMEM;
    lo->data = static_cast<char*>(p);
    lo->data_capacity = need;
  }
  if (n > 0) std::memcpy(lo->data, lo->lo_pointer, size_t(n));
  // Example: 5 bytes replacing 10 give need 6 and clear 11, so bytes 5 to 10 become zero. On first
  // use clear equals need, and just the terminator is written. The next line keeps the range
  // inside the buffer.
  SQLLEN clear = old_len + 1 > need ? old_len + 1 : need;
  if (clear > lo->data_capacity) clear = lo->data_capacity;
  std::memset(lo->data + n, 0, size_t(clear - n));
  lo->data_len = n;
  lo->object_size = int(n);
  if (lo->status == nullptr) {
    lo->status = static_cast<unsigned char*>(std::calloc(1, kStatusSize));
    if (lo->status == nullptr) return TZE_OUT_OF_SVMEM;
    lo->status_size = kStatusSize;
  }
  int64_t size64 = n;
  std::memcpy(lo->status, &size64, sizeof size64);
  lo->status_len = kStatusSize;
  return 0;
}

int db_cli_lo_get_value(_DB_CliLoRecord* lo, _DB_CliRecord* rec, SQLUSMALLINT column) {
  // The value's length first, so the buffer grows once and the value is copied once.
  unsigned char probe = 0;
  SQLLEN total = 0;
  // A zero-length read makes ODBC report the full length without consuming data, so the second
  // read starts at the first byte.
  int rc = db_cli_get_data(rec, column, SQL_C_BINARY, &probe, 0, &total);
  if (rc == -4) total = 0;  // an empty value was read whole by the probe
  else if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
  if (total == SQL_NULL_DATA) {
    lo->pointer_len = SQL_NULL_DATA;
    return 0;
  }
  if (total < 0) total = 0;
  if (!grow(&lo->lo_pointer, &lo->pointer_size, total > 0 ? total : 1)) return TZE_OUT_OF_SVMEM;
  SQLLEN ind = 0;
  if (total > 0) {
    rc = db_cli_get_data(rec, column, SQL_C_BINARY, lo->lo_pointer, lo->pointer_size, &ind);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
  }
  lo->pointer_len = total;
  return 0;
}

// Buffers are kept, so the record can take the next row's value.
int db_cli_lo_close(_DB_CliLoRecord* lo) {
  lo->open_flag = 0;
  return 0;
}

// The record itself is freed too, so it must come from the heap. Pass free_data 0 when data
// belongs to the caller.
int db_cli_lo_free(_DB_CliLoRecord* lo, int free_data) {
  if (lo == nullptr) return 0;
  db_cli_free(&lo->stmt);
  std::free(lo->status);
  if (free_data) std::free(lo->data);
  std::free(lo->create_spec);
  std::free(lo->lo_pointer);
  std::free(lo);
  return 0;
}
}

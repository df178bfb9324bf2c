// name_compare.cpp: identifier comparison, registered and pseudo column properties, conversion pools.
// A pool that cannot grow reports -12: handing out a text of '?' marks would put garbage (or parameter
// markers) into SQL as if the conversion had worked.
#include "core/name_compare.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// Compares identifiers, gives the buffers that column types need, describes the columns computed
// from a shape, and converts text between wide and narrow form. Comparison follows the shared
// naming rules. Conversions write into numbered slots of two pools in the connection record:
// S_alloc_wstr_pool or S_alloc_astr_pool makes the slot large enough, then the text is written
// into it. A returned pointer holds until its slot is used again or the pools are freed. The order
// of the names below matters, because db_describe_pseudo_shape_columns chooses column properties
// by position in this array.
extern "C" const char* const DB_ShapeAttrFunctions[13] = {
    "ST_NumPoints", "TZ_TzeEntity", "TZ_Xmin", "TZ_Xmax", "TZ_Ymin", "TZ_Ymax", "TZ_Zmin",
    "TZ_Zmax",      "TZ_Mmin",      "TZ_Mmax", "TZ_Area", "TZ_Length", "TZ_Anno_Text"};

namespace {

// At -1 nothing is made to fail; 0 fails the next pool allocation; a positive number lets that
// many through first.
std::atomic<int> g_fail_after{-1};

// The pools' allocator, with the test hook of db_pool_test_fail_alloc_after.
void* pool_alloc(void* old, size_t bytes, bool zero) {
  // With 2 stored, two allocations pass and the third returns null. The counter then goes back to
  // -1, so one arming causes one failure.
  int left = g_fail_after.load();
  if (left == 0) {
    g_fail_after.store(-1);
    return nullptr;
  }
  if (left > 0) g_fail_after.store(left - 1);
  if (old != nullptr) return std::realloc(old, bytes);
  return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

// Clears the whole definition first, so fields not set here are zero and nothing survives from an
// earlier use of the same record.
void set_def(_DB_ColumnDefinition* def, const char16_t* name, int type, int size, int nulls) {
  std::memset(def, 0, sizeof(*def));
  // The name keeps at most 31 units; the explicit terminator ends it even when the source fills
  // all of them.
  TZS_wstrncpy(def->name, name, 31);
  def->name[31] = 0;
  def->type = type;
  def->size = size;
  def->digits = 0;
  def->nulls = nulls;
  def->rowid_type = 3;
}

// Grows one pool; T is char16_t or char. Nothing changes unless every allocation succeeded.
template <typename T>
int grow_pool(int* count, T*** slots, int** caps, int n, int size) {
  // Slots are numbered from 1, so slot n is element n - 1 in both arrays.
  if (n < 1) return TZE_INVALID_PARAM_VALUE;
  if (size < 1) size = 1;
  if (n <= *count) {
    // Capacities count elements, not bytes. A slot that is already large enough keeps its buffer
    // and is not shrunk.
    if ((*caps)[n - 1] >= size) return 0;
    T* bigger = static_cast<T*>(pool_alloc((*slots)[n - 1], static_cast<size_t>(size) * sizeof(T), false));
    // A failed realloc leaves the old block alive, so the slot still points at its old text and
    // its capacity is still true.
    if (bigger == nullptr) return TZE_OUT_OF_SVMEM;
    (*slots)[n - 1] = bigger;
    (*caps)[n - 1] = size;
    return 0;
  }
  // First use makes ten slots at once, even when slot 3 is wanted; later growth goes exactly to n.
  int target = (*count == 0 && n < 10) ? 10 : n;
  // Both tables start zeroed, so the cleanup below can pass slots that were never reached to free
  // as null.
  T** new_slots = static_cast<T**>(pool_alloc(nullptr, static_cast<size_t>(target) * sizeof(T*), true));
  int* new_caps = static_cast<int*>(pool_alloc(nullptr, static_cast<size_t>(target) * sizeof(int), true));
  bool ok = new_slots != nullptr && new_caps != nullptr;
  for (int i = *count; ok && i < target; ++i) {
    // Just the requested slot takes the larger size. Slots created on the way to it get 1024
    // elements.
    int cap = (i == n - 1 && size > 1024) ? size : 1024;
    new_slots[i] = static_cast<T*>(pool_alloc(nullptr, static_cast<size_t>(cap) * sizeof(T), true));
    new_caps[i] = cap;
    ok = new_slots[i] != nullptr;
  }
  if (!ok) {
    if (new_slots != nullptr)
      for (int i = *count; i < target; ++i) std::free(new_slots[i]);
    std::free(new_slots);
    std::free(new_caps);
    return TZE_OUT_OF_SVMEM;
  }
  // Existing buffers move over by pointer, so texts handed out earlier stay valid when the pool
  // gets more slots. Only the two old tables are freed.
  for (int i = 0; i < *count; ++i) {
    new_slots[i] = (*slots)[i];
    new_caps[i] = (*caps)[i];
  }
  std::free(*slots);
  std::free(*caps);
  *slots = new_slots;
  *caps = new_caps;
  *count = target;
  return 0;
}

template <typename T>
void free_pool(int* count, T*** slots, int** caps) {
  // Leaves an empty pool that can grow again; a second call finds null tables and frees nothing.
  for (int i = 0; *slots != nullptr && i < *count; ++i) std::free((*slots)[i]);
  std::free(*slots);
  std::free(*caps);
  *slots = nullptr;
  *caps = nullptr;
  *count = 0;
}

}  // namespace

extern "C" {

// Returns 0 for equal and 1 for different, with no ordering, so it can't drive a sort. Two null
// names are equal; null against a name is not.
int db_compare_names(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return db_name_equal(conn, a, b) ? 0 : 1;
}

// Compares raw text up to n units: quotes count as ordinary characters here, unlike in
// db_compare_names.
int db_compare_partial_names(_DB_InstanceRecord*, const char16_t* a, const char16_t* b, size_t n) {
  return TZS_wstrncasecmp(a, b, n);
}

int db_compare_wnames(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b) {
  return db_compare_names(conn, a, b);
}

int S_get_case_sensitivity(_DB_InstanceRecord*, int* flag) {
  if (flag != nullptr) *flag = 0;
  return 0;
}

int db_map_dbtype_and_dbsize(int column_type, int size, int* buffer_length, int* c_type) {
  // Sizes of text types include the terminator: type 5 with size 20 needs 21, type 14 with size 10
  // needs (10 + 1) * 4 = 44. An unknown type returns before either output is written.
  int len, type;
  switch (column_type) {
    case 1: len = 2; type = 5; break;
    case 2: case 9: case 10: len = 4; type = 4; break;
    case 3: len = 4; type = 7; break;
    case 4: len = 8; type = 8; break;
    case 5: len = size + 1; type = -8; break;
    case 6: case 13: len = 60000; type = -2; break;
    case 7: len = 16; type = 11; break;
    case 8: len = 4; type = -2; break;
    case 11: len = 8; type = -25; break;
    case 12: len = 39; type = -8; break;
    case 14: len = (size + 1) * 4; type = 1; break;
    default: return TZE_INVALID_COLUMN_TYPE;
  }
  if (buffer_length != nullptr) *buffer_length = len;
  if (c_type != nullptr) *c_type = type;
  return 0;
}

// A name that is neither of the two leaves all outputs as they were, and nothing is returned to
// say so; the caller must set them beforehand.
void db_set_tze_col_info(_DB_InstanceRecord* conn, const char16_t* item, int int64_types,
                         _DB_ColumnDefinition* def, int* buffer_length, int* c_type) {
  if (item == nullptr || def == nullptr || buffer_length == nullptr || c_type == nullptr) return;
  if (db_compare_names(conn, item, u"TZ_ROW_ID") == 0) {
    set_def(def, item, 2, 10, 0);
    *buffer_length = 4;
    *c_type = 4;
  } else if (db_compare_names(conn, item, u"TZE_STATE_ID") == 0) {
    // The column type follows int64_types, but the buffer is the 8-byte one in both cases.
    set_def(def, item, int64_types != 0 ? 11 : 4, 10, 0);
    *buffer_length = 8;
    *c_type = -25;
  }
}

// Matches by prefix, ignoring case, so "st_numpoints(g)" counts with its argument list attached.
int db_column_is_shape_attribute(_DB_InstanceRecord*, const char16_t* item) {
  if (item == nullptr) return 0;
  for (const char* fn : DB_ShapeAttrFunctions)
    if (TZS_wa_strncasecmp(item, fn, std::strlen(fn)) == 0) return 1;
  return 0;
}

int db_describe_pseudo_shape_columns(_DB_InstanceRecord*, int index, const char16_t* item,
                                     _DB_ColumnDefinition* def, int* buffer_lengths, int* c_types, int* flags) {
  if (item == nullptr || def == nullptr) return TZE_FAILURE;
  int which = -1;
  for (int i = 0; i < 13 && which < 0; ++i)
    if (TZS_wa_strncasecmp(item, DB_ShapeAttrFunctions[i], std::strlen(DB_ShapeAttrFunctions[i])) == 0) which = i;
  if (which < 0) return TZE_FAILURE;
  int len, type;
  // Positions 0 to 5 can't be null, the later ones can. "tz_area(shape)" is position 10: type 4, 8
  // bytes, nullable.
  if (which <= 1) {
    set_def(def, item, 2, 10, 0);
    len = 4;
    type = 4;
  } else if (which <= 5) {
    set_def(def, item, 4, 19, 0);
    len = 8;
    type = 8;
  } else if (which <= 11) {
    set_def(def, item, 4, 19, 1);
    len = 8;
    type = 8;
  } else {
    set_def(def, item, 5, 256, 1);
    len = 256;
    type = 1;
  }
  // The arrays are written at the caller's index, so they must reach that far. The flag is OR-ed
  // in, which keeps bits set for other columns.
  if (buffer_lengths != nullptr) buffer_lengths[index] = len;
  if (c_types != nullptr) c_types[index] = type;
  if (flags != nullptr) *flags |= 0x1;
  return 0;
}

// Without a connection or a callback the table counts as not registered.
int db_get_reg_cols_list(_DB_InstanceRecord* conn, const char16_t* table, _TZ_RegisteredColumn** list,
                         int16_t* count) {
  if (conn == nullptr || conn->callbacks.registered_column_get_list == nullptr) return TZE_TABLE_NOREGISTERED;
  return conn->callbacks.registered_column_get_list(conn->callbacks.server, table, list, count);
}

int db_get_num_cols_from_dbms_types(_DB_InstanceRecord*, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

// The id becomes part of the keyset, session and standalone log table names, so it must be set
// before those are built.
void db_set_tze_id(_DB_InstanceRecord* conn, int id) {
  if (conn != nullptr) conn->process_id = id;
}

// Hands out the address of a field inside the record: the handle lasts as long as the connection
// and is not freed on its own.
int db_get_string_pool_handle(_DB_InstanceRecord* conn, _DB_SQLStringNode** handle) {
  if (conn == nullptr || handle == nullptr) return TZE_INVALID_POINTER;
  *handle = &conn->sql_pool;
  return 0;
}

int S_alloc_wstr_pool(_DB_InstanceRecord* conn, int n, int size) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return grow_pool(&conn->wstr_pool_count, &conn->wstr_pool, &conn->wstr_pool_caps, n, size);
}

int S_alloc_astr_pool(_DB_InstanceRecord* conn, int n, int size) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return grow_pool(&conn->astr_pool_count, &conn->astr_pool, &conn->astr_pool_caps, n, size);
}

int db_towstr(_DB_InstanceRecord* conn, const char* text, int n, char16_t** out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  if (conn == nullptr || text == nullptr) return TZE_INVALID_POINTER;
  // Allows one wide unit per byte plus the terminator; 2000 bytes ask for 2001 units.
  int size = static_cast<int>(std::strlen(text)) + 1;
  int rc = S_alloc_wstr_pool(conn, n, size);
  if (rc != 0) return rc;
  TZS_WCharsFromAChars(conn->wstr_pool[n - 1], text, static_cast<size_t>(conn->wstr_pool_caps[n - 1]));
  *out = conn->wstr_pool[n - 1];
  return 0;
}

int db_toastr(_DB_InstanceRecord* conn, const char16_t* text, int n, char** out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  if (conn == nullptr || text == nullptr) return TZE_INVALID_POINTER;
  // Allows two bytes per wide unit plus the terminator; three units ask for 7 bytes.
  int size = static_cast<int>(TZS_wstrlen(text)) * 2 + 1;
  int rc = S_alloc_astr_pool(conn, n, size);
  if (rc != 0) return rc;
  TZS_awstrncpy(conn->astr_pool[n - 1], text, static_cast<size_t>(conn->astr_pool_caps[n - 1]));
  *out = conn->astr_pool[n - 1];
  return 0;
}

// Returns null on failure and leaves the code in xerr. Success does not clear an older code there.
char16_t* TOWSTR(_DB_InstanceRecord* conn, const char* text, int n) {
  char16_t* out = nullptr;
  int rc = db_towstr(conn, text, n, &out);
  if (rc != 0 && conn != nullptr) conn->xerr.code = rc;
  return out;
}

char* TOASTR(_DB_InstanceRecord* conn, const char16_t* text, int n) {
  char* out = nullptr;
  int rc = db_toastr(conn, text, n, &out);
  if (rc != 0 && conn != nullptr) conn->xerr.code = rc;
  return out;
}

void db_pool_test_fail_alloc_after(int after) { g_fail_after.store(after); }

// Every pointer returned by TOWSTR or TOASTR for this connection is dead after this call.
void db_free_string_pools(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  free_pool(&conn->wstr_pool_count, &conn->wstr_pool, &conn->wstr_pool_caps);
  free_pool(&conn->astr_pool_count, &conn->astr_pool, &conn->astr_pool_caps);
}
}

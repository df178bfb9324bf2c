// row.cpp: Row, the engine's typed row: its object layout and tables, building from definitions, descriptions or a
// client stream, binding to a stream's fetches or writes, values read, stored, rendered and converted.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "placecore/le_row.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_string.h"

namespace {

// This library's live references and mutex: file-local, so that every component library keeps its own pair.
int32_t g_LibraryRefCount = 0;
// Stays null until library_startup hands its address to the shared startup code, so code that can
// run earlier has to cope with null.
TZS_MUTEX g_LibraryMutex = nullptr;

// Filled on demand: Row_IUnknown_query_interface passes the fill function, this array and the flag
// below to the shared lookup. The size, g_Row_Member_Count and the entries written by the fill
// function must change together.
CO_MEMBER_ENTRY g_Row_Member_Array[3];
const int32_t g_Row_Member_Count = 3;
int g_Row_Member_Array_Initialized = 0;

// Byte distance from the start of a Row to each interface pointer. row_of subtracts it and the
// creators add it; the two assertions below stop the build if the fields of Row move away from
// this layout.
const int32_t kIRowOffset = CO_INTERFACE_OFFSET(0);
const int32_t kITzeRowOffset = CO_INTERFACE_OFFSET(1);
static_assert(offsetof(Row, irow_vtbl) == sizeof(CO_OBJECT_HEADER));
static_assert(offsetof(Row, itzerow_vtbl) == sizeof(CO_OBJECT_HEADER) + sizeof(void*));

// IUnknown has offset 0 because the object header begins with its table, so a pointer to the row
// is also its IUnknown.
void Row_init_membermap_function() {
  g_Row_Member_Array[0] = CO_MEMBER_ENTRY{IID_IUNKNOWN, 0};
  g_Row_Member_Array[1] = CO_MEMBER_ENTRY{IID_IRow, kIRowOffset};
  g_Row_Member_Array[2] = CO_MEMBER_ENTRY{IID_ITzeRow, kITzeRowOffset};
}

// Undoes the step from row to interface pointer. The offset must belong to the interface given:
// with the other one the result points eight bytes off on a 64-bit build, and nothing here detects
// it.
Row* row_of(void* interface, int32_t offset) { return reinterpret_cast<Row*>(static_cast<char*>(interface) - offset); }

// ---- Renderers ----

int render_none(const void*, char* b, int s, const TZ_COLUMN_DEF*, char) {
  // A size of 0 leaves the buffer untouched, since there is no room even for the terminator.
  if (s > 0) b[0] = 0;
  return 0;
}
int render_small(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  std::snprintf(b, static_cast<size_t>(s), "%d", *static_cast<const int16_t*>(v));
  return 0;
}
int render_int(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  // The digits as "%ld" prints them, without the printf machinery: a table locator renders every integer column of
  // every candidate row.
  if (s <= 0) return 0;
  // The longest 32-bit integer, -2147483648, has 11 characters, so to_chars has room for every
  // value.
  char text[16];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, *static_cast<const int32_t*>(v));
  // to_chars writes no terminator, so one byte is held back for it. With a size of 4, 12345 is cut
  // to "123".
  const size_t n = ec == std::errc() ? std::min(static_cast<size_t>(end - text), static_cast<size_t>(s - 1)) : 0;
  std::memcpy(b, text, n);
  b[n] = '\0';
  return 0;
}
int render_int64(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  std::snprintf(b, static_cast<size_t>(s), "%lld", static_cast<long long>(*static_cast<const int64_t*>(v)));
  return 0;
}
// "%.*f" with the column's digits; trailing zeros after the decimal point and a bare point are removed.
int render_real(double value, char* b, int s, const TZ_COLUMN_DEF* d, char point) {
  // Large enough for the biggest double, which has 309 digits before the point; snprintf cuts what
  // a great number of decimals adds beyond that.
  char text[512];
  // Without a definition the number is rounded to a whole one.
  std::snprintf(text, sizeof text, "%.*f", d != nullptr ? d->decimal_digits : 0, value);
  // Replaces a '.' that was printed. If the C library already wrote the locale's own point, strchr
  // finds no '.' and the text stands as it is.
  if (point != '.') {
    char* p = std::strchr(text, '.');
    if (p != nullptr) *p = point;
  }
  estrncpy(b, text, s);
  // With four decimals 1.5 is printed as "1.5000" and becomes "1.5", while 2 goes from "2.0000"
  // over "2." to "2". A text without a point is left alone, so 100 printed with no decimals keeps
  // its zeros.
  char* last = std::strrchr(b, point);
  if (last != nullptr) {
    char* end = b + std::strlen(b);
    while (end > last + 1 && end[-1] == '0') *--end = 0;
    if (end == last + 1) *last = 0;
  }
  return 0;
}
int render_float(const void* v, char* b, int s, const TZ_COLUMN_DEF* d, char point) {
  return render_real(static_cast<double>(*static_cast<const float*>(v)), b, s, d, point);
}
int render_double(const void* v, char* b, int s, const TZ_COLUMN_DEF* d, char point) {
  return render_real(*static_cast<const double*>(v), b, s, d, point);
}
// Narrow text is UTF-8: cut at a whole character; a text that cannot be carried fails.
int render_string(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  // Unlike the integer renderers, this one fails when there is no room at all.
  return s > 0 && TZS_utf8_copy_chars(b, static_cast<size_t>(s), static_cast<const char*>(v), -1) == 0 ? 0 : -1;
}
int render_nstring(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  if (s <= 0) return -1;
  int rc = TZS_wstr_to_utf8_exact(b, static_cast<size_t>(s), static_cast<const char16_t*>(v), -1);
  if (rc == TZE_BUFFER_TOO_SMALL) return 0;  // kept as far as whole characters fit, as any rendering is cut
  return rc == 0 ? 0 : -1;
}
int render_blob(const void*, char* b, int s, const TZ_COLUMN_DEF*, char) {
  // Stands in for the content, which is not rendered; no byte of the blob is read.
  estrncpy(b, "blob", s);
  return 0;
}
// A date as "YYYY-MM-DD HH:MM:SS" from the client library's record.
int render_date(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  const auto* t = static_cast<const TZ_DATE*>(v);
  char text[64];
  // The record counts years from 1900 and months from 0, so year 124, month 0, day 5 prints as
  // 2024-01-05.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                t->tm_hour, t->tm_min, t->tm_sec);
  estrncpy(b, text, s);
  return 0;
}
int render_shape(const void* v, char* b, int s, const TZ_COLUMN_DEF*, char) {
  // "0x", eight digits and the terminator take 11 bytes. A smaller buffer is refused, because a
  // cut address would read as a different one.
  if (s < 11) return -1;
  const auto* shape = static_cast<const LE_SHAPE*>(v);
  // Prints the low 32 bits of the native pointer, so on a 64-bit build the text is a hint for a
  // person and no unique key. A null shape gives 0x00000000.
  std::snprintf(b, static_cast<size_t>(s), "0x%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(shape != nullptr ? shape->native : nullptr)));
  return 0;
}

// ---- Converters (21 cells) ----

// A number of one type as another (a real narrowed to float where the cell asks for one).
template <class From, class To>
int number_as(const void* v, void* d, const TZ_COLUMN_DEF*, char) {
  *static_cast<To*>(d) = static_cast<To>(*static_cast<const From*>(v));
  return 0;
}
// These names fill the cells of g_ConversionFunctions. Widening keeps the value, but il2fs can
// round: a float has 24 significant bits, so 16777217 becomes 16777216.
constexpr auto is2il = number_as<int16_t, int32_t>;
constexpr auto is2fs = number_as<int16_t, float>;
constexpr auto is2fl = number_as<int16_t, double>;
constexpr auto is2i64 = number_as<int16_t, int64_t>;
constexpr auto il2fs = number_as<int32_t, float>;
constexpr auto il2fl = number_as<int32_t, double>;
constexpr auto il2i64 = number_as<int32_t, int64_t>;
constexpr auto fs2fl = number_as<float, double>;
constexpr auto fl2fs = number_as<double, float>;
// Text of at most 127 characters through the source type's renderer.
template <int (*Render)(const void*, char*, int, const TZ_COLUMN_DEF*, char)>
int to_text(const void* v, void* d, const TZ_COLUMN_DEF* def, char p) {
  // The limit of 128 bytes includes the terminator and does not depend on the target column;
  // Row_set_value later cuts the text to the column's own size.
  return Render(v, static_cast<char*>(d), 128, def, p);
}
constexpr auto is2s = to_text<render_small>;
constexpr auto il2s = to_text<render_int>;
constexpr auto fs2s = to_text<render_float>;
constexpr auto fl2s = to_text<render_double>;
constexpr auto i642s = to_text<render_int64>;
constexpr auto ns2s = to_text<render_nstring>;
// Wide text: rendered in a 128-byte scratch area, then widened from UTF-8.
template <int (*Render)(const void*, char*, int, const TZ_COLUMN_DEF*, char)>
int to_wide(const void* v, void* d, const TZ_COLUMN_DEF* def, char p) {
  char text[128];
  if (Render(v, text, sizeof text, def, p) != 0) return -1;
  return TZS_utf8_to_wstr_exact(static_cast<char16_t*>(d), 128, text, -1) == 0 ? 0 : -1;
}
// The source is text already, so no renderer is needed. It is first cut to 127 bytes at a whole
// character: 100 characters of two bytes each are reduced to 63.
int s2ns(const void* v, void* d, const TZ_COLUMN_DEF*, char) {
  char text[128];
  if (TZS_utf8_copy_chars(text, sizeof text, static_cast<const char*>(v), -1) != 0) return -1;
  return TZS_utf8_to_wstr_exact(static_cast<char16_t*>(d), 128, text, -1) == 0 ? 0 : -1;
}

// What one column type needs: how a stream reads it, how a stream writes it, and how it turns into
// text. The stream functions have different signatures and are kept under one neutral pointer
// type, so they must be cast back to their real type before a call.
struct TypeInfo {
  void (*get)(void);
  void (*set)(void);
  ROW_TO_STRING_FUNC render;
};

// A function pointer may be converted to another function pointer type and back, but it may be
// called only through its original type.
#define FN(f) reinterpret_cast<void (*)(void)>(&(f))
// Stream adapters of shapes and blobs, kept per column like the typed calls.
int stream_get_shape(TZ_STREAM* stream, int column, LE_SHAPE* shape) {
  return TZ_stream_get_shape(stream, column, static_cast<HxShape*>(shape->native));
}
int stream_set_shape(TZ_STREAM* stream, int column, LE_SHAPE* shape) {
  return TZ_stream_set_shape(stream, column, static_cast<const HxShape*>(shape->native));
}
// Replaces the content of the record with a copy of the stream's bytes. The old buffer is released
// first, so fetching row after row into one record does not pile up memory.
int stream_get_blob(TZ_STREAM* stream, int column, TZ_BLOB_INFO* blob) {
  if (blob->blob_buffer != nullptr) TZ_blob_free(blob);
  const void* data = nullptr;
  int32_t length = 0;
  int rc = TZ_stream_get_blob(stream, column, &data, &length);
  if (rc != 0) return rc;
  // An empty blob still gets one byte, so a null result from malloc can mean nothing but a failed
  // allocation.
  blob->blob_buffer = static_cast<char*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (blob->blob_buffer == nullptr) return LE_OUT_OF_MEMORY;
  if (length > 0) std::memcpy(blob->blob_buffer, data, static_cast<size_t>(length));
  blob->blob_length = length;
  return 0;
}

// Returns false and leaves the record untouched for a code it does not know, such as 9, 10, 12 or
// 13. calc_column_size accepts the same codes, and build refuses a column unless both do, so a new
// type has to be added to both.
bool type_info(int32_t type, TypeInfo* t) {
  switch (type) {
    // A column of type 0 has no stream functions and takes no room in the buffer; its text is
    // empty.
    case 0:
      *t = {nullptr, nullptr, render_none};
      return true;
    case 1:
      *t = {FN(TZ_stream_get_smallint), FN(TZ_stream_set_smallint), render_small};
      return true;
    case 2:
      *t = {FN(TZ_stream_get_integer), FN(TZ_stream_set_integer), render_int};
      return true;
    case 3:
      *t = {FN(TZ_stream_get_float), FN(TZ_stream_set_float), render_float};
      return true;
    case 4:
      *t = {FN(TZ_stream_get_double), FN(TZ_stream_set_double), render_double};
      return true;
    case 5:
      *t = {FN(TZ_stream_get_string), FN(TZ_stream_set_string), render_string};
      return true;
    case 6:
      *t = {FN(stream_get_blob), FN(TZ_stream_set_blob), render_blob};
      return true;
    case 7:
      *t = {FN(TZ_stream_get_date), FN(TZ_stream_set_date), render_date};
      return true;
    case 8:
      *t = {FN(stream_get_shape), FN(stream_set_shape), render_shape};
      return true;
    case 11:
      *t = {FN(TZ_stream_get_int64), FN(TZ_stream_set_int64), render_int64};
      return true;
    case 14:
      *t = {FN(TZ_stream_get_nstring), FN(TZ_stream_set_nstring), render_nstring};
      return true;
    default:
      return false;
  }
}
#undef FN

// Rounds up to a multiple of 8: 0 stays 0, 2 becomes 8, 9 becomes 16. Starting every slot on such
// a boundary lets numbers and handles be read in place through typed pointers.
int64_t round8(int64_t n) { return (n + 7) & ~static_cast<int64_t>(7); }

// ---- IUnknown and forwarders ----

int Row_done_instance(void* object);

int Row_IUnknown_query_interface(IUnknown* self, const GUID* iid, void** out) {
  return std_unknown_query_interface_loop(Row_init_membermap_function, &g_Row_Member_Array_Initialized, 0,
                                          g_Row_Member_Array, g_Row_Member_Count, self, iid, out, g_LibraryMutex);
}
int Row_IUnknown_add_ref(IUnknown* self) { return std_unknown_add_ref(self, &g_LibraryRefCount, g_LibraryMutex); }
// Passes Row_done_instance as the step that ends a row. That function gives up what the row owns
// but not the Row block itself, as the cleanup in create_instance shows by freeing the block
// separately.
int Row_IUnknown_release(IUnknown* self) {
  return std_unknown_release(self, self, Row_done_instance, &g_LibraryRefCount, g_LibraryMutex);
}
// Valid because the header, with its IUnknown table, is the first thing in a Row.
IUnknown* unknown_of(Row* r) { return reinterpret_cast<IUnknown*>(r); }

// Both interfaces forward to the one IUnknown of the row, so a row has a single reference count,
// whichever interface a reference was taken or released through.
int Row_IRow_query_interface(IRow* self, const GUID* iid, void** out) {
  return Row_IUnknown_query_interface(unknown_of(row_of(self, kIRowOffset)), iid, out);
}
int Row_IRow_add_ref(IRow* self) { return Row_IUnknown_add_ref(unknown_of(row_of(self, kIRowOffset))); }
int Row_IRow_release(IRow* self) { return Row_IUnknown_release(unknown_of(row_of(self, kIRowOffset))); }
int Row_ITzeRow_query_interface(ITzeRow* self, const GUID* iid, void** out) {
  return Row_IUnknown_query_interface(unknown_of(row_of(self, kITzeRowOffset)), iid, out);
}
int Row_ITzeRow_add_ref(ITzeRow* self) { return Row_IUnknown_add_ref(unknown_of(row_of(self, kITzeRowOffset))); }
int Row_ITzeRow_release(ITzeRow* self) { return Row_IUnknown_release(unknown_of(row_of(self, kITzeRowOffset))); }

// R accepts just an IRow pointer and T just an ITzeRow pointer; each subtracts its own offset.
Row* R(IRow* self) { return row_of(self, kIRowOffset); }
Row* T(ITzeRow* self) { return row_of(self, kITzeRowOffset); }

// num_columns is 0 until build sets it, so on a row that has not been built every index is
// refused.
bool bad_index(const Row* r, int16_t i) { return i < 0 || i >= r->num_columns; }

// ---- IRow ----

int Row_get_value(IRow* self, int16_t column, void** value) {
  Row* r = R(self);
  if (bad_index(r, column)) return LE_FAIL(LE_ROW_INVALID_COLUMN_INDEX, "column index in range");
  if (value == nullptr) return LE_FAIL(LE_INVALID_POINTER, "value != NULL");
  // A null column is reported by its own code with a null pointer. It is an ordinary outcome, so
  // callers test for LE_NULL_VALUE before they treat a code as an error.
  if (r->indicators[column] == LE_IND_NULL) {
    *value = nullptr;
    return LE_NULL_VALUE;
  }
  const int32_t type = r->columns[column].tze_type;
  // The result points into the row and is no copy: storing to the column changes what it shows,
  // and releasing the row ends it.
  void* slot = r->column_controls[column].buf_ptr;
  // Shape and blob slots hold the row's handles; the value is the handle.
  *value = (type == 8 || type == 6) ? *static_cast<void**>(slot) : slot;
  return 0;
}

// Stores through the slots that build laid out, so their addresses stay the same. The indicator is
// set last, which means that a store that fails leaves it as it was.
int Row_set_value(IRow* self, int16_t column, void* value) {
  Row* r = R(self);
  if (bad_index(r, column)) return LE_FAIL(LE_ROW_INVALID_COLUMN_INDEX, "column index in range");
  const TZ_COLUMN_DEF& c = r->columns[column];
  ROW_COLUMN_CONTROL& cc = r->column_controls[column];
  // A null shape becomes a nil shape that counts as a value. For other types only the indicator
  // changes and the old bytes stay in the slot, so a reader must look at the indicator first.
  if (value == nullptr) {
    if (c.tze_type == 8) {
      LE_shape_make_nil(*static_cast<LE_SHAPE**>(cc.buf_ptr));
      r->indicators[column] = LE_IND_VALUE;
    } else {
      r->indicators[column] = LE_IND_NULL;
    }
    return 0;
  }
  int rc = 0;
  switch (c.tze_type) {
    case 5: {
      // UTF-8 of at most the column's size in characters, cut at a whole one.
      char* slot = static_cast<char*>(cc.buf_ptr);
      if (TZS_utf8_copy_chars(slot, static_cast<size_t>(cc.buf_size), static_cast<const char*>(value),
                              c.size > 0 ? c.size : 0) != 0)
        return LE_FAIL_INFO(LE_ROW_INVALID_COLUMN_TYPE, "UTF-8 text", c.column_name);
      break;
    }
    case 14: {
      // UTF-16 of at most the column's size in characters (a surrogate pair is one).
      auto* slot = static_cast<char16_t*>(cc.buf_ptr);
      const auto* text = static_cast<const char16_t*>(value);
      // The slot has 2 * size + 1 units. Even when every character is a surrogate pair, the prefix
      // takes at most 2 * size of them and leaves one for the terminator.
      const size_t units = TZS_wstr_char_prefix(text, TZS_wstrlen(text), static_cast<size_t>(c.size > 0 ? c.size : 0));
      std::memcpy(slot, text, units * sizeof(char16_t));
      slot[units] = 0;
      break;
    }
    case 8:
      // Copies into the shape the row already owns. The handle in the slot is not replaced, as
      // Row_done_instance frees it and a binding uses the native shape behind it.
      rc = LE_shape_duplicate(static_cast<LE_SHAPE*>(value), *static_cast<LE_SHAPE**>(cc.buf_ptr));
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_duplicate(value, row shape)");
      break;
    // Unlike a shape, which is copied, a blob value has its record attached to the row's own blob.
    case 6: {
      TZ_BLOB_INFO* record = nullptr;
      rc = LE_blob_get_TZE_blob(static_cast<LE_BLOB*>(value), &record);
      if (rc == 0) rc = LE_blob_attach_TZE_blob(*static_cast<LE_BLOB**>(cc.buf_ptr), record);
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_blob_attach_TZE_blob(row blob, record)");
      break;
    }
    default:
      // Copies the full slot size unchecked, so the caller's value must really have the column's
      // type: 8 bytes are read for a double, for example.
      std::memcpy(cc.buf_ptr, value, static_cast<size_t>(cc.buf_size));
      break;
  }
  r->indicators[column] = LE_IND_VALUE;
  return 0;
}

// Either output may be null when it is not wanted. The definitions are the row's own array, so
// they end with the row and must not be freed by the caller.
int Row_get_fields(IRow* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  Row* r = R(self);
  if (count != nullptr) *count = r->num_columns;
  if (definitions != nullptr) *definitions = r->columns;
  return 0;
}

int Row_get_string_value(IRow* self, int16_t column, char* buffer, int16_t size) {
  Row* r = R(self);
  if (buffer == nullptr || size < 1) return LE_INVALID_POINTER;
  void* value = nullptr;
  int rc = r->irow_vtbl->get_value(self, column, &value);
  // A null column gives an empty text and success, so a caller who has to tell null from an empty
  // string must ask Row_get_value.
  if (rc == LE_NULL_VALUE) {
    buffer[0] = 0;
    return 0;
  }
  if (rc != 0) return rc;
  // Uses the renderer that build chose for the column's type. For shapes and blobs Row_get_value
  // has already turned the slot into the handle, which is what those renderers take.
  return r->column_controls[column].to_string_func(value, buffer, size, &r->columns[column], r->decimal_point);
}

// ---- ITzeRow ----

int build(Row* r, LE_INSTANCE* instance, int16_t set_count, const int16_t* counts,
          const TZ_COLUMN_DEF* const* definitions) {
  // A row is built once. The flag is set before any allocation, so after a failure the row cannot
  // be tried again; it can only be released, and Row_done_instance copes with whatever part was
  // finished.
  if (r->built) return LE_FAIL(-1, "row not built yet");
  r->built = 1;
  int total = 0;
  for (int s = 0; s < set_count; ++s) total += counts != nullptr ? counts[s] : 0;
  // Columns are indexed with 16-bit signed numbers throughout the interfaces, which sets this
  // limit.
  if (total < 0 || total > 32767) return LE_FAIL(LE_INVALID_VALUE, "column count <= 32767");
  // Asks for at least one element, because calloc may answer a request for none with null, and
  // that would look like a lack of memory.
  const size_t n = static_cast<size_t>(total > 0 ? total : 1);
  r->columns = static_cast<TZ_COLUMN_DEF*>(std::calloc(n, sizeof(TZ_COLUMN_DEF)));
  r->column_controls = static_cast<ROW_COLUMN_CONTROL*>(std::calloc(n, sizeof(ROW_COLUMN_CONTROL)));
  r->indicators = static_cast<int16_t*>(std::calloc(n, sizeof(int16_t)));
  if (r->columns == nullptr || r->column_controls == nullptr || r->indicators == nullptr)
    return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(columns)");
  int64_t buffer_size = 0;
  int k = 0;
  for (int s = 0; s < set_count; ++s) {
    // First pass: copies each definition and works out its slot size. No address is handed out
    // yet, because the total must be known before the one buffer for all columns is allocated.
    for (int j = 0; j < counts[s]; ++j, ++k) {
      r->columns[k] = definitions[s][j];
      TypeInfo info{};
      const int size = calc_column_size(r->columns[k].tze_type, r->columns[k].size);
      if (size < 0 || !type_info(r->columns[k].tze_type, &info)) {
        // Counts just the columns accepted so far. Their slot addresses are still null, so
        // Row_done_instance passes over them.
        r->num_columns = static_cast<int16_t>(k);
        LE_TRACE_ONLY("column type is one a row holds");
        return LE_ROW_INVALID_COLUMN_TYPE;
      }
      ROW_COLUMN_CONTROL& cc = r->column_controls[k];
      cc.buf_size = size;
      cc.stream_column = 0;
      cc.get_func = info.get;
      cc.set_func = info.set;
      cc.to_string_func = info.render;
      // Summed in 64 bits, since many wide text columns together can exceed what an int holds; the
      // total is checked against 2 GiB below.
      buffer_size += round8(size);
    }
  }
  // Set before the slots are filled, so that a failure further down still lets Row_done_instance
  // visit the handles created up to then.
  r->num_columns = static_cast<int16_t>(total);
  if (buffer_size > 0x7fffffff) return LE_FAIL(LE_OUT_OF_MEMORY, "row buffer <= 2 GiB");
  // Zeroed, so numbers start at 0, texts start empty and handle slots start as null.
  r->buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(buffer_size > 0 ? buffer_size : 1), 1));
  if (r->buffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(buffer)");
  int64_t offset = 0;
  // Second pass: places the slots one after another. Sizes 2, 4 and 8 give the offsets 0, 8 and
  // 16.
  for (int i = 0; i < total; ++i) {
    ROW_COLUMN_CONTROL& cc = r->column_controls[i];
    cc.buf_ptr = r->buffer + offset;
    offset += round8(cc.buf_size);
    const int32_t type = r->columns[i].tze_type;
    if (type == 8) {
      // The slot holds a pointer to the shape and not the shape itself, so the new handle is
      // written straight into the buffer.
      int rc = LE_shape_create(instance, nullptr, static_cast<LE_SHAPE**>(cc.buf_ptr));
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(instance, NULL, slot)");
    } else if (type == 6) {
      // Collects the indexes of blob columns, so that Row_reset_blobs need not search all columns.
      // The new block goes into its own variable because a failed realloc leaves the old one
      // alive, and the row must still free it.
      auto* grown =
          static_cast<int32_t*>(std::realloc(r->blob_inds, sizeof(int32_t) * static_cast<size_t>(r->num_blobs + 1)));
      if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "realloc(blob_inds)");
      r->blob_inds = grown;
      r->blob_inds[r->num_blobs++] = i;
      int rc = LE_blob_create(static_cast<LE_BLOB**>(cc.buf_ptr));
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_blob_create(slot)");
    }
  }
  return 0;
}

int Row_init(ITzeRow* self, LE_INSTANCE* instance, int16_t set_count, const int16_t* counts,
             const TZ_COLUMN_DEF* const* definitions) {
  // Checked before build marks the row as built, so a call refused here can be repeated with
  // proper arguments.
  if (set_count < 0 || (set_count > 0 && (counts == nullptr || definitions == nullptr)))
    return LE_FAIL(LE_INVALID_VALUE, "definition sets given");
  return build(T(self), instance, set_count, counts, definitions);
}

int Row_init_on_desc(ITzeRow* self, LE_INSTANCE* instance, int16_t count, const LE_INPUT_DESC* descriptions) {
  if (count < 0 || (count > 0 && descriptions == nullptr)) return LE_FAIL(LE_INVALID_VALUE, "descriptions given");
  TZ_COLUMN_DEF* defs =
      static_cast<TZ_COLUMN_DEF*>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(TZ_COLUMN_DEF)));
  if (defs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(definitions)");
  // A description supplies type and size alone and the rest stays zero. With decimal_digits at 0,
  // real columns of such a row render without decimals: 2.75 gives "3".
  for (int i = 0; i < count; ++i) {
    defs[i].tze_type = descriptions[i].tze_type;
    defs[i].size = descriptions[i].size;
  }
  const TZ_COLUMN_DEF* sets[] = {defs};
  const int16_t counts[] = {count};
  int rc = build(T(self), instance, 1, counts, sets);
  // build has copied the definitions into the row, so the temporary array can go whether it
  // succeeded or not.
  std::free(defs);
  return rc;
}

int Row_copy_from_irow(ITzeRow* self, IRow* source, int16_t first) {
  Row* r = T(self);
  int16_t m = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  IRow_get_fields(source, &m, &defs);
  // The whole source must fit from the given column on. With 5 columns here and 3 in the source,
  // first may be 0 to 2.
  if (first < 0 || first + m > r->num_columns) return LE_ROW_INVALID_COLUMN_INDEX;
  for (int16_t j = 0; j < m; ++j) {
    const int k = first + j;
    // Types are compared column by column while copying, so on a mismatch the columns before it
    // have already been changed.
    if (defs[j].tze_type != r->columns[k].tze_type) return LE_ROW_TYPE_MISMATCH;
    void* value = nullptr;
    int rc = IRow_get_value(source, j, &value);
    if (rc == LE_NULL_VALUE) {
      r->indicators[k] = LE_IND_NULL;
      continue;
    }
    if (rc != 0) return rc;
    ROW_COLUMN_CONTROL& cc = r->column_controls[k];
    const int32_t type = r->columns[k].tze_type;
    if (type == 8) {
      LE_shape_duplicate(static_cast<LE_SHAPE*>(value), *static_cast<LE_SHAPE**>(cc.buf_ptr));
    } else if (type == 6) {
      // A blob is attached, as a set value is.
      TZ_BLOB_INFO* record = nullptr;
      if (LE_blob_get_TZE_blob(static_cast<LE_BLOB*>(value), &record) == 0)
        LE_blob_attach_TZE_blob(*static_cast<LE_BLOB**>(cc.buf_ptr), record);
    } else {
      const int size = calc_column_size(defs[j].tze_type, defs[j].size);
      // Copies the smaller of the two slots. A wide column of 10 characters has 42 bytes and one
      // of 5 has 22, so 22 are copied and the last unit, index 10, is then zeroed to end a text
      // that was cut.
      const int n = size < cc.buf_size ? size : cc.buf_size;
      std::memcpy(cc.buf_ptr, value, static_cast<size_t>(n));
      if (type == 5) static_cast<char*>(cc.buf_ptr)[cc.buf_size - 1] = 0;
      if (type == 14) static_cast<char16_t*>(cc.buf_ptr)[cc.buf_size / 2 - 1] = 0;
    }
  }
  return 0;
}

int Row_copy_from_irow_no_check(ITzeRow* self, IRow* source, int16_t first, int16_t count) {
  Row* r = T(self);
  int16_t m = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  IRow_get_fields(source, &m, &defs);
  // Stops at the requested count or the end of the source, whichever comes first. Types are not
  // compared here, so the caller must know that both rows agree.
  for (int16_t j = 0; j < count && j < m; ++j) {
    const int k = first + j;
    if (k < 0 || k >= r->num_columns) break;  // the caller's promise, kept from writing past the row
    void* value = nullptr;
    int rc = IRow_get_value(source, j, &value);
    ROW_COLUMN_CONTROL& cc = r->column_controls[k];
    const int32_t type = r->columns[k].tze_type;
    if (type == 8) {
      if (rc == 0) LE_shape_duplicate(static_cast<LE_SHAPE*>(value), *static_cast<LE_SHAPE**>(cc.buf_ptr));
    } else if (rc == 0 && value != nullptr) {
      if (type == 6) {
        TZ_BLOB_INFO* record = nullptr;
        if (LE_blob_get_TZE_blob(static_cast<LE_BLOB*>(value), &record) == 0)
          LE_blob_attach_TZE_blob(*static_cast<LE_BLOB**>(cc.buf_ptr), record);
      } else {
        // Never more than the source's slot holds, whatever the caller promised of its sizes.
        const int size = calc_column_size(defs[j].tze_type, defs[j].size);
        std::memcpy(cc.buf_ptr, value, static_cast<size_t>(size >= 0 && size < cc.buf_size ? size : cc.buf_size));
        if (type == 5) static_cast<char*>(cc.buf_ptr)[cc.buf_size - 1] = 0;
        if (type == 14) static_cast<char16_t*>(cc.buf_ptr)[cc.buf_size / 2 - 1] = 0;
      }
    } else {
      // A null source column and one that could not be read end the same way, as null, and the
      // copy goes on with the next column.
      r->indicators[k] = LE_IND_NULL;
    }
  }
  return 0;
}

// Describes the stream's result columns, converts each description to the narrow form, drops the
// trailing system columns and builds the row from what remains.
int Row_init_on_stream(ITzeRow* self, LE_INSTANCE* instance, TZ_STREAM* stream) {
  const int n = TZ_stream_num_result_columns(stream);
  if (n < 0) return LE_FAIL_CALL(n, "TZ_stream_num_result_columns(stream)");
  TZ_COLUMN_DEF* defs =
      static_cast<TZ_COLUMN_DEF*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(TZ_COLUMN_DEF)));
  if (defs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(definitions)");
  for (int i = 0; i < n; ++i) {
    _DB_ColumnDefinition wide{};
    // Streams number their columns from 1, rows and arrays from 0.
    int rc = TZ_stream_describe_column(stream, i + 1, &wide);
    if (rc != 0) {
      std::free(defs);
      return LE_FAIL_CALL(rc, "TZ_stream_describe_column(stream, i + 1, definition)");
    }
    TZS_column_def_to_narrow(&wide, &defs[i]);  // a spatial column of any kind of storage becomes a shape
  }
  int count = n;
  // Trailing system columns of the client library are not the row's.
  while (count > 0 && (STRICMP(defs[count - 1].column_name, "TZ_ANNO_TEXT") == 0 ||
                       STRICMP(defs[count - 1].column_name, "TZ_ANNO_CAD_DATA") == 0 ||
                       STRICMP(defs[count - 1].column_name, "TZ_SDO_ROWID") == 0))
    --count;
  const TZ_COLUMN_DEF* sets[] = {defs};
  const int16_t counts[] = {static_cast<int16_t>(count)};
  int rc = T(self)->itzerow_vtbl->init(self, instance, 1, counts, sets);
  std::free(defs);
  return rc;
}

using BindFunc = int (*)(TZ_STREAM*, int, void*, int16_t*);

// Shared by both directions; the function passed in decides whether the stream fills the slots or
// reads them. The stream gets addresses inside the row, so the row has to live for as long as the
// binding is used.
int bind(Row* r, TZ_STREAM* stream, BindFunc bind_column, int32_t blob_ownership) {
  for (int i = 0; i < r->num_columns; ++i) {
    ROW_COLUMN_CONTROL& cc = r->column_controls[i];
    cc.stream_column = static_cast<int16_t>(i + 1);
    r->indicators[i] = LE_IND_VALUE;
    void* address = cc.buf_ptr;
    const int32_t type = r->columns[i].tze_type;
    if (type == 8) {
      // The stream works on the native shape and not on the row's handle, so the address is taken
      // from behind the handle.
      address = (*static_cast<LE_SHAPE**>(cc.buf_ptr))->native;
    } else if (type == 6) {
      LE_BLOB* blob = *static_cast<LE_BLOB**>(cc.buf_ptr);
      // Reset before the record is asked for, so that the address bound below is that of the
      // record as it stands after the reset.
      LE_blob_reset(blob, blob_ownership);
      TZ_BLOB_INFO* record = nullptr;
      LE_blob_get_TZE_blob(blob, &record);
      address = record;
    }
    int rc = bind_column(stream, i + 1, address, &r->indicators[i]);
    if (rc != 0) return LE_FAIL_CALL(rc, "bind column");
  }
  return 0;
}

// The row's input is the stream's output: fetched columns land in the slots. The ownership given
// to the blobs differs from that of the opposite direction below.
int Row_bind_to_stream_as_input(ITzeRow* self, TZ_STREAM* stream) {
  return bind(T(self), stream, TZ_stream_bind_output_column, LE_BLOB_TZE_OWNS);
}

// The row's output is the stream's input: the slots supply the values that the stream writes.
int Row_bind_to_stream_as_output(ITzeRow* self, TZ_STREAM* stream) {
  return bind(T(self), stream, TZ_stream_bind_input_column, LE_BLOB_OWNS);
}

int Row_get_value_direct(ITzeRow* self, int16_t column, void** value) {
  Row* r = T(self);
  if (value == nullptr) return LE_INVALID_POINTER;
  if (bad_index(r, column)) {
    *value = nullptr;
    return LE_ROW_INVALID_COLUMN_INDEX;
  }
  // Does not look at the indicator, so a null column also yields its address and the caller has to
  // check the indicator itself. A shape gives its handle, but a blob gives the address of its
  // slot, unlike Row_get_value.
  void* slot = r->column_controls[column].buf_ptr;
  *value = r->columns[column].tze_type == 8 ? *static_cast<void**>(slot) : slot;
  return 0;
}

int Row_get_indicators_direct(ITzeRow* self, int16_t** indicators) {
  // Hands out the row's own array, one entry per column counted from 0, so what a caller writes
  // there changes which columns are null.
  if (indicators == nullptr) return LE_INVALID_POINTER;
  *indicators = T(self)->indicators;
  return 0;
}

int Row_set_value_convert(ITzeRow* self, int16_t column, void* value, const TZ_COLUMN_DEF* definition) {
  Row* r = T(self);
  // The definition describes the value and not the column. It is required even when the value is
  // null.
  if (definition == nullptr || definition->tze_type < 1 || definition->tze_type > 14)
    return LE_FAIL(-1, "value type in 1..14");
  if (bad_index(r, column)) return LE_FAIL(LE_ROW_INVALID_COLUMN_INDEX, "column index in range");
  IRow* irow = reinterpret_cast<IRow*>(reinterpret_cast<char*>(r) + kIRowOffset);
  const int32_t target = r->columns[column].tze_type;
  // With no value or with equal types there is nothing to convert, and the ordinary store does the
  // work.
  if (value == nullptr || definition->tze_type == target) return Row_set_value(irow, column, value);
  if (target < 1 || target > 15) return LE_FAIL(-1, "conversion exists");
  // Types count from 1 and the table from 0: an integer, type 2, for a string column, type 5,
  // finds cell [1][4], which is il2s. A null cell means that the pair has no conversion.
  ROW_CONVERT_FUNC convert = g_ConversionFunctions[definition->tze_type - 1][target - 1];
  if (convert == nullptr) return LE_FAIL(-1, "conversion exists");
  // Converters write at most 128 bytes; a larger slot gets a scratch block of its size.
  alignas(8) unsigned char local[128] = {};
  const int32_t slot = r->column_controls[column].buf_size;
  unsigned char* scratch = local;
  if (slot > 128) {
    scratch = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(slot), 1));
    if (scratch == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(scratch)");
  }
  // Decimals come from the value's definition and the point from the row, so a double described
  // with 2 digits becomes text with at most 2, whatever the column states.
  int rc = convert(value, scratch, definition, r->decimal_point);
  // Stored through Row_set_value so that the column's own limit applies: 12345 for a string column
  // of 3 characters ends as "123".
  if (rc == 0) rc = Row_set_value(irow, column, scratch);
  if (scratch != local) std::free(scratch);
  return rc;
}

// Visits the blob columns that build recorded, so a row without blobs does nothing and still
// succeeds.
int Row_reset_blobs(ITzeRow* self, int32_t ownership) {
  Row* r = T(self);
  for (int i = 0; i < r->num_blobs; ++i)
    LE_blob_reset(*static_cast<LE_BLOB**>(r->column_controls[r->blob_inds[i]].buf_ptr), ownership);
  return 0;
}

int Row_init_instance(Row* r) {
  // The decimal point is read once, when the row is made, so a later change of locale does not
  // reach existing rows. One byte is kept, and '.' is used if the locale gives none.
  const lconv* conv = std::localeconv();
  r->decimal_point =
      conv != nullptr && conv->decimal_point != nullptr && conv->decimal_point[0] != 0 ? conv->decimal_point[0] : '.';
  return 0;
}

// Works on a row in any stage of building: without column controls the loop does not run, and
// slots that got no address are skipped. Handles go first because they are stored in the buffer
// freed afterwards. The Row block itself is left to the caller.
int Row_done_instance(void* object) {
  Row* r = static_cast<Row*>(object);
  for (int i = 0; r->column_controls != nullptr && i < r->num_columns; ++i) {
    void* slot = r->column_controls[i].buf_ptr;
    if (slot == nullptr) continue;
    if (r->columns[i].tze_type == 8) LE_shape_free(*static_cast<LE_SHAPE**>(slot));
    if (r->columns[i].tze_type == 6) LE_blob_free(*static_cast<LE_BLOB**>(slot));
  }
  std::free(r->columns);
  std::free(r->buffer);
  std::free(r->column_controls);
  std::free(r->indicators);
  std::free(r->blob_inds);
  return 0;
}

// The three tables are filled by position, so their entries must follow the order in which the
// table types declare them.
const IUnknownVtbl g_Row_IUNKNOWN_Vtbl = {nullptr, nullptr, Row_IUnknown_query_interface, Row_IUnknown_add_ref,
                                          Row_IUnknown_release};
// The address of this table also serves as the mark by which Row_from_IRow knows a row of this
// kind, as the next table does for Row_from_ITzeRow.
const IRowVtbl g_Row_IRow_Vtbl = {nullptr,          nullptr,          Row_IRow_query_interface,
                                  Row_IRow_add_ref, Row_IRow_release, Row_get_value,
                                  Row_set_value,    Row_get_fields,   Row_get_string_value};
const ITzeRowVtbl g_Row_ITzeRow_Vtbl = {nullptr,
                                        nullptr,
                                        Row_ITzeRow_query_interface,
                                        Row_ITzeRow_add_ref,
                                        Row_ITzeRow_release,
                                        Row_init,
                                        Row_init_on_desc,
                                        Row_copy_from_irow,
                                        Row_copy_from_irow_no_check,
                                        Row_init_on_stream,
                                        Row_bind_to_stream_as_input,
                                        Row_bind_to_stream_as_output,
                                        Row_get_value_direct,
                                        Row_get_indicators_direct,
                                        Row_set_value_convert,
                                        Row_reset_blobs};

}  // namespace

extern "C" {

// Indexed by source type less one, then by target type less one; null means there is no
// conversion. Numbers go to wider numbers or to text, a double also to a float, but text goes only
// to the other kind of text, never back to a number.
const ROW_CONVERT_FUNC g_ConversionFunctions[15][15] = {
    // source 1 small integer
    {nullptr, is2il, is2fs, is2fl, is2s, nullptr, nullptr, nullptr, nullptr, nullptr, is2i64, nullptr, nullptr,
     to_wide<render_small>, nullptr},
    // 2 integer
    {nullptr, nullptr, il2fs, il2fl, il2s, nullptr, nullptr, nullptr, nullptr, nullptr, il2i64, nullptr, nullptr,
     to_wide<render_int>, nullptr},
    // 3 float
    {nullptr, nullptr, nullptr, fs2fl, fs2s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     to_wide<render_float>, nullptr},
    // 4 double
    {nullptr, nullptr, fl2fs, nullptr, fl2s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     to_wide<render_double>, nullptr},
    // 5 string
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, s2ns, nullptr},
    {},
    {},
    {},
    {},
    {},
    // 11 64-bit integer
    {nullptr, nullptr, nullptr, nullptr, i642s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     to_wide<render_int64>, nullptr},
    {},
    {},
    // 14 wide string
    {nullptr, nullptr, nullptr, nullptr, ns2s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {}};

// Gives the bytes of a column's slot before rounding, with room for the terminator of a text. A
// negative result marks a type that a row cannot hold or a wide size out of range, so callers must
// test the sign before using it as a length.
int calc_column_size(int32_t type, int32_t size) {
  switch (type) {
    case 0:
      return 0;
    case 1:
      return 2;
    case 2:
    case 3:
      return 4;
    case 4:
    case 11:
      return 8;
    case 5:
      return TZS_utf8_bytes_for(size);  // UTF-8: up to four bytes a character
    case 6:
    case 8:
      // The slot holds one pointer to a handle, so the declared size of a shape or blob column
      // plays no part.
      return static_cast<int>(sizeof(void*));
    case 7:
      return static_cast<int>(sizeof(TZ_DATE));
    case 14:
      // 10 characters need (2 * 10 + 1) * 2 = 42 bytes. The upper bound keeps this product within
      // an int.
      return size >= 0 && size < 0x0fffffff ? (2 * size + 1) * 2 : -1;  // a character outside the BMP takes two units
    default:
      return -1;
  }
}

// Returns a row without columns and with a reference count of zero. The caller must take the first
// reference, and the row must be initialized through ITzeRow before it can hold values.
Row* Row_Make(void) {
  Row* r = static_cast<Row*>(std::calloc(1, sizeof(Row)));
  if (r == nullptr) return nullptr;
  r->header.unknown_vtbl = &g_Row_IUNKNOWN_Vtbl;
  r->irow_vtbl = &g_Row_IRow_Vtbl;
  r->itzerow_vtbl = &g_Row_ITzeRow_Vtbl;
  Row_init_instance(r);
  return r;
}

int QuickCreate_Row_as_IRow(IRow** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  Row* r = Row_Make();
  if (r == nullptr) return LE_OUT_OF_MEMORY;
  // Takes the reference that the caller receives and later gives back through release. If creation
  // fails, the output pointer is not written.
  r->header.unknown_vtbl->add_ref(unknown_of(r));
  *out = reinterpret_cast<IRow*>(reinterpret_cast<char*>(r) + kIRowOffset);
  return 0;
}

// The same creation, handing out the interface that carries the init functions, so the caller can
// build the row directly.
int QuickCreate_Row_as_ITzeRow(ITzeRow** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  Row* r = Row_Make();
  if (r == nullptr) return LE_OUT_OF_MEMORY;
  r->header.unknown_vtbl->add_ref(unknown_of(r));
  *out = reinterpret_cast<ITzeRow*>(reinterpret_cast<char*>(r) + kITzeRowOffset);
  return 0;
}

int Row_from_IRow(IRow* irow, Row** row) {
  if (row == nullptr) return LE_INVALID_POINTER;
  // Compares table addresses and so accepts just rows made here. Another implementation of IRow
  // gets -1 and is not cast to a layout it does not have.
  if (irow == nullptr || irow->vtbl != &g_Row_IRow_Vtbl) return -1;
  *row = R(irow);
  return 0;
}

int Row_from_ITzeRow(ITzeRow* itzerow, Row** row) {
  if (row == nullptr) return LE_INVALID_POINTER;
  // The same test as for IRow, against the other table; a null interface gives -1 too.
  if (itzerow == nullptr || itzerow->vtbl != &g_Row_ITzeRow_Vtbl) return -1;
  *row = T(itzerow);
  return 0;
}

int32_t LE_row_library_ref_count(void) {
  // Before startup there is no mutex, and the count is then read without one. The result of the
  // lock is remembered so that only a lock actually taken is released.
  const bool locked = g_LibraryMutex != nullptr && TZS_Mutex_Lock(g_LibraryMutex) == 0;
  const int32_t n = g_LibraryRefCount;
  if (locked) TZS_Mutex_UnLock(g_LibraryMutex);
  return n;
}

// ---- This library's component entries ----

int library_startup(CO_LIBRARY* library) { return std_library_startup(library, &g_LibraryMutex); }

int create_instance(const GUID*, const GUID* iid, void** out) {
  if (out == nullptr) return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "out != NULL", "placecore");
  *out = nullptr;
  // Only IRow can be asked for. A missing or different identifier leaves r null and ends in the
  // same error as a failed allocation, with the output already set to null.
  Row* r = (iid != nullptr && CO_guid_equal(iid, &IID_IRow)) ? Row_Make() : nullptr;
  if (r == nullptr) return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "iid == IID_IRow && Row_Make()", "placecore");
  // On success this call provides the caller's reference, since Row_Make gives none.
  int rc = r->header.unknown_vtbl->query_interface(unknown_of(r), iid, out);
  if (rc != 0) {
    // No reference was taken when the query failed, so release cannot be used; the row is taken
    // apart and its block freed by hand.
    Row_done_instance(r);
    std::free(r);
    return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "query_interface(IID_IRow)", "placecore");
  }
  return 0;
}

// Succeeds without doing anything, whereas unregistering below reports that it is not implemented.
int register_server(CO_LIBRARY*) { return 0; }

int unregister_server(void) { return LE_NOT_IMPLEMENTED; }

// Decides by the reference count that the add_ref and release calls of this library's rows
// maintain.
int can_unload_now(CO_LIBRARY* library) { return std_can_unload_now(library, g_LibraryRefCount); }

}  // extern "C"

// files.cpp: checked 64-bit file calls, the conversion of typed values to double and text and their typed copy with
// null handling, a locator's input-field descriptions read from its properties, and the progress bar that maps a
// 64-bit amount of work onto a caller's IStepProgressor.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "le_internal.h"
#include "placecore/le_engine.h"
#include "placecore/le_files.h"
#include "placecore/le_properties.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using placecore::release;

// A scaled value for the display (the range of a 32-bit int; not-a-number is its largest value).
int32_t scaled(double v) {
  // Not-a-number compares false with both bounds below, so without this test it would reach the
  // cast, whose result is undefined for it.
  if (std::isnan(v)) return INT32_MAX;
  // The bounds are tested before the cast because converting a double outside the int range is
  // undefined. Both limits are exact as doubles, and a value between them loses its fraction:
  // 2147483646.9 gives 2147483646.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A real whose value is its type's largest stands for null: 0 with the null indicator.
template <class T>
void copy_real(const void* source, void* destination, int16_t* indicator) {
  // The comparison is exact: a float field holding FLT_MAX is written as 0 and the indicator,
  // which _LE_copy_value has already set to LE_IND_VALUE, is changed to LE_IND_NULL. Without an
  // indicator the caller gets 0 and cannot tell it from a real zero.
  T value = *static_cast<const T*>(source);
  if (value == std::numeric_limits<T>::max()) {
    value = 0;
    if (indicator != nullptr) *indicator = LE_IND_NULL;
  }
  std::memcpy(destination, &value, sizeof value);
}

}  // namespace

extern "C" {

// A null name or mode ends like a failed open: *file is null and the code is -1. Only a null file
// pointer gives LE_INVALID_POINTER. On success the caller owns the stream and ends it with
// LE_file_close.
int LE_file_open(const char* name, const char* mode, LE_FILE** file) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_POINTER, "file != NULL");
  *file = (name != nullptr && mode != nullptr) ? fopen64(name, mode) : nullptr;
  if (*file == nullptr) return LE_FAIL(-1, "fopen64(name, mode) != NULL");
  return 0;
}

// Whole items are counted, so a short write fails even if some bytes went out. A size of 0 with a
// positive count also fails, since fwrite then returns 0. Success means the stream took the data;
// buffered bytes may still fail to reach the disk until LE_file_close.
int LE_file_write(LE_FILE* file, const void* buffer, int size, int count) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  const size_t written = std::fwrite(buffer, static_cast<size_t>(size), static_cast<size_t>(count), file);
  if (written != static_cast<size_t>(count)) return LE_FAIL(-1, "written == count");
  return 0;
}

// The end of the file and a read error both give -1. The buffer may then hold the items read
// before the stop, and the position has moved past them.
int LE_file_read(LE_FILE* file, void* buffer, int size, int count) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  const size_t read = std::fread(buffer, static_cast<size_t>(size), static_cast<size_t>(count), file);
  if (read != static_cast<size_t>(count)) return LE_FAIL(-1, "read == count");
  return 0;
}

int LE_file_seek(LE_FILE* file, FSIZE position, int origin) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  // An origin other than 1 or 2 counts as the start of the file, so 0 needs no case of its own.
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  if (fseeko64(file, position, whence) != 0) return LE_FAIL(-1, "fseeko64(file, position, origin) == 0");
  return 0;
}

// The size is found by moving the stream: its position is saved, the end sought and read, and the
// position put back. At byte 100 of a 4096-byte file this gives 4096 and leaves the stream at 100.
// *size is written only once the position is restored, so a failure leaves it unchanged.
int LE_file_get_size(LE_FILE* file, FSIZE* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "size != NULL");
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  const FSIZE here = ftello64(file);
  if (here < 0 || fseeko64(file, 0, SEEK_END) != 0) return LE_FAIL(-1, "fseeko64(file, 0, SEEK_END) == 0");
  const FSIZE end = ftello64(file);
  if (end < 0 || fseeko64(file, here, SEEK_SET) != 0) return LE_FAIL(-1, "fseeko64(file, here, SEEK_SET) == 0");
  *size = end;
  return 0;
}

int LE_file_get_pos(LE_FILE* file, FSIZE* position) {
  if (position == nullptr) return LE_FAIL(LE_INVALID_POINTER, "position != NULL");
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  *position = ftello64(file);
  // The result is stored before it is checked, so after a failure *position holds the negative
  // value and not its former one.
  if (*position < 0) return LE_FAIL(-1, "ftello64(file) >= 0");
  return 0;
}

int LE_file_close(LE_FILE* file) {
  if (file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "file != NULL");
  // fclose writes out what is still buffered, so a failed write may first show here. The stream is
  // gone even when this fails: it must be neither used nor closed again.
  if (std::fclose(file) != 0) return LE_FAIL(-1, "fclose(file) == 0");
  return 0;
}

// value is read without a null test, so the caller deals with nulls first. The type codes are
// those of _LE_copy_value. A 64-bit integer is exact only up to 2^53 in magnitude. Text goes
// through atof, which takes the leading number and reports no error: "12abc" gives 12 and "abc"
// gives 0.
int _LE_convert_to_double(int type, const void* value, double* out) {
  switch (type) {
    case 1:
      *out = *static_cast<const int16_t*>(value);
      return 0;
    case 2:
      *out = *static_cast<const int32_t*>(value);
      return 0;
    case 3:
      *out = *static_cast<const float*>(value);
      return 0;
    case 4:
      *out = *static_cast<const double*>(value);
      return 0;
    case 11:
      *out = static_cast<double>(*static_cast<const int64_t*>(value));
      return 0;
    case 5:
      *out = std::atof(static_cast<const char*>(value));
      return 0;
    case 14: {
      // atof reads only char text, so UTF-16 is narrowed first; the buffer holds 31 bytes of it
      // and the terminator.
      char narrow[32];
      if (TZS_wstr_to_utf8_exact(narrow, sizeof narrow, static_cast<const char16_t*>(value), -1) == TZE_INVALID_PARAM_VALUE)
        return LE_CANNOT_CONVERT_PROPERTY;
      *out = std::atof(narrow);
      return 0;
    }
    default:
      return LE_ROW_INVALID_COLUMN_TYPE;
  }
}

int _LE_convert_to_string(int type, const void* value, int16_t precision, int16_t size, char* dst) {
  // Passes 0 for upper, so text keeps its case; the size rule and the return codes are those of
  // the call.
  return _LE_convert_to_string_uppercase(type, value, precision, 0, size, dst);
}

// A size below 1 returns -1 with dst untouched, as there is no room even for a terminator. A null
// value is not an error but gives an empty text. Numbers are formatted in a local buffer and then
// shortened to size, while the text types are written straight into dst.
int _LE_convert_to_string_uppercase(int type, const void* value, int16_t precision, int upper, int16_t size,
                                    char* dst) {
  if (size < 1) return -1;
  if (value == nullptr) {
    dst[0] = 0;
    return 0;
  }
  char text[512];
  switch (type) {
    case 1:
      std::snprintf(text, sizeof text, "%d", *static_cast<const int16_t*>(value));
      break;
    case 2:
      std::snprintf(text, sizeof text, "%ld", static_cast<long>(*static_cast<const int32_t*>(value)));
      break;
    case 3:
      // precision is the number of decimals: 3.14159 with 2 gives "3.14". printf treats a negative
      // precision as absent, which means six decimals. snprintf stops at the end of text, so a
      // huge precision cannot overrun it.
      std::snprintf(text, sizeof text, "%.*f", precision, static_cast<double>(*static_cast<const float*>(value)));
      break;
    case 4:
      std::snprintf(text, sizeof text, "%.*f", precision, *static_cast<const double*>(value));
      break;
    case 11:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(*static_cast<const int64_t*>(value)));
      break;
    case 5:
      // UTF-8, cut at a whole character.
      if (TZS_utf8_copy_chars(dst, static_cast<size_t>(size), static_cast<const char*>(value), -1) != 0)
        return LE_CANNOT_CONVERT_PROPERTY;
      if (upper) {
        // The cast keeps bytes above 127 from reaching TOUPPER as negative numbers where char is
        // signed.
        for (char* p = dst; *p != 0; ++p) *p = static_cast<char>(TOUPPER(static_cast<unsigned char>(*p)));
      }
      return 0;
    case 14:
      if (TZS_wstr_to_utf8_exact(dst, static_cast<size_t>(size), static_cast<const char16_t*>(value), -1) ==
          TZE_INVALID_PARAM_VALUE)
        return LE_CANNOT_CONVERT_PROPERTY;
      if (upper) {
        for (char* p = dst; *p != 0; ++p) *p = static_cast<char>(TOUPPER(static_cast<unsigned char>(*p)));
      }
      return 0;
    default:
      return LE_ROW_INVALID_COLUMN_TYPE;
  }
  // Only the number cases arrive here. The text cases have returned already, so the 512-byte
  // buffer does not limit them.
  estrncpy(dst, text, size);
  return 0;
}

// One value goes into a caller's variable. With a null destination nothing happens, not even to
// the indicator, and the result is still 0. What size means depends on the type: characters for 5
// and 14, bytes for 6 and 7, and nothing for the others.
int _LE_copy_value(const void* source, void* destination, int16_t* indicator, int type, int size) {
  if (destination == nullptr) return 0;
  // Type 8 is marked as a value even without a source, because a nil shape is written for it
  // below. The mark has to be set before the copy, since copy_real may change it to null.
  if (indicator != nullptr) *indicator = (source != nullptr || type == 8) ? LE_IND_VALUE : LE_IND_NULL;
  if (type == 8) {
    auto* target = static_cast<LE_SHAPE*>(destination);
    if (source == nullptr) {
      LE_shape_make_nil(target);
      return 0;
    }
    return LE_shape_duplicate(const_cast<LE_SHAPE*>(static_cast<const LE_SHAPE*>(source)), target);
  }
  // For the other types a null source leaves the destination as it was, so a caller has to read
  // the indicator before the value.
  if (source == nullptr) return 0;
  switch (type) {
    case 1:
      std::memcpy(destination, source, 2);
      return 0;
    case 2:
      std::memcpy(destination, source, 4);
      return 0;
    case 11:
      std::memcpy(destination, source, 8);
      return 0;
    case 3:
      copy_real<float>(source, destination, indicator);
      return 0;
    case 4:
      copy_real<double>(source, destination, indicator);
      return 0;
    case 5: {
      // UTF-8 of at most size characters: the destination holds four bytes a character.
      const int chars = size > 0 ? size : 0;
      // The capacity is worked out from the character count, not passed in, so the destination
      // must really have TZS_utf8_bytes_for(size) bytes whatever the length of the source.
      if (TZS_utf8_copy_chars(static_cast<char*>(destination), static_cast<size_t>(TZS_utf8_bytes_for(chars)),
                              static_cast<const char*>(source), chars) != 0)
        return LE_CANNOT_CONVERT_PROPERTY;
      return 0;
    }
    case 14: {
      // UTF-16 of at most size characters (a surrogate pair is one).
      const auto* text = static_cast<const char16_t*>(source);
      // The limit counts characters but the copy counts 16-bit units. A letter followed by a
      // surrogate pair is two characters and three units: six bytes are copied and the terminator
      // goes to index 3. The destination therefore needs up to 2 * size + 1 units.
      const size_t units = TZS_wstr_char_prefix(text, TZS_wstrlen(text), static_cast<size_t>(size > 0 ? size : 0));
      std::memcpy(destination, text, units * sizeof(char16_t));
      static_cast<char16_t*>(destination)[units] = 0;
      return 0;
    }
    case 6:
    case 7:
      // Raw bytes with no terminator: exactly size bytes are read and written, so both sides must
      // be that long. A negative size copies nothing.
      std::memcpy(destination, source, static_cast<size_t>(size > 0 ? size : 0));
      return 0;
    default:
      return LE_UNSUPPORTED_TYPE;
  }
}

// The destination decides the result's coordinate reference: it is read from there into the
// caller's coordref, and source is then converted to it. The destination must therefore carry its
// reference before the call, and coordref is overwritten.
int _LE_output_shape(LE_SHAPE* source, LE_SHAPE* destination, LE_COORDREF* coordref) {
  int rc = LE_shape_get_coordref(destination, coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_coordref(destination, coordref)");
  rc = LE_check_error(nullptr, nullptr, LE_shape_change_coordref(source, coordref, nullptr, destination),
                      "LE_shape_change_coordref");
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_change_coordref(source, coordref, NULL, destination)");
  return 0;
}

// Names, aliases, flags and sizes come out as parallel arrays, index i describing field i. The
// outputs are cleared first and filled step by step, and a failure does not free what was already
// stored. The caller passes them to _LE_free_input_desc_from_properties in either case.
int _LE_get_input_desc_from_properties(int count, LE_PROPERTY** properties, int* n, char*** names, char*** aliases,
                                       int32_t** required, int32_t** sizes) {
  if (n == nullptr || names == nullptr || aliases == nullptr || required == nullptr || sizes == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "out pointers != NULL");
  *n = 0;
  *names = *aliases = nullptr;
  *required = *sizes = nullptr;
  int rc = _LE_property_get_property_values(count, properties, "Fields", n, names);
  if (rc != 0) return LE_FAIL_CALL(rc, "_LE_property_get_property_values(Fields)");
  const int inputs = *n;
  int req_count = 0, size_count = 0, alias_count = 0;
  LE_PROPERTY** req = nullptr;
  LE_PROPERTY** siz = nullptr;
  char** alias_values = nullptr;
  rc = _LE_get_property(count, properties, "FieldsRequired", 1, &req_count, &req);
  if (rc != 0) rc = LE_FAIL_CALL(rc, "_LE_get_property(FieldsRequired)");
  // The flags are matched to fields by position alone, so the counts must agree: three Fields with
  // two FieldsRequired fail here, before the loop could read past the end of req.
  if (rc == 0 && req_count != inputs) rc = LE_FAIL(LE_INCONSISTENT_PROPERTY, "FieldsRequired per field");
  if (rc == 0) {
    rc = _LE_get_property(count, properties, "FieldSizes", 1, &size_count, &siz);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "_LE_get_property(FieldSizes)");
  }
  if (rc == 0 && size_count != inputs) rc = LE_FAIL(LE_INCONSISTENT_PROPERTY, "FieldSizes per field");
  if (rc == 0) {
    // Aliases are optional, so a failed lookup is kept in arc and does not become the result; the
    // loop then copies the field's name where alias_values is null. Aliases that are present must
    // match the fields in number.
    int arc = _LE_property_get_property_values(count, properties, "FieldAliases", &alias_count, &alias_values);
    if (arc == 0 && alias_count != inputs) rc = LE_FAIL(LE_INCONSISTENT_PROPERTY, "FieldAliases per field");
  }
  if (rc == 0) {
    *required = static_cast<int32_t*>(std::calloc(static_cast<size_t>(inputs) + 1, sizeof(int32_t)));
    *sizes = static_cast<int32_t*>(std::calloc(static_cast<size_t>(inputs) + 1, sizeof(int32_t)));
    *aliases = static_cast<char**>(std::calloc(static_cast<size_t>(inputs) + 1, sizeof(char*)));
    // The extra element in each calloc keeps the request above zero bytes when there are no
    // fields. calloc may return null for zero bytes, which would be taken for a lack of memory
    // here.
    if (*required == nullptr || *sizes == nullptr || *aliases == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc");
  }
  for (int i = 0; rc == 0 && i < inputs; ++i) {
    int flag = 0, size = 0;
    rc = _LE_property_get_bool(req[i], &flag);
    if (rc == 0) rc = _LE_property_get_long(siz[i], &size);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "FieldsRequired / FieldSizes value");
      break;
    }
    (*required)[i] = flag;
    (*sizes)[i] = size;
    (*aliases)[i] = strdup(alias_values != nullptr ? alias_values[i] : (*names)[i]);
    if ((*aliases)[i] == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "strdup(alias)");
  }
  // These working lists are released on success and failure alike, which is why the errors above
  // set rc and do not return. The names stay, as they already belong to the caller.
  LE_free_property(req_count, req);
  LE_free_property(size_count, siz);
  _LE_property_free_property_values(alias_count, alias_values);
  return rc;
}

// n must be the count the reading function stored. A partly filled result is accepted: aliases may
// be null, and so may its later entries, which calloc zeroed and free ignores.
void _LE_free_input_desc_from_properties(int n, char** names, char** aliases, int32_t* required, int32_t* sizes) {
  _LE_property_free_property_values(n, names);
  for (int i = 0; aliases != nullptr && i < n; ++i) std::free(aliases[i]);
  std::free(aliases);
  std::free(required);
  std::free(sizes);
}

// The tracker is optional: without one, or when its progressor has no IStepProgressor, the bar
// only keeps its numbers and the later calls succeed without a display. Until LE_progressbar_set
// gives a range, min and max are both 0, so positions are clamped to 0.
int LE_progressbar_create(ITrackCancel* tracker, LE_PROGRESSBAR** bar) {
  if (bar == nullptr) return LE_FAIL(LE_INVALID_POINTER, "bar != NULL");
  *bar = static_cast<LE_PROGRESSBAR*>(std::calloc(1, sizeof(LE_PROGRESSBAR)));
  if (*bar == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(LE_PROGRESSBAR)");
  LE_PROGRESSBAR* b = *bar;
  b->scale = 1.0;
  if (tracker != nullptr) {
    ITrackCancel_add_ref(tracker);
    b->itrack_cancel = tracker;
    IUnknown* object = nullptr;
    if (ITrackCancel_get_progressor(tracker, &object) == 0 && object != nullptr) {
      IUnknown_query_interface(object, &IID_IStepProgressor, reinterpret_cast<void**>(&b->istep_progressor));
      // The queried interface carries a reference of its own, so the one on object is given back
      // at once.
      IUnknown_release(object);
    }
  }
  return 0;
}

// Both tests come before the first assignment, so a refused range leaves the bar as it was. An
// accepted one stays stored even if the progressor then fails.
int LE_progressbar_set(LE_PROGRESSBAR* bar, int64_t min, int64_t max, int64_t step) {
  if (bar == nullptr) return LE_FAIL(LE_INVALID_VALUE, "bar != NULL");
  if (min >= max) return LE_FAIL(-1, "min < max");
  if (step >= max - min) return LE_FAIL(-1, "step < max - min");
  bar->min = min;
  bar->max = max;
  bar->step = step;
  if (bar->istep_progressor == nullptr) return 0;
  // The whole span is stretched or shrunk onto 2147483647 display units. From 0 to 4294967294 the
  // scale is 0.5 and a step of 1000 shows as 500; from 0 to 100 a step of 1 shows as 21474836.
  bar->scale = 2147483647.0 / static_cast<double>(max - min);
  int rc = IStepProgressor_put_min_range(bar->istep_progressor, 0);
  if (rc == 0)
    rc = IStepProgressor_put_max_range(bar->istep_progressor, scaled(static_cast<double>(max - min) * bar->scale));
  if (rc == 0)
    rc = IStepProgressor_put_step_value(bar->istep_progressor, scaled(static_cast<double>(step) * bar->scale));
  if (rc != 0) return LE_FAIL_CALL(rc, "IStepProgressor range");
  return 0;
}

int LE_progressbar_set_pos(LE_PROGRESSBAR* bar, int64_t position) {
  if (bar == nullptr) return LE_FAIL(LE_INVALID_VALUE, "bar != NULL");
  // The clamped position is what gets stored, so later moves count from it: with a maximum of 100,
  // moving by 20 from 90 gives 100, and then moving by -5 gives 95.
  if (position < bar->min) position = bar->min;
  if (position > bar->max) position = bar->max;
  bar->pos = position;
  if (bar->istep_progressor == nullptr) return 0;
  int rc = IStepProgressor_put_position(bar->istep_progressor,
                                        scaled(static_cast<double>(position - bar->offset) * bar->scale));
  if (rc != 0) return LE_FAIL_CALL(rc, "IStepProgressor_put_position");
  return 0;
}

int LE_progressbar_move_pos(LE_PROGRESSBAR* bar, int64_t delta) {
  if (bar == nullptr) return LE_FAIL(LE_INVALID_VALUE, "bar != NULL");
  return LE_progressbar_set_pos(bar, bar->pos + delta);
}

// Gives back the references taken at creation before the memory that holds them goes. Either may
// be null, which release accepts.
void LE_progressbar_free(LE_PROGRESSBAR* bar) {
  if (bar == nullptr) return;
  release(bar->istep_progressor);
  release(bar->itrack_cancel);
  std::free(bar);
}

}  // extern "C"

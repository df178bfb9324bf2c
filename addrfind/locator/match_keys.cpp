// match_keys.cpp: the locator's layer over the matching engine: match keys and standardisers, the field list of a
// MAT file with its maximum score, normalised scores, extra output fields, and the engine's start-up with the four
// places rule files are read from.
#include "locator/match_keys.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "locator/rule_table_files.h"
#include "locator/tokens.h"
#include "placecore/le_com.h"
#include "placecore/le_objects.h"
#include "tableacg/db_environment.h"

namespace {

// Locks the engine's master lock for the life of the object.
class MasterLock {
 public:
  // held_ is true only when LE_get_master_lock answered 0, so the destructor never releases a lock
  // this object did not get.
  MasterLock() : held_(LE_get_master_lock() == 0) {}
  ~MasterLock() {
    if (held_) LE_release_master_lock();
  }
  // A copy would release the same lock a second time, so the object cannot be copied.
  MasterLock(const MasterLock&) = delete;
  MasterLock& operator=(const MasterLock&) = delete;

 private:
  bool held_;
};

// "<text>" and, when the engine left one, " (<engine text>)": the engine names the file and line of a bad rule.
void info_with_engine_text(ZOLK_LIB* lib, const char* text, char* info, size_t size) {
  // Starts out empty, so a null lib, like an engine with nothing to say, leads to the plain text
  // without brackets.
  char engine[ZOLK_ERROR_TEXT_SIZE] = {};
  if (lib != nullptr) ZOLK_LibGetErrorText(lib, engine, sizeof engine);
  if (engine[0] != '\0') {
    std::snprintf(info, size, "%s (%s)", text, engine);
  } else {
    std::snprintf(info, size, "%s", text);
  }
}


// Field sizes of a key, in key order; -1 on an engine failure.
int key_field_size(MKey* mkey, int index, char* name, int* size) {
  uint8_t type = 0;
  int16_t start = 0, length = 0;
  // Callers count fields from 0 and the engine from 1, hence index + 1: the first field of a key
  // is index 0 here and number 1 there.
  if (ZOLK_mkGetFieldDef(mkey->MkHandle, mkey->KeyName, static_cast<int16_t>(index + 1), name, &type, &start,
                         &length) != 0)
    return -1;
  *size = length;
  return 0;
}

}  // namespace

// ---- Match keys and standardisers ----

extern "C" int MKey_create(ZOLK_LIB* lib, const char* stn_file, MKey** out) {
  if (lib == nullptr || stn_file == nullptr) return LE_FAIL(LE_INVALID_VALUE, "MKey_create");
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "MKey_create");
  MasterLock lock;
  // Zeroed memory matters: *out is set before the engine calls below, so after a later failure the
  // caller holds a half-built key, and MKey_free relies on the null MkHandle or KeyName to know
  // what is still to be released. A failure before this point leaves *out untouched.
  MKey* mkey = static_cast<MKey*>(std::calloc(1, sizeof(MKey)));
  if (mkey == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "MKey_create");
  *out = mkey;
  if (ZOLK_mkInit(lib, &mkey->MkHandle) != 0) return LE_FAIL_INFO(LE_MKEY_INIT_FAILED, "ZOLK_mkInit", stn_file);
  // The key's name is the file name up to its first dot: "addr.stn" gives "addr", "a.b.stn" gives
  // "a", and a name without a dot is taken whole. The later calls on this key pass this name to
  // the engine along with the handle.
  size_t n = std::strcspn(stn_file, ".");
  mkey->KeyName = static_cast<char*>(std::malloc(n + 1));
  if (mkey->KeyName == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "MKey_create");
  std::memcpy(mkey->KeyName, stn_file, n);
  mkey->KeyName[n] = '\0';
  return 0;
}

// Compiles the standardiser file against the match key's own engine handle, so the key must have
// come from a successful MKey_create. The new formats are set only if the compilation succeeded,
// and a failure of either call is reported under the one name ZOLK_asStanComp, with the engine's
// own text added when it left one.
extern "C" int Stan_init(ZOLK_LIB* lib, ZOLK_STAN** stan, MKey* mkey, const char* stn_file) {
  if (stan == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Stan_init");
  if (stn_file == nullptr || mkey == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Stan_init");
  MasterLock lock;
  int16_t length = 0;
  if (ZOLK_asStanComp(stn_file, stan, mkey->MkHandle, &length) != 0 || ZOLK_asSetNewFormats(*stan) != 0) {
    char info[ZOLK_ERROR_TEXT_SIZE + 300];
    info_with_engine_text(lib, stn_file, info, sizeof info);
    return LE_FAIL_INFO(LE_STAN_INIT_FAILED, "ZOLK_asStanComp", info);
  }
  return 0;
}

// Runs one text through a standardiser made by Stan_init. A null text is processed as an empty
// one, and the two work buffers are dropped on return, so the caller gets a status here and no
// text.
extern "C" int Stan_standardize(ZOLK_STAN* stan, MKey* mkey, const char* text) {
  (void)mkey;
  char work_in[256] = {};
  char work_out[256] = {};
  int16_t flags = 1;
  if (ZOLK_asProcStan(stan, text != nullptr ? text : "", work_in, work_out, &flags, text != nullptr ? text : "") != 0)
    return LE_FAIL_INFO(LE_STAN_PROC_FAILED, "ZOLK_asProcStan", text != nullptr ? text : "");
  return 0;
}

// Takes the address of the caller's pointer so that it can be set to null; closing twice, or
// closing one that was never made, then does nothing.
extern "C" void Stan_close(ZOLK_STAN** stan) {
  if (stan == nullptr) return;
  if (*stan != nullptr) ZOLK_asCloseStan(*stan);
  *stan = nullptr;
}

// Stores a value in upper case, cut to fit a 256-byte buffer; a null value is stored as an empty
// one. The change of case happens on local copies, so the caller's string stays as it was.
extern "C" int MKey_set_field_value(MKey* mkey, const char* field, const char* value) {
  if (mkey == nullptr || field == nullptr) return LE_FAIL(LE_INVALID_VALUE, "MKey_set_field_value");
  char cut[256], upper[256];
  estrncpy(cut, value != nullptr ? value : "", sizeof cut);
  ZOLK_strUpper(cut, upper, sizeof upper);
  if (ZOLK_mkSet(mkey->MkHandle, mkey->KeyName, field, upper) != 0) {
    // Room for the longest message: 31 characters of field name, 3 for " = ", 255 of value and the
    // terminator make 290 of the 291 bytes.
    char info[32 + 3 + 256];
    std::snprintf(info, sizeof info, "%.31s = %s", field, upper);
    return LE_FAIL_INFO(LE_MKEY_SET_FAILED, "ZOLK_mkSet", info);
  }
  return 0;
}

// Gives back the field's value trimmed. The buffer is emptied before the other arguments are
// looked at, so after any failure the caller finds an empty string, unless the buffer itself was
// null or had no size.
extern "C" int MKey_get_field_value(MKey* mkey, const char* field, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  buffer[0] = '\0';
  if (mkey == nullptr || field == nullptr) return -1;
  // The engine takes the size as a 16-bit number: without the limit a buffer of 40000 bytes would
  // be passed as -25536.
  int16_t n = static_cast<int16_t>(size > 32767 ? 32767 : size);
  if (ZOLK_mkGetBuf(mkey->MkHandle, mkey->KeyName, field, buffer, n) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  Trim(buffer);
  return 0;
}

extern "C" int MKey_get_num_vars(MKey* mkey, int* count) {
  if (mkey == nullptr || count == nullptr) return -1;
  int16_t n = 0;
  if (ZOLK_mkGetNumFields(mkey->MkHandle, mkey->KeyName, &n) != 0) return -1;
  *count = n;
  return 0;
}

extern "C" int MKey_get_var_info(MKey* mkey, int index, char* name, int* size) {
  if (name == nullptr) return -1;
  name[0] = '\0';
  // The upper limit comes from key_field_size, which adds 1 and narrows to 16 bits: index 32766
  // becomes 32767, the largest number that fits.
  if (mkey == nullptr || size == nullptr || index < 0 || index >= 32767) return -1;
  if (key_field_size(mkey, index, name, size) != 0) {
    name[0] = '\0';
    return -1;
  }
  return 0;
}

// Copies the key's fields, in key order, into the caller's columns. Both arrays need an entry for
// each field the key has, and each non-null output needs the field's size plus one byte. The first
// engine failure ends the loop, with the columns before it already written.
extern "C" int MKey_output_mkey_fields(MKey* mkey, char** outputs, int16_t* indicators) {
  if (mkey == nullptr || outputs == nullptr || indicators == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "MKey_output_mkey_fields");
  int count = 0;
  if (MKey_get_num_vars(mkey, &count) != 0)
    return LE_FAIL(LE_ERROR_GETTING_MKEY_ATTRIBUTES, "ZOLK_mkGetNumFields");
  for (int i = 0; i < count; ++i) {
    // A null output means that the caller does not want this field; its indicator is left as it
    // was.
    if (outputs[i] == nullptr) continue;
    char name[ZOLK_FIELD_NAME_SIZE];
    int size = 0;
    char value[ZOLK_MAX_FIELD_SIZE + 1];
    if (key_field_size(mkey, i, name, &size) != 0 || ZOLK_mkGet(mkey->MkHandle, mkey->KeyName, name, value) != 0)
      return LE_FAIL(LE_ERROR_GETTING_MKEY_ATTRIBUTES, "ZOLK_mkGet");
    Trim(value);
    // The value is limited to the field's size, and the next line ends the text at that width
    // whatever the length copied: a field of size 10 uses outputs[i][0] to [10].
    estrncpy(outputs[i], value, size + 1);
    outputs[i][size] = '\0';
    indicators[i] = LE_IND_VALUE;
  }
  return 0;
}

extern "C" int MKey_reset(MKey* mkey) {
  if (mkey == nullptr) return -1;
  return ZOLK_mkClear(mkey->MkHandle, mkey->KeyName) == 0 ? 0 : -1;
}

// Writes the key's values into the caller's buffer, with no size passed to limit the copy;
// MKey_get_values_size gives the size to allocate, and MKey_load_values takes such a buffer back.
extern "C" int MKey_save_values(MKey* mkey, char* buffer) {
  if (mkey == nullptr || buffer == nullptr) return -1;
  return ZOLK_mkCopy(mkey->MkHandle, mkey->KeyName, buffer) == 0 ? 0 : -1;
}

extern "C" int MKey_load_values(MKey* mkey, const char* buffer) {
  if (mkey == nullptr || buffer == nullptr) return -1;
  return ZOLK_mkCopyFromString(mkey->MkHandle, mkey->KeyName, buffer) == 0 ? 0 : -1;
}

// Adds up the full width of each field, not the length of its present value, so the answer holds
// for any record of this key: fields of 10, 5 and 2 give 17, plus one byte, 18. On a failure *size
// is not changed.
extern "C" int MKey_get_values_size(MKey* mkey, int* size) {
  int count = 0;
  if (size == nullptr || MKey_get_num_vars(mkey, &count) != 0) return -1;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    char name[ZOLK_FIELD_NAME_SIZE];
    int n = 0;
    if (key_field_size(mkey, i, name, &n) != 0) return -1;
    total += n;
  }
  *size = total + 1;
  return 0;
}

// Accepts the half-built keys that MKey_create can leave behind. The order counts: the named key
// is freed while its handle is still open, and KeyName goes after that because ZOLK_mkFree needs
// it.
extern "C" void MKey_free(MKey* mkey) {
  if (mkey == nullptr) return;
  if (mkey->MkHandle != nullptr) {
    if (mkey->KeyName != nullptr) ZOLK_mkFree(mkey->MkHandle, mkey->KeyName);
    ZOLK_mkClose(mkey->MkHandle);
  }
  std::free(mkey->KeyName);
  std::free(mkey);
}

// ---- Match-rule fields ----

namespace {

// The list owns its elements; they are single malloc blocks without inner pointers, so a plain
// free is enough.
void mfield_free(void* element, int) { std::free(element); }
// The arguments point to the list's element pointers, not to the fields themselves, hence the
// double indirection. Names are compared without regard to case, as in MFieldList_find_by_name.
int mfield_compare(const void* a, const void* b) {
  const MField* x = *static_cast<const MField* const*>(a);
  const MField* y = *static_cast<const MField* const*>(b);
  return STRICMP(x->Name, y->Name);
}

}  // namespace

extern "C" List* NewMFieldList(void) { return ListBasicNew(mfield_free, mfield_compare); }

extern "C" MField* MFieldList_find_by_name(List* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  // The name is cut to the length at which var_field cuts the names it stores; without this, an
  // overlong name in a MATCH line would not find the field its VAR line made. Of two fields with
  // the same name the first is returned.
  char cut[MFIELD_NAME_SIZE];
  estrncpy(cut, name, sizeof cut);
  for (int i = 0; i < ListGetCount(list); ++i) {
    MField* f = static_cast<MField*>(ListGet(list, i));
    if (f != nullptr && STRICMP(f->Name, cut) == 0) return f;
  }
  return nullptr;
}

// Appends a copy of the field, owned by the list, and places it at *running_size, ignoring the
// Offset passed in. With *running_size at 40 and a Size of 12 the copy gets Offset 40 and
// *running_size becomes 52; on a failure it does not move.
extern "C" int MFieldList_add_mfield(List* list, const MField* field, int* running_size) {
  if (list == nullptr || field == nullptr || running_size == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "MFieldList_add_mfield");
  MField* copy = static_cast<MField*>(std::malloc(sizeof(MField)));
  if (copy == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "MFieldList_add_mfield");
  *copy = *field;
  copy->Offset = *running_size;
  // The count before and after tells whether the element was taken; if it was not, the copy still
  // belongs to this function and must be freed here.
  int before = ListGetCount(list);
  ListAdd(list, copy);
  if (ListGetCount(list) == before) {
    std::free(copy);
    return LE_FAIL(LE_OUT_OF_MEMORY, "MFieldList_add_mfield");
  }
  *running_size += field->Size;
  return 0;
}

// Finds the end of the field that reaches furthest, not the sum of the sizes, because VAR lines
// give their own start positions and may leave gaps or overlap: offset 0 size 10 and offset 20
// size 5 give 25. An empty list gives 0.
extern "C" int MFieldList_calc_candidate_buffer(List* list, int* size) {
  if (size == nullptr) return LE_FAIL(LE_INVALID_POINTER, "MFieldList_calc_candidate_buffer");
  *size = 0;
  if (list == nullptr) return LE_FAIL(LE_INVALID_VALUE, "MFieldList_calc_candidate_buffer");
  for (int i = 0; i < ListGetCount(list); ++i) {
    const MField* f = static_cast<const MField*>(ListGet(list, i));
    if (f != nullptr && f->Offset + f->Size > *size) *size = f->Offset + f->Size;
  }
  return 0;
}

namespace {

// A whole-token decimal number read the same way in every locale.
bool parse_number(const char* text, double* value) {
  const char* end = text + std::strlen(text);
  if (text == end) return false;
  // std::from_chars does not accept a leading plus sign, so it is stepped over here: "+0.9" reads
  // as 0.9, while "0.9x" fails because the number does not reach the end of the token.
  if (*text == '+') ++text;
  auto r = std::from_chars(text, end, *value);
  return r.ec == std::errc() && r.ptr == end;
}

// Whole-token integer. A minus sign is accepted and a plus sign is not; the range is left to the
// caller, and var_field refuses values below 1.
bool parse_count(const char* text, long* value) {
  const char* end = text + std::strlen(text);
  auto r = std::from_chars(text, end, *value);
  return r.ec == std::errc() && r.ptr == end && text != end;
}

// The weight of a MATCH line: from the fourth token on, the first token that begins with a digit is m and the next
// one u. 0 for a line without such a pair (or with numbers that give no finite weight).
int32_t match_weight(char** tokens, int count) {
  // i + 1 < count makes sure that a u follows m. In a line of MATCH, kind, variable, field, 0.9,
  // 0.1 the search passes the field at token 3 and takes tokens 4 and 5.
  for (int i = 3; i + 1 < count; ++i) {
    if (!ISDIGIT(static_cast<unsigned char>(tokens[i][0]))) continue;
    double m = 0.0, u = 0.0;
    // The first token that starts with a digit settles the matter: when it and its neighbour are
    // not two positive numbers the line weighs 0, and no later pair is tried. Zero is refused
    // because neither the division nor the logarithm could use it.
    if (!parse_number(tokens[i], &m) || !parse_number(tokens[i + 1], &u) || m <= 0.0 || u <= 0.0) return 0;
    // The cast below drops the fraction, so adding 0.5 rounds a positive weight to the nearest
    // whole number: 12.6 becomes 13.1 and then 13. Equal m and u give a logarithm of 0 and a
    // weight of 0.
    double w = SCORE_FACTOR * std::log(m / u) + 0.5;
    // Converting a double outside the range of int32_t is undefined in C++, so the range is
    // checked before the cast.
    if (!std::isfinite(w) || w > 2147483647.0 || w < -2147483648.0) return 0;
    return static_cast<int32_t>(w);
  }
  return 0;
}

// What one position in a MATCH line's run of fields says about its field: which end of a range and
// which side of the street. 0 means that the position says nothing about it.
struct IntervalMark {
  uint32_t end;
  uint32_t side;
};

// Marks the fields a MATCH line names; *group goes up when the line put a group number on a field.
void mark_match_fields(List* list, char** tokens, int count, uint32_t* group) {
  if (count < 2) return;
  const char* kind = tokens[1];
  // Entry k of each table belongs to token 3 + k of the line, so the order of the entries is the
  // order in which the rule file names the fields. For the four-field kind that is left low, left
  // high, right low, right high.
  static const IntervalMark kTwoSides[] = {{0, MFIELD_SIDE_LEFT}, {0, MFIELD_SIDE_RIGHT}};
  static const IntervalMark kRange[] = {{MFIELD_END_LOW, 0}, {MFIELD_END_HIGH, 0}};
  static const IntervalMark kSidedRange[] = {{MFIELD_END_LOW, MFIELD_SIDE_LEFT},
                                             {MFIELD_END_HIGH, MFIELD_SIDE_LEFT},
                                             {MFIELD_END_LOW, MFIELD_SIDE_RIGHT},
                                             {MFIELD_END_HIGH, MFIELD_SIDE_RIGHT}};
  const IntervalMark* marks = nullptr;
  int fields = 1;
  int parity = 0;
  // Only the beginning of the kind is compared, so longer spellings with the same start fall in
  // the same case; unlike the line's first word, the kind is matched with regard to case. A kind
  // not listed keeps marks null and has just its first field looked up.
  if (std::strncmp(kind, "LR_UNCERT", 9) == 0 || std::strncmp(kind, "LR_CHAR", 7) == 0) {
    marks = kTwoSides;
    fields = 2;
  } else if (std::strncmp(kind, "INTERVAL_NO", 11) == 0) {
    marks = kRange;
    fields = 2;
  } else if (std::strncmp(kind, "INTERVAL_PAR", 12) == 0) {
    marks = kRange;
    fields = 2;
    parity = 1;
  } else if (std::strncmp(kind, "D_INT", 5) == 0) {
    marks = kSidedRange;
    fields = 4;
    parity = 1;
  }
  bool grouped = false;
  // A line with fewer tokens than its kind expects marks the fields it does have, and a name that
  // no earlier VAR line defined is passed over.
  for (int k = 0; k < fields && 3 + k < count; ++k) {
    MField* f = MFieldList_find_by_name(list, tokens[3 + k]);
    if (f == nullptr) continue;
    // Each field the line names gets the line's key variable; when several MATCH lines name the
    // same field, the last one read stays.
    estrncpy(f->MKeyVarName, count > 2 ? tokens[2] : "", MFIELD_VAR_SIZE);
    if (marks == nullptr) continue;
    f->InterpolateEnd = marks[k].end;
    f->InterpolateSide = marks[k].side;
    f->InterpolateParity = static_cast<uint32_t>(parity);
    // Only the ends of a range get a group number. The left and right kinds carry an end of 0, so
    // they set the side and use up no number.
    if (marks[k].end != 0) {
      f->InterpolateGroup = *group & 0xFFFFu;
      grouped = true;
    }
  }
  // Raised once for a line, not once for each field, so that all ends named together share a
  // number: the first interval line gives its fields 1, the next one 2. A line whose fields were
  // all unknown does not use a number.
  if (grouped) ++*group;
}

// A VAR line's field, or false for a bad line.
bool var_field(char** tokens, MField* f) {
  // Expects the five tokens that the caller has counted: VAR, name, start, length, type. Clearing
  // the whole field first leaves the marks that later MATCH and VARTYPE lines may set at 0.
  std::memset(f, 0, sizeof *f);
  estrncpy(f->Name, tokens[1], MFIELD_NAME_SIZE);
  long start = 0, length = 0;
  if (!parse_count(tokens[2], &start) || !parse_count(tokens[3], &length) || start <= 0 || length <= 0 ||
      start > 32767 || length > 32767)
    return false;
  if (std::strlen(tokens[4]) != 1) return false;
  // Rule files count positions from 1 and the buffer from 0: a start of 11 with a length of 5
  // gives Offset 10 and Size 5, the bytes 10 to 14.
  f->Offset = static_cast<int32_t>(start - 1);
  f->Size = static_cast<int32_t>(length);
  f->IsString = (tokens[4][0] == 's' || tokens[4][0] == 'S') ? 1 : 0;
  size_t n = std::strlen(f->Name);
  char last = n > 0 ? f->Name[n - 1] : '\0';
  // The two lowest bits of a final digit give the street of an intersection: a name ending in 1
  // gives 1 and one ending in 2 gives 2, while 4 gives 0 and 5 gives 1. A name that ends in no
  // digit gives 0.
  f->IntersectionStreet = ISDIGIT(static_cast<unsigned char>(last)) ? static_cast<uint32_t>((last - '0') & 3) : 0;
  return true;
}

int add_extra_fields(List* list, int count, LE_PROPERTY** properties) {
  int n = 0;
  char** values = nullptr;
  // Values that cannot be fetched count as no extra fields, not as an error.
  if (_LE_property_get_property_values(count, properties, "AdditionalOutputField", &n, &values) != 0) return 0;
  int running = 0;
  // The extra fields start behind the furthest end of the fields already in the list, so they
  // cannot overlap the MAT file's own columns.
  MFieldList_calc_candidate_buffer(list, &running);
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    char text[256];
    estrncpy(text, values[i], sizeof text);
    // Each value has the form "name,length", for example "Phone, 20". The split is made in the
    // local copy, so values[i] stays whole for the error message.
    char* comma = std::strchr(text, ',');
    long length = 0;
    if (comma != nullptr) {
      *comma = '\0';
      length = std::atol(comma + 1);
    }
    Trim(text);
    // An entry needs a name, a comma and a length from 1 to 32767; atol answers 0 for text that is
    // no number, so that is refused here as well. The first bad entry ends the loop, and entries
    // added before it stay in the list.
    if (text[0] == '\0' || comma == nullptr || length <= 0 || length > 32767) {
      char info[300];
      std::snprintf(info, sizeof info, "AdditionalOutputField = %.254s", values[i]);
      rc = LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "AdditionalOutputField", info);
      break;
    }
    MField f{};
    estrncpy(f.Name, text, MFIELD_NAME_SIZE);
    f.Size = static_cast<int32_t>(length);
    f.IsString = 1;
    f.IsExtra = 1;
    rc = MFieldList_add_mfield(list, &f, &running);
  }
  // Reached after a bad entry too, since the break leaves only the loop; returning from inside the
  // loop would leak the values.
  _LE_property_free_property_values(n, values);
  return rc;
}

}  // namespace

// Reads the file line by line: VAR lines add fields, MATCH lines add to the score and mark fields,
// VARTYPE lines flag side fields. Fields are looked up among those read so far, so a VAR line has
// to come before the lines that name its field. *max_score is added to and never reset here, so
// the caller must start it at 0.
extern "C" int MFieldList_read_match_rules(List* list, const char* mat_file, ZOLK_LIB* lib, int32_t* max_score,
                                           int count, LE_PROPERTY** properties, int32_t* num_mat_fields) {
  if (list == nullptr || mat_file == nullptr || lib == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "MFieldList_read_match_rules");
  // The file is read through the functions installed in the engine, so the rules come from the
  // folder, table, storage or memory file the engine was set up for, and an installed recording
  // fopen notes this file too.
  auto fopen_cb = reinterpret_cast<ZOLK_FOPEN_FN>(ZOLK_cbGet(lib, ZOLK_CB_FOPEN));
  auto fgets_cb = reinterpret_cast<ZOLK_FGETS_FN>(ZOLK_cbGet(lib, ZOLK_CB_FGETS));
  auto feof_cb = reinterpret_cast<ZOLK_FEOF_FN>(ZOLK_cbGet(lib, ZOLK_CB_FEOF));
  auto fclose_cb = reinterpret_cast<ZOLK_FCLOSE_FN>(ZOLK_cbGet(lib, ZOLK_CB_FCLOSE));
  void* file = fopen_cb != nullptr ? fopen_cb(lib, mat_file, "rt") : nullptr;
  if (file == nullptr) return LE_FAIL_INFO(LE_CANNOT_OPEN_MAT_FILE, "fopen", mat_file);
  int rc = 0;
  bool stopped = false;
  uint32_t group = 1;
  int line_number = 0;
  char line[512];
  while (!stopped && fgets_cb(lib, line, sizeof line, file) != nullptr) {
    ++line_number;
    char* tokens[32];
    int n = 0;
    get_tokens(line, 32, " \t", ';', tokens, &n);
    if (n == 0) continue;
    // A VAR line with more or fewer than five tokens matches none of the branches and is passed
    // over, whereas one with five tokens and bad contents ends the reading with an error.
    if (n == 5 && STRICMP(tokens[0], "VAR") == 0) {
      MField f;
      if (!var_field(tokens, &f)) {
        // The bad line's field is not kept; reading stops here.
        char info[300];
        std::snprintf(info, sizeof info, "%.250s line %d", mat_file, line_number);
        rc = LE_FAIL_INFO(LE_INVALID_MAT_FILE, "VAR", info);
        stopped = true;
        break;
      }
      MField* copy = static_cast<MField*>(std::malloc(sizeof(MField)));
      int before = ListGetCount(list);
      if (copy != nullptr) {
        *copy = f;
        ListAdd(list, copy);
      }
      // Covers both a failed malloc and an element the list did not take; free accepts the null
      // pointer of the first case.
      if (copy == nullptr || ListGetCount(list) == before) {
        std::free(copy);
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "MFieldList_read_match_rules");
        stopped = true;
        break;
      }
    } else if (STRICMP(tokens[0], "MATCH") == 0) {
      if (max_score != nullptr) *max_score += match_weight(tokens, n);
      mark_match_fields(list, tokens, n, &group);
    } else if (n > 2 && STRICMP(tokens[0], "VARTYPE") == 0 && STRICMP(tokens[2], "SIDE") == 0) {
      // Such a line reads VARTYPE, field name, SIDE; for a name not yet in the list it has no
      // effect.
      MField* f = MFieldList_find_by_name(list, tokens[1]);
      if (f != nullptr) f->IsSide = 1;
    }
  }
  // fgets answers null both at the end of the file and on a read error, and only feof tells them
  // apart. The test is skipped after a stop in the loop, because that left the file unfinished on
  // purpose and rc already holds its error.
  if (!stopped && (feof_cb == nullptr || feof_cb(lib, file) == 0))
    rc = LE_FAIL_INFO(LE_INVALID_MAT_FILE, "fgets", mat_file);
  if (fclose_cb != nullptr) fclose_cb(lib, file);
  // Counted before the extra fields are added, so in the finished list the extra ones begin at
  // this index.
  if (num_mat_fields != nullptr) *num_mat_fields = ListGetCount(list);
  if (count > 0 && properties != nullptr) {
    // Extra fields are added even when reading failed, but the earlier error is the one returned.
    int extra = add_extra_fields(list, count, properties);
    if (rc == 0) rc = extra;
  }
  return rc;
}

// Copies each field's key variable into InpKeyName when it is among the n names, compared without
// regard to case, and puts "XX" there when it is not. MKeyVarName is filled by the MATCH lines, so
// the rules must have been read first. A null names array counts as no names.
extern "C" int MFieldList_update_mfields_inp_key_names(List* list, int n, char** names) {
  if (list == nullptr) return LE_FAIL(LE_INVALID_VALUE, "MFieldList_update_mfields_inp_key_names");
  for (int i = 0; i < ListGetCount(list); ++i) {
    MField* f = static_cast<MField*>(ListGet(list, i));
    if (f == nullptr) continue;
    bool found = false;
    for (int k = 0; k < n && !found; ++k)
      if (names != nullptr && names[k] != nullptr && STRICMP(names[k], f->MKeyVarName) == 0) found = true;
    estrncpy(f->InpKeyName, found ? f->MKeyVarName : "XX", MFIELD_VAR_SIZE);
  }
  return 0;
}

extern "C" int16_t MatchNormalizeScore(int32_t raw_score, int32_t max_score) {
  int16_t raw = static_cast<int16_t>(raw_score);
  int16_t max = static_cast<int16_t>(max_score);
  // A file without usable MATCH lines has no scale: nothing scores.
  if (raw <= 0 || max <= 0) return 0;
  // The 0.005 is half a percent, so that cutting off the fraction rounds to the nearest whole: 2
  // of 3 gives 0.6717, 67.17 and then 67. A full score gives 100.5 and then 100.
  float score = (static_cast<float>(raw) / static_cast<float>(max) + 0.005f) * 100.0f;
  int16_t s = static_cast<int16_t>(static_cast<int32_t>(score));
  // A raw score above the file's maximum is held at 100.
  return s > 100 ? 100 : s;
}

// ---- Engine start-up and rule files ----

namespace {

// The engine's allocation, resizing and freeing are replaced together because they must share one
// heap. This one clears the memory, so new blocks start as zeros.
void* zolk_calloc(ZOLK_LIB*, size_t size) { return std::calloc(1, size); }
void* zolk_realloc(ZOLK_LIB*, void* p, size_t size) { return std::realloc(p, size); }
void zolk_free(ZOLK_LIB*, void* p) { std::free(p); }

// A rule-file name that stays inside the folders searched: relative, without a ".." part.
bool safe_rule_name(const char* name) {
  if (name == nullptr || name[0] == '\0' || is_absolute_pathname(name) || name[0] == '/' || name[0] == '\\')
    return false;
  const char* p = name;
  while (*p != '\0') {
    // Both kinds of slash end a part, and only a part that is exactly ".." is refused: "us/../x"
    // fails at its second part, while "a..b" passes.
    size_t n = std::strcspn(p, "/\\");
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    p += n;
    if (*p != '\0') ++p;
  }
  return true;
}

void* path_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  // The client data is the search path itself, as zolk_use_geocode_path set it; any wrapper that
  // keeps something else there must put the path back before calling this function.
  const char* path = static_cast<const char*>(ZOLK_LibGetClientData(lib));
  if (path == nullptr || !safe_rule_name(name)) {
    LE_FAIL_INFO(LE_FAILURE, "fopen", name != nullptr ? name : "");
    return nullptr;
  }
  return fopen_with_search_path(name, mode, path);
}

// ---- Identities of the rule files a path-mode engine opened ----

struct FileIdentity {
  // Several marks together catch what one would miss: a file replaced by another has a different
  // inode even if size and time agree, and an edit whose modification time was set back still
  // moves the change time. The -1 defaults stand for a file that could not be examined.
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified_ns = -1, changed_ns = -1;
  bool operator==(const FileIdentity&) const = default;
};

// Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005, so two edits
// within the same second can still differ.
FileIdentity identity_of(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

// Serves the engine as client data while rule files are opened and the caller afterwards as the
// list to check. The engine holds a bare pointer to it, so it must not be freed while the engine
// may still open a file. files is filled in path mode and rules in table mode.
struct RuleFileIdentities {
  std::string path;  // the geocode path searched
  void* inner_data;  // the path mode's own client data and fopen, around which the record is kept
  ZOLK_FOPEN_FN inner_fopen;
  std::vector<std::pair<std::string, FileIdentity>> files;
  // Rule-table mode: each rule read by its name and the MD5 digest of the bytes read (hexadecimal).
  bool table = false;
  std::vector<std::pair<std::string, std::string>> rules;
};

namespace {

// The path mode's fopen, run with its own client data; what it opened is recorded by the identity of the open file
// (not by its name, which could be replaced meanwhile).
void* recording_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  auto* record = static_cast<RuleFileIdentities*>(ZOLK_LibGetClientData(lib));
  // path_fopen reads the client data as a character string, so it must not see the record; the
  // record is put back straight after the call, whatever the result, for the next open to find.
  ZOLK_LibSetClientData(lib, record->inner_data);
  void* f = record->inner_fopen(lib, name, mode);
  ZOLK_LibSetClientData(lib, record);
  struct stat st {};
  if (f != nullptr && name != nullptr) {
    FileIdentity id;  // one that cannot be read is never the same again: checked, it makes a new locator
    // Path mode leaves the reading to the engine's own file functions, so the handle here is a C
    // stdio FILE and fileno can be used on it.
    if (fstat(fileno(static_cast<FILE*>(f)), &st) == 0) id = identity_of(st);
    // A file the rules open again (one a match file and an intersection file both include) is checked once.
    const std::pair<std::string, FileIdentity> entry(name, id);
    if (std::find(record->files.begin(), record->files.end(), entry) == record->files.end())
      record->files.push_back(entry);
  }
  return f;
}

// The rule table's fopen; what it read is recorded by the digest of the bytes read (a row is rewritten in place, so
// nothing else of it tells an edit for certain).
void* recording_tbl_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  // The client data is not swapped here as in recording_fopen: zolk_use_table_files sets none, so
  // there is nothing to give back for the call.
  auto* record = static_cast<RuleFileIdentities*>(ZOLK_LibGetClientData(lib));
  auto* f = static_cast<TblFile*>(_tbl_fopen(lib, name, mode));
  if (f != nullptr && name != nullptr) {
    char digest[TBLFILE_DIGEST_SIZE] = "";  // one that cannot be made is never the same again
    tbl_file_digest(f, digest);
    const std::pair<std::string, std::string> entry(name, digest);
    if (std::find(record->rules.begin(), record->rules.end(), entry) == record->rules.end())
      record->rules.push_back(entry);
  }
  return f;
}

// ---- Storage and memory-file modes: the engine's file handle is an ISequentialFile ----

bool read_mode(const char* mode) {
  // Rule files in a storage or in memory are opened for reading only; storage_fopen and
  // memory_fopen refuse any other mode, a null one included.
  return mode != nullptr && (STRICMP(mode, "rt") == 0 || STRICMP(mode, "r") == 0 || STRICMP(mode, "rb") == 0);
}

ISequentialFile* F(void* f) { return static_cast<ISequentialFile*>(f); }

// ISequentialFile is asked for its random-access interface, and a file that does not offer it
// cannot be positioned. The extra reference is released before the result of the seek is looked
// at, so neither outcome leaks it.
int seq_seek(ISequentialFile* file, FSIZE position, int32_t origin) {
  IRandomAccessFile* ra = nullptr;
  int rc = ISequentialFile_query_interface(file, &IID_IRandomAccessFile, reinterpret_cast<void**>(&ra));
  if (rc != 0) return LE_FAIL_CALL(rc, "query_interface IRandomAccessFile");
  rc = IRandomAccessFile_seek(ra, position, origin);
  IRandomAccessFile_release(ra);
  if (rc != 0) return LE_FAIL_CALL(rc, "IRandomAccessFile seek");
  return 0;
}

int seq_fclose(ZOLK_LIB*, void* f) {
  // Gives up the one reference that the open handed out. After memory_fopen the list still holds
  // its own, so the file lives on for the next open.
  if (f != nullptr) ISequentialFile_release(F(f));
  return 0;
}
int seq_fflush(ZOLK_LIB*, void* f) { return ISequentialFile_flush(F(f)) == 0 ? 0 : EOF; }
int seq_feof(ZOLK_LIB*, void* f) {
  FSIZE pos = 0, size = 0;
  int rc = ISequentialFile_get_pos(F(f), &pos);
  if (rc == 0) rc = ISequentialFile_get_size(F(f), &size);
  if (rc != 0) {
    LE_FAIL_CALL(rc, "feof");
    // An error answers "not at the end", so MFieldList_read_match_rules takes the stop of its
    // reading for a failure and not for a complete file.
    return 0;
  }
  // True as soon as the position reaches the size, whereas C's feof waits for a read that fails;
  // an empty file is at its end at once.
  return pos < size ? 0 : 1;
}
void seq_rewind(ZOLK_LIB*, void* f) { seq_seek(F(f), 0, SEEK_SET); }
// C stdio's seek: SEEK_SET, SEEK_CUR and SEEK_END (size + offset); a target outside the file fails.
int seq_fseek(ZOLK_LIB*, void* f, long offset, int whence) {
  FSIZE pos = 0, size = 0;
  int rc = ISequentialFile_get_pos(F(f), &pos);
  if (rc == 0) rc = ISequentialFile_get_size(F(f), &size);
  if (rc != 0) return LE_FAIL_CALL(rc, "fseek");
  FSIZE target = 0;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = pos + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return -1;
  }
  // The position just behind the last byte is allowed: in a file of 100 bytes SEEK_END with -10
  // gives 90 and with 0 gives 100, while +1 is refused.
  if (target < 0 || target > size) return -1;
  if (target == pos) return 0;
  return seq_seek(F(f), target, SEEK_SET) == 0 ? 0 : -1;
}
int seq_fgetc(ZOLK_LIB*, void* f) {
  unsigned char byte = 0;
  // The byte is returned as an unsigned value, so 0xFF comes back as 255 and is not taken for EOF.
  return ISequentialFile_read_byte(F(f), &byte) == 0 ? byte : EOF;
}
char* seq_fgets(ZOLK_LIB*, char* buffer, int n, void* f) {
  // Below 2 there is no room for a character and its terminator, and an empty string would look
  // like progress to a caller that loops until null.
  if (buffer == nullptr || n < 2) return nullptr;
  int k = 0;
  while (k < n - 1) {
    unsigned char byte = 0;
    // Bytes read before the failure are still returned, so a last line without a newline is not
    // lost; the call after that finds nothing and answers null.
    if (ISequentialFile_read_byte(F(f), &byte) != 0) break;
    buffer[k++] = static_cast<char>(byte);
    if (byte == '\n') break;
  }
  if (k == 0) return nullptr;
  // Turns a CR LF ending into a single LF, as text mode would: "AB\r\n" with k at 4 becomes "AB\n"
  // with k at 3. A CR elsewhere in the line is kept.
  if (k >= 2 && buffer[k - 1] == '\n' && buffer[k - 2] == '\r') {
    buffer[k - 2] = '\n';
    --k;
  }
  buffer[k] = '\0';
  return buffer;
}
// Element counts, as C stdio answers: a read past the end gives the whole elements that were there.
size_t seq_fread(ZOLK_LIB*, void* p, size_t size, size_t count, void* f) {
  if (size == 0 || count == 0) return 0;
  FSIZE pos = 0, total = 0;
  if (ISequentialFile_get_pos(F(f), &pos) != 0 || ISequentialFile_get_size(F(f), &total) != 0) return 0;
  FSIZE left = total > pos ? total - pos : 0;
  // With 30 bytes left, size 4 and count 10, whole is 7: 28 bytes are read and the last 2 stay
  // unread. Asking only for elements that exist keeps the read below from running past the end.
  size_t whole = static_cast<size_t>(left) / size;
  if (whole > count) whole = count;
  // The interface takes 32-bit counts, so a request of more than 0x7FFFFFFF bytes is refused, not
  // cut.
  if (whole == 0 || whole * size > 0x7FFFFFFF) return 0;
  return ISequentialFile_read(F(f), p, static_cast<int32_t>(size), static_cast<int32_t>(whole)) == 0 ? whole : 0;
}
size_t seq_fwrite(ZOLK_LIB*, const void* p, size_t size, size_t count, void* f) {
  // All or nothing: the answer is count or 0, never a part of the elements.
  if (size == 0 || count == 0 || size * count > 0x7FFFFFFF) return 0;
  return ISequentialFile_write(F(f), p, static_cast<int32_t>(size), static_cast<int32_t>(count)) == 0 ? count : 0;
}

// The storage's sub-storage "Geocode" holds the rule files; each open copies one into a memory file.
void* storage_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  IStorage* storage = static_cast<IStorage*>(ZOLK_LibGetClientData(lib));
  if (storage == nullptr || name == nullptr || !read_mode(mode)) {
    LE_FAIL_INFO(LE_FAILURE, "fopen", name != nullptr ? name : "");
    return nullptr;
  }
  // All three start as null and each step runs only if the one before it succeeded, so the
  // clean-up below can release whatever was reached.
  IStorage* geocode = nullptr;
  ISequentialFile* source = nullptr;
  ISequentialFile* copy = nullptr;
  int rc = IStorage_open_storage(storage, "Geocode", "rb", &geocode);
  if (rc != 0) {
    LE_FAIL_INFO(rc, "IStorage open_storage", "Geocode");
  } else if ((rc = IStorage_open_file(geocode, name, "rb", &source)) != 0) {
    LE_FAIL_INFO(rc, "IStorage open_file", name);
  } else if ((rc = CO_create_instance_from_lib("addrfind", &CLSID_MemFile, &IID_ISequentialFile,
                                               reinterpret_cast<void**>(&copy))) != 0) {
    LE_FAIL_CALL(rc, "CO_create_instance_from_lib MemFile");
  } else if ((rc = LE_copy_file(source, copy)) != 0) {
    LE_FAIL_CALL(rc, "LE_copy_file");
  } else {
    // Rewound so that the engine starts reading at the first byte; a failed rewind counts as a
    // failed open and drops the copy below.
    rc = seq_seek(copy, 0, SEEK_SET);
  }
  // The source and the sub-storage are released on success as well: the engine reads the copy,
  // which needs neither of them.
  if (source != nullptr) ISequentialFile_release(source);
  if (geocode != nullptr) IStorage_release(geocode);
  if (rc != 0 && copy != nullptr) {
    ISequentialFile_release(copy);
    copy = nullptr;
  }
  return copy;
}

// Every open of a name gives the same memory file, rewound; the list keeps its own reference.
void* memory_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  ListOfMemoryFiles* files = static_cast<ListOfMemoryFiles*>(ZOLK_LibGetClientData(lib));
  if (files == nullptr || name == nullptr || !read_mode(mode)) {
    LE_FAIL_INFO(LE_FAILURE, "fopen", name != nullptr ? name : "");
    return nullptr;
  }
  int index = -1;
  // names and files run in parallel, so the index of a name is the index of its file. index stays
  // -1 unless ListFind sets it, and then no file is fetched.
  ListFind(files->names, name, 1, &index);
  ISequentialFile* file = index >= 0 ? static_cast<ISequentialFile*>(ListGet(files->files, index)) : nullptr;
  if (file == nullptr) {
    LE_FAIL_INFO(LE_FAILURE, "fopen", name);
    return nullptr;
  }
  // The position belongs to the shared file, so opening a name again also moves any handle to it
  // that is still open.
  if (seq_seek(file, 0, SEEK_SET) != 0) return nullptr;
  ISequentialFile* out = nullptr;
  // Asking for the interface the file already has yields a reference of its own for the engine,
  // which seq_fclose releases.
  int rc = ISequentialFile_query_interface(file, &IID_ISequentialFile, reinterpret_cast<void**>(&out));
  if (rc != 0) {
    LE_FAIL_CALL(rc, "query_interface ISequentialFile");
    return nullptr;
  }
  return out;
}

int install_file_slots(ZOLK_LIB* lib, void* fopen_fn) {
  // The order must follow the engine's slot numbers from ZOLK_CB_FOPEN on, since entry i goes into
  // slot ZOLK_CB_FOPEN + i. All ten are replaced together because the handles are ISequentialFile
  // objects, which C stdio functions could not use.
  void* slots[] = {fopen_fn,
                   reinterpret_cast<void*>(seq_fclose),
                   reinterpret_cast<void*>(seq_fflush),
                   reinterpret_cast<void*>(seq_feof),
                   reinterpret_cast<void*>(seq_fseek),
                   reinterpret_cast<void*>(seq_rewind),
                   reinterpret_cast<void*>(seq_fgetc),
                   reinterpret_cast<void*>(seq_fgets),
                   reinterpret_cast<void*>(seq_fread),
                   reinterpret_cast<void*>(seq_fwrite)};
  for (int i = 0; i < 10; ++i)
    if (ZOLK_cbSet(lib, ZOLK_CB_FOPEN + i, slots[i]) != 0) return LE_FAIL(LE_FAILURE, "ZOLK_cbSet");
  return 0;
}

// A property that is absent or cannot be read counts as false, so callers need no error path.
bool bool_property(int count, LE_PROPERTY** properties, const char* name) {
  int flag = 0;
  return count > 0 && properties != nullptr && _LE_get_single_bool_property(count, properties, name, &flag) == 0 &&
         flag != 0;
}

void memory_file_free(void* element, int) { ISequentialFile_release(static_cast<ISequentialFile*>(element)); }

}  // namespace

extern "C" int init_zolk_base(ZOLK_LIB** lib) {
  if (lib == nullptr) return LE_FAIL(LE_INVALID_POINTER, "init_zolk_base");
  *lib = nullptr;
  // ZOLK_LibInit answers 0 for failure, the reverse of the other engine calls here.
  if (ZOLK_LibInit(lib) == 0) return LE_FAIL(LE_FAILURE, "ZOLK_LibInit");
  // Set straight after the start, before this function hands the engine out, so that later
  // allocations and their frees use the same functions. If this fails *lib stays set, and the
  // caller still has the engine to close.
  if (ZOLK_cbSet(*lib, ZOLK_CB_MALLOC, reinterpret_cast<void*>(zolk_calloc)) != 0 ||
      ZOLK_cbSet(*lib, ZOLK_CB_REALLOC, reinterpret_cast<void*>(zolk_realloc)) != 0 ||
      ZOLK_cbSet(*lib, ZOLK_CB_FREE, reinterpret_cast<void*>(zolk_free)) != 0)
    return LE_FAIL(LE_FAILURE, "ZOLK_cbSet");
  return 0;
}

extern "C" int zolk_use_geocode_path(ZOLK_LIB* lib, const char* path) {
  if (lib == nullptr || path == nullptr) return LE_FAIL(LE_INVALID_VALUE, "zolk_use_geocode_path");
  // Only the pointer is stored, and path_fopen reads it at each open, so the caller's string must
  // stay valid and unchanged for as long as the engine may open rule files.
  ZOLK_LibSetClientData(lib, const_cast<char*>(path));
  // The engine's own file functions read what the search opens.
  for (int slot = ZOLK_CB_FCLOSE; slot <= ZOLK_CB_FWRITE; ++slot) ZOLK_cbSet(lib, slot, nullptr);
  if (ZOLK_cbSet(lib, ZOLK_CB_FOPEN, reinterpret_cast<void*>(path_fopen)) != 0)
    return LE_FAIL(LE_FAILURE, "ZOLK_cbSet");
  return 0;
}

// Must be called after a source has been chosen and before the rules are read, because files
// opened earlier are not recorded. The caller owns *out and frees it with RuleFileIdentities_free.
extern "C" int zolk_record_rule_files(ZOLK_LIB* lib, RuleFileIdentities** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "zolk_record_rule_files");
  *out = nullptr;
  if (lib == nullptr) return 0;
  void* const fopen = ZOLK_cbGet(lib, ZOLK_CB_FOPEN);
  const bool table = fopen == reinterpret_cast<void*>(_tbl_fopen);
  // The installed fopen tells the mode. Storage and memory files are not recorded, which is
  // success with a null *out, and so is a second call, which finds a recording function already in
  // the slot.
  if (!table && fopen != reinterpret_cast<void*>(path_fopen)) return 0;
  auto* record = new (std::nothrow) RuleFileIdentities{};
  if (record == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "zolk_record_rule_files");
  record->table = table;
  record->inner_data = ZOLK_LibGetClientData(lib);
  // The path is copied for the later checks, while inner_data goes on pointing to the caller's
  // string for the opens themselves.
  if (!table) record->path = static_cast<const char*>(record->inner_data);
  record->inner_fopen = table ? _tbl_fopen : path_fopen;
  ZOLK_LibSetClientData(lib, record);
  void* const recording = table ? reinterpret_cast<void*>(recording_tbl_fopen) : reinterpret_cast<void*>(recording_fopen);
  if (ZOLK_cbSet(lib, ZOLK_CB_FOPEN, recording) != 0) {
    // The engine must get its former client data back before the record is deleted, or its next
    // open would use freed memory.
    ZOLK_LibSetClientData(lib, record->inner_data);
    delete record;
    return LE_FAIL(LE_FAILURE, "ZOLK_cbSet");
  }
  *out = record;
  return 0;
}

extern "C" int RuleFileIdentities_unchanged(const RuleFileIdentities* files, LE_INSTANCE* instance) {
  // No record, as for storage and memory files, means nothing to compare and counts as unchanged.
  if (files == nullptr) return 1;
  // One query of the rule table through the instance's connection; one that fails cannot show the rules current.
  if (files->table) return TzeDBEnv_rules_unchanged(instance, files->rules) == 1 ? 1 : 0;
  for (const auto& [name, id] : files->files) {
    // A file no longer there is nothing newer to read: the locator goes on with what it read.
    struct stat st {};
    // The name is searched again along the whole path, so a new file of that name in an earlier
    // folder counts as a change, just like an edit of the file that was read.
    if (stat_with_search_path(name.c_str(), files->path.c_str(), &st) == 0 && !(identity_of(st) == id)) return 0;
  }
  return 1;
}

extern "C" void RuleFileIdentities_free(RuleFileIdentities* files) { delete files; }

extern "C" int zolk_use_table_files(ZOLK_LIB* lib) {
  if (lib == nullptr) return LE_FAIL(LE_INVALID_VALUE, "zolk_use_table_files");
  // Same slot order as in install_file_slots. zolk_record_rule_files recognises table mode by
  // finding _tbl_fopen in the first slot.
  void* slots[] = {reinterpret_cast<void*>(_tbl_fopen),  reinterpret_cast<void*>(_tbl_fclose),
                   reinterpret_cast<void*>(_tbl_fflush), reinterpret_cast<void*>(_tbl_feof),
                   reinterpret_cast<void*>(_tbl_fseek),  reinterpret_cast<void*>(_tbl_rewind),
                   reinterpret_cast<void*>(_tbl_fgetc),  reinterpret_cast<void*>(_tbl_fgets),
                   reinterpret_cast<void*>(_tbl_fread),  reinterpret_cast<void*>(_tbl_fwrite)};
  for (int i = 0; i < 10; ++i)
    if (ZOLK_cbSet(lib, ZOLK_CB_FOPEN + i, slots[i]) != 0) return LE_FAIL(LE_FAILURE, "ZOLK_cbSet");
  return 0;
}

extern "C" int zolk_use_booster_storage(ZOLK_LIB* lib, IStorage* storage) {
  if (lib == nullptr || storage == nullptr) return LE_FAIL(LE_INVALID_VALUE, "zolk_use_booster_storage");
  // No reference to the storage is taken here, so the caller must keep it alive as long as the
  // engine may open rule files.
  ZOLK_LibSetClientData(lib, storage);
  return install_file_slots(lib, reinterpret_cast<void*>(storage_fopen));
}

extern "C" int zolk_use_list_of_memory_files(ZOLK_LIB* lib, ListOfMemoryFiles* files) {
  if (lib == nullptr) return LE_FAIL(LE_INVALID_VALUE, "zolk_use_list_of_memory_files");
  // The list stays the caller's and must outlive the engine's opens. A null list is accepted here,
  // and then each open fails in memory_fopen.
  ZOLK_LibSetClientData(lib, files);
  return install_file_slots(lib, reinterpret_cast<void*>(memory_fopen));
}

extern "C" int list_of_memory_files_create(ListOfMemoryFiles** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "list_of_memory_files_create");
  *out = nullptr;
  // Zeroed so that a list whose creation failed half-way can go to list_of_memory_files_free with
  // null members and no stray pointers.
  ListOfMemoryFiles* files = static_cast<ListOfMemoryFiles*>(std::calloc(1, sizeof(ListOfMemoryFiles)));
  if (files != nullptr) {
    files->names = StrListNew(1);
    files->files = ListBasicNew(memory_file_free, nullptr);
  }
  if (files == nullptr || files->names == nullptr || files->files == nullptr) {
    list_of_memory_files_free(files);
    return LE_FAIL(LE_OUT_OF_MEMORY, "list_of_memory_files_create");
  }
  *out = files;
  return 0;
}

extern "C" void list_of_memory_files_free(ListOfMemoryFiles* files) {
  if (files == nullptr) return;
  ListDelete(files->names);
  // Deleting this list releases each file through memory_file_free; a handle the engine still has
  // open keeps its own reference.
  ListDelete(files->files);
  std::free(files);
}

// Rules embedded in the storage come before the rule table, and the folder path is what remains
// when neither is asked for. EmbedGeocodingRules without a storage is passed over, and
// UseRuleTables then decides.
extern "C" int zolk_rule_source(int has_storage, int count, LE_PROPERTY** properties) {
  if (has_storage && bool_property(count, properties, "EmbedGeocodingRules")) return ZOLK_RULES_STORAGE;
  return bool_property(count, properties, "UseRuleTables") ? ZOLK_RULES_TABLE : ZOLK_RULES_PATH;
}

// Starts the engine and connects it to exactly one source of rule files. Only the chosen source is
// checked, so a null geocode_path matters just in path mode. When connecting fails *lib is already
// set and remains the caller's to close.
extern "C" int init_zolk_with_props_and_gcd_path(ZOLK_LIB** lib, const char* geocode_path, IStorage* storage,
                                                 int count, LE_PROPERTY** properties) {
  int rc = init_zolk_base(lib);
  if (rc != 0) return rc;
  switch (zolk_rule_source(storage != nullptr, count, properties)) {
    case ZOLK_RULES_STORAGE: return zolk_use_booster_storage(*lib, storage);
    case ZOLK_RULES_TABLE: return zolk_use_table_files(*lib);
    default: return zolk_use_geocode_path(*lib, geocode_path);
  }
}

extern "C" int _vprintf_callback(ZOLK_LIB* lib, const char* format, ...) {
  (void)lib;
  char text[4096];
  va_list args;
  va_start(args, format);
  // Text beyond 4095 characters is cut, but n is the length the whole message would have had, and
  // that is what the engine gets back.
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed as an argument and not as the format, so that a percent sign in the finished message is
  // not interpreted a second time.
  _Error("%s", text);
  return n;
}

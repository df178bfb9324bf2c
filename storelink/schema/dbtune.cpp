// dbtune.cpp: the DBTUNE keyword store: compiled parameters, the per-connection defaults cache, the read
// of one keyword (its rows and its fallback's in one query) and the configuration records built from it.
#include "schema/dbtune.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/system_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Turns rows of tze.dbtune into configuration texts by layering a keyword's own rows over its
// fallback's rows over the compiled defaults. The compiled table is built once per connection into
// a name-sorted array, with an index from parameter id to position. Each read works on its own
// copy of that, fills it from one query, and moves the effective texts into the caller's record.
// The logfile configuration is cached on the connection too, by keyword; db_dbtune_release_caches
// frees both caches. While the table does not exist, system table storage is read from a file
// under the home directory.
constexpr const char* S = "";                        // table storage: PostgreSQL's own defaults
constexpr const char* F = "WITH (fillfactor=90)";    // index storage

// A parameter and its compiled default. A parameter's id is its position in StringValues; none is hidden.
struct StringValue {
  const char* name;
  // An empty text is not copied into the defaults cache: the pointer there stays null, and
  // S_get_str_param turns it back into an empty text.
  const char* default_value;
};

// Every parameter in id order, a line for each kind of object it configures.
const StringValue StringValues[DB_DBTUNE_PARAM_COUNT] = {
    // 0-5: business tables; 6-11: their adds tables; 12-14: their deletes tables; 15: survey data
    {"B_STORAGE", S}, {"B_INDEX_SHAPE", F}, {"B_INDEX_USER", F}, {"B_INDEX_ROWID", F}, {"B_INDEX_TO_DATE", F},
    {"B_RTREE", ""},
    {"A_STORAGE", S}, {"A_INDEX_SHAPE", F}, {"A_INDEX_USER", F}, {"A_INDEX_ROWID", F}, {"A_INDEX_STATEID", F},
    {"A_RTREE", ""},
    {"D_STORAGE", S}, {"D_INDEX_DELETED_AT", F}, {"D_INDEX_STATE_ROWID", F},
    {"S_STORAGE", ""},
    // 16-22: log files
    {"LD_STORAGE", S}, {"LD_INDEX_DATA_ID", F}, {"LD_INDEX_ROWID", F}, {"LF_STORAGE", S}, {"SESSION_INDEX", F},
    {"SESSION_STORAGE", S}, {"SESSION_TEMP_TABLE", "0"},
    // 23-24: the session
    {"MAX_CACHED_CURSORS", "80"}, {"USE_EXCLUSIVE_LOCKING", "TRUE"},
    // 25-33: raster columns' tables
    {"RAS_STORAGE", S}, {"RAS_INDEX_ID", F}, {"BND_STORAGE", S}, {"BND_INDEX_ID", F}, {"BND_INDEX_COMPOSITE", F},
    {"AUX_STORAGE", S}, {"AUX_INDEX_COMPOSITE", F}, {"BLK_STORAGE", S}, {"BLK_INDEX_COMPOSITE", F},
    // 34-37: texts
    {"COMMENT", "The network default configuration"}, {"UI_TEXT", ""},
    {"UI_NETWORK_TEXT", "The base system initialization parameters for NETWORK_DEFAULTS"},
    {"UI_TOPOLOGY_TEXT", "The topology default configuration"},
    // 38-44: the version tables
    {"STATE_LINEAGES_TABLE", S}, {"STATES_TABLE", S}, {"STATES_INDEX", F}, {"VERSIONS_TABLE", S},
    {"VERSIONS_INDEX", F}, {"MVTABLES_MODIFIED_TABLE", S}, {"MVTABLES_MODIFIED_INDEX", F},
    // 45: a text
    {"UI_TERRAIN_TEXT", "The terrains default configuration"},
};

// The default keywords and the parameters each one sets; an override replaces the compiled default of that
// parameter for that keyword.
constexpr const char* kNetworkComment = "The base system initialization parameters for NETWORK_DEFAULTS";
constexpr const char* kNetworkText = "The network default configuration";
constexpr const char* kTopologyText = "The topology default configuration";

// The numbers are positions in StringValues, so inserting or moving an entry there changes what
// all these lists mean. A null override keeps the compiled default. The list need not follow id
// order: 29 stands before 28 here.
const _DB_DbtuneDefaultParam kDefaultsParams[] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {4, nullptr},  {5, nullptr},  {6, nullptr},
    {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr},
    {14, nullptr}, {15, nullptr}, {23, nullptr}, {24, nullptr}, {25, nullptr}, {26, nullptr}, {27, nullptr},
    {29, nullptr}, {28, nullptr}, {30, nullptr}, {31, nullptr}, {32, nullptr}, {33, nullptr}, {35, nullptr},
};
const _DB_DbtuneDefaultParam kLogfileParams[] = {
    {16, nullptr}, {17, nullptr}, {18, nullptr}, {19, nullptr}, {20, nullptr}, {21, nullptr}, {22, nullptr},
};
const _DB_DbtuneDefaultParam kDataDictionaryParams[] = {
    {0, nullptr},  {2, nullptr},  {3, nullptr},  {5, nullptr},  {38, nullptr}, {39, nullptr},
    {40, nullptr}, {41, nullptr}, {42, nullptr}, {43, nullptr}, {44, nullptr}, {35, nullptr},
};
// Ids 34 and 36 carry texts of their own for this keyword; db_dbtune_keyword_params puts them in
// place of the compiled ones.
const _DB_DbtuneDefaultParam kNetworkParams[] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {5, nullptr},          {6, nullptr},
    {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr},         {12, nullptr},
    {13, nullptr}, {14, nullptr}, {34, kNetworkComment},        {36, kNetworkText},
};
const _DB_DbtuneDefaultParam kSurveyParams[] = {{15, nullptr}, {35, nullptr}};
// The first 14 are also TOPOLOGY_DEFAULTS::DIRTYAREAS.
const _DB_DbtuneDefaultParam kTopologyParams[] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {5, nullptr},  {6, nullptr},  {7, nullptr},
    {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr}, {14, nullptr},
    {37, kTopologyText},
};
// The first 12 are also those of TERRAIN_DEFAULTS::EMBEDDED, NETWORK_DEFAULTS::NETWORK and ::DESC.
const _DB_DbtuneDefaultParam kTerrainParams[] = {
    {0, nullptr},  {2, nullptr},  {3, nullptr},  {5, nullptr},  {6, nullptr},  {8, nullptr},  {9, nullptr},
    {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr}, {14, nullptr}, {45, nullptr},
};

template <size_t N>
constexpr int count_of(const _DB_DbtuneDefaultParam (&)[N]) {
  // N comes from the array's type, so a count follows its list when entries are added or removed.
  return int(N);
}

// Keywords that share a list differ only in its last entry, the text parameter, which count - 1
// cuts off. kTerrainParams has 13 entries, so TERRAIN_DEFAULTS uses all 13 and
// TERRAIN_DEFAULTS::EMBEDDED the first 12, without id 45. A new entry must therefore go before the
// last one, or the shorter keywords gain the text and lose the new entry.
const _DB_DbtuneDefaultKeyword DefaultKeywords[DB_DBTUNE_DEFAULT_KEYWORD_COUNT] = {
    {"DEFAULTS", count_of(kDefaultsParams), kDefaultsParams},
    {"LOGFILE_DEFAULTS", count_of(kLogfileParams), kLogfileParams},
    {"DATA_DICTIONARY", count_of(kDataDictionaryParams), kDataDictionaryParams},
    {"NETWORK_DEFAULTS", count_of(kNetworkParams), kNetworkParams},
    {"NETWORK_DEFAULTS::NETWORK", count_of(kTerrainParams) - 1, kTerrainParams},
    {"NETWORK_DEFAULTS::DESC", count_of(kTerrainParams) - 1, kTerrainParams},
    {"SURVEY_MULTI_BINARY", count_of(kSurveyParams), kSurveyParams},
    {"TOPOLOGY_DEFAULTS", count_of(kTopologyParams), kTopologyParams},
    {"TOPOLOGY_DEFAULTS::DIRTYAREAS", count_of(kTopologyParams) - 1, kTopologyParams},
    {"TERRAIN_DEFAULTS", count_of(kTerrainParams), kTerrainParams},
    {"TERRAIN_DEFAULTS::EMBEDDED", count_of(kTerrainParams) - 1, kTerrainParams},
};

// Rows taken per fetch. The buffers in S_dbtuneTab_get_keywordInfo are sized by it, and a fetch
// that returns fewer rows is taken as the last.
constexpr int kFetchRows = 100;
constexpr int kValueUnits = 2049;  // CHAR(2048) and its terminator

// Trailing blanks, line feeds and tabs go; an all-blank text becomes empty.
char16_t* rightjust(char16_t* s) {
  // Works in place and removes carriage returns as well; leading blanks stay. "AB" followed by a
  // blank and a line feed has length 4 and is cut to 2.
  size_t n = TZS_wstrlen(s);
  while (n > 0 && (s[n - 1] == u' ' || s[n - 1] == u'\n' || s[n - 1] == u'\t' || s[n - 1] == u'\r')) --n;
  s[n] = 0;
  return s;
}

// The order of the sorted array. Comparing the first units directly is a shortcut that agrees with
// the caseless comparison because the compiled names all begin with a capital letter.
// S_find_dbtune_param searches with the caseless comparison alone, so the two must keep agreeing.
int S_dbtune_comp(const _DB_DbtuneParam& a, const _DB_DbtuneParam& b) {
  if (a.name[0] != b.name[0]) return int(a.name[0]) - int(b.name[0]);
  return TZS_wstrcasecmp(a.name, b.name);
}

// Binary search by name, ignoring case; the array must be in S_dbtune_comp order and hold all
// DB_DBTUNE_PARAM_COUNT entries. With 46 entries the first probe is position 22, and six probes
// are enough. The answer is a position in the sorted array, not a parameter id, or -1 for an
// unknown name.
int S_find_dbtune_param(const _DB_DbtuneParam* array, const char16_t* name) {
  int lo = 0, hi = DB_DBTUNE_PARAM_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = TZS_wstrcasecmp(array[mid].name, name);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

// Also serves arrays that are only partly filled: they come from calloc, so texts not yet copied
// are null and freeing them does nothing.
void free_entries(_DB_DbtuneParam* array) {
  for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) {
    std::free(array[i].value);
    std::free(array[i].default_value);
  }
  std::free(array);
}

int S_copy_dbtune(const _DB_DbtuneParam* src, const int* src_index, _DB_DbtuneParam* dst, int* dst_index) {
  for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) {
    dst[i] = src[i];
    // The struct copy above has just duplicated the source's pointers. They are cleared before the
    // texts are copied, so that if a copy fails, freeing dst does not free texts that belong to
    // the source.
    dst[i].value = nullptr;
    dst[i].default_value = nullptr;
    if (src[i].value != nullptr && (dst[i].value = TZS_wstrdup(src[i].value)) == nullptr) return TZE_OUT_OF_SVMEM;
    if (src[i].default_value != nullptr && (dst[i].default_value = TZS_wstrdup(src[i].default_value)) == nullptr)
      return TZE_OUT_OF_SVMEM;
  }
  std::memcpy(dst_index, src_index, sizeof(int) * DB_DBTUNE_PARAM_COUNT);
  return 0;
}

// A fresh array and index (caller frees both), copied from the connection's defaults cache, which is
// built from the compiled table on first use.
int S_init_dbtune(_DB_InstanceRecord* conn, _DB_DbtuneParam** out, int** out_index) {
  *out = nullptr;
  *out_index = nullptr;
  // The cache is filled from the compiled table alone, never from rows of tze.dbtune, so a change
  // in that table does not make it stale.
  if (conn->dbtune_defaults == nullptr) {
    auto* arr = static_cast<_DB_DbtuneParam*>(std::calloc(DB_DBTUNE_PARAM_COUNT, sizeof(_DB_DbtuneParam)));
    auto* idx = static_cast<int*>(std::calloc(DB_DBTUNE_PARAM_COUNT, sizeof(int)));
    // One of the two may have succeeded; freeing a null pointer does nothing, so both are passed
    // to free.
    if (arr == nullptr || idx == nullptr) {
      std::free(arr);
      std::free(idx);
      return TZE_OUT_OF_SVMEM;
    }
    for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) {
      const StringValue& sv = StringValues[i];
      TZS_WCharsFromAChars(arr[i].name, sv.name, DB_DBTUNE_NAME_UNITS);
      arr[i].id = i;
      if (sv.default_value[0] != 0 &&
          (arr[i].default_value = TZS_wstrdup(db_widen(sv.default_value).c_str())) == nullptr) {
        free_entries(arr);
        std::free(idx);
        return TZE_OUT_OF_SVMEM;
      }
    }
    // Insertion sort: 46 entries, once per connection.
    for (int i = 1; i < DB_DBTUNE_PARAM_COUNT; ++i)
      for (int j = i; j > 0 && S_dbtune_comp(arr[j - 1], arr[j]) > 0; --j) std::swap(arr[j - 1], arr[j]);
    // Inverts the sort: idx[0] is the position at which B_STORAGE, the parameter with id 0, ended
    // up. It must be built after sorting, since the sort moves the entries.
    for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) idx[arr[i].id] = i;
    // The cache is attached only once it is complete. A failure above leaves the connection
    // without one, and the next call builds it again.
    conn->dbtune_defaults = arr;
    conn->dbtune_defaults_index = idx;
  }
  auto* arr = static_cast<_DB_DbtuneParam*>(std::calloc(DB_DBTUNE_PARAM_COUNT, sizeof(_DB_DbtuneParam)));
  // 48 integers as the index has always had; two spare.
  auto* idx = static_cast<int*>(std::calloc(48, sizeof(int)));
  if (arr == nullptr || idx == nullptr) {
    std::free(arr);
    std::free(idx);
    return TZE_OUT_OF_SVMEM;
  }
  // The caller gets deep copies, so it can replace and free texts without touching the cache.
  int status = S_copy_dbtune(conn->dbtune_defaults, conn->dbtune_defaults_index, arr, idx);
  if (status != 0) {
    free_entries(arr);
    std::free(idx);
    return status;
  }
  *out = arr;
  *out_index = idx;
  return 0;
}

// Upper-cases a keyword into a buffer of DB_DBTUNE_NAME_UNITS. A null source gives an empty text,
// and a longer one is cut to leave room for the terminator, which is set before UPPERCASE runs
// over the buffer.
void copy_upper(_DB_InstanceRecord* conn, char16_t* dst, const char16_t* src) {
  TZS_wstrncpy(dst, src != nullptr ? src : u"", DB_DBTUNE_NAME_UNITS - 1);
  dst[DB_DBTUNE_NAME_UNITS - 1] = 0;
  UPPERCASE(conn, dst, DB_DBTUNE_NAME_UNITS);
}

// Reads the rows of keyword and fallback into a new array and index (caller frees with db_dbtune_free and
// free). *found: a row of keyword was met. Names are bound, never written into the text.
int S_dbtuneTab_get_keywordInfo(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* fallback,
                                _DB_DbtuneParam** out, int** out_index, int* found) {
  *out = nullptr;
  *out_index = nullptr;
  *found = 0;
  char16_t upper_kw[DB_DBTUNE_NAME_UNITS], upper_fb[DB_DBTUNE_NAME_UNITS];
  // A null or empty keyword means the fallback itself is wanted. Its name then goes into upper_kw,
  // so its rows count as own rows and set *found.
  bool has_keyword = keyword != nullptr && keyword[0] != 0;
  copy_upper(conn, upper_kw, has_keyword ? keyword : fallback);
  copy_upper(conn, upper_fb, fallback);

  // The buffers are declared before the statement, so they are destroyed after it and the
  // addresses given to define stay valid for as long as the statement exists.
  std::vector<char16_t> kw_buf(size_t(kFetchRows) * DB_DBTUNE_NAME_UNITS);
  std::vector<char16_t> name_buf(size_t(kFetchRows) * DB_DBTUNE_NAME_UNITS);
  std::vector<char16_t> value_buf(size_t(kFetchRows) * kValueUnits);
  std::vector<SQLLEN> kw_ind(kFetchRows), name_ind(kFetchRows), value_ind(kFetchRows);

  db::Statement st(conn);
  st.prepare(has_keyword ? u"SELECT keyword, parameter_name, config_string FROM tze.dbtune "
                           u"WHERE keyword = ? OR keyword = ? ORDER BY parameter_name"
                         : u"SELECT keyword, parameter_name, config_string FROM tze.dbtune "
                           u"WHERE keyword = ? ORDER BY parameter_name");
  // Binds follow the order of the placeholders; the text without a keyword has only one, so the
  // second bind must be skipped with it.
  st.bind(upper_kw);
  if (has_keyword) st.bind(upper_fb);
  // Defined in the order of the select list. Sizes are in bytes, two for each UTF-16 unit, and
  // every buffer holds kFetchRows elements of that size.
  st.define(SQL_C_WCHAR, kw_buf.data(), DB_DBTUNE_NAME_UNITS * 2, kw_ind.data());
  st.define(SQL_C_WCHAR, name_buf.data(), DB_DBTUNE_NAME_UNITS * 2, name_ind.data());
  st.define(SQL_C_WCHAR, value_buf.data(), kValueUnits * 2, value_ind.data());
  int status = st.execute_rows(kFetchRows);
  if (status != 0) {
    conn->xerr.code = status;
    return status;
  }

  _DB_DbtuneParam* arr = nullptr;
  int* idx = nullptr;
  // Starts from the compiled defaults, so parameters that have no row still get a value.
  status = S_init_dbtune(conn, &arr, &idx);
  if (status != 0) return status;
  for (;;) {
    if (st.fetch() != 0) break;  // the end, or a failed fetch (logged), ends the reading
    int rows = st.rows();
    for (int r = 0; r < rows && status == 0; ++r) {
      char16_t* row_kw = &kw_buf[size_t(r) * DB_DBTUNE_NAME_UNITS];
      char16_t* row_name = &name_buf[size_t(r) * DB_DBTUNE_NAME_UNITS];
      char16_t* row_value = &value_buf[size_t(r) * kValueUnits];
      // Without a keyword or a parameter name the row cannot be assigned to anything. A null
      // config_string is different: it is kept and read as an empty text.
      if (kw_ind[r] == SQL_NULL_DATA || name_ind[r] == SQL_NULL_DATA) continue;
      if (value_ind[r] == SQL_NULL_DATA) row_value[0] = 0;
      rightjust(row_value);
      // Tells the keyword's rows from the fallback's. When both are the same keyword, every row
      // counts as its own.
      bool own = TZS_wstrcasecmp(rightjust(row_kw), upper_kw) == 0;
      if (own) *found = 1;
      int pos = S_find_dbtune_param(arr, rightjust(row_name));
      if (pos < 0) continue;  // a parameter this release does not know
      // Storage texts are checked before they are taken over. One refused clause fails the whole
      // read, even when it stands in a row of the fallback.
      if (TZS_dbtune_is_storage_parameter(arr[pos].name)) {
        char why[160];
        if (TZS_dbtune_check_storage_clause(row_value, why, sizeof why) != 0) {
          TZS_print_tzeerr(conn->errlog, 1, "DBTUNE keyword %U, parameter %U refused: %s\n", row_kw, row_name, why);
          status = TZE_DBTUNE_INVALID_STORAGE;
          break;
        }
      }
      char16_t* copy = TZS_wstrdup(row_value);
      if (copy == nullptr) {
        status = TZE_OUT_OF_SVMEM;
        break;
      }
      // The keyword's rows go to value and the fallback's to default_value, replacing the compiled
      // text. The two never overwrite each other, so the result does not depend on which keyword's
      // row comes first. If a parameter occurs twice for one keyword, the earlier copy is freed
      // and the later row stands.
      if (own) {
        std::free(arr[pos].value);
        arr[pos].value = copy;
        arr[pos].value_set = 1;
      } else {
        std::free(arr[pos].default_value);
        arr[pos].default_value = copy;
        arr[pos].default_set = 1;
      }
    }
    // A short batch is the last one: 250 rows come as 100, 100 and 50, and the loop ends there.
    // With exactly 200 rows, a third fetch is needed to report the end.
    if (status != 0 || rows < kFetchRows) break;
  }
  // The outputs are still null here, so a caller has nothing to free after an error.
  if (status != 0) {
    db_dbtune_free(&arr);
    std::free(idx);
    return status;
  }
  *out = arr;
  *out_index = idx;
  return 0;
}

// The flag decides, not the text: an own row with an empty config_string has value_set 1 and
// yields an empty text, which hides the fallback's and the compiled value. The result points into
// the array and is valid only until that is released.
const char16_t* S_get_str_param(const _DB_DbtuneParam& p) {
  const char16_t* v = p.value_set ? p.value : p.default_value;
  return v != nullptr ? v : u"";
}

// Copies the effective text of each named parameter into its slot.
struct Slot {
  const char* name;
  char16_t* text;
};
// Finds the id of each slot's name in StringValues and goes through idx, because arr is sorted by
// name and not by id. At most DB_CONFIG_TEXT_UNITS - 1 units are copied, and the callers zero
// their records first, so a cut text still ends in a zero. A name missing from StringValues would
// leave its slot empty.
void fill_slots(const _DB_DbtuneParam* arr, const int* idx, const Slot* slots, int n) {
  for (int i = 0; i < n; ++i)
    for (int id = 0; id < DB_DBTUNE_PARAM_COUNT; ++id)
      if (std::strcmp(StringValues[id].name, slots[i].name) == 0)
        TZS_wstrncpy(slots[i].text, S_get_str_param(arr[idx[id]]), DB_CONFIG_TEXT_UNITS - 1);
}

int S_read_keyword(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* fallback,
                   _DB_DbtuneParam** arr, int** idx, int* found) {
  return S_dbtuneTab_get_keywordInfo(conn, keyword, fallback, arr, idx, found);
}

// Frees array and index together and clears both pointers, so a second call does nothing.
void release(_DB_DbtuneParam** arr, int** idx) {
  db_dbtune_free(arr);
  std::free(*idx);
  *idx = nullptr;
}

// Reads keyword (its rows over fallback's, over the compiled defaults) into the slots. missing_code: the
// answer when keyword has no row of its own; 0 lets the fallback's and the compiled values serve.
template <size_t N>
int read_slots(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* fallback, int missing_code,
               const Slot (&slots)[N]) {
  _DB_DbtuneParam* arr = nullptr;
  int* idx = nullptr;
  int found = 0;
  int status = S_read_keyword(conn, keyword, fallback, &arr, &idx, &found);
  if (status != 0) return status;
  // found counts only rows of the keyword itself. If LAKES has no row, db_read_layer_config
  // answers TZE_INVALID_LAYER_KEYWORD even though DEFAULTS has rows. With an empty table, DEFAULTS
  // itself is answered the same way.
  if (!found && missing_code != 0) {
    release(&arr, &idx);
    return missing_code;
  }
  fill_slots(arr, idx, slots, int(N));
  release(&arr, &idx);
  return 0;
}

}  // namespace

extern "C" {

const char* db_dbtune_param_name(int id) {
  return id >= 0 && id < DB_DBTUNE_PARAM_COUNT ? StringValues[id].name : nullptr;
}
const char* db_dbtune_param_default(int id) {
  return id >= 0 && id < DB_DBTUNE_PARAM_COUNT ? StringValues[id].default_value : nullptr;
}

// Points into the static table, so the caller must not free it. A position out of range, including
// the -1 of a failed keyword lookup, gives null.
const _DB_DbtuneDefaultKeyword* db_dbtune_default_keyword(int position) {
  return position >= 0 && position < DB_DBTUNE_DEFAULT_KEYWORD_COUNT ? &DefaultKeywords[position] : nullptr;
}

int db_dbtune_default_keyword_position(const char16_t* keyword) {
  if (keyword == nullptr) return -1;
  for (int i = 0; i < DB_DBTUNE_DEFAULT_KEYWORD_COUNT; ++i)
    if (TZS_wa_strcasecmp(keyword, DefaultKeywords[i].keyword) == 0) return i;
  return -1;
}

// Gives the full parameter array, not just the keyword's own parameters, with compiled defaults
// and the keyword's overrides; rows of tze.dbtune are not read. An unknown keyword is no error and
// gets the plain defaults. The caller frees the array with db_dbtune_free and the index with free.
int db_dbtune_keyword_params(_DB_InstanceRecord* conn, const char16_t* keyword, _DB_DbtuneParam** out,
                             int** out_index) {
  if (conn == nullptr || keyword == nullptr || out == nullptr || out_index == nullptr) return TZE_INVALID_POINTER;
  int status = S_init_dbtune(conn, out, out_index);
  if (status != 0) return status;
  const _DB_DbtuneDefaultKeyword* k = db_dbtune_default_keyword(db_dbtune_default_keyword_position(keyword));
  for (int i = 0; k != nullptr && i < k->count; ++i) {
    if (k->params[i].override_text == nullptr) continue;
    // The list gives ids, while the array is in name order, so the position comes from the index.
    _DB_DbtuneParam& p = (*out)[(*out_index)[k->params[i].id]];
    char16_t* text = TZS_wstrdup(db_widen(k->params[i].override_text).c_str());
    if (text == nullptr) {
      release(out, out_index);
      return TZE_OUT_OF_SVMEM;
    }
    std::free(p.default_value);
    p.default_value = text;
  }
  return 0;
}

int DB_instance_dbtune_table_exists(_DB_InstanceRecord* conn) {
  // The catalogue answers; a prepare would succeed for a missing table.
  int status = db_schema_table_has_columns(conn, u"tze.dbtune", {u"keyword", u"parameter_name", u"config_string"});
  if (status != 0) return status;
  // The parameter named here is not in StringValues, so reads would skip its rows anyway. The
  // result of the delete is not looked at: once the columns are found, the answer is 0.
  db_execute_ddlsql(conn, u"DELETE FROM tze.dbtune WHERE parameter_name = 'UI_TERRAINS_TEXT'", 0, DB_DDL_COMMIT);
  return 0;
}

int DB_instance_dbtune_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_logged_table(
      conn, "DB_instance_dbtune_table_create", DB_SYSTAB_DBTUNE, storage,
      "DB_instance_dbtune_table_create()::\n\t                     Error creating dbtune table: %d\n",
      "DB_instance_dbtune_table_create()::\n\t          Error GRANT permission on dbtune table to PUBLIC: %d\n");
}

// The record is zeroed before reading, so after an error its texts are empty and its marker is 0.
// A null or empty keyword reads DEFAULTS.
int db_read_layer_config(_DB_InstanceRecord* conn, _DB_LayerConfigRecord* rec, const char16_t* keyword) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  std::memset(rec, 0, sizeof *rec);
  const Slot slots[] = {
      {"B_STORAGE", rec->B_STORAGE}, {"B_INDEX_ROWID", rec->B_INDEX_ROWID}, {"B_INDEX_SHAPE", rec->B_INDEX_SHAPE},
      {"B_RTREE", rec->B_RTREE}, {"B_INDEX_USER", rec->B_INDEX_USER}, {"B_INDEX_TO_DATE", rec->B_INDEX_TO_DATE},
      {"A_STORAGE", rec->A_STORAGE}, {"A_INDEX_ROWID", rec->A_INDEX_ROWID}, {"A_INDEX_SHAPE", rec->A_INDEX_SHAPE},
      {"A_INDEX_STATEID", rec->A_INDEX_STATEID}, {"A_INDEX_USER", rec->A_INDEX_USER}, {"A_RTREE", rec->A_RTREE},
      {"D_STORAGE", rec->D_STORAGE}, {"D_INDEX_STATE_ROWID", rec->D_INDEX_STATE_ROWID},
      {"D_INDEX_DELETED_AT", rec->D_INDEX_DELETED_AT}, {"S_STORAGE", rec->S_STORAGE},
      {"STATES_TABLE", rec->STATES_TABLE}, {"STATES_INDEX", rec->STATES_INDEX},
      {"STATE_LINEAGES_TABLE", rec->STATE_LINEAGES_TABLE}, {"VERSIONS_TABLE", rec->VERSIONS_TABLE},
      {"VERSIONS_INDEX", rec->VERSIONS_INDEX}, {"MVTABLES_MODIFIED_TABLE", rec->MVTABLES_MODIFIED_TABLE},
      {"MVTABLES_MODIFIED_INDEX", rec->MVTABLES_MODIFIED_INDEX}, {"MAX_CACHED_CURSORS", rec->MAX_CACHED_CURSORS},
      {"USE_EXCLUSIVE_LOCKING", rec->USE_EXCLUSIVE_LOCKING},
  };
  int status = read_slots(conn, keyword, u"DEFAULTS", TZE_INVALID_LAYER_KEYWORD, slots);
  // The record was zeroed above, so this makes the marker 100, which callers test to see that the
  // record was filled.
  if (status == 0) rec->marker += 100;
  return status;
}

// Keeps one result per connection, for the keyword last read. Asking again for that keyword, in
// any case, copies the cached record without a query, so rows changed in the meantime are not seen
// until the entry is dropped. Asking for another keyword replaces it.
int db_read_logfile_config(_DB_InstanceRecord* conn, _DB_LogfileConfigRecord* rec, const char16_t* keyword) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  const char16_t* kw = keyword != nullptr ? keyword : u"";
  if (conn->logfile_config != nullptr && conn->logfile_config_keyword != nullptr &&
      TZS_wstrcasecmp(conn->logfile_config_keyword, kw) == 0) {
    std::memcpy(rec, conn->logfile_config, sizeof *rec);
    return 0;
  }
  // The old entry goes before the new read, so a failure leaves an empty cache and not a record
  // under the wrong keyword.
  std::free(conn->logfile_config);
  std::free(conn->logfile_config_keyword);
  conn->logfile_config = nullptr;
  conn->logfile_config_keyword = nullptr;
  std::memset(rec, 0, sizeof *rec);
  const Slot slots[] = {
      {"LF_STORAGE", rec->LF_STORAGE},           {"LD_STORAGE", rec->LD_STORAGE},
      {"LD_INDEX_DATA_ID", rec->LD_INDEX_DATA_ID}, {"LD_INDEX_ROWID", rec->LD_INDEX_ROWID},
      {"SESSION_TEMP_TABLE", rec->SESSION_TEMP_TABLE}, {"SESSION_STORAGE", rec->SESSION_STORAGE},
      {"SESSION_INDEX", rec->SESSION_INDEX},
  };
  // The 0 means that a keyword without rows is no error here; LOGFILE_DEFAULTS and the compiled
  // texts serve instead.
  int status = read_slots(conn, kw, u"LOGFILE_DEFAULTS", 0, slots);
  if (status != 0) return status;
  rec->marker += 100;
  auto* copy = static_cast<_DB_LogfileConfigRecord*>(std::malloc(sizeof *rec));
  char16_t* kw_copy = TZS_wstrdup(kw);
  // The record and its keyword are only useful as a pair, so both are dropped if either copy
  // fails.
  if (copy == nullptr || kw_copy == nullptr) {
    std::free(copy);
    std::free(kw_copy);
    return TZE_OUT_OF_SVMEM;
  }
  std::memcpy(copy, rec, sizeof *rec);
  conn->logfile_config = copy;
  conn->logfile_config_keyword = kw_copy;
  return 0;
}

// Unlike the layer and logfile readers, this one refuses a null keyword; an empty one still reads
// DEFAULTS.
int db_read_raster_config(_DB_InstanceRecord* conn, _DB_RasterConfigRecord* rec, const char16_t* keyword) {
  if (conn == nullptr || rec == nullptr || keyword == nullptr) return TZE_INVALID_POINTER;
  std::memset(rec, 0, sizeof *rec);
  const Slot slots[] = {
      {"RAS_STORAGE", rec->RAS_STORAGE},
      {"RAS_INDEX_ID", rec->RAS_INDEX_ID},
      {"BND_STORAGE", rec->BND_STORAGE},
      {"BND_INDEX_ID", rec->BND_INDEX_ID},
      {"BND_INDEX_COMPOSITE", rec->BND_INDEX_COMPOSITE},
      {"AUX_STORAGE", rec->AUX_STORAGE},
      {"AUX_INDEX_COMPOSITE", rec->AUX_INDEX_COMPOSITE},
      {"BLK_STORAGE", rec->BLK_STORAGE},
      {"BLK_INDEX_COMPOSITE", rec->BLK_INDEX_COMPOSITE},
  };
  return read_slots(conn, keyword, u"DEFAULTS", TZE_INVALID_RASTER_KEYWORD, slots);
}

// Picks the source by the state of the table: if it exists, the layer configuration of the keyword
// is read and the system table texts are taken from it; if it does not, the DBTUNE file is read;
// any other status is logged and returned.
int DB_read_system_tab_storage_config(_DB_InstanceRecord* conn, const char16_t* keyword,
                                      _DB_SystemStorageConfigRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  std::memset(rec, 0, sizeof *rec);
  int status = DB_instance_dbtune_table_exists(conn);
  if (status == 0) {
    auto* layer = static_cast<_DB_LayerConfigRecord*>(std::malloc(sizeof(_DB_LayerConfigRecord)));
    if (layer == nullptr) return TZE_OUT_OF_SVMEM;
    status = db_read_layer_config(conn, layer, keyword);
    if (status == 0 && layer->marker >= 100) {
      rec->marker = layer->marker;
      struct {
        char16_t* to;
        const char16_t* from;
      } copies[] = {
          {rec->B_STORAGE, layer->B_STORAGE},
          {rec->B_INDEX_USER, layer->B_INDEX_USER},
          {rec->B_INDEX_ROWID, layer->B_INDEX_ROWID},
          {rec->STATES_TABLE, layer->STATES_TABLE},
          {rec->STATES_INDEX, layer->STATES_INDEX},
          {rec->STATE_LINEAGES_TABLE, layer->STATE_LINEAGES_TABLE},
          {rec->VERSIONS_TABLE, layer->VERSIONS_TABLE},
          {rec->VERSIONS_INDEX, layer->VERSIONS_INDEX},
          {rec->MVTABLES_MODIFIED_TABLE, layer->MVTABLES_MODIFIED_TABLE},
          {rec->MVTABLES_MODIFIED_INDEX, layer->MVTABLES_MODIFIED_INDEX},
      };
      // The target texts have their own limit, TZ_SYSTEM_STORAGE_LEN. A longer text is cut, and
      // the zeroed record supplies the terminator.
      for (auto& c : copies) TZS_wstrncpy(c.to, c.from, TZ_SYSTEM_STORAGE_LEN - 1);
    }
    std::free(layer);
    return status;
  }
  if (status == TZE_TABLE_NOEXIST) {
    char home[4096];
    // Without a home path there is no file to turn to, so the caller gets the missing table as the
    // answer.
    if (get_home_path(home, sizeof home) != 0) {
      std::fputs("WARNING: TZEHOME environment variable not found.\n", stderr);
      return TZE_TABLE_NOEXIST;
    }
    std::string path = std::string(home) + "/" + "etc" + "/" + "dbtune.tze";
    status = TZS_dbtuneFile_read_sysconfig(keyword != nullptr ? keyword : u"", path.c_str(), rec);
    // A home without a DBTUNE file is the usual first installation: no storage clauses, the defaults stand.
    if (status == TZE_CONFIG_FILE_NOEXIST) {
      // Clears the record again, so that nothing written during the attempt to read the file
      // remains in it.
      std::memset(rec, 0, sizeof *rec);
      return 0;
    }
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 0, "ERROR: (%d) Unable to read system table storage config from %s\n", status,
                       path.c_str());
    return status;
  }
  TZS_print_tzeerr(conn->errlog, 0, "DB_read_system_tab_storage_config() ERROR: Reading dbtune table (%d)\n",
                   status);
  return status;
}

// Reads one parameter's effective text, falling back to DEFAULTS. found is not tested, so a
// keyword without rows still gives the fallback's or the compiled text. An unknown parameter name
// answers TZE_INVALID_PARAM_VALUE.
int db_dbtune_storage_clause(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter,
                             char16_t* out, int out_units) {
  if (conn == nullptr || parameter == nullptr || out == nullptr || out_units <= 0) return TZE_INVALID_POINTER;
  // Emptied before anything can fail, so the caller has a terminated text after an error too.
  out[0] = 0;
  _DB_DbtuneParam* arr = nullptr;
  int* idx = nullptr;
  int found = 0;
  int status = S_read_keyword(conn, keyword, u"DEFAULTS", &arr, &idx, &found);
  if (status != 0) return status;
  int pos = S_find_dbtune_param(arr, parameter);
  if (pos < 0) {
    status = TZE_INVALID_PARAM_VALUE;
  } else {
    const char16_t* v = S_get_str_param(arr[pos]);
    // The terminator needs a unit as well: with out_units 20, a text of 19 units fits and one of
    // 20 is refused. A clause is not cut, since part of one would be different SQL.
    if (TZS_wstrlen(v) >= size_t(out_units)) status = TZE_BUFFER_TOO_SMALL;
    else TZS_wstrcpy(out, v);
  }
  release(&arr, &idx);
  return status;
}

// The array must be in the order S_init_dbtune gives it, as the search is binary.
int db_dbtune_find_param(const _DB_DbtuneParam* array, const char16_t* name) {
  return array != nullptr && name != nullptr ? S_find_dbtune_param(array, name) : -1;
}

char16_t* db_dbtune_rightjust(char16_t* s) { return s != nullptr ? rightjust(s) : s; }

void db_dbtune_free(_DB_DbtuneParam** array) {
  if (array == nullptr || *array == nullptr) return;
  free_entries(*array);
  *array = nullptr;
}

// Every pointer is cleared after freeing, so a second call is harmless and a later read on the
// same connection builds the caches anew. Arrays already handed to callers are separate copies and
// stay valid.
void db_dbtune_release_caches(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  db_dbtune_free(&conn->dbtune_defaults);
  std::free(conn->dbtune_defaults_index);
  conn->dbtune_defaults_index = nullptr;
  std::free(conn->logfile_config);
  std::free(conn->logfile_config_keyword);
  conn->logfile_config = nullptr;
  conn->logfile_config_keyword = nullptr;
}

}  // extern "C"

// index_files.cpp: the structure the index files encode and their byte forms: trie and page levels from the level,
// tail and split texts, the Header, the compact shape record (scaled integers, delta-coded against the page's local
// origin), whole files read into memory and trie files parsed and checked, and the envelope helpers.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "booster/booster.h"
#include "booster/index_encoding.h"
#include "booster/sub_file.h"
#include "locator/qualified_names.h"
#include "placecore/le_engine.h"
#include "tze/tze_varint.h"

namespace {

// kMaxLevels bounds the level count passed to _Booster_prepare_levels as well as the level texts
// read from a Header. kDescriptionSize equals INDEX_STRING_MAX, so a description that fits the
// writer's buffer also fits _read_string.
enum { kMaxLevels = 1024, kDescriptionSize = 8192 };

// The 64-bit counterpart of trie_int. The cast through unsigned char matters where char is signed:
// a byte such as 0xFF would otherwise widen to a negative number and set all the higher bits.
int64_t le64_at(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int64_t>(v);
}

// Scaled integer of a coordinate: truncate((value - origin) * units + 0.5), refused when it has no int64 form.
bool scale(double value, double origin, double units, int64_t* out) {
  const double scaled = (value - origin) * units + 0.5;
  // The limits are 2^63 as a double; converting anything outside them to int64_t would be
  // undefined, and isfinite turns away NaN and infinity. With origin 0 and 10 units, 10.26 gives
  // 103.1 and is stored as 103.
  if (!std::isfinite(scaled) || scaled >= 9.2233720368547758e18 || scaled <= -9.2233720368547758e18) return false;
  *out = static_cast<int64_t>(scaled);
  return true;
}

// Wrapping sums and differences: a record holds whatever deltas its coordinates give, and reads back exactly.
int64_t add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// The detour through unsigned is what makes wrapping well defined, since signed overflow is not.
// For the same b, add undoes sub even when the difference wrapped.
int64_t sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// The parsed parts of a shape record.
struct ShapeRecord {
  // k stays 1 and subparts empty for a record without subpart offsets. Once parse_shape succeeds,
  // x and y hold absolute scaled integers, no longer deltas; z is filled for 3D indexes only, and
  // measure is a single value for the whole record.
  int32_t n = 0, k = 1;
  std::vector<int32_t> subparts;
  std::vector<int64_t> x, y, z;
  double measure = 0;
};

// Reads what _Booster_write_shape wrote: the point count, negative when a subpart count and
// offsets follow, then x and y in pairs, all z values, and 8 bytes of measure. Each decoder call
// gets the page end and yields null when it fails, which is tested before p is used again. The
// deltas are summed at the end.
int parse_shape(const Booster* b, const int64_t* origin, const char* position, const char* end, ShapeRecord* r,
                bool want_z) {
  if (position == nullptr || end == nullptr || position > end) return LE_FAIL(-1, "shape record within its page");
  const auto* p = reinterpret_cast<const unsigned char*>(position);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  int32_t count = 0;
  p = TZS_decode_varLONG_n(p, e, &count);
  // INT32_MIN is refused because its negation on the next line has no int32_t value.
  if (p == nullptr || count == INT32_MIN) return LE_FAIL(-1, "shape record's point count");
  r->n = count < 0 ? -count : count;
  r->k = 1;
  r->subparts.clear();
  if (count < 0) {
    p = TZS_decode_varLONG_n(p, e, &r->k);
    // A subpart owns at least one point, so there can't be more subparts than points.
    if (p == nullptr || r->k < 1 || r->k > r->n) return LE_FAIL(-1, "shape record's subpart count");
    r->subparts.resize(static_cast<size_t>(r->k));
    for (int32_t i = 0; i < r->k; ++i) {
      p = TZS_decode_varLONG_n(p, e, &r->subparts[static_cast<size_t>(i)]);
      const int32_t s = p != nullptr ? r->subparts[static_cast<size_t>(i)] : -1;
      // Offsets must start at 0, rise strictly and stay below n. For 12 points 0, 4, 9 passes,
      // while 0, 4, 4 is refused. When decoding fails, s is -1 and the entry isn't looked at.
      if (p == nullptr || s < 0 || s >= r->n || (i == 0 ? s != 0 : s <= r->subparts[static_cast<size_t>(i) - 1]))
        return LE_FAIL(-1, "shape record's subpart offsets");
    }
  }
  // Every coordinate takes a byte at least: a count the record cannot hold is refused before anything is sized.
  if (r->n > (e - p) / 2) return LE_FAIL(-1, "shape record holds its points");
  r->x.resize(static_cast<size_t>(r->n));
  r->y.resize(static_cast<size_t>(r->n));
  for (int32_t i = 0; i < r->n; ++i) {
    p = TZS_decode_varINT64_n(p, e, &r->x[static_cast<size_t>(i)]);
    if (p != nullptr) p = TZS_decode_varINT64_n(p, e, &r->y[static_cast<size_t>(i)]);
    if (p == nullptr) return LE_FAIL(-1, "shape record's coordinates");
  }
  if (b->Is3D) {
    r->z.resize(static_cast<size_t>(r->n));
    for (int32_t i = 0; i < r->n; ++i) {
      p = TZS_decode_varINT64_n(p, e, &r->z[static_cast<size_t>(i)]);
      if (p == nullptr) return LE_FAIL(-1, "shape record's z values");
    }
  }
  if (b->IsMeasured) {
    // The measure has a fixed width and is present even in a record without points, so its 8 bytes
    // are required whatever n is.
    if (e - p < 8) return LE_FAIL(-1, "shape record's measure");
    const int64_t bits = le64_at(reinterpret_cast<const char*>(p));
    std::memcpy(&r->measure, &bits, sizeof r->measure);
  }
  (void)want_z;
  if (r->n > 0) {
    // An empty record needs no origin and can be read from a page where none was set.
    if (origin == nullptr || origin[0] == BOOSTER_ORIGIN_UNSET) return LE_FAIL(-1, "page has a local origin");
    // Undoes the delta coding with a running sum: origin 1000 and stored values 5, 3, -2 give
    // 1005, 1008, 1006. The loop must run upwards, because each step needs its predecessor already
    // absolute. The first z has no origin and is stored as it is.
    r->x[0] = add(r->x[0], origin[0]);
    r->y[0] = add(r->y[0], origin[1]);
    for (size_t i = 1; i < r->x.size(); ++i) {
      r->x[i] = add(r->x[i], r->x[i - 1]);
      r->y[i] = add(r->y[i], r->y[i - 1]);
      if (b->Is3D) r->z[i] = add(r->z[i], r->z[i - 1]);
    }
  }
  return 0;
}

// Joins count column names from position first into one comma-separated text, which comma_tokenize
// takes apart again when the Header is read.
int write_list(Booster* b, ISequentialFile* file, IDBEnv* environment, int first, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char qualified[QUALIFIED_NAME_SIZE];
    int rc = make_dot_qualified_column_name(environment, static_cast<const char*>(ListGet(b->Columns, first + i)),
                                            qualified);
    if (rc != 0) return LE_FAIL_CALL(rc, "make_dot_qualified_column_name(environment, column, qualified)");
    if (i > 0) text += ",";
    text += qualified;
  }
  return _write_string(file, text.c_str());
}

// The order of these calls is the Header's format. _Booster_read_header reads the same sequence,
// so the two must change together. Once rc is non-zero the remaining writes are skipped and the
// first failure is returned.
int write_header_fields(Booster* b, ISequentialFile* f, IDBEnv* environment) {
  char description[kDescriptionSize] = "";
  int rc = _write_string(f, b->Signature);
  if (rc == 0) {
    rc = LE_coordref_get_description(b->Coordref, description);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_coordref_get_description(Coordref, description)");
  }
  if (rc == 0) rc = _write_string(f, description);
  if (rc == 0) rc = _write_long(f, b->ShapeType);
  if (rc == 0) rc = _write_long(f, b->Is3D);
  if (rc == 0) rc = _write_long(f, b->IsMeasured);
  if (rc == 0) rc = _write_lfloat(f, b->Falsex);
  if (rc == 0) rc = _write_lfloat(f, b->Falsey);
  if (rc == 0) rc = _write_lfloat(f, b->XYUnits);
  if (rc == 0) rc = _write_lfloat(f, b->IndexXYUnits);
  if (rc == 0) rc = _write_lfloat(f, b->Falsez);
  if (rc == 0) rc = _write_lfloat(f, b->ZUnits);
  if (rc == 0) rc = _write_long(f, b->Precision);
  if (rc == 0) rc = _write_long(f, b->NumColumns);
  for (int i = 0; rc == 0 && i < b->NumColumns; ++i) rc = _write_column_def(f, &b->ColumnDefs[i]);
  if (rc == 0) rc = _write_string_array(f, b->Tables);
  for (int j = 0; rc == 0 && j < b->NumTrieLevels; ++j)
    rc = write_list(b, f, environment, b->TrieLevel[j].first_col_index, b->TrieLevel[j].num_columns);
  // No count of the level texts is stored; this empty string ends them, and the reader stops at
  // it.
  if (rc == 0) rc = _write_string(f, "");
  if (rc == 0) rc = write_list(b, f, environment, b->Tail, ListGetCount(b->Columns) - b->Tail);
  if (rc == 0) {
    Buffer split;
    Buffer_init(&split);
    char number[16];
    // Gives a text such as "0, 2". The last trie level isn't in it, since _Booster_prepare_levels
    // clears that flag after use. With no splits an empty text is still written, which the reader
    // must be able to tell from a null one.
    for (int j = 0; j < b->NumTrieLevels; ++j) {
      if (!b->TrieLevel[j].split) continue;
      std::snprintf(number, sizeof number, Buffer_get_len(&split) == 0 ? "%d" : ", %d", j);
      Buffer_add(&split, number);
    }
    rc = _write_string(f, Buffer_get(&split));
    Buffer_done(&split);
  }
  const Page* root = b->RootPage;
  // Without a root page the three ids are written as -2, so the Header keeps its layout and the
  // extent its place.
  if (rc == 0) rc = _write_long(f, root != nullptr ? root->value_file_id : -2);
  if (rc == 0) rc = _write_long(f, root != nullptr ? root->trie_file_id : -2);
  if (rc == 0) rc = _write_long(f, root != nullptr ? root->extent_file_id : -2);
  if (rc == 0) rc = _write_envelope(f, &b->Extent);
  return rc;
}

}  // namespace

// Inverted on purpose: the first point is below both minima and above both maxima, so it sets all
// four sides and no separate flag for an empty envelope is needed.
void init_extent_envelope(LE_ENVELOPE* e) {
  e->minx = e->miny = DBL_MAX;
  e->maxx = e->maxy = -DBL_MAX;
}

void update_extent(LE_ENVELOPE* e, const LE_ENVELOPE* o) {
  // An inverted envelope holds nothing and must not contribute: minx 5 with maxx 2 could otherwise
  // stretch e to both values.
  if (o->minx > o->maxx || o->miny > o->maxy) return;
  if (o->minx < e->minx) e->minx = o->minx;
  if (o->miny < e->miny) e->miny = o->miny;
  if (o->maxx > e->maxx) e->maxx = o->maxx;
  if (o->maxy > e->maxy) e->maxy = o->maxy;
}

// The four tests are independent, not else branches, because a first point such as (3, 4) has to
// become minimum and maximum at once.
void update_extent_by_point(LE_ENVELOPE* e, double x, double y) {
  if (x < e->minx) e->minx = x;
  if (y < e->miny) e->miny = y;
  if (x > e->maxx) e->maxx = x;
  if (y > e->maxy) e->maxy = y;
}

// Boxes that merely touch count as meeting: a maxx of 5 against a minx of 5 gives 1. An envelope
// still in its initial inverted state meets no box of ordinary coordinates.
int extents_intersect(const LE_ENVELOPE* a, const LE_ENVELOPE* b) {
  return !(a->maxx < b->minx || b->maxx < a->minx || a->maxy < b->miny || b->maxy < a->miny);
}

// Turns the textual description of an index into Columns, TrieLevel and PageLevels, both for new
// indexes and for those read from a Header. Columns receives the levels' names in order and then
// the tail's. The split flags are then gathered and cut the trie levels into runs, one per page
// level. After a failure, whatever was allocated stays attached to b.
int _Booster_prepare_levels(Booster* b, int num_trie_levels, char** trie_level_strings, const char* tail_string,
                            const char* subtree_split_string) {
  if (num_trie_levels < 1 || num_trie_levels > kMaxLevels || trie_level_strings == nullptr)
    return LE_FAIL(-1, "1 to 1024 trie levels");
  if (b->Columns == nullptr && (b->Columns = StrListNew(0)) == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  b->TrieLevel = static_cast<TrieLevel*>(std::calloc(static_cast<size_t>(num_trie_levels), sizeof(TrieLevel)));
  if (b->TrieLevel == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(TrieLevel)");
  b->NumTrieLevels = num_trie_levels;
  auto add_names = [&](const char* text, int32_t* count) {
    // The tokenizer writes into its text, so it works on a copy. A null text is handled like an
    // empty one, which counts as one empty token.
    std::string copy = text != nullptr ? text : "";
    char* tokens[BOOSTER_MAX_LEVEL_COLUMNS];
    int n = 0;
    if (comma_tokenize(copy.data(), tokens, BOOSTER_MAX_LEVEL_COLUMNS, &n) != 0)
      return LE_FAIL(-1, "a list of at most 32 columns");
    for (int i = 0; i < n; ++i)
      if (StrListAdd(b->Columns, tokens[i]) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(Columns, name)");
    *count = n;
    return 0;
  };
  for (int j = 0; j < num_trie_levels; ++j) {
    TrieLevel& level = b->TrieLevel[j];
    // Taken before the names are added, when the list's count is the index the level's first
    // column will get.
    level.first_col_index = ListGetCount(b->Columns);
    level.page_level = -1;
    int rc = add_names(trie_level_strings[j], &level.num_columns);
    if (rc != 0) return rc;
  }
  // Marks the border between the levels' columns and the tail's. With levels "ZIP" and
  // "CITY,STREET" and the tail "NAME", first_col_index is 0 and 1, Tail is 3 and the list ends
  // with 4 names.
  b->Tail = ListGetCount(b->Columns);
  b->NumSortColumns = b->Tail;
  int32_t tail_count = 0;
  int rc = add_names(tail_string, &tail_count);
  if (rc != 0) return rc;
  // A null split text flags level 0; a given one (also the empty one the Header stores) flags what it names.
  if (subtree_split_string == nullptr) {
    b->TrieLevel[0].split = 1;
  } else if (subtree_split_string[0] != 0) {
    std::string copy = subtree_split_string;
    char* tokens[BOOSTER_MAX_LEVEL_COLUMNS];
    int n = 0;
    if (comma_tokenize(copy.data(), tokens, BOOSTER_MAX_LEVEL_COLUMNS, &n) != 0)
      return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "a split list of at most 32 levels", subtree_split_string);
    for (int i = 0; i < n; ++i) {
      char* end = nullptr;
      const long level = std::strtol(tokens[i], &end, 10);
      // *end catches trailing characters, as in "1x", and the split test catches a level named
      // twice, as in "0, 0".
      if (tokens[i][0] == 0 || *end != 0 || level < 0 || level >= num_trie_levels || b->TrieLevel[level].split)
        return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "split levels are distinct trie levels", subtree_split_string);
      b->TrieLevel[level].split = 1;
    }
  }
  // The last trie level ends the last page level, which is the one marked last, whatever the split text named.
  b->TrieLevel[num_trie_levels - 1].split = 1;
  int page_levels = 0;
  // The last level has just been flagged, so the count is at least 1 and the later access to
  // PageLevels[page_levels - 1] is valid.
  for (int j = 0; j < num_trie_levels; ++j) page_levels += b->TrieLevel[j].split ? 1 : 0;
  b->PageLevels = static_cast<PageLevel*>(std::calloc(static_cast<size_t>(page_levels), sizeof(PageLevel)));
  if (b->PageLevels == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(PageLevels)");
  b->NumPageLevels = page_levels;
  // made is the page level being filled and a its first trie level. With four trie levels and the
  // split text "1", levels 0 and 1 form page level 0, and levels 2 and 3 form page level 1.
  int made = 0, a = 0;
  for (int j = 0; j < num_trie_levels; ++j) {
    b->TrieLevel[j].page_level = made;
    if (!b->TrieLevel[j].split) continue;
    // The page level points into the TrieLevel array and doesn't copy it, so that array must stay
    // where it is while PageLevels is in use.
    b->PageLevels[made] = PageLevel{0, j - a + 1, &b->TrieLevel[a], b};
    ++made;
    a = j + 1;
  }
  // The flag on the last level only served to close the final run. Clearing it keeps that level
  // out of the split text in the Header, and is_last carries the information from here on.
  b->TrieLevel[num_trie_levels - 1].split = 0;
  b->PageLevels[page_levels - 1].is_last = 1;
  return 0;
}

int _Booster_write_header(Booster* b, IDBEnv* environment) {
  ISequentialFile* f = nullptr;
  int rc = IStorage_open_file(b->Metafile, "Header", "wb", &f);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file(Metafile, \"Header\", \"wb\", &file)");
  rc = write_header_fields(b, f, environment);
  // The file is closed even after a failed write. A failure of the close itself counts too, but
  // doesn't replace an earlier one.
  const int closed = ISequentialFile_close(f);
  if (rc == 0 && closed != 0) rc = LE_FAIL_CALL(closed, "ISequentialFile_close(Header)");
  addrfind::release(f);
  return rc;
}

// Fills b from the Header in the order write_header_fields stored it. There is a single way out:
// rc makes later steps fall through to the cleanup, where pointers never filled are still null and
// free accepts them.
int _Booster_read_header(Booster* b) {
  ISequentialFile* f = nullptr;
  int rc = IStorage_open_file(b->Metafile, "Header", "rb", &f);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file(Metafile, \"Header\", \"rb\", &file)");
  char* description = nullptr;
  char* tail = nullptr;
  char* split = nullptr;
  std::vector<char*> levels;
  FSIZE header_size = 0;
  rc = ISequentialFile_get_size(f, &header_size);
  if (rc == 0) rc = _read_string(f, &b->Signature);
  if (rc == 0) rc = _read_string(f, &description);
  if (rc == 0) rc = _read_long(f, &b->ShapeType);
  if (rc == 0) rc = _read_long(f, &b->Is3D);
  if (rc == 0) rc = _read_long(f, &b->IsMeasured);
  if (rc == 0) rc = _read_lfloat(f, &b->Falsex);
  if (rc == 0) rc = _read_lfloat(f, &b->Falsey);
  if (rc == 0) rc = _read_lfloat(f, &b->XYUnits);
  if (rc == 0) rc = _read_lfloat(f, &b->IndexXYUnits);
  if (rc == 0) rc = _read_lfloat(f, &b->Falsez);
  if (rc == 0) rc = _read_lfloat(f, &b->ZUnits);
  if (rc == 0) rc = _read_long(f, &b->Precision);
  // The single-item readers record nothing, so a failure anywhere in this block is recorded once
  // here.
  if (rc != 0) rc = LE_FAIL_CALL(rc, "read the Header's coordinate system");
  if (rc == 0) {
    // The coordinate system is rebuilt from the values just read. An empty description is skipped,
    // and the z scale is set only when the stored ZUnits is above 0.
    rc = LE_coordref_create(b->LeInstance, &b->Coordref);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_coordref_create(LeInstance, &Coordref)");
    if (rc == 0 && (rc = LE_coordref_set_precision(b->Coordref, b->Precision)) != 0)
      rc = LE_FAIL_CALL(rc, "LE_coordref_set_precision(Coordref, Precision)");
    if (rc == 0 && description[0] != 0 && (rc = LE_coordref_set_by_description(b->Coordref, description)) != 0)
      rc = LE_FAIL_CALL(rc, "LE_coordref_set_by_description(Coordref, description)");
    if (rc == 0 && (rc = LE_coordref_set_xy(b->Coordref, b->Falsex, b->Falsey, b->XYUnits)) != 0)
      rc = LE_FAIL_CALL(rc, "LE_coordref_set_xy(Coordref, Falsex, Falsey, XYUnits)");
    if (rc == 0 && b->ZUnits > 0 && (rc = LE_coordref_set_z(b->Coordref, b->Falsez, b->ZUnits)) != 0)
      rc = LE_FAIL_CALL(rc, "LE_coordref_set_z(Coordref, Falsez, ZUnits)");
  }
  int32_t columns = 0;
  if (rc == 0) rc = _read_long(f, &columns);
  // Every definition takes 21 bytes at least.
  if (rc == 0 && (columns < 0 || columns > 32767 || columns > header_size / 21))
    rc = LE_FAIL(-1, "column count fits the Header");
  if (rc == 0) {
    // The cast loses nothing, as the check above limits columns to 32767.
    b->NumColumns = static_cast<int16_t>(columns);
    // One element more than needed, because calloc of zero elements may return null, which would
    // be taken for lack of memory when there are no columns.
    b->ColumnDefs = static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(columns) + 1, sizeof(TZ_COLUMN_DEF)));
    if (b->ColumnDefs == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(ColumnDefs)");
  }
  for (int i = 0; rc == 0 && i < columns; ++i) rc = _read_column_def(f, &b->ColumnDefs[i]);
  if (rc == 0 && (b->Tables = StrListNew(0)) == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  if (rc == 0) rc = _read_string_array(f, b->Tables);
  while (rc == 0) {
    char* text = nullptr;
    rc = _read_string(f, &text);
    if (rc != 0) break;
    if (text[0] == 0) {
      std::free(text);
      break;
    }
    // The text joins the vector before the limit is tested, so the cleanup frees it even when it
    // is the one too many.
    levels.push_back(text);
    if (levels.size() > kMaxLevels) rc = LE_FAIL(-1, "at most 1024 trie levels");
  }
  if (rc == 0) rc = _read_string(f, &tail);
  if (rc == 0) rc = _read_string(f, &split);
  // split is non-null here, so an empty text means no split; a null one would flag level 0.
  if (rc == 0) rc = _Booster_prepare_levels(b, static_cast<int>(levels.size()), levels.data(), tail, split);
  // Columns was built from the level and tail texts, ColumnDefs from the definitions. They are
  // indexed side by side, so their counts have to agree.
  if (rc == 0 && ListGetCount(b->Columns) != b->NumColumns) rc = LE_FAIL(-1, "a definition for every column");
  if (rc == 0 && b->RootRTPage != nullptr) {
    RTPage* root = b->RootRTPage;
    rc = _read_long(f, &root->ValueFileId);
    if (rc == 0) rc = _read_long(f, &root->TrieFileId);
    if (rc == 0) rc = _read_long(f, &root->ExtentFileId);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "read the root page's file ids");
  }
  if (rc == 0) rc = _read_envelope(f, &b->Extent);
  for (char* text : levels) std::free(text);
  std::free(description);
  std::free(tail);
  std::free(split);
  addrfind::release(f);
  return rc;
}

// Takes the first column of type 8 as the shape column and insists that it is the last one, which
// also rules out a second. ShapeInd stays -1 when there is none. The scaling fields of b are then
// taken from Coordref.
int _Booster_prepare_shape_column(Booster* b) {
  b->ShapeInd = -1;
  for (int i = 0; i < b->NumColumns; ++i) {
    if (b->ColumnDefs[i].tze_type == 8) {
      b->ShapeInd = i;
      break;
    }
  }
  if (b->ShapeInd >= 0 && b->ShapeInd != b->NumColumns - 1) return LE_FAIL(-1, "shape column is the last column");
  int rc = LE_coordref_get_xy(b->Coordref, &b->Falsex, &b->Falsey, &b->XYUnits);
  if (rc == 0) rc = LE_coordref_get_z(b->Coordref, &b->Falsez, &b->ZUnits);
  if (rc == 0) rc = LE_coordref_get_precision(b->Coordref, &b->Precision);
  if (rc != 0) return LE_FAIL_CALL(rc, "the shape column's coordinate system");
  b->IndexXYUnits = b->XYUnits;
  // scale multiplies by these units and decoding divides by them, so zero, negative or infinite
  // units are refused. Negating the whole condition also catches NaN, for which every comparison
  // is false.
  if (b->ShapeInd >= 0 && !(b->IndexXYUnits > 0 && std::isfinite(b->IndexXYUnits)))
    return LE_FAIL(-1, "xy units above 0");
  if (b->ShapeInd >= 0 && b->Is3D && !(b->ZUnits > 0 && std::isfinite(b->ZUnits)))
    return LE_FAIL(-1, "z units above 0");
  return 0;
}

// Fetches the points, scales them to integers, replaces these by deltas, encodes the lot in memory
// and writes it with one call, followed by the measure. A nil shape keeps n and k at 0 and needs
// no origin: its record is a zero count, plus the measure if the index has one.
int _Booster_write_shape(Booster* b, const int64_t* origin, LE_SHAPE* shape, ISequentialFile* file) {
  int32_t parts = 0, subparts = 0, n = 0;
  const bool nil = shape == nullptr || LE_shape_is_nil(shape);
  if (!nil) {
    int rc = LE_shape_get_num_parts(shape, &parts, &subparts);
    if (rc == 0) rc = LE_shape_get_num_points(shape, 0, 0, &n);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_num_points(shape, 0, 0, &n)");
  }
  const int32_t k = subparts;
  std::vector<LE_POINT> points(static_cast<size_t>(n) + 1);
  std::vector<int32_t> part_offsets(static_cast<size_t>(parts) + 1), subpart_offsets(static_cast<size_t>(k) + 1);
  std::vector<double> z(b->Is3D ? static_cast<size_t>(n) + 1 : 0), m(b->IsMeasured ? static_cast<size_t>(n) + 1 : 0);
  if (n > 0) {
    int rc = LE_shape_get_all_points(shape, 0, part_offsets.data(), subpart_offsets.data(), points.data(),
                                     b->Is3D ? z.data() : nullptr, b->IsMeasured ? m.data() : nullptr);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_all_points(shape, ...)");
    if (origin == nullptr || origin[0] == BOOSTER_ORIGIN_UNSET) return LE_FAIL(-1, "page has a local origin");
  }
  std::vector<int64_t> X(static_cast<size_t>(n)), Y(static_cast<size_t>(n)), Z(b->Is3D ? static_cast<size_t>(n) : 0);
  for (size_t i = 0; i < X.size(); ++i) {
    if (!scale(points[i].x, b->Falsex, b->IndexXYUnits, &X[i]) ||
        !scale(points[i].y, b->Falsey, b->IndexXYUnits, &Y[i]) ||
        (b->Is3D && !scale(z[i], b->Falsez, b->ZUnits, &Z[i])))
      return LE_FAIL(-1, "coordinate within the index's integer range");
  }
  // Runs from the end so that the predecessor is still absolute when it is subtracted: 1005, 1008,
  // 1006 becomes 1005, 3, -2. Going forwards would subtract deltas from coordinates. Element 0 is
  // left for the origin below, and sizes 0 and 1 skip the loop.
  for (size_t i = X.size(); i-- > 1;) {
    X[i] = sub(X[i], X[i - 1]);
    Y[i] = sub(Y[i], Y[i - 1]);
    if (b->Is3D) Z[i] = sub(Z[i], Z[i - 1]);
  }
  if (n > 0) {
    X[0] = sub(X[0], origin[0]);
    Y[0] = sub(Y[0], origin[1]);
  }
  // 30 bytes a point cover x, y and z at up to 10 bytes each; the rest is for the counts and
  // subpart offsets.
  const size_t bound = 30 * static_cast<size_t>(n) + 6 * static_cast<size_t>(k) + 18;
  std::vector<unsigned char> record(bound + 64);
  unsigned char* p = record.data();
  // The sign of the count tells the reader whether offsets follow. Nine points in two subparts
  // starting at 0 and 5 are written as -9, 2, 0, 5; with at most one subpart a plain 9 is enough.
  if (k <= 1) {
    p = TZS_encode_varLONG(n, p);
  } else {
    p = TZS_encode_varLONG(-n, p);
    p = TZS_encode_varLONG(k, p);
    for (int32_t i = 0; i < k; ++i) p = TZS_encode_varLONG(subpart_offsets[static_cast<size_t>(i)], p);
  }
  for (int32_t i = 0; i < n; ++i) {
    p = _TZS_encode_varINT64(X[static_cast<size_t>(i)], p);
    p = _TZS_encode_varINT64(Y[static_cast<size_t>(i)], p);
  }
  for (size_t i = 0; i < Z.size(); ++i) p = _TZS_encode_varINT64(Z[i], p);
  const size_t length = static_cast<size_t>(p - record.data());
  if (length > bound) return LE_FAIL(-1, "shape record within its bound");
  int rc = ISequentialFile_write(file, record.data(), static_cast<int32_t>(length), 1);
  // One measure is kept for the whole record, that of the first point, and 0.0 when there are no
  // points. Records of a measured index thus end in 8 bytes in either case.
  if (rc == 0 && b->IsMeasured) rc = _write_lfloat(file, n > 0 ? m[0] : 0.0);
  if (rc != 0) return LE_FAIL_CALL(rc, "ISequentialFile_write(file, shape record)");
  return 0;
}

int _Booster_decode_shape(Booster* b, const int64_t* origin, LE_SHAPE* shape, const char* position, const char* end) {
  ShapeRecord r;
  int rc = parse_shape(b, origin, position, end, &r, true);
  if (rc != 0) return rc;
  if (r.n == 0) {
    rc = LE_shape_make_nil(shape);
    return rc != 0 ? LE_FAIL_CALL(rc, "LE_shape_make_nil(shape)") : 0;
  }
  std::vector<LE_POINT> points(static_cast<size_t>(r.n));
  std::vector<double> z(r.z.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // The inverse of scale, exact to one grid step: 10.26 stored as 103 at 10 units comes back as
    // 10.3.
    points[i].x = static_cast<double>(r.x[i]) / b->IndexXYUnits + b->Falsex;
    points[i].y = static_cast<double>(r.y[i]) / b->IndexXYUnits + b->Falsey;
    if (b->Is3D) z[i] = static_cast<double>(r.z[i]) / b->ZUnits + b->Falsez;
  }
  const double* zs = b->Is3D ? z.data() : nullptr;
  const int32_t first = 0;
  // A record without offsets is passed on as one part starting at point 0, which first supplies.
  const int32_t num_parts = r.k >= 2 ? r.k : 1;
  const int32_t* offsets = r.k >= 2 ? r.subparts.data() : &first;
  switch (b->ShapeType) {
    case 1: {
      // The record's single measure is repeated for every point. Lines and polygons are generated
      // without measures.
      std::vector<double> m(b->IsMeasured ? points.size() : 0, r.measure);
      rc = LE_shape_generate_point(r.n, points.data(), zs, b->IsMeasured ? m.data() : nullptr, shape);
      break;
    }
    case 2:
    case 4:
      rc = LE_shape_generate_line(r.n, num_parts, offsets, points.data(), zs, nullptr, shape);
      break;
    case 8:
      rc = LE_shape_generate_polygon(r.n, num_parts, offsets, points.data(), zs, nullptr, shape);
      break;
    default:
      return LE_FAIL(-1, "shape type is 1, 2, 4 or 8");
  }
  return rc != 0 ? LE_FAIL_CALL(rc, "LE_shape_generate(shape)") : 0;
}

// The envelope is initialised before parsing, so it is defined after a failure too. A record
// without points leaves it inverted, a state update_extent ignores.
int _Booster_get_shape_extent(Booster* b, const int64_t* origin, const char* position, const char* end,
                              LE_ENVELOPE* envelope) {
  init_extent_envelope(envelope);
  ShapeRecord r;
  int rc = parse_shape(b, origin, position, end, &r, false);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < r.n; ++i)
    update_extent_by_point(envelope, static_cast<double>(r.x[static_cast<size_t>(i)]) / b->IndexXYUnits + b->Falsex,
                           static_cast<double>(r.y[static_cast<size_t>(i)]) / b->IndexXYUnits + b->Falsey);
  return 0;
}

// Reads a whole file into malloc'ed memory that passes to the caller. If the read itself fails,
// *memory is already set, so the caller has to free it after a failure as well.
int _Booster_read_page_subset(Booster* b, int32_t file_id, char** memory, int32_t* size) {
  *memory = nullptr;
  *size = 0;
  // Negative ids, such as the -2 written for a missing root page, name no file.
  if (file_id < 0) return LE_FAIL(-1, "file_id >= 0");
  ISequentialFile* f = nullptr;
  int rc = IStorage_open_file_by_id(b->Metafile, &file_id, "rb", &f);
  if (rc != 0) return LE_FAIL_CALL(rc, "IStorage_open_file_by_id(Metafile, &file_id, \"rb\", &file)");
  int32_t n = 0;
  rc = _ISequentialFile_get_size(f, &n);
  if (rc == 0) {
    // One NUL after the bytes: every value text of the page ends within its memory.
    *memory = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (*memory == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "malloc(file size)");
  }
  if (rc == 0) {
    (*memory)[n] = 0;
    *size = n;
    if (n > 0) rc = ISequentialFile_read(f, *memory, n, 1);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "ISequentialFile_read(file, memory, size, 1)");
  }
  addrfind::release(f);
  return rc;
}

// A trie file is the node area, then sub_count pairs of 32-bit ids, then the trailer, so it is
// taken apart from its end. The trailer gives the pair count, and what remains in front must be
// whole nodes. When a check fails the memory stays in *nodes for the caller to free.
int _Booster_load_trie_page(Booster* b, int32_t trie_file_id, char** nodes, int32_t* top_level_count,
                            int32_t* sub_count, int32_t* extent_file_id, int32_t** id_pairs, int32_t* node_count,
                            int32_t* size, int64_t* local_origin) {
  int rc = _Booster_read_page_subset(b, trie_file_id, nodes, size);
  if (rc != 0) return rc;
  // The caller chooses the trailer's form by passing local_origin or null; it must match the way
  // the file was written, as nothing here tells the two apart.
  const int32_t trailer = local_origin != nullptr ? BOOSTER_TRAILER_ORIGIN : BOOSTER_TRAILER;
  const int64_t n = *size;
  if (n < trailer) return LE_FAIL(-1, "trie file holds its trailer");
  const char* t = *nodes + n - trailer;
  *top_level_count = trie_int(reinterpret_cast<const unsigned char*>(t));
  *sub_count = trie_int(reinterpret_cast<const unsigned char*>(t + 4));
  *extent_file_id = trie_int(reinterpret_cast<const unsigned char*>(t + 8));
  if (local_origin != nullptr) {
    local_origin[0] = le64_at(t + 12);
    local_origin[1] = le64_at(t + 20);
  }
  // The product is formed in 64 bits, where a huge count can't overflow and slip past the test.
  // Three pairs take 24 bytes.
  if (*sub_count < 0 || 8 * static_cast<int64_t>(*sub_count) > n - trailer) return LE_FAIL(-1, "sub-page count fits");
  const int64_t area = n - trailer - 8 * static_cast<int64_t>(*sub_count);
  if (area % BOOSTER_NODE_BYTES != 0) return LE_FAIL(-1, "!(array_byte_size % sizeof((*page_mem)[0]))");
  *node_count = static_cast<int32_t>(area / BOOSTER_NODE_BYTES);
  // The nodes of the top level are part of the node area, so their number can't exceed the total.
  if (*top_level_count < 0 || *top_level_count > *node_count) return LE_FAIL(-1, "top-level count fits");
  auto* pairs = reinterpret_cast<int32_t*>(*nodes + area);
  // The ids are converted where they stand, trie_int having read all four bytes before they are
  // overwritten. *id_pairs therefore points into the memory of *nodes: it lives as long as that
  // block and must not be freed on its own.
  for (int32_t i = 0; i < 2 * *sub_count; ++i) pairs[i] = trie_int(reinterpret_cast<const unsigned char*>(pairs + i));
  *id_pairs = pairs;
  return 0;
}

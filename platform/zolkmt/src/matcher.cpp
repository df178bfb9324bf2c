// matcher.cpp: MAT files loaded into match rules (record fields and weighted comparisons with a key), candidate
// lists, and the scoring and ranking of a list against the key's current values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zolk_internal.h"

namespace {

using zolk::Key;
using zolk::RuleFile;

constexpr double kScoreFactor = 144.2695040888954;  // 100 / ln 2

enum Kind { K_LR_UNCERT, K_LR_CHAR, K_INTERVAL_NO, K_INTERVAL_PAR, K_D_INT, K_UNCERT, K_CHAR, K_COUNT };
// Tested by prefix in this order, as the locator marks the fields of a MATCH line.
const char* const kKindNames[K_COUNT] = {"LR_UNCERT", "LR_CHAR", "INTERVAL_NO", "INTERVAL_PAR",
                                         "D_INT",     "UNCERT",  "CHAR"};
const int kKindFields[K_COUNT] = {2, 2, 2, 2, 4, 1, 1};

struct Var {
  char name[32];
  int start;  // from 0
  int length;
  char type;  // 'S' or 'N'
};

struct Line {
  int kind;
  int key_field;
  int vars[4];
  int agree;     // weight when the values agree: 100 log2(m / u), as the locator sums it
  int disagree;  // weight when they disagree: 100 log2((1 - m) / (1 - u))
};

}  // namespace

struct ZOLK_MATCHER {
  uint32_t tag;
  ZOLK_LIB* lib;
  ZOLK_MKEY* mk;
};

struct ZOLK_RULES {
  uint32_t tag;
  ZOLK_LIB* lib;
  char key[256];
  uint32_t serial;
  Var* vars;
  int var_count;
  Line* lines;
  int line_count;
  int record_end;  // bytes a record must have for every VAR
  int max_score;   // sum of the agreement weights so far
};

struct ZOLK_CANDLIST {
  uint32_t tag;
  ZOLK_LIB* lib;
  int length;
  int count;
  int capacity;
  char* records;
};

namespace {

struct Scored {
  int index;  // in the list
  int16_t raw;
  char side;
  float percent;
  bool warn;
};

}  // namespace

struct ZOLK_RESULT {
  uint32_t tag;
  ZOLK_LIB* lib;
  ZOLK_CANDLIST* list;
  int count;
  Scored* scored;  // best first
};

namespace {

bool live_mt(const ZOLK_MATCHER* mt) { return mt != nullptr && mt->tag == zolk::TAG_MT; }

// ---- Loading ----

bool starts_with_digit(const char* s) { return *s >= '0' && *s <= '9'; }

int find_var(const ZOLK_RULES* rules, const char* name) {
  for (int i = 0; i < rules->var_count; ++i)
    if (zolk::equal_nocase(rules->vars[i].name, name)) return i;
  return -1;
}

int add_var(ZOLK_RULES* rules, RuleFile& file, char** w) {
  Var v{};
  if (std::strlen(w[1]) > 31 || std::strlen(w[1]) == 0 || starts_with_digit(w[1]))
    return file.syntax("VAR name of 1 to 31 characters, not starting with a digit, expected");
  if (find_var(rules, w[1]) >= 0) return file.syntax("VAR defined twice");
  long start = 0, length = 0;
  if (zolk::parse_int(w[2], &start) != 0 || start < 1 || start > 32767) return file.syntax("VAR start 1..32767");
  if (zolk::parse_int(w[3], &length) != 0 || length < 1 || start + length - 1 > 32767)
    return file.syntax("VAR length 1.. within 32767 bytes");
  char type = w[4][0];
  if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');
  if (w[4][1] != '\0' || (type != 'S' && type != 'N')) return file.syntax("VAR type S or N expected");
  zolk::copy_text(v.name, w[1], sizeof v.name);
  v.start = static_cast<int>(start - 1);
  v.length = static_cast<int>(length);
  v.type = type;
  if (rules->var_count % 16 == 0) {
    void* p = zolk::grow(rules->lib, rules->vars, sizeof(Var) * static_cast<size_t>(rules->var_count + 16));
    if (p == nullptr) return zolk::fail(rules->lib, ZOLK_NO_MEMORY, "no memory for the rules");
    rules->vars = static_cast<Var*>(p);
  }
  rules->vars[rules->var_count++] = v;
  rules->record_end = std::max(rules->record_end, v.start + v.length);
  return 0;
}

int add_match(ZOLK_RULES* rules, const Key* key, RuleFile& file, char** w, int n) {
  if (n < 2) return file.syntax("MATCH kind variable field... m u expected");
  int kind = -1;
  for (int k = 0; k < K_COUNT && kind < 0; ++k)
    if (std::strncmp(w[1], kKindNames[k], std::strlen(kKindNames[k])) == 0) kind = k;
  if (kind < 0) return file.syntax("unknown MATCH kind");
  int fields = kKindFields[kind];
  if (n != 3 + fields + 2) return file.syntax("wrong number of fields for the MATCH kind");
  Line line{};
  line.kind = kind;
  line.key_field = zolk::find_field(key, w[2]);
  if (line.key_field < 0) {
    zolk::fail(rules->lib, ZOLK_UNKNOWN_FIELD, "%s line %d: the key has no field of the MATCH variable",
               file.name(), file.line_number());
    return ZOLK_UNKNOWN_FIELD;
  }
  for (int i = 0; i < fields; ++i) {
    line.vars[i] = find_var(rules, w[3 + i]);
    if (line.vars[i] < 0) return file.syntax("MATCH field not defined by an earlier VAR line");
  }
  double m = 0, u = 0;
  const char* mt = w[3 + fields];
  const char* ut = w[4 + fields];
  if (!starts_with_digit(mt) || !starts_with_digit(ut) || zolk::parse_double(mt, &m) != 0 ||
      zolk::parse_double(ut, &u) != 0)
    return file.syntax("MATCH m and u must be numbers");
  if (!(u > 0 && u < 1 && m > u && m < 1)) return file.syntax("MATCH needs 0 < u < m < 1");
  // Raw scores are 16-bit numbers: a file whose best score would not fit could only answer wrapped or clipped
  // scores, so it does not load.
  const double agree = std::trunc(kScoreFactor * std::log(m / u) + 0.5);
  const double disagree = std::round(kScoreFactor * std::log((1 - m) / (1 - u)));
  if (!(agree <= 32767.0 - rules->max_score)) return file.syntax("agreement weights add up past 32767");
  line.agree = static_cast<int>(agree);
  line.disagree = static_cast<int>(disagree);
  rules->max_score += line.agree;
  if (rules->line_count % 16 == 0) {
    void* p = zolk::grow(rules->lib, rules->lines, sizeof(Line) * static_cast<size_t>(rules->line_count + 16));
    if (p == nullptr) return zolk::fail(rules->lib, ZOLK_NO_MEMORY, "no memory for the rules");
    rules->lines = static_cast<Line*>(p);
  }
  rules->lines[rules->line_count++] = line;
  return 0;
}

int read_rules(ZOLK_RULES* rules, const Key* key, const char* mat_file) {
  RuleFile file(rules->lib);
  int rc = file.open(mat_file);
  if (rc != 0) return rc;
  char line[ZOLK_MAX_LINE + 1];
  while ((rc = file.next(line)) == 1) {
    rc = 0;
    char* w[40];
    int n = zolk::split_words(line, w, 40);
    if (n == 0) continue;
    if (n == 40) return file.syntax("more than 39 words");
    if (zolk::equal_nocase(w[0], "VAR")) {
      // Only five-word VAR lines define fields; the locator reads the file the same way.
      if (n == 5) rc = add_var(rules, file, w);
    } else if (zolk::equal_nocase(w[0], "MATCH")) {
      rc = add_match(rules, key, file, w, n);
    } else if (zolk::equal_nocase(w[0], "VARTYPE")) {
      if (n < 3) return file.syntax("VARTYPE name kind expected");
    } else {
      return file.syntax("unknown line");
    }
    if (rc != 0) return rc;
  }
  return rc;
}

void free_rules(ZOLK_RULES* rules) {
  ZOLK_LIB* lib = rules->lib;
  zolk::release(lib, rules->vars);
  zolk::release(lib, rules->lines);
  rules->tag = zolk::TAG_DEAD;
  zolk::release(lib, rules);
}

// ---- Scoring ----

enum { VALUE_SIZE = 256 };

// The record's text of var, without leading and trailing blanks (and the NULs a short text leaves).
void field_value(const char* record, const Var& var, char* out) {
  int n = var.length < VALUE_SIZE - 1 ? var.length : VALUE_SIZE - 1;
  int i = 0;
  const char* p = record + var.start;
  while (i < n && (p[i] == ' ')) ++i;
  int o = 0;
  for (; i < n && p[i] != '\0'; ++i) out[o++] = p[i];
  while (o > 0 && out[o - 1] == ' ') --o;
  out[o] = '\0';
}

struct Placement {
  char side = 0;
  float percent = -1;
  bool from_interval = false;
};

int parity_of(long low, long high) { return static_cast<int>((low != 0 ? low : high) & 1); }

bool within(long n, long low, long high) { return (low <= high) ? (n >= low && n <= high) : (n >= high && n <= low); }

float percent_along(long n, long low, long high) {
  if (low == high) return 50.0f;
  return static_cast<float>(static_cast<double>(n - low) / static_cast<double>(high - low) * 100.0);
}

// Weight of an uncertain comparison: agreement for equal texts, disagreement at or below half the similarity scale,
// in between in proportion.
int uncertain(const Line& line, const char* a, const char* b) {
  int p = ZOLK_strSimilarity(a, b);
  if (p >= 900) return line.agree;
  if (p <= 450) return line.disagree;
  return line.disagree + static_cast<int>(std::lround((line.agree - line.disagree) * (p - 450) / 450.0));
}

// A line's weight for one record, and whether the line counts in the record's maximum.
struct Weight {
  int earned;
  bool counts;
};

// A part blank in the key and in the record says nothing either way: the line is left out of the maximum, so an
// address that lacks only what its street lacks scores the whole maximum, and a wrong street gains nothing from the
// parts neither has.
constexpr Weight kLeftOut = {0, false};

// Text values compared: two blanks leave the line out; a blank on one side only earns nothing but counts (the input
// says nothing there, or the record does not, so a complete record still ranks above a blank one where the input
// carries the value); otherwise equal or similar.
Weight compare_text(const Line& line, const char* key, const char* cand, bool uncert) {
  if (key[0] == '\0' && cand[0] == '\0') return kLeftOut;
  if (key[0] == '\0' || cand[0] == '\0') return {0, true};
  if (uncert) return {uncertain(line, key, cand), true};
  return {zolk::equal_nocase(key, cand) ? line.agree : line.disagree, true};
}

// One MATCH line's weight for a record; side and percent go to placement, a key without a value to warn. Blanks weigh
// as in compare_text; for the number kinds a house number without digits is a blank key, and a range whose fields
// hold no number on either side is a blank record.
Weight score_line(const ZOLK_RULES* rules, const Line& line, const Key* key, const char* record, Placement* placement,
                  bool* warn) {
  const char* kv = zolk::value_of(key, line.key_field);
  char cv[4][VALUE_SIZE];
  int fields = kKindFields[line.kind];
  for (int i = 0; i < fields; ++i) field_value(record, rules->vars[line.vars[i]], cv[i]);
  switch (line.kind) {
    case K_CHAR:
    case K_UNCERT:
      if (kv[0] == '\0') *warn = true;
      return compare_text(line, kv, cv[0], line.kind == K_UNCERT);
    case K_LR_CHAR:
    case K_LR_UNCERT: {
      if (kv[0] == '\0') *warn = true;
      bool uncert = line.kind == K_LR_UNCERT;
      const Weight left = compare_text(line, kv, cv[0], uncert);
      const Weight right = compare_text(line, kv, cv[1], uncert);
      // Without a key value neither side is the better one: the side is left to the other lines, and a blank side
      // leaves the line out as a blank record would.
      if (kv[0] == '\0') return !left.counts || !right.counts ? kLeftOut : Weight{0, true};
      if (!placement->from_interval && placement->side == 0) placement->side = right.earned > left.earned ? 'R' : 'L';
      return {std::max(left.earned, right.earned), true};
    }
    case K_INTERVAL_NO:
    case K_INTERVAL_PAR: {
      long n = 0, low = 0, high = 0;
      const bool typed = zolk::leading_number(kv, &n) == 0;
      const bool has_low = zolk::leading_number(cv[0], &low) == 0, has_high = zolk::leading_number(cv[1], &high) == 0;
      if (!typed) *warn = true;
      if (!has_low && !has_high) return typed ? Weight{0, true} : kLeftOut;
      if (!typed) return {0, true};
      if (!has_low || !has_high || !within(n, low, high)) return {line.disagree, true};
      if (line.kind == K_INTERVAL_PAR && (n & 1) != parity_of(low, high)) return {line.disagree, true};
      return {line.agree, true};
    }
    case K_D_INT: {
      long r[4] = {0, 0, 0, 0};
      for (int i = 0; i < 4; ++i)
        if (zolk::leading_number(cv[i], &r[i]) != 0) r[i] = 0;
      const bool present[2] = {r[0] != 0 || r[1] != 0, r[2] != 0 || r[3] != 0};
      long n = 0;
      const bool typed = zolk::leading_number(kv, &n) == 0;
      if (!typed) *warn = true;
      if (!present[0] && !present[1]) return typed ? Weight{0, true} : kLeftOut;
      if (!typed) return {0, true};
      // A side whose range holds the number with its parity agrees; a range holding it with the other parity earns
      // half the agreement; no range holding it disagrees.
      int wrong_parity_side = -1;
      for (int s = 0; s < 2; ++s) {
        long low = r[2 * s], high = r[2 * s + 1];
        if (!present[s] || !within(n, low, high)) continue;
        if ((n & 1) == parity_of(low, high)) {
          placement->side = s == 0 ? 'L' : 'R';
          placement->percent = percent_along(n, low, high);
          placement->from_interval = true;
          return {line.agree, true};
        }
        if (wrong_parity_side < 0) wrong_parity_side = s;
      }
      if (wrong_parity_side >= 0) {
        int s = wrong_parity_side;
        placement->side = s == 0 ? 'L' : 'R';
        placement->percent = percent_along(n, r[2 * s], r[2 * s + 1]);
        placement->from_interval = true;
        return {line.agree / 2, true};
      }
      return {line.disagree, true};
    }
    default:
      return kLeftOut;
  }
}

// A record's raw score in the rules' units: what it earned over the maximum of the lines that count for it, scaled
// to the whole maximum, so that callers normalising by the rules' maximum read the share of what counts (an exact
// address reaches the maximum whatever parts it and its street both lack). Rounded to the nearest unit and clipped
// to 16 bits.
int16_t raw_score(long earned, long counted, int max_score) {
  const double scaled =
      counted > 0 ? static_cast<double>(earned) * max_score / static_cast<double>(counted) : static_cast<double>(earned);
  return static_cast<int16_t>(std::clamp(std::lround(scaled), -32768L, 32767L));
}

void free_result(ZOLK_RESULT* result) {
  ZOLK_LIB* lib = result->lib;
  zolk::release(lib, result->scored);
  result->tag = zolk::TAG_DEAD;
  zolk::release(lib, result);
}

}  // namespace

extern "C" {

int ZOLK_mtInit(ZOLK_MATCHER** mt, ZOLK_MKEY* mk) {
  ZOLK_LIB* lib = zolk::library_of(mk);
  if (lib == nullptr) return ZOLK_BAD_HANDLE;
  if (mt == nullptr) return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "no matcher pointer");
  *mt = static_cast<ZOLK_MATCHER*>(zolk::alloc(lib, sizeof(ZOLK_MATCHER)));
  if (*mt == nullptr) return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for a matcher");
  (*mt)->tag = zolk::TAG_MT;
  (*mt)->lib = lib;
  (*mt)->mk = mk;
  return 0;
}

int ZOLK_mtLoad(ZOLK_MATCHER* mt, const char* mat_file, const char* key, int flags, ZOLK_RULES** out) {
  if (!live_mt(mt)) return ZOLK_BAD_HANDLE;
  ZOLK_LIB* lib = mt->lib;
  zolk::clear_error(lib);
  if (mat_file == nullptr || key == nullptr || out == nullptr || flags != 0)
    return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "no MAT file, key or rules pointer, or flags not 0");
  *out = nullptr;
  Key* k = zolk::find_key(mt->mk, key);
  if (k == nullptr) return zolk::fail(lib, ZOLK_UNKNOWN_KEY, "%s: no key \"%.200s\"", mat_file, key);
  ZOLK_RULES* rules = static_cast<ZOLK_RULES*>(zolk::alloc(lib, sizeof(ZOLK_RULES)));
  if (rules == nullptr) return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for the rules");
  rules->tag = zolk::TAG_RULES;
  rules->lib = lib;
  zolk::copy_text(rules->key, key, sizeof rules->key);
  rules->serial = k->serial;
  int rc = read_rules(rules, k, mat_file);
  if (rc != 0) {
    free_rules(rules);
    return rc;
  }
  *out = rules;
  return 0;
}

int ZOLK_mtNewList(ZOLK_MATCHER* mt, int16_t length, ZOLK_CANDLIST** list) {
  if (!live_mt(mt)) return ZOLK_BAD_HANDLE;
  if (list == nullptr || length < 1) return zolk::fail(mt->lib, ZOLK_BAD_ARGUMENT, "no list pointer or length < 1");
  *list = static_cast<ZOLK_CANDLIST*>(zolk::alloc(mt->lib, sizeof(ZOLK_CANDLIST)));
  if (*list == nullptr) return zolk::fail(mt->lib, ZOLK_NO_MEMORY, "no memory for a list");
  (*list)->tag = zolk::TAG_LIST;
  (*list)->lib = mt->lib;
  (*list)->length = length;
  return 0;
}

int ZOLK_mtNewCand(ZOLK_MATCHER* mt, ZOLK_CANDLIST* list, const char* buffer) {
  if (!live_mt(mt) || list == nullptr || list->tag != zolk::TAG_LIST) return ZOLK_BAD_HANDLE;
  if (buffer == nullptr) return zolk::fail(mt->lib, ZOLK_BAD_ARGUMENT, "no record");
  if (list->count == ZOLK_LIST_CAPACITY) return ZOLK_MAX_CANDIDATES;
  if (list->count == list->capacity) {
    int capacity = list->capacity == 0 ? 16 : std::min(list->capacity * 2, static_cast<int>(ZOLK_LIST_CAPACITY));
    void* p = zolk::grow(mt->lib, list->records, static_cast<size_t>(capacity) * static_cast<size_t>(list->length));
    if (p == nullptr) return zolk::fail(mt->lib, ZOLK_NO_MEMORY, "no memory for a record");
    list->records = static_cast<char*>(p);
    list->capacity = capacity;
  }
  std::memcpy(list->records + static_cast<size_t>(list->count) * static_cast<size_t>(list->length), buffer,
              static_cast<size_t>(list->length));
  ++list->count;
  return 0;
}

int ZOLK_mtMatch(ZOLK_MATCHER* mt, ZOLK_RULES* rules, ZOLK_CANDLIST* list, ZOLK_RESULT** out) {
  if (!live_mt(mt) || rules == nullptr || rules->tag != zolk::TAG_RULES || list == nullptr ||
      list->tag != zolk::TAG_LIST)
    return ZOLK_BAD_HANDLE;
  ZOLK_LIB* lib = mt->lib;
  if (out == nullptr) return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "no result pointer");
  *out = nullptr;
  Key* key = zolk::find_key(mt->mk, rules->key);
  if (key == nullptr || key->serial != rules->serial)
    return zolk::fail(lib, ZOLK_RULES_KEY, "rules were loaded for another key than %.200s", rules->key);
  if (rules->record_end > list->length)
    return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "records of %d bytes, rules read %d", list->length, rules->record_end);
  if (list->count == 0) return ZOLK_NO_CANDIDATE;
  ZOLK_RESULT* result = static_cast<ZOLK_RESULT*>(zolk::alloc(lib, sizeof(ZOLK_RESULT)));
  if (result == nullptr) return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for a result");
  result->tag = zolk::TAG_RESULT;
  result->lib = lib;
  result->list = list;
  result->count = list->count;
  result->scored = static_cast<Scored*>(zolk::alloc(lib, sizeof(Scored) * static_cast<size_t>(list->count)));
  if (result->scored == nullptr) {
    free_result(result);
    return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for a result");
  }
  bool any_warning = false;
  for (int i = 0; i < list->count; ++i) {
    const char* record = list->records + static_cast<size_t>(i) * static_cast<size_t>(list->length);
    Placement placement;
    bool warn = false;
    long earned = 0, counted = 0;
    for (int l = 0; l < rules->line_count; ++l) {
      const Line& line = rules->lines[l];
      const Weight w = score_line(rules, line, key, record, &placement, &warn);
      earned += w.earned;
      if (w.counts) counted += line.agree;
    }
    result->scored[i] =
        Scored{i, raw_score(earned, counted, rules->max_score), placement.side, placement.percent, warn};
    any_warning = any_warning || warn;
  }
  // Best first; equal scores keep the list's order. Insertion sort: stable, allocates nothing, and lists are short.
  Scored* s = result->scored;
  for (int i = 1; i < result->count; ++i) {
    Scored v = s[i];
    int j = i;
    while (j > 0 && s[j - 1].raw < v.raw) {
      s[j] = s[j - 1];
      --j;
    }
    s[j] = v;
  }
  *out = result;
  return any_warning ? ZOLK_WARNING : 0;
}

int ZOLK_mtGetCand(ZOLK_MATCHER* mt, ZOLK_RESULT* result, int16_t rank, char* buffer, int16_t* raw_score, char* side,
                   float* percent) {
  if (!live_mt(mt) || result == nullptr || result->tag != zolk::TAG_RESULT) return ZOLK_BAD_HANDLE;
  int r = rank < 0 ? -rank : rank;
  if (r == 0) return zolk::fail(mt->lib, ZOLK_BAD_ARGUMENT, "rank 0");
  if (r > result->count) return ZOLK_NO_CANDIDATE;
  const Scored& s = result->scored[r - 1];
  const ZOLK_CANDLIST* list = result->list;
  if (buffer != nullptr) {
    std::memcpy(buffer, list->records + static_cast<size_t>(s.index) * static_cast<size_t>(list->length),
                static_cast<size_t>(list->length));
    buffer[list->length] = '\0';
  }
  if (raw_score != nullptr) *raw_score = s.raw;
  if (side != nullptr) *side = s.side;
  if (percent != nullptr) *percent = s.percent;
  return s.warn ? ZOLK_WARNING : 0;
}

int ZOLK_mtEndMatch(ZOLK_MATCHER* mt, ZOLK_RESULT** result) {
  if (!live_mt(mt)) return ZOLK_BAD_HANDLE;
  if (result == nullptr || *result == nullptr) return 0;
  if ((*result)->tag != zolk::TAG_RESULT) return ZOLK_BAD_HANDLE;
  free_result(*result);
  *result = nullptr;
  return 0;
}

int ZOLK_mtFreeCands(ZOLK_MATCHER* mt, ZOLK_CANDLIST** list) {
  if (!live_mt(mt)) return ZOLK_BAD_HANDLE;
  if (list == nullptr || *list == nullptr) return 0;
  if ((*list)->tag != zolk::TAG_LIST) return ZOLK_BAD_HANDLE;
  zolk::release(mt->lib, (*list)->records);
  (*list)->tag = zolk::TAG_DEAD;
  zolk::release(mt->lib, *list);
  *list = nullptr;
  return 0;
}

int ZOLK_mtFreeRules(ZOLK_RULES** rules) {
  if (rules == nullptr || *rules == nullptr) return 0;
  if ((*rules)->tag != zolk::TAG_RULES) return ZOLK_BAD_HANDLE;
  free_rules(*rules);
  *rules = nullptr;
  return 0;
}

int ZOLK_mtClose(ZOLK_MATCHER* mt) {
  if (!live_mt(mt)) return ZOLK_BAD_HANDLE;
  mt->tag = zolk::TAG_DEAD;
  zolk::release(mt->lib, mt);
  return 0;
}

}  // extern "C"

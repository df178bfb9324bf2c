// standardiser.cpp: STN files (key fields, mode, token tables and the tables they include) compiled into a
// standardiser, and address or intersection text standardised into the fields of its key: words split at blanks and
// punctuation, house number, directions, street types, units, ordinals and numbered streets, post-office boxes and
// rural routes, city, state and ZIP.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolk_internal.h"

namespace {

using zolk::Key;
using zolk::RuleFile;

enum TokenClass {
  CLS_DIR,
  CLS_TYPE,
  CLS_PRETYPE,
  CLS_STATE,
  CLS_UNIT,
  CLS_UNITWORD,
  CLS_ORD,
  CLS_TENS,
  CLS_NUMBER,    // house numbers written as words (ONE MAIN ST)
  CLS_NAMEWORD,  // a word of a name spelled one way when another word of the name follows (ST LOUIS)
  CLS_BOX,       // designators of a post-office box (PO BOX 123)
  CLS_RURAL,     // designators of a rural or highway-contract route (RR 2, HC 1), before a box
  CLS_COUNTED,   // words a number word counts, which makes it part of the name (TEN MILE RD)
  CLS_COUNT
};
const char* const kClassNames[CLS_COUNT] = {"DIR", "TYPE",   "PRETYPE",  "STATE", "UNIT",  "UNITWORD", "ORD",
                                            "TENS", "NUMBER", "NAMEWORD", "BOX",   "RURAL", "COUNTED"};

enum { TOKEN_WORDS_SIZE = 48, TOKEN_STANDARD_SIZE = 16, TOKEN_MAX_WORDS = 3 };

struct Token {
  uint8_t cls;
  char words[TOKEN_WORDS_SIZE];  // upper case, words separated by one blank
  char standard[TOKEN_STANDARD_SIZE];
};

enum Mode { MODE_ADDRESS = 0, MODE_INTERSECTION = 1 };

// What the standardiser can put into a field; a field takes the role of its name.
enum Role { HN, PD, PT, SN, ST, SD, CT, ZP, SA, UT, UN, BX, RR, P1, E1, S1, T1, D1, P2, E2, S2, T2, D2, ROLE_COUNT };
const char* const kRoleNames[ROLE_COUNT] = {"HN", "PD", "PT", "SN", "ST", "SD", "CT", "ZP", "SA", "UT", "UN", "BX",
                                            "RR", "P1", "E1", "S1", "T1", "D1", "P2", "E2", "S2", "T2", "D2"};

}  // namespace

struct ZOLK_STAN {
  uint32_t tag;
  ZOLK_LIB* lib;
  ZOLK_MKEY* mk;
  Key* key;
  int mode;
  Token* tokens;  // sorted by class, then words
  int token_count;
  int token_capacity;
  int role_field[ROLE_COUNT];  // field index of each role, or -1
  bool dropped;                // the last text had a value for a role the key has no field for
};

namespace {

// ---- Compiling ----

int compare_tokens(const void* a, const void* b) {
  const Token* x = static_cast<const Token*>(a);
  const Token* y = static_cast<const Token*>(b);
  if (x->cls != y->cls) return x->cls < y->cls ? -1 : 1;
  return std::strcmp(x->words, y->words);
}

bool valid_name(const char* s, int max) {
  int n = static_cast<int>(std::strlen(s));
  if (n == 0 || n > max) return false;
  if (!((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A token's words as the standardiser meets them: '_' joins words; letters, digits and '#' only.
bool token_words(const char* text, char* out) {
  int n = static_cast<int>(std::strlen(text));
  if (n == 0 || n >= TOKEN_WORDS_SIZE) return false;
  int words = 1;
  for (int i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '_') {
      if (i == 0 || i == n - 1 || text[i - 1] == '_') return false;
      c = ' ';
      ++words;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#')) {
      return false;
    }
    out[i] = c;
  }
  out[n] = '\0';
  return words <= TOKEN_MAX_WORDS;
}

struct Compiler {
  explicit Compiler(ZOLK_STAN* s) : stan(s) {}
  ZOLK_STAN* stan;
  zolk::Field fields[ZOLK_MAX_FIELDS];
  int field_count = 0;
  int total = 0;
  bool mode_seen = false;

  int add_token(RuleFile& file, int cls, const char* words, const char* standard) {
    Token t{};
    t.cls = static_cast<uint8_t>(cls);
    if (!token_words(words, t.words)) return file.syntax("token of 1 to 3 words of letters, digits or '#' expected");
    int sn = static_cast<int>(std::strlen(standard));
    if (sn == 0 || sn >= TOKEN_STANDARD_SIZE) return file.syntax("standard form of 1 to 15 characters expected");
    for (int i = 0; i < sn; ++i) {
      char c = standard[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // '_' stands for a blank between two words of the standard form (CO_RD -> CO RD), as in the token.
      if (c == '_' && i > 0 && i < sn - 1 && standard[i - 1] != '_') c = ' ';
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ' '))
        return file.syntax("bad standard form");
      t.standard[i] = c;
    }
    if (stan->token_count == stan->token_capacity) {
      int capacity = stan->token_capacity == 0 ? 256 : stan->token_capacity * 2;
      void* p = zolk::grow(stan->lib, stan->tokens, sizeof(Token) * static_cast<size_t>(capacity));
      if (p == nullptr) return zolk::fail(stan->lib, ZOLK_NO_MEMORY, "no memory for the token table");
      stan->tokens = static_cast<Token*>(p);
      stan->token_capacity = capacity;
    }
    stan->tokens[stan->token_count++] = t;
    return 0;
  }

  int add_field(RuleFile& file, char** w, int n) {
    if (n != 4) return file.syntax("FIELD name C|N size expected");
    if (!valid_name(w[1], ZOLK_FIELD_NAME_SIZE - 1)) return file.syntax("field name of 1 to 15 letters or digits");
    if (field_count == ZOLK_MAX_FIELDS) return file.syntax("more than 64 fields");
    for (int i = 0; i < field_count; ++i)
      if (zolk::equal_nocase(fields[i].name, w[1])) return file.syntax("field defined twice");
    char type = w[2][0];
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');
    if (w[2][1] != '\0' || (type != 'C' && type != 'N')) return file.syntax("field type C or N expected");
    long size = 0;
    if (zolk::parse_int(w[3], &size) != 0 || size < 1 || size > ZOLK_MAX_FIELD_SIZE)
      return file.syntax("field size 1 to 255 expected");
    if (total + size > 32767) return file.syntax("key longer than 32767 bytes");
    zolk::Field& f = fields[field_count++];
    f = zolk::Field{};
    for (int i = 0; w[1][i] != '\0'; ++i)
      f.name[i] = (w[1][i] >= 'a' && w[1][i] <= 'z') ? static_cast<char>(w[1][i] - 'a' + 'A') : w[1][i];
    f.type = static_cast<uint8_t>(type);
    f.size = static_cast<int16_t>(size);
    total += static_cast<int>(size);
    return 0;
  }

  // Reads one rule file; STN lines and token lines may appear in any file, INCLUDE nests up to the depth limit.
  int read(const char* name, int depth) {
    RuleFile file(stan->lib);
    int rc = file.open(name);
    if (rc != 0) return rc;
    char line[ZOLK_MAX_LINE + 1];
    while ((rc = file.next(line)) == 1) {
      rc = 0;
      char* w[8];
      int n = zolk::split_words(line, w, 8);
      if (n == 0) continue;
      int cls = -1;
      for (int c = 0; c < CLS_COUNT; ++c)
        if (zolk::equal_nocase(w[0], kClassNames[c])) cls = c;
      if (cls >= 0) {
        if (n != 3) return file.syntax("CLASS token standard expected");
        rc = add_token(file, cls, w[1], w[2]);
      } else if (zolk::equal_nocase(w[0], "FIELD")) {
        rc = add_field(file, w, n);
      } else if (zolk::equal_nocase(w[0], "MODE")) {
        if (n != 2) return file.syntax("MODE ADDRESS|INTERSECTION expected");
        if (mode_seen) return file.syntax("MODE given twice");
        mode_seen = true;
        if (zolk::equal_nocase(w[1], "ADDRESS")) {
          stan->mode = MODE_ADDRESS;
        } else if (zolk::equal_nocase(w[1], "INTERSECTION")) {
          stan->mode = MODE_INTERSECTION;
        } else {
          return file.syntax("MODE ADDRESS|INTERSECTION expected");
        }
      } else if (zolk::equal_nocase(w[0], "INCLUDE")) {
        if (n != 2) return file.syntax("INCLUDE file expected");
        if (depth + 1 >= ZOLK_MAX_INCLUDE_DEPTH) return file.syntax("INCLUDE nested too deep");
        rc = read(w[1], depth + 1);
      } else {
        return file.syntax("unknown line");
      }
      if (rc != 0) return rc;
    }
    return rc;
  }

  // Sorts the table and refuses a token given two different standard forms in one class.
  int finish(const char* stn_file) {
    if (field_count == 0) return zolk::fail(stan->lib, ZOLK_SYNTAX, "%s: no FIELD lines", stn_file);
    if (stan->token_count > 1)
      std::qsort(stan->tokens, static_cast<size_t>(stan->token_count), sizeof(Token), compare_tokens);
    int kept = 0;
    for (int i = 0; i < stan->token_count; ++i) {
      if (kept > 0 && compare_tokens(&stan->tokens[kept - 1], &stan->tokens[i]) == 0) {
        if (std::strcmp(stan->tokens[kept - 1].standard, stan->tokens[i].standard) != 0)
          return zolk::fail(stan->lib, ZOLK_SYNTAX, "%s: %s %s has two standard forms", stn_file,
                            kClassNames[stan->tokens[i].cls], stan->tokens[i].words);
        continue;
      }
      stan->tokens[kept++] = stan->tokens[i];
    }
    stan->token_count = kept;
    return 0;
  }
};

// ---- Words ----

enum { MAX_WORDS = 64, WORD_SIZE = 64 };

struct Word {
  char text[WORD_SIZE];
  int seg;       // separator-delimited part of the text it belongs to
  char mark;     // its class letter in the work text
  bool taken;    // put into a field
};

struct Words {
  Word w[MAX_WORDS];
  int n = 0;
  int segs = 0;
  bool dropped = false;  // words beyond MAX_WORDS
};

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || c >= 128; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Upper-cases the text and splits it into words: letters and digits run together; '-' and '/' stay inside a word
// between two digits; a '-' between digits and one closing letter vanishes (431-A is 431A, APT 4-B is 4B);
// apostrophes vanish; '#' and '&' are words of their own; ',' and '|' end a part; everything else separates words.
void lex(const char* text, Words* out) {
  char cur[WORD_SIZE];
  int len = 0;
  int seg = 0;
  auto flush = [&]() {
    if (len == 0) return;
    cur[len] = '\0';
    if (out->n < MAX_WORDS) {
      Word& w = out->w[out->n++];
      std::memcpy(w.text, cur, static_cast<size_t>(len) + 1);
      w.seg = seg;
      w.mark = 'W';
      w.taken = false;
    } else {
      out->dropped = true;
    }
    len = 0;
  };
  auto single = [&](char c) {
    flush();
    cur[0] = c;
    len = 1;
    flush();
  };
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    unsigned char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (is_letter(c) || is_digit(c)) {
      if (len < WORD_SIZE - 1) cur[len++] = static_cast<char>(c);
    } else if (c == '\'') {
      continue;
    } else if ((c == '-' || c == '/') && len > 0 && is_digit(static_cast<unsigned char>(cur[len - 1])) &&
               is_digit(p[1])) {
      if (len < WORD_SIZE - 1) cur[len++] = static_cast<char>(c);
    } else if (c == '-' && len > 0 && is_digit(static_cast<unsigned char>(cur[len - 1])) && is_ascii_alpha(p[1]) &&
               !is_ascii_alpha(p[2]) && !is_digit(p[2])) {
      continue;
    } else if (c == '#' || c == '&') {
      single(static_cast<char>(c));
    } else if (c == ',' || c == '|') {
      flush();
      ++seg;
    } else {
      flush();
    }
  }
  flush();
  out->segs = seg + 1;
}

// ---- Token lookups ----

const Token* lookup(const ZOLK_STAN* stan, int cls, const char* words) {
  int lo = 0, hi = stan->token_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const Token& t = stan->tokens[mid];
    int c = t.cls != cls ? (t.cls < cls ? -1 : 1) : std::strcmp(t.words, words);
    if (c == 0) return &t;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

const char* standard(const ZOLK_STAN* stan, int cls, const char* word) {
  const Token* t = lookup(stan, cls, word);
  return t != nullptr ? t->standard : nullptr;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!is_digit(static_cast<unsigned char>(*s))) return false;
  return true;
}
bool has_digit(const char* s) {
  for (; *s != '\0'; ++s)
    if (is_digit(static_cast<unsigned char>(*s))) return true;
  return false;
}

// Digits followed by an ordinal suffix (1ST, 22ND, 43RD, 5TH, also a wrong suffix such as 42TH).
bool ordinal_digits(const char* s, long* value) {
  int n = static_cast<int>(std::strlen(s));
  if (n < 3) return false;
  const char* suffix = s + n - 2;
  if (std::strcmp(suffix, "ST") != 0 && std::strcmp(suffix, "ND") != 0 && std::strcmp(suffix, "RD") != 0 &&
      std::strcmp(suffix, "TH") != 0)
    return false;
  char digits[WORD_SIZE];
  std::memcpy(digits, s, static_cast<size_t>(n - 2));
  digits[n - 2] = '\0';
  return all_digits(digits) && zolk::leading_number(digits, value) == 0;
}

void ordinal_text(long v, char* out, int size) {
  const char* suffix = "TH";
  if (v % 100 < 11 || v % 100 > 13) {
    if (v % 10 == 1) suffix = "ST";
    if (v % 10 == 2) suffix = "ND";
    if (v % 10 == 3) suffix = "RD";
  }
  std::snprintf(out, static_cast<size_t>(size), "%ld%s", v, suffix);
}

// A grid number (N123W456, W156N8480): a direction letter, digits, the other axis's letter, digits.
bool grid_number(const char* s) {
  auto axis = [](char c) { return c == 'N' || c == 'S' ? 1 : c == 'E' || c == 'W' ? 2 : 0; };
  int a = axis(s[0]);
  if (a == 0 || !is_digit(static_cast<unsigned char>(s[1]))) return false;
  const char* p = s + 1;
  while (is_digit(static_cast<unsigned char>(*p))) ++p;
  int b = axis(*p);
  if (b == 0 || b == a || !is_digit(static_cast<unsigned char>(p[1]))) return false;
  for (++p; *p != '\0'; ++p)
    if (!is_digit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// A unit's or a box's value: it holds a digit (4, 4B, A12), or is one letter.
bool number_or_letter(const char* s) {
  return has_digit(s) || (std::strlen(s) == 1 && s[0] >= 'A' && s[0] <= 'Z');
}

// A house number: digits, digits with one trailing letter (123A), digits joined by '-' (123-45), or a grid number.
bool house_number(const char* s) {
  if (grid_number(s)) return true;
  if (!is_digit(static_cast<unsigned char>(s[0]))) return false;
  long v = 0;
  if (ordinal_digits(s, &v)) return false;
  int n = static_cast<int>(std::strlen(s));
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (is_digit(c) || c == '-') continue;
    if (i == n - 1 && c >= 'A' && c <= 'Z') continue;
    return false;
  }
  return true;
}

// ---- Standardising ----

enum { VALUE_SIZE = 256 };

struct Values {
  char v[ROLE_COUNT][VALUE_SIZE];
};

void append(char* dst, const char* word) {
  size_t n = std::strlen(dst);
  size_t m = std::strlen(word);
  if (n > 0 && n + 1 < VALUE_SIZE) dst[n++] = ' ';
  if (n + m >= VALUE_SIZE) m = VALUE_SIZE - 1 - n;
  std::memcpy(dst + n, word, m);
  dst[n + m] = '\0';
}

struct Street {
  char hn[VALUE_SIZE] = {}, pd[VALUE_SIZE] = {}, pt[VALUE_SIZE] = {}, sn[VALUE_SIZE] = {}, st[VALUE_SIZE] = {},
       sd[VALUE_SIZE] = {}, ut[VALUE_SIZE] = {}, un[VALUE_SIZE] = {};
};

class Standardiser {
 public:
  Standardiser(const ZOLK_STAN* stan, Words* words) : stan_(stan), words_(words) {}

  const char* dir(int i) const { return standard(stan_, CLS_DIR, words_->w[i].text); }
  const char* type(int i) const { return standard(stan_, CLS_TYPE, words_->w[i].text); }
  bool is_unit(int i) const {
    return std::strcmp(words_->w[i].text, "#") == 0 || standard(stan_, CLS_UNIT, words_->w[i].text) != nullptr;
  }
  bool is_unitword(int i) const { return standard(stan_, CLS_UNITWORD, words_->w[i].text) != nullptr; }
  void take(int i, char mark) {
    words_->w[i].taken = true;
    words_->w[i].mark = mark;
  }

  // A state of 1 to 3 words ending at word last (inclusive), within [first, last]: its standard form and its
  // number of words, or null.
  const char* state_at(int first, int last, int* count) const {
    for (int k = TOKEN_MAX_WORDS; k >= 1; --k) {
      if (last - k + 1 < first) continue;
      char joined[TOKEN_WORDS_SIZE * 2] = {};
      for (int i = last - k + 1; i <= last; ++i) {
        if (std::strlen(joined) + std::strlen(words_->w[i].text) + 2 >= sizeof joined) break;
        if (joined[0] != '\0') std::strcat(joined, " ");
        std::strcat(joined, words_->w[i].text);
      }
      const char* s = standard(stan_, CLS_STATE, joined);
      if (s != nullptr) {
        *count = k;
        return s;
      }
    }
    return nullptr;
  }

  // The longest prefix type of 1 to 3 words starting at word first and ending before word end: its standard form
  // and its number of words, or null.
  const char* pretype_at(int first, int end, int* count) const {
    return designator_at(CLS_PRETYPE, first, end, count);
  }

  // The longest token of class cls of 1 to 3 words starting at word first and ending before word end: its standard
  // form and its number of words, or null.
  const char* designator_at(int cls, int first, int end, int* count) const {
    for (int k = TOKEN_MAX_WORDS; k >= 1; --k) {
      if (first + k > end) continue;
      char joined[TOKEN_WORDS_SIZE * 2] = {};
      bool fits = true;
      for (int i = first; i < first + k && fits; ++i) {
        if (std::strlen(joined) + std::strlen(words_->w[i].text) + 2 >= sizeof joined) fits = false;
        if (!fits) break;
        if (joined[0] != '\0') std::strcat(joined, " ");
        std::strcat(joined, words_->w[i].text);
      }
      const char* s = fits ? standard(stan_, cls, joined) : nullptr;
      if (s != nullptr) {
        *count = k;
        return s;
      }
    }
    return nullptr;
  }

  // ZIP (5 digits, 9 digits or 5-4) as its first five digits.
  static bool zip(const char* s, char* out) {
    int n = static_cast<int>(std::strlen(s));
    bool ok = (n == 5 && all_digits(s)) || (n == 9 && all_digits(s)) ||
              (n == 10 && s[5] == '-' && is_digit(static_cast<unsigned char>(s[0])));
    if (n == 10 && ok) {
      for (int i = 0; i < 10; ++i)
        if (i != 5 && !is_digit(static_cast<unsigned char>(s[i]))) ok = false;
    }
    if (!ok) return false;
    std::memcpy(out, s, 5);
    out[5] = '\0';
    return true;
  }

  // The words of a ZIP ending at word end - 1, not before first: 1 (62701, 627011234, 62701-1234), 2 (62701 1234,
  // the ZIP+4 typed with a blank) or 0. out gets the first five digits.
  int zip_words(int first, int end, char* out) const {
    if (end <= first) return 0;
    const char* last = words_->w[end - 1].text;
    if (end - 2 >= first && std::strlen(last) == 4 && all_digits(last) &&
        words_->w[end - 2].seg == words_->w[end - 1].seg && std::strlen(words_->w[end - 2].text) == 5 &&
        zip(words_->w[end - 2].text, out))
      return 2;
    return zip(last, out) ? 1 : 0;
  }

  // ZIP, state and city of the words [first, end) of the location parts. state_known: the caller has decided
  // that the words ending at end - 1 (after a ZIP) name a state.
  void location(int first, int end, Values* out, bool state_known = false) {
    for (int z = zip_words(first, end, out->v[ZP]); z > 0; --z) take(--end, 'Z');
    bool has_zip = out->v[ZP][0] != '\0';
    int k = 0;
    const char* s = end > first ? state_at(first, end - 1, &k) : nullptr;
    if (s != nullptr) {
      int start = end - k;
      bool city_left = start > first;
      bool own_part = words_->w[start].seg != words_->w[first].seg &&
                      (start == 0 || words_->w[start - 1].seg != words_->w[start].seg);
      if (city_left || has_zip || own_part || state_known) {
        std::strcpy(out->v[SA], s);
        for (int i = start; i < end; ++i) take(i, 'S');
        end = start;
      }
    }
    for (int i = first; i < end; ++i) {
      append(out->v[CT], name_word(i, i + 1 < end && words_->w[i + 1].seg == words_->w[i].seg));
      take(i, 'C');
    }
  }

  // Word i of a name: its standard spelling when another word of the name follows it (ST LOUIS, MT VERNON).
  const char* name_word(int i, bool more) const {
    const char* n = more ? standard(stan_, CLS_NAMEWORD, words_->w[i].text) : nullptr;
    return n != nullptr ? n : words_->w[i].text;
  }

  // A house number at word i of a street ending before end: digits or a grid number, or a number written as a
  // word (ONE MAIN ST) when a street name follows it and neither an ordinal (TWENTY FIRST ST is a street) nor a word
  // it counts (TEN MILE RD is a street). Its text.
  const char* house_at(int i, int end) const {
    if (i >= end) return nullptr;
    const char* w = words_->w[i].text;
    if (house_number(w)) return w;
    const char* n = standard(stan_, CLS_NUMBER, w);
    if (n == nullptr || i + 1 >= end) return nullptr;
    long v = 0;
    const char* next = words_->w[i + 1].text;
    if (standard(stan_, CLS_ORD, next) != nullptr || ordinal_digits(next, &v) ||
        standard(stan_, CLS_COUNTED, next) != nullptr)
      return nullptr;
    return name_after(i + 1, end) ? n : nullptr;
  }

  // A post-office box or a rural route with its box at word first, before end: RURAL number [BOX number] or BOX
  // number; a route designator that is also a prefix type (RT 2, ROUTE 9: streets) only with its box. The index
  // after them (first when there is none); the route ("RR 2") and the box number go to out.
  int postal(int first, int end, Values* out) {
    int i = first, k = 0, street_words = 0, box_words = 0;
    const char* route = designator_at(CLS_RURAL, i, end, &k);
    const bool street = route != nullptr && pretype_at(i, end, &street_words) != nullptr && street_words == k;
    const bool boxed = route != nullptr && designator_at(CLS_BOX, i + k + 1, end, &box_words) != nullptr;
    if (route != nullptr && i + k < end && all_digits(words_->w[i + k].text) && (!street || boxed)) {
      zolk::copy_text(out->v[RR], route, VALUE_SIZE);
      append(out->v[RR], words_->w[i + k].text);
      for (int j = i; j <= i + k; ++j) take(j, 'R');
      i += k + 1;
    }
    if (designator_at(CLS_BOX, i, end, &k) != nullptr && i + k < end && number_or_letter(words_->w[i + k].text)) {
      zolk::copy_text(out->v[BX], words_->w[i + k].text, VALUE_SIZE);
      for (int j = i; j <= i + k; ++j) take(j, 'B');
      i += k + 1;
    }
    return i;
  }

  // One street of the words [first, end): house number (when allowed), unit, directions, types and name.
  void street(int first, int end, bool allow_hn, bool allow_unit, Street* out) {
    int i = first;
    const char* hn = allow_hn ? house_at(i, end) : nullptr;
    if (hn != nullptr) {
      std::strcpy(out->hn, hn);
      take(i++, 'H');
      if (i < end && std::strchr(words_->w[i].text, '/') != nullptr && has_digit(words_->w[i].text)) {
        append(out->hn, words_->w[i].text);
        take(i++, 'H');
      }
    }
    if (allow_unit) end = unit(i, end, out);
    // Items: the remaining words with adjacent simple directions merged (N W -> NW) when a name word follows.
    int item[MAX_WORDS];
    char merged[MAX_WORDS][8];
    int count = 0;
    for (int j = i; j < end; ++j) {
      merged[count][0] = '\0';
      const char* d1 = dir(j);
      const char* d2 = j + 1 < end ? dir(j + 1) : nullptr;
      if (d1 != nullptr && d2 != nullptr && std::strlen(d1) == 1 && std::strlen(d2) == 1 &&
          (d1[0] == 'N' || d1[0] == 'S') && (d2[0] == 'E' || d2[0] == 'W') && name_after(j + 2, end)) {
        char both[3] = {d1[0], d2[0], '\0'};
        if (standard(stan_, CLS_DIR, both) != nullptr) {
          std::strcpy(merged[count], both);
          item[count++] = j;
          take(j + 1, 'D');
          ++j;
          continue;
        }
      }
      item[count++] = j;
    }
    int lo = 0, hi = count;  // items [lo, hi) are left for the name
    auto dir_of = [&](int k) -> const char* { return merged[k][0] != '\0' ? merged[k] : dir(item[k]); };
    if (hi - lo >= 2 && dir_of(hi - 1) != nullptr) {
      std::strcpy(out->sd, dir_of(hi - 1));
      take(item[--hi], 'D');
    }
    if (hi - lo >= 2 && type(item[hi - 1]) != nullptr) {
      std::strcpy(out->st, type(item[hi - 1]));
      take(item[--hi], 'T');
    }
    if (hi - lo >= 2 && dir_of(lo) != nullptr) {
      std::strcpy(out->pd, dir_of(lo));
      take(item[lo++], 'D');
    }
    // A prefix type of one to three words (HIGHWAY 66, COUNTY ROAD 5), when no street type follows the name. Its
    // words are consecutive items that are not merged directions.
    int pt_words = 0;
    const char* pretype = nullptr;
    if (out->st[0] == '\0' && hi - lo >= 2) {
      int run = 0;
      while (lo + run < hi && merged[lo + run][0] == '\0' && item[lo + run] == item[lo] + run) ++run;
      pretype = pretype_at(item[lo], item[lo] + (run < hi - lo ? run : hi - lo - 1), &pt_words);
    }
    if (pretype != nullptr) {
      std::strcpy(out->pt, pretype);
      for (int k = 0; k < pt_words; ++k) take(item[lo++], 'T');
    }
    name(item, merged, lo, hi, out);
  }

  // Words of a street name: ordinal words and digits become 1ST, 2ND, ...; TWENTY FIRST becomes 21ST; a lone number
  // before a street type becomes an ordinal (42 ST -> 42ND ST).
  void name(const int* item, char (*merged)[8], int lo, int hi, Street* out) {
    for (int k = lo; k < hi; ++k) {
      const char* text = merged[k][0] != '\0' ? merged[k] : words_->w[item[k]].text;
      char word[WORD_SIZE];
      zolk::copy_text(word, text, sizeof word);
      long v = 0;
      const char* ord = standard(stan_, CLS_ORD, word);
      const char* tens = standard(stan_, CLS_TENS, word);
      if (tens != nullptr && k + 1 < hi) {
        const char* next = standard(stan_, CLS_ORD, words_->w[item[k + 1]].text);
        long t = 0, u = 0;
        if (next != nullptr && ordinal_digits(next, &u) && u >= 1 && u <= 9 && zolk::parse_int(tens, &t) == 0) {
          ordinal_text(t + u, word, sizeof word);
          take(item[k], 'O');
          ++k;
          take(item[k], 'O');
          append(out->sn, word);
          continue;
        }
      }
      const char* spelled = merged[k][0] == '\0' && k + 1 < hi ? standard(stan_, CLS_NAMEWORD, word) : nullptr;
      if (spelled != nullptr) {
        zolk::copy_text(word, spelled, sizeof word);
        take(item[k], 'N');
      } else if (ord != nullptr) {
        zolk::copy_text(word, ord, sizeof word);
        take(item[k], 'O');
      } else if (ordinal_digits(word, &v)) {
        ordinal_text(v, word, sizeof word);
        take(item[k], 'O');
      } else if (hi - lo == 1 && all_digits(word) && out->st[0] != '\0' && zolk::leading_number(word, &v) == 0) {
        ordinal_text(v, word, sizeof word);
        take(item[k], 'O');
      } else {
        take(item[k], 'N');
      }
      append(out->sn, word);
    }
  }

  // True when a word in [from, end) is neither a direction nor a type (a name word).
  bool name_after(int from, int end) const {
    for (int j = from; j < end; ++j)
      if (dir(j) == nullptr && type(j) == nullptr) return true;
    return false;
  }

  // Whether word v can be a unit's value: a number or a letter that is no street type.
  bool unit_value(int v) const { return number_or_letter(words_->w[v].text) && type(v) == nullptr; }

  // Where the value of the unit designator at p lies: after it, or after a '#' that follows a worded designator.
  int value_at(int p, int end) const {
    bool hash_next = std::strcmp(words_->w[p + 1].text, "#") == 0;
    return hash_next && std::strcmp(words_->w[p].text, "#") != 0 && p + 2 < end ? p + 2 : p + 1;
  }

  // A unit designator with its value (APT 4, # 12, STE B) after at least one name word, or a lone designator (REAR)
  // at the end; the words from it on go to the unit. Returns the new end of the street words.
  int unit(int first, int end, Street* out) {
    for (int p = first + 1; p < end; ++p) {
      if (is_unit(p) && p + 1 < end) {
        // A designator and a '#' before its value (APT # 5): the '#' adds nothing.
        int v = value_at(p, end);
        if (!unit_value(v)) continue;
        const char* s = std::strcmp(words_->w[p].text, "#") == 0 ? "#" : standard(stan_, CLS_UNIT, words_->w[p].text);
        std::strcpy(out->ut, s);
        for (int j = p; j < v; ++j) take(j, 'U');
        for (int j = v; j < end; ++j) {
          append(out->un, words_->w[j].text);
          take(j, 'U');
        }
        return p;
      }
      // A lone designator at the end: a word that stands alone (REAR), or one whose value was left out (APT).
      if (p == end - 1 && p >= first + 2 && (is_unitword(p) || is_unit(p))) {
        const char* w = words_->w[p].text;
        const char* standard_form =
            std::strcmp(w, "#") == 0 ? "#" : standard(stan_, is_unitword(p) ? CLS_UNITWORD : CLS_UNIT, w);
        std::strcpy(out->ut, standard_form);
        take(p, 'U');
        return p;
      }
    }
    return end;
  }

  // In one part that holds street and location: whether the words before *end (after a trailing ZIP) name a state,
  // leaving at least min_first words before it; *end becomes the start of ZIP and state. A state abbreviation that
  // is also a street type or direction (CT, NE) counts only before a ZIP and after another street type.
  bool one_part_state(int first, int min_first, int* end) const {
    int e = *end;
    char zip_text[VALUE_SIZE];
    int zip_count = zip_words(min_first, e, zip_text);
    bool has_zip = zip_count > 0;
    e -= zip_count;
    int k = 0;
    const char* state = e > min_first ? state_at(min_first, e - 1, &k) : nullptr;
    bool known = false;
    if (state != nullptr) {
      int start = e - k;
      bool abbreviation = k == 1 && std::strlen(words_->w[start].text) == 2;
      bool street_word = type(start) != nullptr || dir(start) != nullptr;
      bool type_before = false;
      for (int i = first; i < start; ++i)
        if (type(i) != nullptr) type_before = true;
      known = !(abbreviation && street_word) || (has_zip && type_before);
      if (known) e = start;
    }
    *end = e;
    return known;
  }

  // Where the city starts inside one part that holds street and city: after the first street type that follows a
  // name word and is not itself followed by a type, past a suffix direction and a unit. end when none.
  // A street that begins with a prefix type and a route number (HIGHWAY 66, COUNTY ROAD 5, after an optional
  // prefix direction) ends at the number.
  int city_start(int first, int end) const {
    int i = first;
    if (house_at(i, end) != nullptr) ++i;
    int k = 0, p = i;
    if (i < end && dir(i) != nullptr && pretype_at(i + 1, end - 1, &k) != nullptr) {
      p = i + 1;
    } else {
      pretype_at(i, end - 1, &k);
    }
    if (k > 0 && has_digit(words_->w[p + k].text)) return after_street(p + k + 1, end);
    bool name_seen = false;
    for (int m = i; m < end; ++m) {
      if (type(m) != nullptr && name_seen && m + 1 < end && type(m + 1) == nullptr) return after_street(m + 1, end);
      // A type followed by a word that is also a type but begins a name (MAIN ST ST LOUIS, MAIN ST MT VERNON).
      if (type(m) != nullptr && name_seen && m + 2 < end &&
          standard(stan_, CLS_NAMEWORD, words_->w[m + 1].text) != nullptr && type(m + 2) == nullptr &&
          dir(m + 2) == nullptr)
        return after_street(m + 1, end);
      if (dir(m) == nullptr) name_seen = true;
    }
    return end;
  }

  // Where the city starts after the street's last word before word j: past a suffix direction and a unit.
  int after_street(int j, int end) const {
    const char* d = j < end ? dir(j) : nullptr;
    // A suffix direction: abbreviated, a compound one (NORTHWEST), or the last word; otherwise NORTH or WEST may
    // begin a city's name.
    if (d != nullptr && (std::strcmp(d, words_->w[j].text) == 0 || std::strlen(d) == 2 || j + 1 == end)) ++j;
    if (j < end && is_unit(j) && j + 1 < end && unit_value(value_at(j, end))) {
      j = value_at(j, end) + 1;
    } else if (j < end && (is_unitword(j) || is_unit(j))) {
      ++j;  // a designator alone, or one whose value was left out (MAIN ST APT SPRINGFIELD)
    }
    return j;
  }

 private:
  const ZOLK_STAN* stan_;
  Words* words_;
};

void put(ZOLK_STAN* stan, int role, const char* value) {
  int f = stan->role_field[role];
  if (f >= 0) {
    zolk::set_value(stan->key, f, value);
  } else if (value[0] != '\0') {
    stan->dropped = true;
  }
}

void put_street(ZOLK_STAN* stan, const Street& s, int pd, int pt, int sn, int st, int sd) {
  put(stan, pd, s.pd);
  put(stan, pt, s.pt);
  put(stan, sn, s.sn);
  put(stan, st, s.st);
  put(stan, sd, s.sd);
}

// Location words start at the first word of part 1 and later; parts that begin with a unit designator belong to the
// street. One part alone holds street and location: a ZIP and a state are taken from its end, the city after the
// street type. A post-office box or a rural route with its box opens the street part (a street may follow it, also
// in the next part when that begins with a house number) or a part of its own before the location.
void standardise_address(ZOLK_STAN* stan, Words* words, Values* values, Street* street) {
  Standardiser s(stan, words);
  int n = words->n;
  auto part_end = [&](int i) {
    int seg = i < n ? words->w[i].seg : 0;
    while (i < n && words->w[i].seg == seg) ++i;
    return i;
  };
  int street_end = 0;
  while (street_end < n && words->w[street_end].seg == 0) ++street_end;
  bool one_part = street_end == n;
  int street_start = s.postal(0, street_end, values);
  if (street_start > 0 && street_start == street_end && street_end < n &&
      s.house_at(street_end, part_end(street_end)) != nullptr) {
    street_start = street_end;  // PO BOX 5, 123 MAIN ST
    street_end = part_end(street_end);
  }
  // Parts after the first that begin with a unit designator follow the street.
  while (street_end < n && (s.is_unit(street_end) || s.is_unitword(street_end)) &&
         (street_end == 0 || words->w[street_end - 1].seg != words->w[street_end].seg)) {
    int seg = words->w[street_end].seg;
    while (street_end < n && words->w[street_end].seg == seg) ++street_end;
  }
  // Parts that begin with a box or a route hold it; the location follows (123 MAIN ST, PO BOX 5, SPRINGFIELD).
  int location_start = street_end;
  for (int after = 0; location_start < n; location_start = after) {
    after = s.postal(location_start, part_end(location_start), values);
    if (after == location_start) break;
  }
  if (location_start < n) {
    s.location(location_start, n, values);
  } else if (one_part) {
    // One part: ZIP and state from the end (an abbreviation that is also a street word only before a ZIP), then the
    // city after the street type, or right after a box.
    int end = n;
    bool state_known = s.one_part_state(street_start, street_start > 0 ? street_start : 2, &end);
    int city = street_start > 0 ? street_start : s.city_start(0, end);
    street_end = city;
    s.location(city, n, values, state_known);
  }
  s.street(street_start, street_end, true, true, street);
  std::strcpy(values->v[HN], street->hn);
  std::strcpy(values->v[UT], street->ut);
  std::strcpy(values->v[UN], street->un);
  put(stan, HN, street->hn);
  put_street(stan, *street, PD, PT, SN, ST, SD);
  put(stan, UT, street->ut);
  put(stan, UN, street->un);
  put(stan, BX, values->v[BX]);
  put(stan, RR, values->v[RR]);
}

// Street 1 runs to the first '&'; street 2 and the location follow it.
void standardise_intersection(ZOLK_STAN* stan, Words* words, Values* values) {
  Standardiser s(stan, words);
  int n = words->n;
  int amp = 0;
  while (amp < n && std::strcmp(words->w[amp].text, "&") != 0) ++amp;
  Street one, two;
  s.street(0, amp, false, false, &one);
  if (amp < n) s.take(amp, '&');
  int first2 = amp + 1;
  int seg2 = first2 < n ? words->w[first2].seg : 0;
  int end2 = first2;
  while (end2 < n && words->w[end2].seg == seg2) ++end2;
  if (end2 < n) {
    s.location(end2, n, values);
  } else if (first2 < n) {
    int end = n;
    bool state_known = s.one_part_state(first2, first2 + 1, &end);
    end2 = s.city_start(first2, end);
    s.location(end2, n, values, state_known);
  }
  if (first2 < end2) s.street(first2, end2, false, false, &two);
  put_street(stan, one, P1, E1, S1, T1, D1);
  put_street(stan, two, P2, E2, S2, T2, D2);
}

bool live(const ZOLK_STAN* stan) { return stan != nullptr && stan->tag == zolk::TAG_STAN; }
bool usable(const ZOLK_STAN* stan) { return live(stan) && stan->key != nullptr; }

void free_stan(ZOLK_STAN* stan) {
  ZOLK_LIB* lib = stan->lib;
  zolk::release(lib, stan->tokens);
  stan->tag = zolk::TAG_DEAD;
  zolk::release(lib, stan);
}

void detach_key(ZOLK_STAN* stan) { stan->key = nullptr; }

const char* standard_field_value(const ZOLK_STAN* stan, int field, const char* value, char* out) {
  const bool zip = field == stan->role_field[ZP], state = field == stan->role_field[SA];
  if (!zip && !state) return value;
  Words words;
  lex(value, &words);
  if (words.n == 0 || words.dropped || words.segs != 1) return value;
  Standardiser s(stan, &words);
  int k = 0;
  const char* standard_form = nullptr;
  if (zip && s.zip_words(0, words.n, out) == words.n) return out;
  if (state && (standard_form = s.state_at(0, words.n - 1, &k)) != nullptr && k == words.n) {
    zolk::copy_text(out, standard_form, VALUE_SIZE);
    return out;
  }
  return value;
}

const zolk::KeyDefinerHooks kKeyHooks = {detach_key, standard_field_value};

}  // namespace

extern "C" {

int ZOLK_asStanComp(const char* stn_file, ZOLK_STAN** out, ZOLK_MKEY* mk, int16_t* key_length) {
  ZOLK_LIB* lib = zolk::library_of(mk);
  if (lib == nullptr) return ZOLK_BAD_HANDLE;
  zolk::clear_error(lib);
  if (stn_file == nullptr || out == nullptr) return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "no STN file or handle");
  *out = nullptr;
  char key_name[256];
  zolk::key_name_of(stn_file, key_name, sizeof key_name);
  if (zolk::find_key(mk, key_name) != nullptr)
    return zolk::fail(lib, ZOLK_KEY_EXISTS, "key \"%.200s\" exists", key_name);
  ZOLK_STAN* stan = static_cast<ZOLK_STAN*>(zolk::alloc(lib, sizeof(ZOLK_STAN)));
  if (stan == nullptr) return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for a standardiser");
  stan->tag = zolk::TAG_STAN;
  stan->lib = lib;
  stan->mk = mk;
  Compiler compiler(stan);
  int rc = compiler.read(stn_file, 0);
  if (rc == 0) rc = compiler.finish(stn_file);
  if (rc == 0) rc = zolk::add_key(mk, key_name, compiler.fields, compiler.field_count, &stan->key);
  if (rc != 0) {
    free_stan(stan);
    return rc;
  }
  stan->key->stan = stan;
  stan->key->stan_hooks = &kKeyHooks;
  for (int r = 0; r < ROLE_COUNT; ++r) stan->role_field[r] = zolk::find_field(stan->key, kRoleNames[r]);
  if (key_length != nullptr) *key_length = stan->key->length;
  *out = stan;
  return 0;
}

int ZOLK_asSetNewFormats(ZOLK_STAN* stan) { return live(stan) ? 0 : ZOLK_BAD_HANDLE; }

int ZOLK_asProcStan(ZOLK_STAN* stan, const char* text, char* work_in, char* work_out, int16_t* flags,
                    const char* original) {
  (void)original;
  if (!usable(stan)) return ZOLK_BAD_HANDLE;
  if (text == nullptr) return zolk::fail(stan->lib, ZOLK_BAD_ARGUMENT, "no text");
  // Upper case by Unicode's rules first: lex upper-cases ASCII letters only, and the words become key values whole.
  std::string upper(std::strlen(text) * 3 + 1, '\0');
  upper.resize(static_cast<size_t>(ZOLK_strUpper(text, upper.data(), static_cast<int>(upper.size()))));
  Words words;
  lex(upper.c_str(), &words);
  Values values;
  std::memset(&values, 0, sizeof values);
  std::memset(stan->key->values, 0, static_cast<size_t>(stan->key->values_size));
  stan->dropped = false;
  if (stan->mode == MODE_INTERSECTION) {
    standardise_intersection(stan, &words, &values);
  } else {
    Street street;
    standardise_address(stan, &words, &values, &street);
  }
  put(stan, CT, values.v[CT]);
  put(stan, ZP, values.v[ZP]);
  put(stan, SA, values.v[SA]);
  bool left = words.dropped || stan->dropped;
  for (int i = 0; i < words.n; ++i)
    if (!words.w[i].taken && std::strcmp(words.w[i].text, "&") != 0) left = true;
  if (work_in != nullptr) {
    work_in[0] = '\0';
    for (int i = 0; i < words.n; ++i) {
      size_t used = std::strlen(work_in), m = std::strlen(words.w[i].text);
      if (used + m + 2 > 256) break;
      if (used > 0) work_in[used++] = ' ';
      std::memcpy(work_in + used, words.w[i].text, m + 1);
    }
  }
  if (work_out != nullptr) {
    int i = 0;
    for (; i < words.n && i < 255; ++i) work_out[i] = words.w[i].mark;
    work_out[i] = '\0';
  }
  if (flags != nullptr) *flags = static_cast<int16_t>(left ? 3 : 1);
  return 0;
}

int ZOLK_asCloseStan(ZOLK_STAN* stan) {
  if (!live(stan)) return ZOLK_BAD_HANDLE;
  if (stan->key != nullptr) stan->key->stan = nullptr;
  free_stan(stan);
  return 0;
}

}  // extern "C"

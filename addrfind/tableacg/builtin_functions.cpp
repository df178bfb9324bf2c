// builtin_functions.cpp: the template functions of the "Builtin" library: Soundex forms, Metaphone, house-number
// range splits, text functions, state abbreviations and numbers. Each works in fixed local buffers.
#include "tableacg/builtin_functions.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "locator/proximity.h"
#include "placecore/le_text.h"

namespace {

// Turns argument texts into Soundex and Metaphone keys, house-number range parts, edited text,
// state abbreviations and numbers. A caller gets a function by symbol from builtin_function_find,
// then calls it with count 0 for the result column or with texts for the value. The Soundex family
// folds text through ToRomanCapitals and shares soundex(); the range functions share split_range
// and range(); Minimum and Maximum share extreme(). Results leave mainly through put_text, which
// cuts a string to the buffer, or put_int, which refuses a short buffer. The shared tables are
// constant, so one call leaves nothing behind for the next.
constexpr int32_t build_roman(int c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c == 138 || c == 154 || c == 223) return 'S';
  if (c == 140 || c == 156) return 'O';
  if (c == 142 || c == 158) return 'Z';
  if (c == 159 || c == 221 || c == 253 || c == 255) return 'Y';
  if ((c >= 192 && c <= 198) || (c >= 224 && c <= 230)) return 'A';
  if (c == 199 || c == 231) return 'C';
  if ((c >= 200 && c <= 203) || (c >= 232 && c <= 235)) return 'E';
  if ((c >= 204 && c <= 207) || (c >= 236 && c <= 239)) return 'I';
  if (c == 208 || c == 240) return 'D';
  if (c == 209 || c == 241) return 'N';
  if ((c >= 210 && c <= 214) || c == 216 || (c >= 242 && c <= 246) || c == 248) return 'O';
  if ((c >= 217 && c <= 220) || (c >= 249 && c <= 252)) return 'U';
  if (c == 222 || c == 254) return 'T';
  // A byte without a rule comes back as itself, so digits and punctuation survive and a folded
  // text keeps its length. 215 and 247, the multiplication and division signs, end here because
  // the letter ranges leave them out.
  return c;
}

// Runs build_roman over the 256 byte values at compile time, so that ToRomanCapitals is made of
// constants and is ready before run-time initialisers run.
struct RomanTable {
  int32_t v[256];
  // The v() initialiser is needed: before C++20 a constexpr constructor may not leave a member
  // uninitialised, even when its body fills it.
  constexpr RomanTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = build_roman(i);
  }
};
constexpr RomanTable kRoman;

bool is_alpha(char c) { return ISALPHA(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return ISDIGIT(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_space(char c) { return ISSPACE(static_cast<unsigned char>(c)) != 0; }
// Without the cast a byte such as 0xC9 would be a negative index where char is signed.
char fold(char c) { return static_cast<char>(ToRomanCapitals[static_cast<unsigned char>(c)]); }

// Folds at most max bytes of src into dst (max + 1 bytes).
void fold_into(const char* src, char* dst, size_t max) {
  size_t n = 0;
  for (; src[n] != '\0' && n < max; ++n) dst[n] = fold(src[n]);
  dst[n] = '\0';
}

// Writes the column definition of a function's result (count 0).
int column(void* buffer, int size, const char* name, int type, int column_size) {
  if (buffer == nullptr || size < static_cast<int>(sizeof(TZ_COLUMN_DEF))) return -1;
  TZ_COLUMN_DEF def{};
  estrncpy(def.column_name, name, sizeof def.column_name);
  def.tze_type = type;
  def.size = column_size;
  def.decimal_digits = 0;
  def.nulls_allowed = 1;
  def.row_id_type = 3;
  // The definition is built locally and copied as bytes, because the caller's buffer is untyped
  // and its alignment is unknown here.
  std::memcpy(buffer, &def, sizeof def);
  return 0;
}

// A string result: text cut to the buffer.
int put_text(void* buffer, int size, const char* text) {
  if (buffer == nullptr || size < 1) return -1;
  estrncpy(static_cast<char*>(buffer), text, size);
  return 0;
}

int put_int(void* buffer, int size, int32_t value) {
  if (buffer == nullptr || size < static_cast<int>(sizeof(int32_t))) return -1;
  std::memcpy(buffer, &value, sizeof value);
  return 0;
}

// Maps a folded capital to its Soundex group. 7 marks letters that write no digit but separate
// equal codes; 8 marks the rest, which soundex() skips without forgetting the previous code. H and
// W are in group 7 with the vowels, so in ASHCRAFT the H keeps S and C apart and the code is A226.
int soundex_code(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return 1;
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return 2;
    case 'D': case 'T': return 3;
    case 'L': return 4;
    case 'M': case 'N': return 5;
    case 'R': return 6;
    case 'A': case 'E': case 'H': case 'I': case 'O': case 'U': case 'W': case 'Y': return 7;
    default: return 8;
  }
}

// The Soundex code of a folded text into n characters and a NUL.
void soundex(const char* text, char* out, int n) {
  // Filling with zeros first provides the padding: LEE writes just its L and comes out as L000,
  // and a text without letters or digits stays at zeros.
  for (int i = 0; i < n; ++i) out[i] = '0';
  out[n] = '\0';
  const char* p = text;
  while (*p != '\0' && !is_alnum(*p)) ++p;
  if (*p == '\0') return;
  const char* start = p;
  out[0] = *start;
  int written = 1;
  int prev = 0;
  bool digits = false;
  for (; *p != '\0' && written < n; ++p) {
    // From the first digit on, the text is copied instead of coded, leaving out what is neither
    // letter nor digit: 12 MAIN gives 12MA and A1B2 stays A1B2.
    if (is_digit(*p)) digits = true;
    if (digits) {
      if (p != start && is_alnum(*p)) out[written++] = *p;
      continue;
    }
    int code = soundex_code(*p);
    if (p == start) {
      // The first letter's own code counts as the previous one, so PFISTER drops the F, which
      // shares code 1 with P, and gives P236.
      prev = code;
      continue;
    }
    if (code == prev || code == 8) continue;
    // prev also takes code 7, so an equal code after a vowel counts again. In TYMCZAK the C gives
    // 2, Z is dropped as a repeat, A separates and K gives 2 once more: T522.
    prev = code;
    if (code != 7) out[written++] = static_cast<char>('0' + code);
  }
}

// A text read completely as a decimal integer (leading blanks and a sign allowed; empty reads as 0).
bool read_int(const char* text, int32_t* value) {
  const char* p = text;
  while (is_space(*p)) ++p;
  if (*p == '\0') {
    *value = 0;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  // Text left after the number refuses the whole, even a trailing blank, so "5 " does not read. A
  // value outside 32 bits is refused, not clipped.
  if (end == p || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Copies [first, end) into dst (256 bytes) without white space and folded.
void squeeze_fold(const char* first, const char* end, char* dst) {
  size_t n = 0;
  for (const char* p = first; p < end && n < 255; ++p)
    if (!is_space(*p)) dst[n++] = fold(*p);
  dst[n] = '\0';
}

// Copies [first, end) into dst (256 bytes) without the blanks at both ends. Unlike squeeze_fold it
// keeps inner blanks and letter case; characters past 255 are cut.
void copy_trim(const char* first, const char* end, char* dst) {
  while (first < end && is_space(*first)) ++first;
  while (end > first && is_space(end[-1])) --end;
  size_t n = static_cast<size_t>(end - first);
  if (n > 255) n = 255;
  std::memcpy(dst, first, n);
  dst[n] = '\0';
}

enum RangeStyle { RANGE_NY, RANGE_GRID, RANGE_GENERAL };

// Splits text into low and high (256 bytes each) and sets both on every path. RANGE_NY looks for a
// dash from the left; the other styles scan from the right, stop at the first border they meet and
// otherwise fall back on the leftmost digit.
void split_range(const char* text, RangeStyle style, char* low, char* high) {
  const char* end = text + std::strlen(text);
  if (style == RANGE_NY) {
    // The first dash divides: 12-34-56 gives 12 and 34-56, where RANGE_GENERAL, coming from the
    // right, gives 12-34 and 56. Without a dash the low part stays empty, which range() relies on
    // to borrow the other one.
    const char* dash = std::strchr(text, '-');
    if (dash == nullptr) {
      low[0] = '\0';
      copy_trim(text, end, high);
    } else {
      copy_trim(text, dash, low);
      copy_trim(dash + 1, end, high);
    }
    return;
  }
  const char* leftmost_digit = nullptr;
  for (const char* p = end; p > text;) {
    --p;
    if (is_digit(*p)) {
      leftmost_digit = p;
      continue;
    }
    if (style == RANGE_GENERAL && *p == '-') {
      squeeze_fold(text, p, low);
      squeeze_fold(p + 1, end, high);
      return;
    }
    char f = fold(*p);
    // A direction letter is a border when a digit stands somewhere to its right. N12W34 splits
    // after the W into N12W and 34; in 12N the N has no digit after it and is passed over.
    if (leftmost_digit != nullptr && (f == 'N' || f == 'E' || f == 'S' || f == 'W')) {
      squeeze_fold(text, p + 1, low);
      squeeze_fold(p + 1, end, high);
      return;
    }
  }
  if (style == RANGE_GRID) {
    // No border was found: A12 divides before its leftmost digit into A and 12, and a text without
    // digits goes whole into high.
    const char* split = leftmost_digit != nullptr ? leftmost_digit : text;
    squeeze_fold(text, split, low);
    squeeze_fold(split, end, high);
  } else {
    // The general style drops what stands before the leftmost digit: A12 gives an empty low and 12
    // as high.
    low[0] = '\0';
    squeeze_fold(leftmost_digit != nullptr ? leftmost_digit : text, end, high);
  }
}

int range(int count, char** args, void* buffer, int size, RangeStyle style) {
  if (count != 3) return -1;
  char low_a[256], high_a[256], low_b[256], high_b[256];
  split_range(args[0] != nullptr ? args[0] : "", style, low_a, high_a);
  split_range(args[1] != nullptr ? args[1] : "", style, low_b, high_b);
  int32_t selector = -1;
  // A null or unreadable selector takes the default case, an empty result with return code 0. An
  // empty selector reads as 0 and so asks for the first low part.
  if (args[2] == nullptr || !read_int(args[2], &selector)) selector = -1;
  const char* result = "";
  switch (selector) {
    // A missing low part is taken from the other range: with 1234 and 56-78, selector 0 finds no
    // low in the first and answers 56. High parts are not borrowed.
    case 0: result = low_a[0] != '\0' ? low_a : low_b; break;
    case 1: result = low_b[0] != '\0' ? low_b : low_a; break;
    case 2: result = high_a; break;
    case 3: result = high_b; break;
    default: break;
  }
  return put_text(buffer, size, result);
}

// The smallest (sign -1) or largest (sign 1) argument that reads as an integer; -1 for a missing text.
int extreme(int count, char** args, void* buffer, int size, int sign) {
  // Starts at the far limit so that a readable number can replace it. When nothing reads, the
  // limit itself is the answer: Minimum of "x" is INT32_MAX.
  int32_t best = sign < 0 ? INT32_MAX : INT32_MIN;
  for (int i = 0; i < count; ++i) {
    if (args[i] == nullptr) return -1;
    int32_t v;
    if (read_int(args[i], &v) && (sign < 0 ? v < best : v > best)) best = v;
  }
  return put_int(buffer, size, best);
}

bool is_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool is_front(char c) { return c == 'E' || c == 'I' || c == 'Y'; }

}  // namespace

extern "C" {

// An array cannot be initialised from another array, so the macros spell out the elements: R8
// writes eight, R64 eight times R8, and four R64 make 256.
const int32_t ToRomanCapitals[256] = {
#define R8(i) kRoman.v[i], kRoman.v[i + 1], kRoman.v[i + 2], kRoman.v[i + 3], kRoman.v[i + 4], kRoman.v[i + 5], \
              kRoman.v[i + 6], kRoman.v[i + 7]
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
};

// StateAbbr searches these names by halving with STRICMP, so they must stay sorted without regard
// to case, and entry i must pair with entry i of StateAbbreviations. A change of length also needs
// a new upper bound in StateAbbr.
const char* const StateNames[51] = {
    "Alabama",       "Alaska",        "Arizona",        "Arkansas",       "California",     "Colorado",
    "Connecticut",   "Delaware",      "District of Columbia", "Florida",  "Georgia",        "Hawaii",
    "Idaho",         "Illinois",      "Indiana",        "Iowa",           "Kansas",         "Kentucky",
    "Louisiana",     "Maine",         "Maryland",       "Massachusetts",  "Michigan",       "Minnesota",
    "Mississippi",   "Missouri",      "Montana",        "Nebraska",       "Nevada",         "New Hampshire",
    "New Jersey",    "New Mexico",    "New York",       "North Carolina", "North Dakota",   "Ohio",
    "Oklahoma",      "Oregon",        "Pennsylvania",   "Rhode Island",   "South Carolina", "South Dakota",
    "Tennessee",     "Texas",         "Utah",           "Vermont",        "Virginia",       "Washington",
    "West Virginia", "Wisconsin",     "Wyoming"};
// Follows the order of the names, not its own: AZ stands before AR because Arizona precedes
// Arkansas.
const char* const StateAbbreviations[51] = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "DC", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS",
    "KY", "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC",
    "ND", "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY"};

int SX(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Soundex", 5, 4);
  if (args == nullptr || args[0] == nullptr) return put_text(buffer, size, "0000");
  char folded[1024], code[5];
  fold_into(args[0], folded, 1023);
  soundex(folded, code, 4);
  return put_text(buffer, size, code);
}

int ISX(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Soundex", 2, 0);
  if (args == nullptr || args[0] == nullptr || args[0][0] == '\0') return put_int(buffer, size, 0);
  char folded[1024], c[5];
  fold_into(args[0], folded, 1023);
  soundex(folded, c, 4);
  // The letter becomes its place in the alphabet times 1000 and the code digits follow: ROBERT
  // gives R163, R is 82 - 64 = 18, so the result is 18163.
  int32_t v = (static_cast<unsigned char>(c[0]) - 64) * 1000 + (c[1] - 48) * 100 + (c[2] - 48) * 10 + (c[3] - 48);
  return put_int(buffer, size, v);
}

int RSX(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "RevSoundex", 5, 4);
  if (args == nullptr || args[0] == nullptr || args[0][0] == '\0') return put_text(buffer, size, "");
  char folded[1024], reversed[1024], code[5];
  fold_into(args[0], folded, 1023);
  size_t n = std::strlen(folded);
  // Reversing the folded text codes the word from its end: TREBOR becomes ROBERT and gives R163.
  for (size_t i = 0; i < n; ++i) reversed[i] = folded[n - 1 - i];
  reversed[n] = '\0';
  soundex(reversed, code, 4);
  return put_text(buffer, size, code);
}

int LastWordSX(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "LastWordSoundex", 5, 4);
  if (args == nullptr || args[0] == nullptr) return put_text(buffer, size, "");
  char folded[1024], code[5];
  fold_into(args[0], folded, 1023);
  // The start of the last run of letters and digits.
  const char* start = folded;
  // Walks back over trailing punctuation first, then over the word itself: in "100 MAIN ST." the
  // point is passed, start lands on ST and the code is S300.
  const char* p = folded + std::strlen(folded);
  while (p > folded && !is_alnum(p[-1])) --p;
  while (p > folded && is_alnum(p[-1])) --p;
  start = p;
  soundex(start, code, 4);
  return put_text(buffer, size, code);
}

int ZoneSX(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "ZoneSoundex", 5, 5);
  if (args == nullptr || args[0] == nullptr) return put_text(buffer, size, "00000");
  // Leading zeros go before coding: 007A is coded as 7A and padded to 7A000, while 00000 leaves an
  // empty text and comes back as five zeros of padding.
  const char* p = args[0];
  while (*p == '0') ++p;
  char folded[256], code[6];
  fold_into(p, folded, 255);
  soundex(folded, code, 5);
  return put_text(buffer, size, code);
}

// The column request is answered before prox is looked at, so it works without a configuration.
// After that, **prox is the limit, and a 0 from _strprox becomes the answer 1.
int SpellSens(int count, char** args, void* buffer, int size, int32_t** prox) {
  if (count == 0) return column(buffer, size, "SpellSens", 2, 0);
  if (count < 2 || args == nullptr || args[0] == nullptr || args[1] == nullptr) return -1;
  // Without a configuration there is no proximity limit to compare with.
  if (prox == nullptr || *prox == nullptr) return -1;
  // The street-network generator's comparison of names, at the same limit.
  return put_int(buffer, size, _strprox(args[0], args[1], **prox) == 0 ? 1 : 0);
}

int NYRange(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "NYRange", 5, 12);
  return range(count, args, buffer, size, RANGE_NY);
}

int GridRange(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "GridRange", 5, 12);
  return range(count, args, buffer, size, RANGE_GRID);
}

int USRange(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "UniRange", 5, 12);
  return range(count, args, buffer, size, RANGE_GENERAL);
}

int Concat(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Concat", 5, 256);
  if (buffer == nullptr || size < 1) return -1;
  char* out = static_cast<char*>(buffer);
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // A null argument adds nothing, and a joined text that is too long stops at size - 1
    // characters without an error.
    for (const char* p = args[i] != nullptr ? args[i] : ""; *p != '\0' && n < size - 1; ++p) out[n++] = *p;
  }
  out[n] = '\0';
  return 0;
}

// The start counts from 0: ABCDEF with 2 and 3 gives CDE. A fourth text chooses the letter case by
// its first character, so "Lower" works like "L"; another first character gives -1.
int Substr(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Substr", 5, 256);
  if ((count != 3 && count != 4) || args[0] == nullptr || args[1] == nullptr || args[2] == nullptr) return -1;
  int letter_case = 0;
  if (count == 4) {
    if (args[3] == nullptr) return -1;
    char c = args[3][0];
    if (c == 'U' || c == 'u')
      letter_case = 1;
    else if (c == 'L' || c == 'l')
      letter_case = -1;
    else
      return -1;
  }
  if (buffer == nullptr || size < 1) return -1;
  long start = std::strtol(args[1], nullptr, 10);
  long length = std::strtol(args[2], nullptr, 10);
  long text_length = static_cast<long>(std::strlen(args[0]));
  char* out = static_cast<char*>(buffer);
  out[0] = '\0';
  // Must come before start is added to the pointer. A start equal to the length passes: it points
  // at the NUL and gives an empty text.
  if (start < 0 || length < 0 || start > text_length) return 0;
  long n = 0;
  for (const char* p = args[0] + start; *p != '\0' && n < length && n < size - 1; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    out[n] = static_cast<char>(letter_case > 0 ? TOUPPER(c) : letter_case < 0 ? TOLOWER(c) : c);
  }
  out[n] = '\0';
  return 0;
}

// Answers the piece at a zero-based index. With three arguments the third gives the separator.
// With four the third is ignored, the comma stays the separator, and the fourth gives the pad
// character stripped from both ends of the piece.
int Token(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Token", 5, 256);
  if (count < 2 || count > 4 || args[0] == nullptr || args[1] == nullptr) return -1;
  char separator = ',';
  char pad = '\0';
  if (count == 3) {
    if (args[2] == nullptr) return -1;
    separator = args[2][0];
  } else if (count == 4) {
    if (args[3] == nullptr) return -1;
    pad = args[3][0];
  }
  // The separators are overwritten with NULs, so the work is done on a copy; text past its 1023
  // characters is not seen.
  char text[1024];
  estrncpy(text, args[0], sizeof text);
  long wanted = std::strtol(args[1], nullptr, 10);
  const char* result = "";
  char* token = text;
  for (long i = 0; i < 256; ++i) {
    // strchr finds the terminator when asked for NUL, and end + 1 would then lie past the text. An
    // empty separator therefore makes the whole text piece 0.
    char* end = separator != '\0' ? std::strchr(token, separator) : nullptr;
    if (end != nullptr) *end = '\0';
    if (i == wanted) {
      if (pad != '\0') {
        while (*token == pad) ++token;
        size_t n = std::strlen(token);
        while (n > 0 && token[n - 1] == pad) token[--n] = '\0';
      }
      result = token;
      break;
    }
    if (end == nullptr) break;
    token = end + 1;
  }
  return put_text(buffer, size, result);
}

int StateAbbr(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "StateAbbr", 5, 2);
  if (count != 1) return -1;
  const char* state = args[0];
  if (state == nullptr) return put_text(buffer, size, "");
  // Up to two characters pass as an abbreviation already and return unchanged, without a look-up:
  // ny stays ny.
  if (std::strlen(state) <= 2) return put_text(buffer, size, state);
  // New York, at 32, is reached through Missouri (25), Pennsylvania (38), New Mexico (31) and
  // North Dakota (34).
  int low = 0, high = 50;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = STRICMP(state, StateNames[mid]);
    if (c == 0) return put_text(buffer, size, StateAbbreviations[mid]);
    if (c < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return put_text(buffer, size, "");
}

void phonetic(const char* text, char* key, int max) {
  key[0] = '\0';
  char w[60];
  int n = 0;
  for (const char* p = text; p != nullptr && *p != '\0' && n < 59; ++p)
    if (is_alpha(*p)) w[n++] = static_cast<char>(TOUPPER(static_cast<unsigned char>(*p)));
  w[n] = '\0';
  if (n == 0) return;
  static const char first_letters[] = "AGKPW";
  static const char silent_after[] = "ENNNR";
  const char* f = std::strchr(first_letters, w[0]);
  // The two strings pair by position: initial AE, GN, KN, PN and WR lose their first letter, so
  // KNIGHT is coded from NIGHT. Moving n bytes takes the NUL along.
  if (n > 1 && f != nullptr && w[1] == silent_after[f - first_letters]) {
    std::memmove(w, w + 1, static_cast<size_t>(n));
    --n;
  }
  if (w[0] == 'X') w[0] = 'S';
  if (n > 1 && w[0] == 'W' && w[1] == 'H') {
    std::memmove(w + 1, w + 2, static_cast<size_t>(n - 1));
    --n;
  }
  // One final S is dropped: THOMAS is coded as THOMA. A lone S leaves n at 0 and last at -1, so
  // the loop does not run.
  if (n > 0 && w[n - 1] == 'S') w[--n] = '\0';
  const int last = n - 1;
  int k = 0;
  auto put = [&](const char* code) {
    for (; *code != '\0'; ++code) key[k++] = *code;
    key[k] = '\0';
  };
  // The length is tested between letters, so an X met at k = max - 1 adds K and S and ends one
  // past max.
  for (int i = 0; i <= last && k < max; ++i) {
    const char c = w[i];
    // Blanks stand in for neighbours beyond the ends of the word; they equal no letter, so the
    // rules below simply fail there.
    const char prev = i > 0 ? w[i - 1] : ' ';
    const char next = i < last ? w[i + 1] : ' ';
    const char after = i < last - 1 ? w[i + 2] : ' ';
    const char third = i < last - 2 ? w[i + 3] : ' ';
    // A vowel is written as the first letter; later ones reach the default case and leave no
    // trace, as in AEROSMITH, which gives ERSM.
    if (i == 0 && is_vowel(c)) {
      char v[2] = {c, '\0'};
      put(v);
      continue;
    }
    // Of a doubled letter the first is passed over and the second is coded, seeing the first as
    // prev.
    if (c == next) continue;
    switch (c) {
      case 'B':
        if (!(i == last && prev == 'M')) put("B");
        break;
      case 'C':
        // The order of these tests decides. In CHRIST the initial CH stands before a consonant and
        // gives K; both CH of CHURCH give X.
        if (i >= 2 && prev == 'S' && is_front(next)) break;
        if (i >= 1 && next == 'I' && after == 'A') put("X");
        else if (is_front(next)) put("S");
        else if (i >= 2 && prev == 'S' && next == 'H') put("K");
        else if (next == 'H') put(i == 0 && !is_vowel(after) ? "K" : "X");
        else if (prev == 'C') put("C");
        else put("K");
        break;
      case 'D':
        put(next == 'G' && is_front(after) ? "J" : "T");
        break;
      case 'G':
        if ((next == 'H' && !is_vowel(after) && i < last - 1) ||
            (next == 'N' && after == 'E' && third == 'D' && i == last - 3) || (next == 'N' && i == last - 1) ||
            (prev == 'D' && is_front(next)))
          break;
        put(is_front(next) && prev != 'G' ? "J" : "K");
        break;
      case 'H':
        if (std::strchr("CSPTG", prev) != nullptr || (is_vowel(prev) && !is_vowel(next))) break;
        put("H");
        break;
      case 'F': case 'J': case 'L': case 'M': case 'N': case 'R': {
        char v[2] = {c, '\0'};
        put(v);
        break;
      }
      case 'K':
        if (prev != 'C') put("K");
        break;
      case 'P':
        put(next == 'H' ? "F" : "P");
        break;
      case 'Q':
        put("K");
        break;
      case 'S':
        if (i >= 2 && next == 'I' && (after == 'O' || after == 'A')) put("X");
        else if (next == 'H') put("X");
        else put("S");
        break;
      case 'T':
        if (i >= 2 && next == 'I' && (after == 'O' || after == 'A')) put("X");
        else if (next == 'H') put(i >= 1 || is_vowel(after) ? "0" : "T");
        else if (!(i < last - 2 && next == 'C' && after == 'H')) put("T");
        break;
      case 'V':
        put("F");
        break;
      case 'W': case 'Y':
        if (i < last && is_vowel(next)) {
          char v[2] = {c, '\0'};
          put(v);
        }
        break;
      case 'X':
        put("KS");
        break;
      case 'Z':
        put("S");
        break;
      default:
        break;
    }
  }
}

int Metaphone(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Metaphone", 5, 4);
  if (count != 1 || buffer == nullptr || size < 5) return -1;
  char key[8];
  phonetic(args[0], key, 4);
  // Cuts a key that ends in KS back to the column's four characters: MIMIMEX makes MMMKS and
  // answers MMMK.
  key[4] = '\0';
  return put_text(buffer, size, key);
}

int IMetaphone(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Metaphone", 2, 0);
  if (count != 1 || buffer == nullptr) return -1;
  char key[8];
  phonetic(args[0], key, 4);
  int32_t v = 0;
  // Reads the key as a base-36 number with A to Z as 10 to 35. The key is not cut here, and even
  // five digits stay below 36^5, about 60 million, within 32 bits.
  for (const char* p = key; *p != '\0'; ++p) v = v * 36 + (is_digit(*p) ? *p - '0' : *p - 'A' + 10);
  return put_int(buffer, size, v);
}

int Minimum(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Minimum", 2, 0);
  return extreme(count, args, buffer, size, -1);
}

int Maximum(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "Maximum", 2, 0);
  return extreme(count, args, buffer, size, 1);
}

int RoundHN(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return column(buffer, size, "RoundHN", 5, 10);
  if (args == nullptr || args[0] == nullptr) return put_text(buffer, size, "0");
  long n = std::strtol(args[0], nullptr, 10);
  // Goes to the next hundred above, also from an exact one: 1234 and 1200 both give 1300. Division
  // truncates toward zero, so -50 becomes 0 + 1 and answers 100.
  long hundreds = n / 100 + 1;
  char text[32];
  // The product of a number near the largest long does not fit: its digits are the hundreds and two zeros.
  if (hundreds > LONG_MAX / 100)
    std::snprintf(text, sizeof text, "%ld00", hundreds);
  else
    std::snprintf(text, sizeof text, "%ld", hundreds * 100);
  return put_text(buffer, size, text);
}

CFG_FUNC builtin_function_find(const char* symbol) {
  static const struct {
    const char* name;
    CFG_FUNC func;
  } kTable[] = {{"SX", SX},           {"ISX", ISX},           {"RSX", RSX},
                {"LastWordSX", LastWordSX}, {"SpellSens", SpellSens}, {"ZoneSX", ZoneSX},
                {"NYRange", NYRange}, {"Concat", Concat},     {"Substr", Substr},
                {"Token", Token},     {"GridRange", GridRange}, {"StateAbbr", StateAbbr},
                {"USRange", USRange}, {"Metaphone", Metaphone}, {"IMetaphone", IMetaphone},
                {"Minimum", Minimum}, {"Maximum", Maximum},   {"RoundHN", RoundHN}};
  if (symbol == nullptr) return nullptr;
  // The comparison is exact, so "sx" finds nothing. A function missing from kTable cannot be
  // reached by symbol.
  for (const auto& f : kTable)
    if (std::strcmp(f.name, symbol) == 0) return f.func;
  return nullptr;
}

}  // extern "C"

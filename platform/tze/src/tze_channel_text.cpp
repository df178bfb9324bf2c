// tze_channel_text.cpp: 8-bit text on the channel (astrings): UTF-8 in memory, the client's character set
// on the wire, through the session's converter or the built-in windows-1252 table of libtze.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "tze/tze_string.h"
#include "tze_channel_internal.h"
#include "tze_text_internal.h"

using namespace tze_channel;

namespace {

// Valid UTF-8 without NUL bytes.
bool utf8_valid(const char* s, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = tze_text::utf8_decode(u + i, n - i, &cp);
    // The decoder reports malformed input as length 0. A decoded U+0000 is refused as well,
    // because the writer finds the end of an astring with strlen and an embedded NUL would cut the
    // text there.
    if (len == 0 || cp == 0) return false;
    i += len;
  }
  return true;
}

// UTF-16 -> UTF-8; false on an unpaired surrogate or a NUL, which an astring cannot carry.
bool utf16_to_utf8(const char16_t* s, size_t n, std::string& out) {
  out.clear();
  // Three bytes per unit is the upper bound: a single unit encodes to at most 3 bytes, and a
  // surrogate pair spends two units on 4 bytes. The appends below therefore never have to grow the
  // string.
  out.reserve(n * 3);
  char bytes[4];
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
      // increment then steps over the low half, which would otherwise be taken for an unpaired
      // surrogate on the next round.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    if (cp == 0) return false;
    out.append(bytes, tze_text::utf8_encode(cp, bytes));
  }
  return true;
}

// Opens the converter on first use and keeps it in ch->cnv for later calls. A return of 0 with
// ch->cnv still null means that no converter is installed, which both conversion functions take as
// the cue for the windows-1252 table.
int open_converter(TZ_CHANNEL* ch) {
  if (ch->cnv != nullptr || ch->cnv_open == nullptr) return 0;
  int status = 0;
  void* cnv = ch->cnv_open(ch->charset, &status);
  if (cnv == nullptr || status != 0) {
    // A handle that comes back together with an error status is never stored in ch, so it has to
    // be closed here or it would leak.
    if (cnv != nullptr) ch->cnv_close(cnv);
    return status != 0 ? status : TZE_INVALID_PARAM_VALUE;
  }
  ch->cnv = cnv;
  return 0;
}

// Runs one conversion of the installed converter into `out`: with `cap` units first, once more with the
// size the converter asked for when that is more and within `limit`.
template <typename Text, typename Call>
int convert(Text& out, int cap, int limit, Call call) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(static_cast<size_t>(cap), 0);
    int needed = 0;
    int rc = call(out.data(), cap, &needed);
    if (rc == 0 && needed >= 0 && needed <= cap) {
      out.resize(static_cast<size_t>(needed));
      return 0;
    }
    // A retry makes sense only when the converter asked for more than it was given. A failure with
    // a size that already fits is final, and so is a size beyond the limit.
    if (needed <= cap || needed > limit) return rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
    cap = needed + 1;
  }
  return TZE_INVALID_PARAM_VALUE;
}

// UTF-16 -> client code page bytes. Without a converter each unit becomes one windows-1252 byte ('?' when
// the code page has none).
int to_codepage(TZ_CHANNEL* ch, const char16_t* w, size_t n, std::string& out) {
  if (int rc = open_converter(ch)) return rc;
  if (ch->cnv == nullptr) {
    out.clear();
    for (size_t i = 0; i < n; ++i) out.push_back(tze_text::cp1252_from(w[i]));
    return 0;
  }
  // The first guess is four bytes per unit plus 16, so 10 units start with 56 bytes. If the
  // converter then asks for 70, the second attempt runs with 71.
  return convert(out, static_cast<int>(n) * 4 + 16, CH_MAX_VALUE_BYTES, [&](char* dst, int cap, int* needed) {
    return ch->cnv_from(ch->cnv, dst, cap, w, static_cast<int>(n), needed);
  });
}

// Client code page bytes -> UTF-16.
int from_codepage(TZ_CHANNEL* ch, const char* s, size_t n, std::u16string& out) {
  if (int rc = open_converter(ch)) return rc;
  if (ch->cnv == nullptr) {
    out.clear();
    for (size_t i = 0; i < n; ++i) out.push_back(tze_text::cp1252_to_unit(static_cast<unsigned char>(s[i])));
    return 0;
  }
  return convert(out, static_cast<int>(n) + 16, kMaxUnits, [&](char16_t* dst, int cap, int* needed) {
    return ch->cnv_to(ch->cnv, dst, cap, s, static_cast<int>(n), needed);
  });
}

// Reads one astring value into UTF-8; *is_null for the null value.
int read_astring_utf8(TZ_CHANNEL* ch, std::string& out, bool* is_null) {
  *is_null = false;
  int32_t n;
  if (int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, true)) return rc;
  if (n == -1) {
    *is_null = true;
    return 0;
  }
  std::string raw;
  try {
    raw.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    // The payload is still on the wire when the allocation fails. Skipping it keeps the channel at
    // the start of the next value, so the caller sees an out-of-memory error and not a misread
    // stream.
    if (int rc = skip_bytes(ch, static_cast<size_t>(n))) return rc;
    return TZE_NO_MEMORY;
  }
  if (int rc = get_bytes(ch, raw.data(), raw.size())) return rc;
  if (ch->utf8) {
    // The bytes have already been consumed here, so refusing the text does not disturb the values
    // that follow.
    if (!utf8_valid(raw.data(), raw.size())) return TZE_INVALID_PARAM_VALUE;
    out.swap(raw);
    return 0;
  }
  std::u16string w;
  if (int rc = from_codepage(ch, raw.data(), raw.size(), w)) return rc;
  if (!utf16_to_utf8(w.data(), w.size(), out)) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

bool is_utf8_name(const char* cs) {
  static const char* const kNames[] = {"UTF-8", "UTF8", "AL32UTF8", "UTF_8"};
  for (const char* name : kNames) {
    if (strcasecmp(cs, name) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

int CH_set_clntcharset(TZ_CHANNEL* ch, const char* charset) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (charset == nullptr) charset = "";
  // The comparison includes equality because the terminator needs a byte too; this is what makes
  // the strcpy below fit. A refused name returns before the current converter and charset are
  // touched.
  if (strlen(charset) >= sizeof ch->charset) return TZE_INVALID_PARAM_VALUE;
  // An open converter belongs to the previous charset, and open_converter returns early while one
  // is present, so it must go before the name changes.
  close_converter(ch);
  strcpy(ch->charset, charset);
  ch->utf8 = charset[0] == 0 || is_utf8_name(charset);
  return 0;
}

int CH_set_converter(TZ_CHANNEL* ch, CH_ConverterOpen open_fn, CH_ConverterClose close_fn,
                     CH_ConverterFromWChars from_fn, CH_ConverterToWChars to_fn) {
  if (ch == nullptr) return TZE_INVALID_PARAM_VALUE;
  int given = (open_fn != nullptr) + (close_fn != nullptr) + (from_fn != nullptr) + (to_fn != nullptr);
  // The four functions come as a set: all of them install a converter, none of them removes it and
  // brings back the built-in table.
  if (given != 0 && given != 4) return TZE_INVALID_PARAM_VALUE;
  // The open handle was made by the old functions, so it has to be closed before cnv_close is
  // replaced.
  close_converter(ch);
  ch->cnv_open = open_fn;
  ch->cnv_close = close_fn;
  ch->cnv_from = from_fn;
  ch->cnv_to = to_fn;
  return 0;
}

int CH_write_astring(TZ_CHANNEL* ch, const char* s) {
  CH_BEGIN(ch, true);
  if (s == nullptr) return put_i32(ch, -1);
  size_t n = strlen(s);
  // Checks and conversion are finished before the count is put, so a text refused by them leaves
  // no half-written value behind.
  if (n > static_cast<size_t>(CH_MAX_VALUE_BYTES) || !utf8_valid(s, n)) return TZE_INVALID_PARAM_VALUE;
  try {
    if (ch->utf8) {
      if (int rc = put_i32(ch, static_cast<int32_t>(n))) return rc;
      return put_bytes(ch, s, n);
    }
    char16_t* wide = nullptr;  // the text is valid UTF-8, so libtze's conversion keeps every character
    if (int rc = TZS_utf8_to_wstr_alloc(s, 0, &wide)) return rc;
    // Frees the wide copy on every way out, including a bad_alloc thrown while the bytes are
    // built.
    std::unique_ptr<char16_t, decltype(&free)> hold(wide, &free);
    std::string bytes;
    if (int rc = to_codepage(ch, wide, TZS_wstrlen(wide), bytes)) return rc;
    // The converted length can differ from the UTF-8 length checked above, so the limit is applied
    // again to what is really sent.
    if (bytes.size() > static_cast<size_t>(CH_MAX_VALUE_BYTES)) return TZE_INVALID_PARAM_VALUE;
    if (int rc = put_i32(ch, static_cast<int32_t>(bytes.size()))) return rc;
    return put_bytes(ch, bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int CH_read_astring(TZ_CHANNEL* ch, char* buf, int cap) {
  CH_BEGIN(ch, false);
  if (buf == nullptr || cap < 1) return TZE_INVALID_PARAM_VALUE;
  buf[0] = 0;
  try {
    std::string text;
    bool is_null;
    // The null flag is not passed on: a null value leaves the buffer as an empty string and
    // returns 0.
    if (int rc = read_astring_utf8(ch, text, &is_null)) return rc;
    size_t keep = text.size();
    if (keep > static_cast<size_t>(cap - 1)) {
      // Backs up over continuation bytes so that the cut falls between characters. With cap 4 and
      // the bytes 61 62 C3 A9, keep starts at 3, finds A9 there and drops to 2, leaving "ab". The
      // shortened text is stored, but the call still returns an error.
      keep = static_cast<size_t>(cap - 1);
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    memcpy(buf, text.data(), keep);
    buf[keep] = 0;
    return keep == text.size() ? 0 : TZE_INVALID_PARAM_VALUE;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

int CH_read_dynamic_astring(TZ_CHANNEL* ch, char** out) {
  CH_BEGIN(ch, false);
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  try {
    std::string text;
    bool is_null;
    if (int rc = read_astring_utf8(ch, text, &is_null)) return rc;
    // A null value succeeds with *out left null, while an empty text yields an allocated string
    // holding just the terminator.
    if (is_null) return 0;
    // Taken from malloc so that the caller can release it with CH_free.
    char* s = static_cast<char*>(malloc(text.size() + 1));
    if (s == nullptr) return TZE_NO_MEMORY;
    memcpy(s, text.c_str(), text.size() + 1);
    *out = s;
    return 0;
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
}

}  // extern "C"

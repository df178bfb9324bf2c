// pg_codec_test.cpp: the value codec against PostgreSQL's wire formats (binary inputs built here by a
// separate encoder or written out byte by byte), the C-type conversion matrix, piecewise reads and the
// UTF-8 / UTF-16 helpers. No database needed.
#include "pg_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using std::string;

// Writes the low n bytes of v in network byte order by filling the string from its last byte
// backwards. Bits above n bytes are dropped and negative arguments arrive as two's complement, so
// be(5000, 2) is 0x13 0x88 and be(uint32_t(-1), 4) is four 0xFF bytes. The expected wire data
// below rests on this helper rather than on the codec.
string be(uint64_t v, int n) {
  string s(size_t(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xFF);
  return s;
}

// Copies the double's bit pattern with memcpy, because reading it through a cast pointer would
// break the aliasing rules. For example -2.5 becomes 0xC004000000000000, sent most significant
// byte first.
string f8_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return be(b, 8);
}

// Days from 2000-01-01 and microseconds from 2000-01-01 00:00, by the C library's calendar.
int64_t days_of(int y, int m, int d) {
  // The time fields stay zero, so the result is midnight. timegm reads the fields as UTC, which
  // keeps the machine's time zone out of the expected values. Years count astronomically: 0 is 1
  // BC, so 44 BC is passed as -43.
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  // 10957 is the number of days from 1970-01-01 to 2000-01-01. Midnight UTC is a whole multiple of
  // 86400 seconds, so the division is exact for dates before 1970 too; 2000-01-01 is 946684800 s,
  // which gives 10957 - 10957 = 0.
  return int64_t(timegm(&t)) / 86400 - 10957;
}
// The time of day is added forwards from midnight even when the day count is negative. One
// microsecond before 2000 is therefore day -1, or -86400000000, plus 86399999999, which gives -1.
// The LL constants keep the products in 64 bits.
int64_t us_of(int y, int m, int d, int hh, int mi, int ss, int us) {
  return days_of(y, m, d) * 86400000000LL + ((hh * 60LL + mi) * 60 + ss) * 1000000LL + us;
}

// Binary numeric the way the server stores a decimal text: base-10000 groups aligned on the point, no
// leading or trailing zero groups, dscale = digits written after the point.
string numeric_bin(const string& text) {
  // The sign is set aside first, so that the grouping below sees digits and a point and nothing
  // else.
  bool neg = text[0] == '-';
  string t = neg ? text.substr(1) : text;
  size_t dot = t.find('.');
  // Without a point, dot is npos: substr(0, npos) then takes the whole text, but npos + 1 would
  // wrap to 0 and copy it a second time as the fraction. Hence the test before the fraction is cut
  // out.
  string ip = t.substr(0, dot), fp = dot == string::npos ? "" : t.substr(dot + 1);
  // The scale must be read before the fraction is padded: "12.50" has scale 2, although its
  // fraction is "5000" once it fills a group.
  const int dscale = int(fp.size());
  while (ip.size() % 4) ip.insert(0, "0");
  while (fp.size() % 4) fp += '0';
  // The integer part was padded on the left and the fraction on the right, so the point falls
  // between two groups. "12.50" becomes "0012" + "5000", giving the groups 12 and 5000.
  const string all = ip + fp;
  std::vector<int> g;
  for (size_t i = 0; i < all.size(); i += 4) g.push_back(std::stoi(all.substr(i, 4)));
  // The weight is the power of 10000 that the first group stands for: one integer group gives 0,
  // two give 1.
  int weight = int(ip.size() / 4) - 1;
  // The half-open range a..b is narrowed to the groups that are kept. Each leading zero group
  // dropped lowers the weight by one, while trailing ones leave it alone. "0.00001234" gives the
  // groups 0, 0, 1234 with weight 0; dropping the first two leaves 1234 with weight -2.
  size_t a = 0, b = g.size();
  while (a < b && g[a] == 0) ++a, --weight;
  while (b > a && g[b - 1] == 0) --b;
  // A zero value loses all its groups, which has also pushed the weight down: "0.000" ends at -2.
  // Zero is stored with weight 0 and a positive sign, so both are put back; the scale is what
  // still tells 0.000 from 0.
  if (a == b) weight = 0, neg = false;
  // The header is four 16-bit fields: group count, weight, sign (0x4000 for negative) and scale.
  // The weight is signed, so -2 goes out as 0xFFFE.
  string out = be(b - a, 2) + be(uint16_t(int16_t(weight)), 2) + be(neg ? 0x4000 : 0, 2) + be(dscale, 2);
  for (size_t i = a; i < b; ++i) out += be(g[i], 2);
  return out;
}

// A decoded value may point into its input, so the input must outlive it.
PgValue decode(uint32_t oid, int fmt, const string& data, string* scratch) {
  // A refused field is reported with EXPECT rather than ASSERT, because a fatal gtest assertion
  // returns without a value and cannot be used in a function that returns one. The test carries on
  // with v as pg_decode left it.
  PgValue v;
  EXPECT_TRUE(pg_decode(oid, fmt, data.data(), int(data.size()), &v, scratch)) << oid << " '" << data << "'";
  return v;
}
// Temporaries are moved into a list that lives until the program ends, so views into them stay
// valid after the call. It has to be a deque: emplace_back there does not relocate the elements,
// whereas a growing vector would move short strings together with their inline characters.
// emplace_back returns an lvalue, so the inner call picks the overload above and does not recurse.
PgValue decode(uint32_t oid, int fmt, string&& data, string* scratch) {
  static std::deque<string> kept;
  return decode(oid, fmt, kept.emplace_back(std::move(data)), scratch);
}

// Builds a value by hand, so that the conversion tests do not depend on the decoder. s is only a
// view: the characters must outlive the returned value. For Float, i = 4 marks a value that came
// from a float4.
PgValue val(PgValue::Kind k, int64_t i = 0, double d = 0, std::string_view s = {}) {
  PgValue v;
  v.kind = k;
  v.i = i;
  v.d = d;
  v.s = s;
  return v;
}
// Holds a view of the argument, like val, so the argument must be a literal or a string that
// outlives the value.
PgValue text(std::string_view s) { return val(PgValue::Text, 0, 0, s); }
PgValue numeric(std::string_view s) { return val(PgValue::Numeric, 0, 0, s); }

// The whole value as SQL_C_CHAR / SQL_C_WCHAR in one call.
string as_char(const PgValue& v) {
  // The buffer holds 32767 characters and the terminator. SQL_SUCCESS is required, so a longer
  // value fails here instead of being compared after a cut.
  std::vector<char> buf(4096 * 8);
  SQLLEN ind = 0, off = 0;
  const char* st = nullptr;
  EXPECT_EQ(pg_to_c(v, SQL_C_CHAR, buf.data(), SQLLEN(buf.size()), &ind, &off, &st), SQL_SUCCESS) << st;
  // The reported length must leave out the terminator. Comparing it with strlen also means that
  // this helper suits text without zero bytes.
  EXPECT_EQ(size_t(ind), std::strlen(buf.data()));
  return string(buf.data());
}
// Takes the length from the indicator, which counts bytes and so is halved to get units. The text
// returned thus depends on the reported length and not on where the terminator stands.
std::u16string as_wchar(const PgValue& v) {
  std::vector<char16_t> buf(4096 * 8);
  SQLLEN ind = 0, off = 0;
  const char* st = nullptr;
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, buf.data(), SQLLEN(buf.size() * 2), &ind, &off, &st), SQL_SUCCESS) << st;
  return std::u16string(buf.data(), size_t(ind / 2));
}

// Derives expected UTF-16 from UTF-8 through the codec's own converter. That converter is checked
// against literal UTF-16 in PgUtf.Conversions, which is what the tests using this helper lean on.
std::u16string u16(std::string_view s) {
  std::u16string out;
  pg_utf8_to_utf16(s, &out);
  return out;
}

}  // namespace

// ---- Binary decoding ----

TEST(PgDecodeBinary, FixedSizeTypes) {
  const double inf = std::numeric_limits<double>::infinity();
  // Gives the expected kind plus i, or d for Float. The same bytes mean different things by type:
  // 0xFFFFFFFF is -1 as int4 but 4294967295 as oid, which is unsigned. The extreme dates and
  // timestamps must come through unchanged, since they stand for the infinities, and 86400000000
  // is the time 24:00:00, one microsecond past the last one of the day.
  struct Case {
    uint32_t oid;
    string data;
    PgValue::Kind kind;
    int64_t i;
    double d;
  } cases[] = {
      {PG_BOOL, "\x01", PgValue::Bool, 1, 0},
      {PG_BOOL, string(1, '\0'), PgValue::Bool, 0, 0},
      {PG_INT2, be(0x8000, 2), PgValue::Int, -32768, 0},
      {PG_INT2, be(0x7FFF, 2), PgValue::Int, 32767, 0},
      {PG_INT4, be(0xFFFFFFFF, 4), PgValue::Int, -1, 0},
      {PG_INT4, be(0x80000000, 4), PgValue::Int, INT32_MIN, 0},
      {PG_INT8, be(0x8000000000000000ull, 8), PgValue::Int, INT64_MIN, 0},
      {PG_INT8, be(0x7FFFFFFFFFFFFFFFull, 8), PgValue::Int, INT64_MAX, 0},
      {PG_OID, be(0xFFFFFFFF, 4), PgValue::Int, 4294967295LL, 0},
      {PG_FLOAT8, f8_bits(-2.5), PgValue::Float, 0, -2.5},
      {PG_FLOAT8, f8_bits(inf), PgValue::Float, 0, inf},
      {PG_FLOAT8, f8_bits(-inf), PgValue::Float, 0, -inf},
      {PG_FLOAT4, be(0x3FC00000, 4), PgValue::Float, 4, 1.5},
      {PG_DATE, be(0, 4), PgValue::Date, 0, 0},
      {PG_DATE, be(uint32_t(-1), 4), PgValue::Date, -1, 0},
      {PG_DATE, be(0x7FFFFFFF, 4), PgValue::Date, INT32_MAX, 0},
      {PG_DATE, be(0x80000000, 4), PgValue::Date, INT32_MIN, 0},
      {PG_TIME, be(86400000000ull, 8), PgValue::Time, 86400000000LL, 0},
      {PG_TIMESTAMP, be(uint64_t(-1), 8), PgValue::Timestamp, -1, 0},
      {PG_TIMESTAMP, be(0x7FFFFFFFFFFFFFFFull, 8), PgValue::Timestamp, INT64_MAX, 0},
      {PG_TIMESTAMP, be(0x8000000000000000ull, 8), PgValue::Timestamp, INT64_MIN, 0},
  };
  string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "oid " << c.oid << " value " << c.i << "/" << c.d);
    PgValue v = decode(c.oid, 1, c.data, &scratch);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == PgValue::Float) {
      EXPECT_EQ(v.d, c.d);
    } else {
      EXPECT_EQ(v.i, c.i);
    }
  }
  // NaN differs from itself, so it cannot sit in the table, where values are compared with
  // EXPECT_EQ.
  PgValue nan = decode(PG_FLOAT8, 1, be(0x7FF8000000000001ull, 8), &scratch);
  EXPECT_TRUE(std::isnan(nan.d));
}

TEST(PgDecodeBinary, RejectsWrongLengthsAndUnsupportedTypes) {
  // Fields that must be refused. The fixed-size types get a length that is not theirs; jsonb gets
  // a leading version byte of 2 where 1 is expected, or no byte at all; numeric gets 6 bytes, less
  // than its 8-byte header. timestamptz and interval have their proper sizes of 8 and 16 bytes and
  // are refused for their type, as is the unknown OID.
  struct Case {
    uint32_t oid;
    string data;
  } cases[] = {
      {PG_INT2, be(1, 4)},      {PG_INT4, be(1, 2)},        {PG_INT8, be(1, 4)},
      {PG_BOOL, ""},            {PG_FLOAT8, be(1, 4)},      {PG_DATE, be(1, 8)},
      {PG_UUID, be(1, 8)},      {PG_JSONB, "\x02{}"},       {PG_JSONB, ""},
      {PG_NUMERIC, be(0, 6)},   {PG_TIMESTAMPTZ, be(0, 8)}, {PG_INTERVAL, be(0, 16)},
      {424242, "x"},
  };
  string scratch;
  for (const Case& c : cases) {
    PgValue v;
    EXPECT_FALSE(pg_decode(c.oid, 1, c.data.data(), int(c.data.size()), &v, &scratch)) << c.oid;
  }
  // The predicate must agree with pg_decode: a type reported as decodable could be requested in
  // binary, and the decoder would then refuse its fields.
  EXPECT_FALSE(pg_binary_decodable(PG_TIMESTAMPTZ));
  EXPECT_FALSE(pg_binary_decodable(PG_INTERVAL));
  EXPECT_FALSE(pg_binary_decodable(PG_UNKNOWN));
  EXPECT_FALSE(pg_binary_decodable(424242));
  for (uint32_t oid : {PG_BOOL, PG_BYTEA, PG_TEXT, PG_NUMERIC, PG_UUID, PG_JSONB, PG_TIMESTAMP, PG_OID})
    EXPECT_TRUE(pg_binary_decodable(oid)) << oid;
}

TEST(PgDecodeBinary, TextLikeTypesAndBytea) {
  string scratch;
  EXPECT_EQ(decode(PG_VARCHAR, 1, "h\xC3\xA9llo", &scratch).s, "h\xC3\xA9llo");
  // The first byte of binary jsonb is a format version and not part of the document, so the
  // decoded text has to start at the brace.
  PgValue j = decode(PG_JSONB, 1, "\x01{\"a\":1}", &scratch);
  EXPECT_EQ(j.kind, PgValue::Text);
  EXPECT_EQ(j.s, "{\"a\":1}");

  // The length is given explicitly so that the string holds the 16 bytes of the UUID and not the
  // literal's terminator.
  const string uuid_bytes("\xA0\xEE\xBC\x99\x9C\x0B\x4E\xF8\xBB\x6D\x6B\xB9\xBD\x38\x0A\x11", 16);
  PgValue u = decode(PG_UUID, 1, uuid_bytes, &scratch);
  EXPECT_EQ(u.kind, PgValue::Text);
  // The 36 characters do not occur in the input, so the value has to point at text built in
  // scratch. It is compared before scratch is handed to another decode, which may overwrite it.
  EXPECT_EQ(u.s, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");

  PgValue empty;
  // A null pointer with length 0 is an empty bytea and not an SQL null, so the kind must be Bytes
  // with an empty view.
  ASSERT_TRUE(pg_decode(PG_BYTEA, 1, nullptr, 0, &empty, &scratch));
  EXPECT_EQ(empty.kind, PgValue::Bytes);
  EXPECT_TRUE(empty.s.empty());

  string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + 7);
  // big is a named string, so the overload that takes a reference is chosen and its buffer is not
  // moved away. The pointer comparison below depends on that.
  PgValue b = decode(PG_BYTEA, 1, big, &scratch);
  EXPECT_EQ(b.s.data(), big.data());  // no copy
  EXPECT_EQ(b.s.size(), big.size());
}

TEST(PgDecodeBinary, NumericKnownLayouts) {
  // Layouts written out by hand. In the first, weight 0 with the groups 12 and 5000 reads 12.5000,
  // and scale 2 cuts it to "12.50". A single group 1234 with weight -2 is 1234 / 10000^2, or
  // 0.00001234. A single group 1 with weight 1 is 10000, whose four zeros come from the weight and
  // not from stored groups.
  struct Case {
    string data;
    const char* text;
    bool canonical = true;  // the layout the server itself produces for `text`
  } cases[] = {
      // ndigits, weight, sign, dscale, digits
      {be(2, 2) + be(0, 2) + be(0, 2) + be(2, 2) + be(12, 2) + be(5000, 2), "12.50"},
      {be(2, 2) + be(0, 2) + be(0x4000, 2) + be(2, 2) + be(12, 2) + be(5000, 2), "-12.50"},
      {be(0, 2) + be(0, 2) + be(0, 2) + be(3, 2), "0.000"},
      {be(0, 2) + be(0, 2) + be(0, 2) + be(0, 2), "0"},
      {be(1, 2) + be(1, 2) + be(0, 2) + be(0, 2) + be(1, 2), "10000"},
      {be(1, 2) + be(uint16_t(-2), 2) + be(0, 2) + be(8, 2) + be(1234, 2), "0.00001234"},
      {be(1, 2) + be(uint16_t(-1), 2) + be(0x4000, 2) + be(4, 2) + be(1, 2), "-0.0001"},
      {be(1, 2) + be(0, 2) + be(0, 2) + be(6, 2) + be(7, 2), "7.000000"},
      // digits the scale hides are not printed
      {be(2, 2) + be(0, 2) + be(0, 2) + be(1, 2) + be(3, 2) + be(1415, 2), "3.1", false},
      {be(0, 2) + be(0, 2) + be(0xC000, 2) + be(0, 2), "NaN", false},
      {be(0, 2) + be(0, 2) + be(0xD000, 2) + be(0, 2), "Infinity", false},
      {be(0, 2) + be(0, 2) + be(0xF000, 2) + be(0, 2), "-Infinity", false},
      {be(1, 2) + be(250, 2) + be(0, 2) + be(0, 2) + be(1, 2), nullptr},  // 1e1000
  };
  string scratch;
  for (const Case& c : cases) {
    // A null text stands for the row with group 1 and weight 250: 10000^250 is 10^1000, a one
    // followed by 1000 zeros.
    const string want = c.text ? c.text : "1" + string(1000, '0');
    PgValue v = decode(PG_NUMERIC, 1, c.data, &scratch);
    EXPECT_EQ(v.kind, PgValue::Numeric);
    EXPECT_EQ(v.s, want);
    // Ties numeric_bin to the hand-written bytes, so that the random test can rely on it. Rows
    // marked false are left out: "3.1" would be encoded with the groups 3 and 1000 instead of 3
    // and 1415, and the NaN and infinity texts have no digits to group.
    if (c.canonical) {
      EXPECT_EQ(numeric_bin(want), c.data) << "test encoder disagrees for " << want;
    }
  }
}

TEST(PgDecodeBinary, NumericRandomDecimalsPrintExactly) {
  // The seed is fixed and the standard defines mt19937's output, so a failing round comes back on
  // the next run.
  std::mt19937 rng(20261214);
  // nonzero_first keeps the first digit in 1..9. An integer part such as "012" could not compare
  // equal, because the decoder prints no leading zeros.
  auto digits = [&](size_t n, bool nonzero_first) {
    string s;
    for (size_t i = 0; i < n; ++i) s += char('0' + (i == 0 && nonzero_first ? 1 + rng() % 9 : rng() % 10));
    return s;
  };
  string scratch;
  for (int round = 0; round < 400; ++round) {
    // About one value in three has no integer digits and is written as "0". The first 20 rounds
    // allow up to 1200 integer digits and the later ones up to 40, so long values are covered
    // without slowing the whole run.
    const size_t ni = rng() % 3 == 0 ? 0 : 1 + rng() % (round < 20 ? 1200 : 40);
    const size_t nf = rng() % 4 == 0 ? 0 : 1 + rng() % 40;
    string t = ni ? digits(ni, true) : "0";
    if (nf) {
      string f = digits(nf, false);
      // Keeps the last digit and turns the ones before it into zeros. With integer part 0,
      // "0.00000007" has the groups 0, 0, 7, and the stored weight becomes -2.
      if (rng() % 3 == 0) f = string(nf - 1, '0') + f.back();  // deep negative weights
      t += "." + f;
    }
    // A minus sign is added only if some digit is not zero. The wire format written by numeric_bin
    // has no negative zero, so "-0.00" would come back as "0.00".
    if (t.find_first_not_of("0.") != string::npos && rng() % 2) t = "-" + t;
    EXPECT_EQ(decode(PG_NUMERIC, 1, numeric_bin(t), &scratch).s, t);
  }
  // 1,000 significant digits with a fraction
  const string longest = digits(1000, true) + "." + digits(37, false) + "9";
  // The fraction has 38 digits, so its last group is padded while the scale still says 38. Both
  // signs must print the same digits.
  EXPECT_EQ(decode(PG_NUMERIC, 1, numeric_bin(longest), &scratch).s, longest);
  EXPECT_EQ(decode(PG_NUMERIC, 1, numeric_bin("-" + longest), &scratch).s, "-" + longest);
}

TEST(PgDecodeBinary, NumericMalformed) {
  // Each row breaks one rule. Groups are base 10000, so 9999 is the largest; the second row's sign
  // is none of the known codes; the third announces two groups and brings one; 0x4000 is 16384,
  // one above the largest scale of 16383. The last row's count is -1 as signed and 65535 as
  // unsigned, and no groups follow it in either reading.
  const string cases[] = {
      be(1, 2) + be(0, 2) + be(0, 2) + be(0, 2) + be(10000, 2),  // digit out of base
      be(1, 2) + be(0, 2) + be(0x1234, 2) + be(0, 2) + be(1, 2), // unknown sign
      be(2, 2) + be(0, 2) + be(0, 2) + be(0, 2) + be(1, 2),      // fewer digits than announced
      be(0, 2) + be(0, 2) + be(0, 2) + be(0x4000, 2),            // scale beyond the server's
      be(uint16_t(-1), 2) + be(0, 2) + be(0, 2) + be(0, 2),
  };
  string scratch;
  for (const string& c : cases) {
    PgValue v;
    EXPECT_FALSE(pg_decode(PG_NUMERIC, 1, c.data(), int(c.size()), &v, &scratch));
  }
}

// ---- Text decoding ----

TEST(PgDecodeText, KnownTypes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The text forms and what they parse to. float4 "0.1" is expected as 0.1f widened to double,
  // since parsing it straight to double would give a different number. 44 BC is astronomical year
  // -43 and 1 BC is year 0, hence the arguments of days_of and us_of. The last microsecond of 1999
  // is -1, so times before 2000 must count forwards from their own midnight.
  struct Case {
    uint32_t oid;
    const char* text;
    PgValue::Kind kind;
    int64_t i;
    double d;
  } cases[] = {
      {PG_INT8, "-9223372036854775808", PgValue::Int, INT64_MIN, 0},
      {PG_INT8, "9223372036854775807", PgValue::Int, INT64_MAX, 0},
      {PG_INT2, "-32768", PgValue::Int, -32768, 0},
      {PG_OID, "4294967295", PgValue::Int, 4294967295LL, 0},
      {PG_FLOAT8, "1.5e+300", PgValue::Float, 0, 1.5e300},
      {PG_FLOAT8, "Infinity", PgValue::Float, 0, inf},
      {PG_FLOAT8, "-Infinity", PgValue::Float, 0, -inf},
      {PG_FLOAT8, "-0.000123", PgValue::Float, 0, -0.000123},
      {PG_FLOAT4, "0.1", PgValue::Float, 4, double(0.1f)},
      {PG_BOOL, "t", PgValue::Bool, 1, 0},
      {PG_BOOL, "f", PgValue::Bool, 0, 0},
      {PG_DATE, "2000-01-01", PgValue::Date, 0, 0},
      {PG_DATE, "1999-12-31", PgValue::Date, -1, 0},
      {PG_DATE, "1969-07-20", PgValue::Date, days_of(1969, 7, 20), 0},
      {PG_DATE, "2026-12-14", PgValue::Date, days_of(2026, 12, 14), 0},
      {PG_DATE, "0044-03-15 BC", PgValue::Date, days_of(-43, 3, 15), 0},
      {PG_DATE, "infinity", PgValue::Date, INT32_MAX, 0},
      {PG_DATE, "-infinity", PgValue::Date, INT32_MIN, 0},
      {PG_TIME, "08:41:35.123456", PgValue::Time, (8 * 3600 + 41 * 60 + 35) * 1000000LL + 123456, 0},
      {PG_TIME, "23:59:59.5", PgValue::Time, 86399500000LL, 0},
      {PG_TIME, "24:00:00", PgValue::Time, 86400000000LL, 0},
      {PG_TIMESTAMP, "2026-12-14 08:41:35.123456", PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 123456), 0},
      {PG_TIMESTAMP, "1969-07-20 20:17:40", PgValue::Timestamp, us_of(1969, 7, 20, 20, 17, 40, 0), 0},
      {PG_TIMESTAMP, "1999-12-31 23:59:59.999999", PgValue::Timestamp, -1, 0},
      {PG_TIMESTAMP, "0001-01-01 00:00:00 BC", PgValue::Timestamp, us_of(0, 1, 1, 0, 0, 0, 0), 0},
      {PG_TIMESTAMP, "infinity", PgValue::Timestamp, INT64_MAX, 0},
      {PG_TIMESTAMP, "-infinity", PgValue::Timestamp, INT64_MIN, 0},
      // timestamptz: the offset goes, the wall time stays
      {PG_TIMESTAMPTZ, "2026-12-14 08:41:35.5+01", PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 500000), 0},
      {PG_TIMESTAMPTZ, "2026-12-14 08:41:35+05:30", PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 0), 0},
      {PG_TIMESTAMPTZ, "1850-01-01 00:00:00-00:01:15", PgValue::Timestamp, us_of(1850, 1, 1, 0, 0, 0, 0), 0},
      {PG_TIMESTAMPTZ, "0100-02-03 04:05:06+00:53:28 BC", PgValue::Timestamp, us_of(-99, 2, 3, 4, 5, 6, 0), 0},
      {PG_TIMESTAMPTZ, "-infinity", PgValue::Timestamp, INT64_MIN, 0},
  };
  string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PgValue v = decode(c.oid, 0, c.text, &scratch);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == PgValue::Float) {
      EXPECT_EQ(v.d, c.d);
    } else {
      EXPECT_EQ(v.i, c.i);
    }
  }
  // Checked apart from the table because NaN does not compare equal to itself.
  EXPECT_TRUE(std::isnan(decode(PG_FLOAT8, 0, "NaN", &scratch).d));
}

TEST(PgDecodeText, TextNumericAndBytea) {
  string scratch;
  // in and out are strings rather than C strings because bytea may contain zero bytes. In the
  // escape form a doubled backslash is one backslash and a backslash with three octal digits is
  // one byte, so the 12 characters of the last bytea row decode to 5 bytes. The hex form takes
  // digits of either case.
  struct Case {
    uint32_t oid;
    string in;
    PgValue::Kind kind;
    string out;
  } cases[] = {
      {PG_NUMERIC, "-12.50", PgValue::Numeric, "-12.50"},
      {PG_NUMERIC, "NaN", PgValue::Numeric, "NaN"},
      {PG_NUMERIC, "-Infinity", PgValue::Numeric, "-Infinity"},
      {PG_BYTEA, "\\x0a1bFF", PgValue::Bytes, string("\x0a\x1b\xff", 3)},
      {PG_BYTEA, "\\x", PgValue::Bytes, ""},
      {PG_BYTEA, "a\\\\b\\000\\377", PgValue::Bytes, string("a\\b\0\xff", 5)},
      {PG_UUID, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", PgValue::Text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PG_INTERVAL, "1 day 02:00:00", PgValue::Text, "1 day 02:00:00"},
      {PG_JSONB, "{\"a\": 1}", PgValue::Text, "{\"a\": 1}"},
      {77777, "whatever \xF0\x9F\x98\x80", PgValue::Text, "whatever \xF0\x9F\x98\x80"},
      {PG_UNKNOWN, "", PgValue::Text, ""},
  };
  for (const Case& c : cases) {
    PgValue v = decode(c.oid, 0, c.in, &scratch);
    EXPECT_EQ(v.kind, c.kind) << c.in;
    EXPECT_EQ(v.s, c.out) << c.in;
  }
}

TEST(PgDecodeText, Malformed) {
  // Inputs close to valid ones. 9223372036854775808 is one more than int64 holds; "\x0" has half a
  // byte; a backslash followed by 9 is neither a doubled backslash nor octal; 2026 is not a leap
  // year. 25:00:00 is refused although 24:00:00 is accepted above, a date does not take a trailing
  // time, and a zone sign needs digits after it.
  struct Case {
    uint32_t oid;
    const char* text;
  } cases[] = {
      {PG_INT4, "12x"},         {PG_INT8, ""},
      {PG_INT8, "9223372036854775808"},
      {PG_FLOAT8, "1.5.2"},     {PG_BOOL, "yes"},
      {PG_NUMERIC, "12a"},      {PG_NUMERIC, " 1"},
      {PG_NUMERIC, ""},         {PG_BYTEA, "\\x0"},
      {PG_BYTEA, "\\xzz"},      {PG_BYTEA, "a\\9"},
      {PG_DATE, "2026-02-29"},  {PG_DATE, "2026-13-01"},
      {PG_DATE, "2026-12-14 08:00:00"},
      {PG_DATE, "yesterday"},   {PG_TIME, "12:61:00"},
      {PG_TIME, "25:00:00"},    {PG_TIME, "2026-12-14"},
      {PG_TIMESTAMP, "2026-12-14X08:41:00"},
      {PG_TIMESTAMPTZ, "2026-12-14 08:41:00+"},
  };
  string scratch;
  for (const Case& c : cases) {
    PgValue v;
    EXPECT_FALSE(pg_decode(c.oid, 0, c.text, int(std::strlen(c.text)), &v, &scratch)) << c.oid << " '" << c.text << "'";
  }
}

// ---- Conversion to C types ----

TEST(PgToC, IntegerTargets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A 1000-digit integer must be found out of range rather than wrap around. The same digits
  // behind "0." are a valid fraction that truncates to 0.
  const string thousand_digits = "9" + string(999, '1');
  const string below_one = "0." + thousand_digits;
  // Fractions are cut towards zero before the range is checked: -0.5 fits an unsigned type as 0
  // with a warning, while -1 does not fit. 2^63 as a double is just out of range for a signed
  // 64-bit target, and -2^63 just fits. For text the exponent counts before the cut: 1.5E1 is
  // exactly 15, 1.55E1 is 15.5 and gives 15 with "01S07". A zero mantissa stays 0 under a huge
  // exponent.
  struct Case {
    PgValue v;
    SQLSMALLINT c_type;
    SQLRETURN rc;
    const char* state;
    int64_t want;  // as the signed value of the C type (UBIGINT: bit pattern)
  } cases[] = {
      {val(PgValue::Int, 32767), SQL_C_SSHORT, SQL_SUCCESS, "00000", 32767},
      {val(PgValue::Int, 32768), SQL_C_SHORT, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, -32768), SQL_C_SSHORT, SQL_SUCCESS, "00000", -32768},
      {val(PgValue::Int, 65535), SQL_C_USHORT, SQL_SUCCESS, "00000", 65535},
      {val(PgValue::Int, -1), SQL_C_USHORT, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, -1), SQL_C_ULONG, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, -1), SQL_C_UBIGINT, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, INT32_MIN), SQL_C_SLONG, SQL_SUCCESS, "00000", INT32_MIN},
      {val(PgValue::Int, int64_t(INT32_MAX) + 1), SQL_C_LONG, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, 4294967295LL), SQL_C_ULONG, SQL_SUCCESS, "00000", 4294967295LL},
      {val(PgValue::Int, INT64_MIN), SQL_C_SBIGINT, SQL_SUCCESS, "00000", INT64_MIN},
      {val(PgValue::Int, INT64_MAX), SQL_C_SBIGINT, SQL_SUCCESS, "00000", INT64_MAX},
      {val(PgValue::Int, -128), SQL_C_STINYINT, SQL_SUCCESS, "00000", -128},
      {val(PgValue::Int, 128), SQL_C_TINYINT, SQL_ERROR, "22003", 0},
      {val(PgValue::Int, 255), SQL_C_UTINYINT, SQL_SUCCESS, "00000", 255},
      {val(PgValue::Int, 256), SQL_C_UTINYINT, SQL_ERROR, "22003", 0},
      {val(PgValue::Bool, 1), SQL_C_SLONG, SQL_SUCCESS, "00000", 1},
      {val(PgValue::Bool, 1), SQL_C_BIT, SQL_SUCCESS, "00000", 1},
      {val(PgValue::Int, 2), SQL_C_BIT, SQL_ERROR, "22003", 0},
      {val(PgValue::Float, 0, 1.5), SQL_C_BIT, SQL_SUCCESS_WITH_INFO, "01S07", 1},
      {val(PgValue::Float, 0, 2.9), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", 2},
      {val(PgValue::Float, 0, -2.9), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", -2},
      {val(PgValue::Float, 0, -0.5), SQL_C_ULONG, SQL_SUCCESS_WITH_INFO, "01S07", 0},
      {val(PgValue::Float, 0, 1e10), SQL_C_SBIGINT, SQL_SUCCESS, "00000", 10000000000LL},
      {val(PgValue::Float, 0, -9223372036854775808.0), SQL_C_SBIGINT, SQL_SUCCESS, "00000", INT64_MIN},
      {val(PgValue::Float, 0, 9223372036854775808.0), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {val(PgValue::Float, 0, 1e10), SQL_C_SLONG, SQL_ERROR, "22003", 0},
      {val(PgValue::Float, 0, nan), SQL_C_SLONG, SQL_ERROR, "22003", 0},
      {val(PgValue::Float, 0, -HUGE_VAL), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {numeric("-12.50"), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", -12},
      {numeric("12.00"), SQL_C_SLONG, SQL_SUCCESS, "00000", 12},
      {numeric("0.0001"), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", 0},
      {numeric("-9223372036854775808"), SQL_C_SBIGINT, SQL_SUCCESS, "00000", INT64_MIN},
      {numeric("-9223372036854775809"), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {numeric("18446744073709551615"), SQL_C_UBIGINT, SQL_SUCCESS, "00000", -1},
      {numeric("18446744073709551616"), SQL_C_UBIGINT, SQL_ERROR, "22003", 0},
      {numeric(thousand_digits), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {numeric(below_one), SQL_C_SBIGINT, SQL_SUCCESS_WITH_INFO, "01S07", 0},
      {numeric("NaN"), SQL_C_SLONG, SQL_ERROR, "22003", 0},
      {numeric("-Infinity"), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {text(" 42 "), SQL_C_SLONG, SQL_SUCCESS, "00000", 42},
      {text("+7"), SQL_C_SSHORT, SQL_SUCCESS, "00000", 7},
      {text("1e3"), SQL_C_SLONG, SQL_SUCCESS, "00000", 1000},
      {text("1.55E1"), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", 15},
      {text("1.5E1"), SQL_C_SLONG, SQL_SUCCESS, "00000", 15},
      {text("-1e-2"), SQL_C_SLONG, SQL_SUCCESS_WITH_INFO, "01S07", 0},
      {text("1e400"), SQL_C_SBIGINT, SQL_ERROR, "22003", 0},
      {text("0e999999"), SQL_C_SLONG, SQL_SUCCESS, "00000", 0},
      {text("abc"), SQL_C_SLONG, SQL_ERROR, "22018", 0},
      {text(""), SQL_C_SLONG, SQL_ERROR, "22018", 0},
      {text("1 2"), SQL_C_SLONG, SQL_ERROR, "22018", 0},
      {val(PgValue::Bytes, 0, 0, "\x01"), SQL_C_SLONG, SQL_ERROR, "07006", 0},
      {val(PgValue::Date, 0), SQL_C_SLONG, SQL_ERROR, "07006", 0},
      {val(PgValue::Int, 1), SQL_C_NUMERIC, SQL_ERROR, "07006", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.v.kind) << " i " << c.v.i << " d " << c.v.d << " s '"
                                    << c.v.s.substr(0, 40) << "' -> c_type " << c.c_type);
    // The fill byte shows which bytes the conversion wrote.
    unsigned char buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    SQLLEN ind = 12345;
    const char* st = nullptr;
    // The offset may be null here, as fixed-size targets are not read in pieces.
    ASSERT_EQ(pg_to_c(c.v, c.c_type, buf, 8, &ind, nullptr, &st), c.rc);
    EXPECT_STREQ(st, c.state);
    if (c.rc == SQL_ERROR) {
      EXPECT_EQ(buf[0], 0xEE);  // nothing written on error
      continue;
    }
    int64_t got = 0;
    // The stored bytes are read back with the width and signedness of the C type and widened to 64
    // bits. SQL_C_TINYINT is read as signed, in line with the row where 128 is out of its range.
    // The default branch takes the 8-byte types, so the largest unsigned value appears as -1, as
    // written in the table.
    switch (c.c_type) {
      case SQL_C_STINYINT: case SQL_C_TINYINT: got = int8_t(buf[0]); EXPECT_EQ(ind, 1); break;
      case SQL_C_UTINYINT: case SQL_C_BIT: got = buf[0]; EXPECT_EQ(ind, 1); break;
      case SQL_C_SSHORT: case SQL_C_SHORT: { int16_t x; std::memcpy(&x, buf, 2); got = x; EXPECT_EQ(ind, 2); break; }
      case SQL_C_USHORT: { uint16_t x; std::memcpy(&x, buf, 2); got = x; EXPECT_EQ(ind, 2); break; }
      case SQL_C_SLONG: case SQL_C_LONG: { int32_t x; std::memcpy(&x, buf, 4); got = x; EXPECT_EQ(ind, 4); break; }
      case SQL_C_ULONG: { uint32_t x; std::memcpy(&x, buf, 4); got = x; EXPECT_EQ(ind, 4); break; }
      default: std::memcpy(&got, buf, 8); EXPECT_EQ(ind, 8); break;
    }
    EXPECT_EQ(got, c.want);
    // The indicator holds the type's size, so buf[ind] is the first byte that must be untouched.
    // 8-byte types fill the buffer and leave none to look at.
    if (ind < 8) {
      EXPECT_EQ(buf[ind], 0xEE);  // wrote exactly the C type's size
    }
  }
}

TEST(PgToC, FloatTargets) {
  const double inf = std::numeric_limits<double>::infinity();
  // Three magnitudes that are treated differently: 10^300 fits a double; 10^-401 lies below the
  // smallest positive double and becomes 0 with plain success; 10^400 lies above the largest one
  // and is an error.
  const string big_int = "1" + string(300, '0');
  const string tiny = "0." + string(400, '0') + "1";
  const string huge = "1" + string(400, '0');
  // A 1,000-digit value just above the halfway point between two doubles must round up.
  const string halfway_up = "9007199254740993." + string(980, '0') + "1";
  // single selects SQL_C_FLOAT instead of SQL_C_DOUBLE. In the halfway row 9007199254740993 is
  // 2^53 + 1, midway between the doubles ending in 992 and 994. On its own it would round to the
  // even one, 992; the final 1, 981 places after the point, has to tip it to 994, so no digit may
  // be ignored.
  struct Case {
    PgValue v;
    bool single;
    SQLRETURN rc;
    const char* state;
    double want;
  } cases[] = {
      {val(PgValue::Int, INT64_MIN), false, SQL_SUCCESS, "00000", -9223372036854775808.0},
      {val(PgValue::Bool, 1), false, SQL_SUCCESS, "00000", 1},
      {val(PgValue::Float, 0, 0.1), true, SQL_SUCCESS, "00000", double(0.1f)},
      {val(PgValue::Float, 0, 1e300), true, SQL_ERROR, "22003", 0},
      {val(PgValue::Float, 0, -inf), true, SQL_SUCCESS, "00000", -inf},
      {numeric("-12.50"), false, SQL_SUCCESS, "00000", -12.5},
      {numeric(big_int), false, SQL_SUCCESS, "00000", 1e300},
      {numeric(halfway_up), false, SQL_SUCCESS, "00000", 9007199254740994.0},
      {numeric(huge), false, SQL_ERROR, "22003", 0},
      {numeric(tiny), false, SQL_SUCCESS, "00000", 0},
      {numeric(tiny), true, SQL_SUCCESS, "00000", 0},
      {numeric("1e-50"), true, SQL_SUCCESS, "00000", 0},
      {text("3.5e38"), true, SQL_ERROR, "22003", 0},
      {numeric("Infinity"), false, SQL_SUCCESS, "00000", inf},
      {numeric("-Infinity"), true, SQL_SUCCESS, "00000", -inf},
      {text(" 1.5e+300 "), false, SQL_SUCCESS, "00000", 1.5e300},
      {text("-Infinity"), false, SQL_SUCCESS, "00000", -inf},
      {text("0.1"), true, SQL_SUCCESS, "00000", double(0.1f)},
      {text("x1"), false, SQL_ERROR, "22018", 0},
      {val(PgValue::Timestamp, 0), false, SQL_ERROR, "07006", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.v.kind) << " d " << c.v.d << " s '" << c.v.s.substr(0, 30)
                                    << "' single " << c.single);
    char buf[8] = {};
    SQLLEN ind = 0;
    const char* st = nullptr;
    ASSERT_EQ(pg_to_c(c.v, c.single ? SQL_C_FLOAT : SQL_C_DOUBLE, buf, 8, &ind, nullptr, &st), c.rc);
    EXPECT_STREQ(st, c.state);
    if (c.rc == SQL_ERROR) continue;
    // Widening a float to double is exact, so the comparison with want, itself written as
    // double(0.1f) and the like, loses nothing.
    if (c.single) {
      float f;
      std::memcpy(&f, buf, 4);
      EXPECT_EQ(ind, 4);
      EXPECT_EQ(double(f), c.want);
    } else {
      double d;
      std::memcpy(&d, buf, 8);
      EXPECT_EQ(ind, 8);
      EXPECT_EQ(d, c.want);
    }
  }
  double d = 0;
  SQLLEN ind = 0;
  const char* st = nullptr;
  EXPECT_EQ(pg_to_c(numeric("NaN"), SQL_C_DOUBLE, &d, 8, &ind, nullptr, &st), SQL_SUCCESS);
  EXPECT_TRUE(std::isnan(d));
}

TEST(PgToC, TextFormsOfNonTextValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions of a second lose their trailing zeros, so 123400 microseconds print as ".1234" and
  // 10 as ".00001", and the point goes when nothing follows it. Years have at least four digits,
  // and years up to 0 print as BC: year 0 is "0001 ... BC". Negative zero keeps its sign. i = 4
  // selects the shorter float4 digits, without which 0.1f would print as a long double.
  struct Case {
    PgValue v;
    const char* want;
  } cases[] = {
      {val(PgValue::Int, INT64_MIN), "-9223372036854775808"},
      {val(PgValue::Int, 0), "0"},
      {val(PgValue::Bool, 1), "1"},
      {val(PgValue::Bool, 0), "0"},
      // float8 as the server prints it: shortest digits, exponent form outside 1e-4 .. 1e15
      {val(PgValue::Float, 0, 0.1), "0.1"},
      {val(PgValue::Float, 0, -2.5), "-2.5"},
      {val(PgValue::Float, 0, 100000000.0), "100000000"},
      {val(PgValue::Float, 0, 123456789012345.0), "123456789012345"},
      {val(PgValue::Float, 0, 1e15), "1e+15"},
      {val(PgValue::Float, 0, 1.5e300), "1.5e+300"},
      {val(PgValue::Float, 0, 0.0001), "0.0001"},
      {val(PgValue::Float, 0, 0.00001234), "1.234e-05"},
      {val(PgValue::Float, 0, 5e-324), "5e-324"},
      {val(PgValue::Float, 0, 1.7976931348623157e308), "1.7976931348623157e+308"},
      {val(PgValue::Float, 0, -0.0), "-0"},
      {val(PgValue::Float, 0, std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {val(PgValue::Float, 0, inf), "Infinity"},
      {val(PgValue::Float, 0, -inf), "-Infinity"},
      // float4 (i == 4): float digits, exponent form from 1e6
      {val(PgValue::Float, 4, double(0.1f)), "0.1"},
      {val(PgValue::Float, 4, 123456.0), "123456"},
      {val(PgValue::Float, 4, 1e6), "1e+06"},
      {val(PgValue::Float, 4, double(3.4028235e38f)), "3.4028235e+38"},
      {numeric("-12.50"), "-12.50"},
      {val(PgValue::Date, 0), "2000-01-01"},
      {val(PgValue::Date, -1), "1999-12-31"},
      {val(PgValue::Date, days_of(1600, 2, 29)), "1600-02-29"},
      {val(PgValue::Date, days_of(-43, 3, 15)), "0044-03-15 BC"},
      {val(PgValue::Date, days_of(12345, 6, 7)), "12345-06-07"},
      {val(PgValue::Date, INT32_MAX), "infinity"},
      {val(PgValue::Date, INT32_MIN), "-infinity"},
      {val(PgValue::Time, 0), "00:00:00"},
      {val(PgValue::Time, (8 * 3600 + 41 * 60 + 35) * 1000000LL + 123400), "08:41:35.1234"},
      {val(PgValue::Time, 86400000000LL), "24:00:00"},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 123456)), "2026-12-14 08:41:35.123456"},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 500000)), "2026-12-14 08:41:35.5"},
      {val(PgValue::Timestamp, -1), "1999-12-31 23:59:59.999999"},
      {val(PgValue::Timestamp, us_of(1969, 7, 20, 20, 17, 40, 0)), "1969-07-20 20:17:40"},
      {val(PgValue::Timestamp, us_of(0, 1, 1, 23, 0, 0, 10)), "0001-01-01 23:00:00.00001 BC"},
      {val(PgValue::Timestamp, INT64_MAX), "infinity"},
      {val(PgValue::Timestamp, INT64_MIN), "-infinity"},
      {val(PgValue::Bytes, 0, 0, std::string_view("\x0a\x1b\xff\x00", 4)), "0a1bff00"},
      {val(PgValue::Bytes, 0, 0, ""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_char(c.v), c.want);
    // The wide form must be the same text in UTF-16, so one expected string serves both targets.
    EXPECT_EQ(as_wchar(c.v), u16(c.want));
  }
}

TEST(PgToC, TextValuesRoundTripThroughTheirTextForm) {
  // What the codec prints for a value, the codec reads back as the same value.
  string scratch;
  // Values at the edges of the calendar and of the double format. Astronomical year -4713, 24
  // November, is Julian day 0, the server's earliest date. The second timestamp is 36524 days and
  // one microsecond before 2000, that is, the last microsecond of 1899.
  const PgValue values[] = {
      val(PgValue::Date, days_of(-4713, 11, 24)), val(PgValue::Date, days_of(1582, 10, 15)),
      val(PgValue::Timestamp, us_of(-99, 2, 3, 4, 5, 6, 7)), val(PgValue::Timestamp, -86400000000LL * 36524 - 1),
      val(PgValue::Time, 1), val(PgValue::Float, 0, 2.2250738585072014e-308), val(PgValue::Float, 0, 1e22),
  };
  for (const PgValue& v : values) {
    // The kind selects the type whose text parser must accept what was printed; what is left over
    // is Timestamp.
    const uint32_t oid = v.kind == PgValue::Date   ? PG_DATE
                         : v.kind == PgValue::Time ? PG_TIME
                         : v.kind == PgValue::Float ? PG_FLOAT8
                                                   : PG_TIMESTAMP;
    const string t = as_char(v);
    PgValue back = decode(oid, 0, t, &scratch);
    EXPECT_EQ(back.kind, v.kind) << t;
    if (v.kind == PgValue::Float) {
      EXPECT_EQ(back.d, v.d) << t;
    } else {
      EXPECT_EQ(back.i, v.i) << t;
    }
  }
}

TEST(PgToC, NullAndDefault) {
  char buf[16] = "untouched";
  SQLLEN ind = 0, off = 0;
  const char* st = nullptr;
  // A null value succeeds, is reported through the indicator alone, and leaves the bound buffer as
  // it was.
  EXPECT_EQ(pg_to_c(PgValue{}, SQL_C_SLONG, buf, 16, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, SQL_NULL_DATA);
  EXPECT_STREQ(buf, "untouched");
  // Without an indicator there is nowhere to report the null, so the call must fail with 22002
  // instead of looking like a value.
  EXPECT_EQ(pg_to_c(PgValue{}, SQL_C_CHAR, buf, 16, nullptr, &off, &st), SQL_ERROR);
  EXPECT_STREQ(st, "22002");

  // SQL_C_DEFAULT: text as UTF-16, bytes raw, other values as their UTF-16 text
  char16_t w[8] = {};
  EXPECT_EQ(pg_to_c(text("h\xC3\xA9"), SQL_C_DEFAULT, w, sizeof w, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"h\u00e9");
  EXPECT_EQ(ind, 4);
  // The call before advanced the offset past its own text. Left alone, the next value would be
  // taken as the rest of a piecewise read.
  off = 0;
  EXPECT_EQ(pg_to_c(val(PgValue::Int, -5), SQL_C_DEFAULT, w, sizeof w, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"-5");
  off = 0;
  unsigned char b[4] = {};
  EXPECT_EQ(pg_to_c(val(PgValue::Bytes, 0, 0, "\x01\x02"), SQL_C_DEFAULT, b, 4, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, 2);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 0);
}

TEST(PgToC, DateAndTimeTargets) {
  // Members default to 0, so a row may stop early; rows for a time target fill the date places
  // with zeros. ns is in nanoseconds, the unit of the C struct's fraction, so 123456 microseconds
  // are expected as 123456000.
  struct Want {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    uint32_t ns = 0;
  };
  // "01S07" depends on what is lost. A timestamp read as a date warns unless its time is midnight;
  // read as a time it warns only for a fraction of a second, and the dropped date is not reported.
  // Year 40000 exceeds the 16-bit year field and gives 22003. Text shaped like a date with
  // impossible fields gives 22007, while text that holds no date gives 22018.
  struct Case {
    PgValue v;
    SQLSMALLINT c_type;
    SQLRETURN rc;
    const char* state;
    Want want;
  } cases[] = {
      {val(PgValue::Date, -1), SQL_C_TYPE_DATE, SQL_SUCCESS, "00000", {1999, 12, 31}},
      {val(PgValue::Date, days_of(1969, 7, 20)), SQL_C_DATE, SQL_SUCCESS, "00000", {1969, 7, 20}},
      {val(PgValue::Date, days_of(1969, 7, 20)), SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, "00000", {1969, 7, 20, 0, 0, 0, 0}},
      {val(PgValue::Date, 0), SQL_C_TYPE_TIME, SQL_ERROR, "07006", {}},
      {val(PgValue::Date, INT32_MAX), SQL_C_TYPE_DATE, SQL_ERROR, "22007", {}},
      {val(PgValue::Date, INT32_MIN), SQL_C_TYPE_TIMESTAMP, SQL_ERROR, "22007", {}},
      {val(PgValue::Date, days_of(40000, 1, 1)), SQL_C_TYPE_DATE, SQL_ERROR, "22003", {}},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 123456)), SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, "00000",
       {2026, 12, 14, 8, 41, 35, 123456000}},
      {val(PgValue::Timestamp, -1), SQL_C_TIMESTAMP, SQL_SUCCESS, "00000", {1999, 12, 31, 23, 59, 59, 999999000}},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 0)), SQL_C_TYPE_DATE, SQL_SUCCESS_WITH_INFO, "01S07",
       {2026, 12, 14}},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 0, 0, 0, 0)), SQL_C_TYPE_DATE, SQL_SUCCESS, "00000", {2026, 12, 14}},
      {val(PgValue::Timestamp, us_of(2026, 12, 14, 8, 41, 35, 0)), SQL_C_TYPE_TIME, SQL_SUCCESS, "00000",
       {0, 0, 0, 8, 41, 35}},
      {val(PgValue::Timestamp, us_of(1900, 1, 1, 8, 41, 35, 7)), SQL_C_TIME, SQL_SUCCESS_WITH_INFO, "01S07",
       {0, 0, 0, 8, 41, 35}},
      {val(PgValue::Timestamp, INT64_MAX), SQL_C_TYPE_TIME, SQL_ERROR, "22007", {}},
      {val(PgValue::Timestamp, INT64_MIN), SQL_C_TYPE_DATE, SQL_ERROR, "22007", {}},
      {val(PgValue::Time, 3723000000LL), SQL_C_TYPE_TIME, SQL_SUCCESS, "00000", {0, 0, 0, 1, 2, 3}},
      {val(PgValue::Time, 3723000001LL), SQL_C_TYPE_TIME, SQL_SUCCESS_WITH_INFO, "01S07", {0, 0, 0, 1, 2, 3}},
      {val(PgValue::Time, 0), SQL_C_TYPE_TIMESTAMP, SQL_ERROR, "07006", {}},
      {text("2026-12-14 08:41:35.5"), SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, "00000", {2026, 12, 14, 8, 41, 35, 500000000}},
      {text(" 2026-12-14 "), SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, "00000", {2026, 12, 14, 0, 0, 0, 0}},
      {text("2026-12-14T08:41:35+02"), SQL_C_TYPE_DATE, SQL_SUCCESS_WITH_INFO, "01S07", {2026, 12, 14}},
      {text("08:41:35"), SQL_C_TYPE_TIME, SQL_SUCCESS, "00000", {0, 0, 0, 8, 41, 35}},
      {text("08:41:35"), SQL_C_TYPE_DATE, SQL_ERROR, "22018", {}},
      {text("2026-02-30"), SQL_C_TYPE_DATE, SQL_ERROR, "22007", {}},
      {text("2026-12-14 25:00:00"), SQL_C_TYPE_TIMESTAMP, SQL_ERROR, "22007", {}},
      {text("infinity"), SQL_C_TYPE_DATE, SQL_ERROR, "22007", {}},
      {text("soon"), SQL_C_TYPE_DATE, SQL_ERROR, "22018", {}},
      {val(PgValue::Int, 20261214), SQL_C_TYPE_DATE, SQL_ERROR, "07006", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.v.kind) << " i " << c.v.i << " s '" << c.v.s << "' -> "
                                    << c.c_type);
    // The timestamp struct is the largest of the three targets, so it serves as the buffer for
    // each of them. The 0xEE fill makes a field that was not written stand out.
    SQL_TIMESTAMP_STRUCT buf;
    std::memset(&buf, 0xEE, sizeof buf);
    SQLLEN ind = 0;
    const char* st = nullptr;
    ASSERT_EQ(pg_to_c(c.v, c.c_type, &buf, sizeof buf, &ind, nullptr, &st), c.rc);
    EXPECT_STREQ(st, c.state);
    if (c.rc == SQL_ERROR) continue;
    const Want& w = c.want;
    // Old and new type codes, such as SQL_C_DATE and SQL_C_TYPE_DATE, must deliver the same
    // struct, so each pair is read back by one branch.
    if (c.c_type == SQL_C_TYPE_DATE || c.c_type == SQL_C_DATE) {
      SQL_DATE_STRUCT d;
      std::memcpy(&d, &buf, sizeof d);
      EXPECT_EQ(ind, SQLLEN(sizeof d));
      EXPECT_EQ(d.year, w.y);
      EXPECT_EQ(d.month, w.mo);
      EXPECT_EQ(d.day, w.d);
    } else if (c.c_type == SQL_C_TYPE_TIME || c.c_type == SQL_C_TIME) {
      SQL_TIME_STRUCT t;
      std::memcpy(&t, &buf, sizeof t);
      EXPECT_EQ(ind, SQLLEN(sizeof t));
      EXPECT_EQ(t.hour, w.h);
      EXPECT_EQ(t.minute, w.mi);
      EXPECT_EQ(t.second, w.s);
    } else {
      EXPECT_EQ(ind, SQLLEN(sizeof buf));
      EXPECT_EQ(buf.year, w.y);
      EXPECT_EQ(buf.month, w.mo);
      EXPECT_EQ(buf.day, w.d);
      EXPECT_EQ(buf.hour, w.h);
      EXPECT_EQ(buf.minute, w.mi);
      EXPECT_EQ(buf.second, w.s);
      EXPECT_EQ(buf.fraction, w.ns);
    }
  }
}

// ---- Character delivery ----

namespace {

// A text mixing 1- to 4-byte UTF-8 sequences, with ASCII runs long enough for word-at-a-time paths.
string mixed_text() {
  // Each round adds 19 bytes, or 14 UTF-16 units. Every third round, from 0 to 39, adds two more
  // 4-byte characters, which puts several wide characters side by side. That makes 872 bytes and
  // 616 units, so for small buffers the cuts fall at many different places in the pattern.
  string s;
  for (int i = 0; i < 40; ++i) {
    s += "abcdefghij";
    s += "\xC3\xA9";          // é
    s += "\xE2\x82\xAC";      // €
    s += "\xF0\x9F\x98\x80";  // U+1F600
    if (i % 3 == 0) s += "\xF0\x90\x8D\x88\xF0\x90\x8D\x88";  // two U+10348
  }
  return s;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

TEST(PgToCPieces, Utf8NeverCutsASequence) {
  const string s = mixed_text();
  const PgValue v = text(s);
  // buflen includes the terminator, so 5 is the first size that can take a 4-byte sequence. Below
  // that the read gets stuck at the first character that does not fit: size 2 at the 2-byte one,
  // size 3 at the 3-byte one, size 4 at the 4-byte one.
  for (SQLLEN buflen : {1, 2, 3, 4, 5, 7, 16, 64, 1000}) {
    SCOPED_TRACE(buflen);
    string got;
    SQLLEN off = 0;
    int calls = 0;
    for (;; ++calls) {
      // Bounds the loop, so that a call which delivers without advancing the offset fails the test
      // instead of hanging it.
      ASSERT_LT(calls, 10000);
      // One byte more than the codec is told about, filled with 'Z', shows a write past buflen.
      std::vector<char> buf(size_t(buflen) + 1, 'Z');
      SQLLEN ind = 0;
      const char* st = nullptr;
      const SQLRETURN rc = pg_to_c(v, SQL_C_CHAR, buf.data(), buflen, &ind, &off, &st);
      // SQL_NO_DATA arrives on the call after the one that delivered the last piece, so a complete
      // read takes one extra call.
      if (rc == SQL_NO_DATA) break;
      EXPECT_EQ(ind, SQLLEN(s.size() - got.size()));  // remaining, before truncation
      EXPECT_EQ(buf[size_t(buflen)], 'Z');            // stayed within buflen
      // strlen gives the size of the piece, because the text has no zero bytes and the codec must
      // put its terminator within buflen.
      const size_t n = std::strlen(buf.data());
      ASSERT_LE(SQLLEN(n), buflen - 1);
      const string piece(buf.data(), n);
      if (buflen < 5 && n == 0) {  // too small for the next sequence: reported, not split
        EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO);
        break;
      }
      // A sequence cut at either end of the piece would convert to U+FFFD. The source text has no
      // such character, so finding one means a split.
      EXPECT_EQ(u16(piece).find(u'\uFFFD'), std::u16string::npos) << "split sequence";
      got += piece;
      // For the narrow target the offset counts UTF-8 bytes, the sum of the pieces so far without
      // their terminators.
      EXPECT_EQ(off, SQLLEN(got.size()));
      EXPECT_EQ(rc, got.size() < s.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
      if (rc == SQL_SUCCESS_WITH_INFO) {
        EXPECT_STREQ(st, "01004");
      }
    }
    if (buflen >= 5) {
      EXPECT_EQ(got, s);
    }
  }
}

TEST(PgToCPieces, Utf16NeverCutsASurrogatePair) {
  const string s = mixed_text();
  const std::u16string want = u16(s);
  ASSERT_GT(want.size(), 100u);
  const PgValue v = text(s);
  // Sizes are in bytes. An odd one must behave like the even size below it: 4 and 5 leave one unit
  // beside the terminator, which no surrogate pair fits into, while 6 and 7 leave two, enough for
  // every character.
  for (SQLLEN buflen : {4, 5, 6, 7, 8, 10, 64, 1001}) {
    SCOPED_TRACE(buflen);
    std::u16string got;
    SQLLEN off = 0;
    int calls = 0;
    for (;; ++calls) {
      ASSERT_LT(calls, 10000);
      std::vector<char> buf(size_t(buflen) + 2, 'Z');
      SQLLEN ind = 0;
      const char* st = nullptr;
      const SQLRETURN rc = pg_to_c(v, SQL_C_WCHAR, buf.data(), buflen, &ind, &off, &st);
      if (rc == SQL_NO_DATA) break;
      EXPECT_EQ(ind, SQLLEN(want.size() - got.size()) * 2);
      EXPECT_EQ(buf[size_t(buflen)], 'Z');
      std::u16string piece;
      // Collects units up to the zero unit, copying two bytes at a time since the buffer is an
      // array of char.
      for (size_t k = 0;; k += 2) {
        char16_t u;
        std::memcpy(&u, buf.data() + k, 2);
        if (!u) break;
        piece += u;
      }
      ASSERT_LE(SQLLEN(piece.size()), buflen / 2 - 1);
      if (piece.empty()) {  // one unit of room and a pair next
        EXPECT_EQ(buflen / 2 - 1, 1);
        EXPECT_TRUE(is_high_surrogate(want[got.size()]));
        EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO);
        break;
      }
      // A high surrogate at the end of a piece would mean that its partner was left for the next
      // call. The caller would then hold half a character.
      EXPECT_FALSE(is_high_surrogate(piece.back())) << "split pair";
      got += piece;
      // For the wide target the offset counts bytes of UTF-16 output and not of the UTF-8 source,
      // so the next call must find its place in the source from that.
      EXPECT_EQ(off, SQLLEN(got.size()) * 2);
      EXPECT_EQ(rc, got.size() < want.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    }
    if (buflen >= 6) {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(PgToCPieces, HexAndBinaryPieces) {
  string bytes(70001, '\0');
  // i * 7 repeats after 256 bytes; adding i / 256 shifts the values in each following block, so
  // data taken from a wrong offset does not match by chance.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 256);
  const PgValue v = val(PgValue::Bytes, 0, 0, bytes);

  string raw;
  SQLLEN off = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 100);
    char buf[4096];
    SQLLEN ind = 0;
    const char* st = nullptr;
    const SQLRETURN rc = pg_to_c(v, SQL_C_BINARY, buf, sizeof buf, &ind, &off, &st);
    if (rc == SQL_NO_DATA) break;
    EXPECT_EQ(ind, SQLLEN(bytes.size() - raw.size()));
    // Binary pieces have no terminator, so the whole buffer carries data. The indicator holds what
    // remained before the call, so this piece is the smaller of that and the buffer: 17 full
    // pieces of 4096 bytes, then 369.
    raw.append(buf, size_t(std::min<SQLLEN>(ind, sizeof buf)));
    EXPECT_EQ(rc, raw.size() < bytes.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
  }
  EXPECT_EQ(raw, bytes);

  // hex text, odd buffer sizes so pieces end mid-byte
  string hex;
  // The expected hex text is built here with two lower-case digits per byte, high half first,
  // independently of the codec.
  for (unsigned char b : bytes) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  string got;
  // The same value is read again as another C type, so the read must start over at 0. From here
  // the offset counts hex digits and no longer raw bytes.
  off = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 10000);
    char buf[1000];
    SQLLEN ind = 0;
    const char* st = nullptr;
    if (pg_to_c(v, SQL_C_CHAR, buf, 999, &ind, &off, &st) == SQL_NO_DATA) break;
    EXPECT_EQ(ind, SQLLEN(hex.size() - got.size()));
    got += buf;
  }
  EXPECT_EQ(got, hex);
  std::u16string wgot;
  off = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 10000);
    char16_t buf[500];
    SQLLEN ind = 0;
    const char* st = nullptr;
    if (pg_to_c(v, SQL_C_WCHAR, buf, 999, &ind, &off, &st) == SQL_NO_DATA) break;
    // The indicator counts bytes, and each remaining digit takes two in UTF-16.
    EXPECT_EQ(ind, SQLLEN(hex.size() - wgot.size()) * 2);
    wgot += buf;
  }
  EXPECT_EQ(wgot, u16(hex));
}

TEST(PgToCPieces, EmptyValuesLengthOnlyAndTinyBuffers) {
  const char* st = nullptr;
  SQLLEN ind = -7, off = 0;
  char c[4] = "xyz";
  // empty text: an empty string, and truncation when not even the terminator fits
  EXPECT_EQ(pg_to_c(text(""), SQL_C_CHAR, c, 4, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, 0);
  EXPECT_EQ(c[0], '\0');
  // With capacity 0 not even the terminator can be written, so the empty string counts as
  // truncated although its length is 0.
  EXPECT_EQ(pg_to_c(text(""), SQL_C_CHAR, c, 0, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  char16_t w[2] = {u'x', u'y'};
  EXPECT_EQ(pg_to_c(text(""), SQL_C_WCHAR, w, 4, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, 0);
  EXPECT_EQ(w[0], 0);
  unsigned char b[2] = {9, 9};
  EXPECT_EQ(pg_to_c(val(PgValue::Bytes, 0, 0, ""), SQL_C_BINARY, b, 2, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, 0);
  // Binary data gets no terminator, so an empty value leaves the buffer as it was.
  EXPECT_EQ(b[0], 9);

  // length only: the length in the C type's encoding, nothing consumed
  const PgValue v = text("\xF0\x9F\x98\x80\xC3\xA9x");
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, nullptr, 0, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  // The 4-byte character takes two units and the other two take one each: 4 units, or 8 bytes. As
  // UTF-8 the same text is 4 + 2 + 1 = 7 bytes, which the narrow call below reports.
  EXPECT_EQ(ind, 8);
  EXPECT_EQ(pg_to_c(v, SQL_C_CHAR, nullptr, 0, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(ind, 7);
  EXPECT_EQ(pg_to_c(val(PgValue::Bytes, 0, 0, "\x01\x02"), SQL_C_CHAR, nullptr, 0, &ind, &off, &st),
            SQL_SUCCESS_WITH_INFO);
  // Two bytes give four hex digits. The length is that of the text form and not of the raw value.
  EXPECT_EQ(ind, 4);
  // An empty value has nothing left to deliver, so a length-only call for it is plain success and
  // not the truncation warning that the calls above return.
  EXPECT_EQ(pg_to_c(text(""), SQL_C_WCHAR, nullptr, 0, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(ind, 0);
  // Neither the length-only calls nor the reads of empty values may move the offset. A caller can
  // ask for the length first and then read from the start with the same variable.
  EXPECT_EQ(off, 0);
  SQLLEN len = 0;
  EXPECT_EQ(pg_to_c(val(PgValue::Int, 1), SQL_C_SBIGINT, nullptr, 0, &len, nullptr, &st), SQL_SUCCESS);
  // For a fixed-size type a length-only call reports the size of the C type.
  EXPECT_EQ(len, 8);

  // a wide buffer of 1 byte cannot hold a terminator: nothing written
  w[0] = u'q';
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, w, 1, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(st, "01004");
  EXPECT_EQ(w[0], u'q');
  EXPECT_EQ(off, 0);
  // room for the terminator only
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, w, 2, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(ind, 8);
  EXPECT_EQ(off, 0);

  // reading on after the end
  off = 0;
  char big[32];
  EXPECT_EQ(pg_to_c(v, SQL_C_CHAR, big, sizeof big, &ind, &off, &st), SQL_SUCCESS);
  EXPECT_EQ(pg_to_c(v, SQL_C_CHAR, big, sizeof big, &ind, &off, &st), SQL_NO_DATA);
  off = 0;
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, big, sizeof big, &ind, &off, &st), SQL_SUCCESS);
  // Four units were delivered, so the offset is 8. After the narrow read above it counted UTF-8
  // bytes instead, and for that reason it is reset when the C type changes.
  EXPECT_EQ(off, 8);
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, big, sizeof big, &ind, &off, &st), SQL_NO_DATA);
}

TEST(PgToCPieces, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split into pieces because a hex escape takes in every hex digit that follows:
  // "\x80b" would be read as one escape and not as 0x80 followed by the letter b.
  const PgValue v = text("a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80" "e\xF4\x90\x80\x80");
  const std::u16string w = as_wchar(v);
  EXPECT_EQ(w.find(u'a'), 0u);
  EXPECT_EQ(w.back(), u'\uFFFD');
  SQLLEN ind = 0, off = 0;
  const char* st = nullptr;
  EXPECT_EQ(pg_to_c(v, SQL_C_WCHAR, nullptr, 0, &ind, &off, &st), SQL_SUCCESS_WITH_INFO);
  // A caller allocates from the length-only result, so replaced bytes have to be counted just as
  // they are converted.
  EXPECT_EQ(size_t(ind), w.size() * 2);  // announced length matches what is delivered
  EXPECT_EQ(pg_utf16_length(v.s), w.size());
  for (char16_t u : w) EXPECT_FALSE(u >= 0xD800 && u <= 0xDFFF);  // no encoded surrogates leak through
}

// ---- Parameters ----

TEST(PgParams, DeclaredTypes) {
  // tinyint maps to int2 because the server has no one-byte integer type. Character types and the
  // GUID give 0, which leaves the type for the server to infer.
  struct Case {
    SQLSMALLINT sql;
    uint32_t oid;
  } cases[] = {
      {SQL_SMALLINT, PG_INT2},       {SQL_TINYINT, PG_INT2},        {SQL_INTEGER, PG_INT4},
      {SQL_BIGINT, PG_INT8},         {SQL_REAL, PG_FLOAT4},         {SQL_FLOAT, PG_FLOAT8},
      {SQL_DOUBLE, PG_FLOAT8},       {SQL_NUMERIC, PG_NUMERIC},     {SQL_DECIMAL, PG_NUMERIC},
      {SQL_BIT, PG_BOOL},            {SQL_BINARY, PG_BYTEA},        {SQL_VARBINARY, PG_BYTEA},
      {SQL_LONGVARBINARY, PG_BYTEA}, {SQL_TYPE_DATE, PG_DATE},      {SQL_TYPE_TIME, PG_TIME},
      {SQL_TYPE_TIMESTAMP, PG_TIMESTAMP},
      {SQL_CHAR, 0}, {SQL_VARCHAR, 0}, {SQL_LONGVARCHAR, 0}, {SQL_WCHAR, 0}, {SQL_WVARCHAR, 0},
      {SQL_WLONGVARCHAR, 0}, {SQL_GUID, 0}, {SQL_UNKNOWN_TYPE, 0},
  };
  for (const Case& c : cases) {
    // The C type makes no difference in these cases: the SQL type alone settles the OID.
    EXPECT_EQ(pg_param_oid(c.sql, SQL_C_CHAR), c.oid) << c.sql;
    EXPECT_EQ(pg_param_oid(c.sql, SQL_C_DEFAULT), c.oid) << c.sql;
  }
}

namespace {

// Gathers what pg_from_c returns. fmt and direct begin with values that a successful encoding
// replaces where it uses them, so a test can tell whether they were set. When direct is set, the
// data is in the caller's buffer and out is empty.
struct Encoded {
  SQLRETURN rc;
  string out;
  int fmt = -1;
  const char* direct = nullptr;
  const char* state = nullptr;
};

Encoded encode(SQLSMALLINT c_type, const void* buf, SQLLEN len, uint32_t oid) {
  Encoded e;
  e.rc = pg_from_c(c_type, buf, len, oid, &e.out, &e.fmt, &e.direct, &e.state);
  return e;
}

// For fixed-size values, whose bytes end up in out. The address passed on is that of this
// function's own parameter and is gone after the return, so a case that expects direct to be set
// must use the overload above with a buffer that stays alive.
template <class T>
Encoded encode(SQLSMALLINT c_type, T value, uint32_t oid) {
  return encode(c_type, &value, sizeof value, oid);
}

SQL_TIMESTAMP_STRUCT stamp(int y, int mo, int d, int h, int mi, int s, uint32_t ns) {
  return {SQLSMALLINT(y), SQLUSMALLINT(mo), SQLUSMALLINT(d), SQLUSMALLINT(h), SQLUSMALLINT(mi), SQLUSMALLINT(s), ns};
}


}  // namespace

TEST(PgParams, BinaryEncodings) {
  // Each row is encoded while the table is built. Doubles sent to an integer type are cut towards
  // zero without a warning, so 2.7 becomes 2. Nanoseconds are cut to microseconds, so 123456789
  // becomes 123456, but a fraction of 1000000000 is a whole second and refused. A timestamp goes
  // to a date only at midnight, while going to a time drops the date: 08:00:01 plus 5 microseconds
  // is 28801000005.
  struct Case {
    Encoded e;
    SQLRETURN rc;
    const char* state;
    // 1 for binary and 0 for text. Rows that expect an error carry -1, which is not compared.
    int fmt;
    string out;
  } cases[] = {
      {encode(SQL_C_SLONG, int32_t(5), PG_INT2), SQL_SUCCESS, "00000", 1, be(5, 2)},
      {encode(SQL_C_SLONG, int32_t(-32768), PG_INT2), SQL_SUCCESS, "00000", 1, be(0x8000, 2)},
      {encode(SQL_C_SLONG, int32_t(40000), PG_INT2), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_ULONG, uint32_t(4294967295u), PG_INT4), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_SBIGINT, int64_t(INT64_MIN), PG_INT8), SQL_SUCCESS, "00000", 1, be(0x8000000000000000ull, 8)},
      {encode(SQL_C_UBIGINT, uint64_t(1) << 63, PG_INT8), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_STINYINT, int8_t(-1), PG_INT8), SQL_SUCCESS, "00000", 1, be(uint64_t(-1), 8)},
      {encode(SQL_C_DOUBLE, 2.7, PG_INT4), SQL_SUCCESS, "00000", 1, be(2, 4)},
      {encode(SQL_C_DOUBLE, -2.7, PG_INT4), SQL_SUCCESS, "00000", 1, be(uint32_t(-2), 4)},
      {encode(SQL_C_DOUBLE, std::nan(""), PG_INT4), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_DOUBLE, 3e9, PG_INT4), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_DOUBLE, -2.5, PG_FLOAT8), SQL_SUCCESS, "00000", 1, f8_bits(-2.5)},
      {encode(SQL_C_FLOAT, 1.5f, PG_FLOAT4), SQL_SUCCESS, "00000", 1, be(0x3FC00000, 4)},
      {encode(SQL_C_DOUBLE, 1e300, PG_FLOAT4), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_SLONG, int32_t(3), PG_FLOAT8), SQL_SUCCESS, "00000", 1, f8_bits(3)},
      {encode(SQL_C_BIT, uint8_t(1), PG_BOOL), SQL_SUCCESS, "00000", 1, "\x01"},
      {encode(SQL_C_SLONG, int32_t(0), PG_BOOL), SQL_SUCCESS, "00000", 1, string(1, '\0')},
      {encode(SQL_C_BIT, uint8_t(2), PG_BOOL), SQL_ERROR, "22003", -1, ""},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{1999, 12, 31}, PG_DATE), SQL_SUCCESS, "00000", 1, be(uint32_t(-1), 4)},
      {encode(SQL_C_DATE, SQL_DATE_STRUCT{2024, 2, 29}, PG_DATE), SQL_SUCCESS, "00000", 1,
       be(uint32_t(days_of(2024, 2, 29)), 4)},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2023, 2, 29}, PG_DATE), SQL_ERROR, "22008", -1, ""},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2023, 13, 1}, PG_DATE), SQL_ERROR, "22008", -1, ""},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{-5000, 1, 1}, PG_DATE), SQL_ERROR, "22008", -1, ""},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{1969, 7, 20}, PG_TIMESTAMP), SQL_SUCCESS, "00000", 1,
       be(uint64_t(us_of(1969, 7, 20, 0, 0, 0, 0)), 8)},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{1969, 7, 20}, PG_TIME), SQL_ERROR, "07006", -1, ""},
      {encode(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{23, 59, 59}, PG_TIME), SQL_SUCCESS, "00000", 1, be(86399000000ull, 8)},
      {encode(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{24, 0, 0}, PG_TIME), SQL_ERROR, "22008", -1, ""},
      {encode(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{1, 0, 0}, PG_TIMESTAMP), SQL_ERROR, "07006", -1, ""},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 8, 41, 35, 123456789), PG_TIMESTAMP), SQL_SUCCESS, "00000", 1,
       be(uint64_t(us_of(2026, 12, 14, 8, 41, 35, 123456)), 8)},
      {encode(SQL_C_TIMESTAMP, stamp(1999, 12, 31, 23, 59, 59, 999999000), PG_TIMESTAMP), SQL_SUCCESS, "00000", 1,
       be(uint64_t(-1), 8)},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 0, 0, 0, 0), PG_DATE), SQL_SUCCESS, "00000", 1,
       be(uint32_t(days_of(2026, 12, 14)), 4)},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 8, 0, 0, 0), PG_DATE), SQL_ERROR, "22008", -1, ""},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 8, 0, 0, 1000000000), PG_TIMESTAMP), SQL_ERROR, "22008", -1,
       ""},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 8, 0, 1, 5000), PG_TIME), SQL_SUCCESS, "00000", 1,
       be(28801000005ull, 8)},
      {encode(SQL_C_SLONG, int32_t(1), PG_DATE), SQL_ERROR, "07006", -1, ""},
      {encode(SQL_C_SLONG, int32_t(1), PG_BYTEA), SQL_ERROR, "07006", -1, ""},
      {encode(SQL_C_BINARY, "\x01\x02", 2, PG_INT4), SQL_ERROR, "07006", -1, ""},
      {encode(SQL_C_NUMERIC, "\x01\x02", 2, PG_NUMERIC), SQL_ERROR, "07006", -1, ""},
      // undeclared types travel as text the server can parse for whatever it infers
      {encode(SQL_C_SBIGINT, int64_t(INT64_MIN), 0), SQL_SUCCESS, "00000", 0, "-9223372036854775808"},
      {encode(SQL_C_UBIGINT, uint64_t(UINT64_MAX), 0), SQL_SUCCESS, "00000", 0, "18446744073709551615"},
      {encode(SQL_C_DOUBLE, 1.5e300, 0), SQL_SUCCESS, "00000", 0, "1.5e+300"},
      {encode(SQL_C_DOUBLE, -HUGE_VAL, 0), SQL_SUCCESS, "00000", 0, "-Infinity"},
      {encode(SQL_C_FLOAT, 0.1f, 0), SQL_SUCCESS, "00000", 0, "0.1"},
      {encode(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{-43, 3, 15}, 0), SQL_SUCCESS, "00000", 0, "0044-03-15 BC"},
      {encode(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{8, 5, 0}, 0), SQL_SUCCESS, "00000", 0, "08:05:00"},
      {encode(SQL_C_TYPE_TIMESTAMP, stamp(2026, 12, 14, 8, 41, 35, 120000000), 0), SQL_SUCCESS, "00000", 0,
       "2026-12-14 08:41:35.12"},
      {encode(SQL_C_BINARY, "\x0a\xff", 2, 0), SQL_SUCCESS, "00000", 0, "\\x0aff"},
      // SQL_C_DEFAULT is the declared type's own C type
      {encode(SQL_C_DEFAULT, int32_t(-7), PG_INT4), SQL_SUCCESS, "00000", 1, be(uint32_t(-7), 4)},
      {encode(SQL_C_DEFAULT, 0.5, PG_FLOAT8), SQL_SUCCESS, "00000", 1, f8_bits(0.5)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Names the row by its index in the table, since the encoded result no longer shows which
    // input it came from.
    SCOPED_TRACE(i);
    EXPECT_EQ(c.e.rc, c.rc);
    EXPECT_STREQ(c.e.state, c.state);
    if (c.rc != SQL_SUCCESS) continue;
    EXPECT_EQ(c.e.fmt, c.fmt);
    EXPECT_EQ(c.e.out, c.out);
    // These encodings must own their bytes in out. Passing the caller's buffer on is reserved for
    // binary data sent to bytea, which the next test covers.
    EXPECT_EQ(c.e.direct, nullptr);
  }
}

TEST(PgParams, CharacterAndBinaryValues) {
  // character C types: UTF-8 text whatever the declared type
  const char utf8[] = "12\xC3\xA9\xF0\x9F\x98\x80";
  // The declared types include some that this text could not be parsed as. The codec must pass
  // characters through untouched and leave any objection to the server.
  for (uint32_t oid : {0u, uint32_t(PG_INT4), uint32_t(PG_DATE), uint32_t(PG_BYTEA)}) {
    Encoded e = encode(SQL_C_CHAR, utf8, SQLLEN(sizeof utf8 - 1), oid);
    EXPECT_EQ(e.rc, SQL_SUCCESS);
    EXPECT_EQ(e.fmt, 0);
    EXPECT_EQ(e.out, utf8);
  }
  const char16_t wide[] = u"12\u00e9\U0001F600";
  // The length is in bytes without the terminator, which takes 2 bytes in UTF-16. The result must
  // be the same UTF-8 as the narrow value.
  Encoded w = encode(SQL_C_WCHAR, wide, SQLLEN(sizeof wide - 2), PG_NUMERIC);
  EXPECT_EQ(w.rc, SQL_SUCCESS);
  EXPECT_EQ(w.fmt, 0);
  EXPECT_EQ(w.out, utf8);
  // SQL_NTS in place of a length makes the encoder find the terminator itself, for wide and for
  // narrow text.
  EXPECT_EQ(encode(SQL_C_WCHAR, wide, SQL_NTS, 0).out, utf8);
  EXPECT_EQ(encode(SQL_C_CHAR, utf8, SQL_NTS, 0).out, utf8);
  // 0xD83D is followed by a letter and not by a low surrogate, and 0xDE00 has no high one before
  // it. Both become U+FFFD while the letters between them survive. The array has no terminator, so
  // its length must be given explicitly.
  const char16_t lone[] = {u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)};
  EXPECT_EQ(encode(SQL_C_WCHAR, lone, sizeof lone, 0).out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  Encoded empty = encode(SQL_C_CHAR, "", 0, PG_TEXT);
  EXPECT_EQ(empty.rc, SQL_SUCCESS);
  EXPECT_EQ(empty.out, "");

  // bytes to bytea are passed by address, not copied
  string blob(1 << 20, 'b');
  // The result refers to blob's own memory, so blob has to stay alive and unchanged for as long as
  // the result is used.
  Encoded b = encode(SQL_C_BINARY, blob.data(), SQLLEN(blob.size()), PG_BYTEA);
  EXPECT_EQ(b.rc, SQL_SUCCESS);
  EXPECT_EQ(b.fmt, 1);
  EXPECT_EQ(b.direct, blob.data());
  EXPECT_TRUE(b.out.empty());
  Encoded b0 = encode(SQL_C_BINARY, nullptr, 0, PG_BYTEA);
  EXPECT_EQ(b0.rc, SQL_SUCCESS);
  // An empty value from a null buffer still needs a non-null pointer: a null direct means that the
  // data is in out, as in the encodings above.
  EXPECT_NE(b0.direct, nullptr);
}

TEST(PgParams, NumericEncodingIsCanonical) {
  // Doubles are stored by their shortest decimal digits and not by their exact binary value: 0.1
  // is "0.1", and 1e300 is a one with 300 zeros. A float uses float digits, so 0.1f is "0.1" as
  // well. Negative zero becomes "0". The integer -100000000 is 10000^2 negated and must shrink to
  // a single group 1 with weight 2.
  struct Case {
    Encoded e;
    string text;  // as the server prints the stored value
  } cases[] = {
      {encode(SQL_C_SBIGINT, int64_t(INT64_MIN), PG_NUMERIC), "-9223372036854775808"},
      {encode(SQL_C_UBIGINT, uint64_t(UINT64_MAX), PG_NUMERIC), "18446744073709551615"},
      {encode(SQL_C_SLONG, int32_t(0), PG_NUMERIC), "0"},
      {encode(SQL_C_SLONG, int32_t(10000), PG_NUMERIC), "10000"},
      {encode(SQL_C_SLONG, int32_t(-100000000), PG_NUMERIC), "-100000000"},
      {encode(SQL_C_DOUBLE, 0.1, PG_NUMERIC), "0.1"},
      {encode(SQL_C_DOUBLE, -2.5, PG_NUMERIC), "-2.5"},
      {encode(SQL_C_DOUBLE, 12.5, PG_NUMERIC), "12.5"},
      {encode(SQL_C_DOUBLE, 123456.789, PG_NUMERIC), "123456.789"},
      {encode(SQL_C_DOUBLE, 0.000001, PG_NUMERIC), "0.000001"},
      {encode(SQL_C_DOUBLE, 1e300, PG_NUMERIC), "1" + string(300, '0')},
      {encode(SQL_C_DOUBLE, 5e-324, PG_NUMERIC), "0." + string(323, '0') + "5"},
      {encode(SQL_C_DOUBLE, -0.0, PG_NUMERIC), "0"},
      {encode(SQL_C_FLOAT, 0.1f, PG_NUMERIC), "0.1"},
  };
  string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_EQ(c.e.rc, SQL_SUCCESS);
    EXPECT_EQ(c.e.fmt, 1);
    EXPECT_EQ(c.e.out, numeric_bin(c.text));  // no leading/trailing zero digits, weight and dscale right
    // The encoder's bytes also go through the codec's decoder, so the two halves must agree with
    // each other as well as with the test's encoder.
    EXPECT_EQ(decode(PG_NUMERIC, 1, c.e.out, &scratch).s, c.text);
  }
  Encoded as_text = encode(SQL_C_DEFAULT, "-1.50", 5, PG_NUMERIC);  // numeric's own C type is character
  EXPECT_EQ(as_text.fmt, 0);
  EXPECT_EQ(as_text.out, "-1.50");
  // Kept out of the table because numeric_bin encodes digits only; these are checked through the
  // decoder.
  const struct {
    double d;
    const char* text;
  } specials[] = {{std::nan(""), "NaN"}, {HUGE_VAL, "Infinity"}, {-HUGE_VAL, "-Infinity"}};
  for (const auto& s : specials) {
    Encoded e = encode(SQL_C_DOUBLE, s.d, PG_NUMERIC);
    ASSERT_EQ(e.rc, SQL_SUCCESS);
    EXPECT_EQ(decode(PG_NUMERIC, 1, e.out, &scratch).s, s.text);
  }
}

TEST(PgParams, RoundTripThroughBinaryAndBack) {
  // C value -> parameter bytes -> decoded field -> same C value
  string scratch;
  // The fractions are whole microseconds, since the server stores nothing finer and the rest would
  // not come back. 1600 is a leap year because it divides by 400, and year -4712 is 4713 BC.
  const SQL_TIMESTAMP_STRUCT stamps[] = {
      stamp(2026, 12, 14, 8, 41, 35, 123456000), stamp(1999, 12, 31, 23, 59, 59, 999999000),
      stamp(1600, 2, 29, 0, 0, 0, 0),            stamp(1, 1, 1, 12, 0, 0, 1000),
      stamp(-4712, 1, 1, 0, 0, 0, 0),            stamp(9999, 12, 31, 23, 59, 59, 0),
  };
  for (const SQL_TIMESTAMP_STRUCT& s : stamps) {
    Encoded e = encode(SQL_C_TYPE_TIMESTAMP, s, PG_TIMESTAMP);
    ASSERT_EQ(e.rc, SQL_SUCCESS) << s.year;
    PgValue v = decode(PG_TIMESTAMP, 1, e.out, &scratch);
    SQL_TIMESTAMP_STRUCT back{};
    SQLLEN ind = 0;
    const char* st = nullptr;
    ASSERT_EQ(pg_to_c(v, SQL_C_TYPE_TIMESTAMP, &back, sizeof back, &ind, nullptr, &st), SQL_SUCCESS);
    // Compares the structs whole, so the year's sign and the fraction have to survive along with
    // the other fields.
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << s.year << " " << as_char(v);
    // the text form the server would print parses back to the same instant
    EXPECT_EQ(decode(PG_TIMESTAMP, 0, as_char(v), &scratch).i, v.i);
  }
  for (int64_t x : {INT64_MIN, int64_t(-1), int64_t(0), INT64_MAX}) {
    Encoded e = encode(SQL_C_SBIGINT, x, PG_INT8);
    PgValue v = decode(PG_INT8, 1, e.out, &scratch);
    int64_t back = 0;
    SQLLEN ind = 0;
    const char* st = nullptr;
    ASSERT_EQ(pg_to_c(v, SQL_C_SBIGINT, &back, 8, &ind, nullptr, &st), SQL_SUCCESS);
    EXPECT_EQ(back, x);
  }
  // The values take in one too small for a normalized double, the largest finite double and
  // infinity, besides 0.1, which has no exact binary form.
  for (double x : {0.1, -1e-310, 1.7976931348623157e308, std::numeric_limits<double>::infinity()}) {
    Encoded e = encode(SQL_C_DOUBLE, x, PG_FLOAT8);
    EXPECT_EQ(decode(PG_FLOAT8, 1, e.out, &scratch).d, x);
    // and the numeric made from it reads back as the same double
    Encoded n = encode(SQL_C_DOUBLE, x, PG_NUMERIC);
    PgValue v = decode(PG_NUMERIC, 1, n.out, &scratch);
    double back = 0;
    SQLLEN ind = 0;
    const char* st = nullptr;
    ASSERT_EQ(pg_to_c(v, SQL_C_DOUBLE, &back, 8, &ind, nullptr, &st), SQL_SUCCESS);
    // This holds for finite values because the shortest decimal digits identify one double: 0.1 is
    // stored as the decimal 0.1, and reading that gives the same bits again.
    EXPECT_EQ(back, x);
  }
}

// ---- UTF-8 / UTF-16 ----

TEST(PgUtf, Conversions) {
  struct Case {
    string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ascii longer than a word", u"plain ascii longer than a word"},
      {"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", u"h\u00e9\u20ac\U0001F600!"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBF\xBF\xEE\x80\x80", u"\uFFFF\uE000"},
      {string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    // Starts from a string with content, because the converters append: what the caller already
    // has must stay in front.
    std::u16string w = u"pre";
    pg_utf8_to_utf16(c.utf8, &w);
    EXPECT_EQ(w, u"pre" + c.utf16);
    EXPECT_EQ(pg_utf16_length(c.utf8), c.utf16.size());
    string back = "pre";
    pg_utf16_to_utf8(c.utf16, &back);
    EXPECT_EQ(back, "pre" + c.utf8);
  }
  // invalid UTF-8: each bad sequence is one U+FFFD, and the length agrees with the conversion
  const struct {
    string in;
    std::u16string out;
  } bad[] = {
      {"\x80", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},                    // cut at the end
      {"\xE2\x82z", u"\uFFFDz"},                // cut in the middle
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xFF" "abcdefghijklmnop", u"\uFFFDabcdefghijklmnop"},
  };
  // Bytes that form the start of a valid sequence collapse into one U+FFFD, and the byte that
  // broke it is read afresh: E2 82 z gives one replacement and z. A byte that cannot belong there
  // is replaced alone. C0 starts no valid sequence, and A0 may not follow ED, so C0 AF gives two
  // and ED A0 80 gives three.
  for (const auto& b : bad) {
    std::u16string w;
    pg_utf8_to_utf16(b.in, &w);
    EXPECT_EQ(w, b.out);
    EXPECT_EQ(pg_utf16_length(b.in), b.out.size());
  }
  // lone surrogates in UTF-16
  const std::u16string lone[] = {
      std::u16string(1, char16_t(0xD800)),
      std::u16string(1, char16_t(0xDC00)),
      std::u16string{char16_t(0xD800), u'x'},
      std::u16string{char16_t(0xDC00), char16_t(0xD800)},
  };
  // Paired with lone by index. In the last row a low surrogate comes before a high one, which is
  // no pair, so there are two replacements. A letter after a lone high surrogate is kept.
  const string lone_utf8[] = {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBDx", "\xEF\xBF\xBD\xEF\xBF\xBD"};
  for (size_t i = 0; i < std::size(lone); ++i) {
    string out;
    pg_utf16_to_utf8(lone[i], &out);
    EXPECT_EQ(out, lone_utf8[i]) << i;
  }
}

// The one-step conversion of fixed-width integers agrees with pg_decode + pg_to_c on everything it takes, and
// leaves the rest (text, wrong lengths, narrower or other C types) to them.
TEST(PgFixedToC, AgreesWithTheTwoStepsAndDeclinesTheRest) {
  struct Field {
    uint32_t oid;
    string bytes;
    int format;
  };
  const Field fields[] = {
      {PG_INT2, be(0x8000, 2), 1}, {PG_INT2, be(0x7FFF, 2), 1},  {PG_INT2, be(0xFFFF, 2), 1},
      {PG_INT4, be(0x80000000u, 4), 1}, {PG_INT4, be(0x7FFFFFFF, 4), 1}, {PG_INT4, be(0xFFFFFFFEu, 4), 1},
      {PG_INT8, be(0x8000000000000000u, 8), 1}, {PG_INT8, be(0x7FFFFFFFFFFFFFFFu, 8), 1}, {PG_INT8, be(42, 8), 1},
      {PG_INT4, be(7, 2), 1},   // wrong length: the general decode refuses it
      {PG_INT4, "123", 0},      // text
      {PG_FLOAT8, f8_bits(2.5), 1}, {PG_TEXT, "12345678", 1},
  };
  // SQL_C_SHORT and SQL_C_SSHORT, like SQL_C_LONG and SQL_C_SLONG, name the same signed width and
  // must both be accepted. The unsigned, narrower, floating and character targets are there to be
  // declined.
  const SQLSMALLINT c_types[] = {SQL_C_SSHORT, SQL_C_SHORT, SQL_C_SLONG, SQL_C_LONG, SQL_C_SBIGINT, SQL_C_ULONG,
                                 SQL_C_DOUBLE, SQL_C_CHAR, SQL_C_TINYINT};
  int taken = 0;
  for (const Field& f : fields) {
    for (SQLSMALLINT c_type : c_types) {
      // Both buffers get the same fill, so comparing all 16 bytes later checks the value and also
      // that neither way wrote beyond the C type.
      unsigned char fast[16], slow[16];
      std::memset(fast, 0xAB, sizeof fast);
      std::memset(slow, 0xAB, sizeof slow);
      SQLLEN fast_ind = -77, slow_ind = -77;
      const bool took = pg_fixed_to_c(f.oid, f.format, f.bytes.data(), int(f.bytes.size()), c_type, fast, &fast_ind);
      PgValue v;
      string scratch;
      SQLLEN offset = 0;
      const char* state = nullptr;
      const bool decoded = pg_decode(f.oid, f.format, f.bytes.data(), int(f.bytes.size()), &v, &scratch);
      // A field that the decoder refuses has no value to convert. The fast path must then decline
      // as well, so this rc is not looked at again.
      const SQLRETURN rc = decoded ? pg_to_c(v, c_type, slow, sizeof slow, &slow_ind, &offset, &state) : SQLRETURN(SQL_ERROR);
      // The accepted combinations, stated independently of the codec: int2 into 16, 32 or 64 bits,
      // int4 into 32 or 64, int8 into 64. The target is at least as wide as the field, so no range
      // check can fail. The decoded term rules out the int4 field that has only 2 bytes.
      const bool integer_to_wide_signed =
          f.format == 1 && decoded && (f.oid == PG_INT2 || f.oid == PG_INT4 || f.oid == PG_INT8) &&
          (c_type == SQL_C_SBIGINT || ((c_type == SQL_C_SLONG || c_type == SQL_C_LONG) && f.oid != PG_INT8) ||
           ((c_type == SQL_C_SSHORT || c_type == SQL_C_SHORT) && f.oid == PG_INT2));
      EXPECT_EQ(took, integer_to_wide_signed) << f.oid << " " << c_type;
      // After a refusal the caller goes on with the two steps and the same buffers, so neither the
      // indicator nor the data may have been touched.
      if (!took) {
        EXPECT_EQ(fast_ind, -77);
        EXPECT_EQ(fast[0], 0xAB);
        continue;
      }
      ++taken;
      EXPECT_EQ(rc, SQL_SUCCESS) << f.oid << " " << c_type;
      EXPECT_EQ(fast_ind, slow_ind) << f.oid << " " << c_type;
      EXPECT_EQ(std::memcmp(fast, slow, sizeof fast), 0) << f.oid << " " << c_type;
      // A length-only call writes the length alone.
      SQLLEN ind = 0;
      EXPECT_TRUE(pg_fixed_to_c(f.oid, f.format, f.bytes.data(), int(f.bytes.size()), c_type, nullptr, &ind));
      EXPECT_EQ(ind, slow_ind);
    }
  }
  // Three int2 fields with five C types, three int4 fields with three and three int8 fields with
  // one make 15 + 9 + 3 = 27. The count confirms that the comparisons above really ran.
  EXPECT_EQ(taken, 3 * 5 + 3 * 3 + 3 * 1);
}

// The row form's text conversion (big-endian UTF-16, at most max_chars characters, ending at a zero byte)
// agrees with the full conversion on ASCII runs of every length around its 8- and 16-byte steps, broken by
// non-ASCII, zero and invalid bytes at every place, under every limit.
TEST(PgUtf, PrefixToUtf16BigEndianAgreesWithTheFullConversion) {
  // What interrupts the ASCII run: nothing, a 2-byte character, a zero that ends the text, a
  // 4-byte character that makes two units, an invalid byte, and 0x7F, the highest byte that is
  // still ASCII.
  const string breaks[] = {"", "\xC3\xA9", string(1, '\0'), "\xF0\x9F\x98\x80", "\xFF", "\x7F"};
  for (size_t length = 0; length <= 40; ++length) {
    // Tries every position for runs of up to 20 bytes and every third one for longer runs, which
    // keeps the number of combinations down.
    for (size_t at = 0; at <= length; at += (length > 20 ? 3 : 1)) {
      for (const string& b : breaks) {
        string in;
        for (size_t i = 0; i < length; ++i) in += char('a' + i % 26);
        in.insert(at, b);
        in += "tail";
        std::u16string whole;
        pg_utf8_to_utf16(in, &whole);
        // The limits sit just below, at and just above 8 and 16, where the limit can fall inside
        // or at the end of a block step. 0 must give nothing, and 1000 exceeds the length of these
        // inputs.
        for (size_t limit : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16),
                             size_t(17), size_t(24), size_t(33), size_t(1000)}) {
          // The expected units: characters up to the limit, a surrogate pair counting once, up to a zero.
          std::u16string want;
          size_t chars = 0;
          // chars goes up once per turn while k moves by one or two units, so a surrogate pair
          // uses up one character of the limit: the 4-byte character under limit 1 gives two
          // units.
          for (size_t k = 0; k < whole.size() && chars < limit && whole[k] != 0; ++chars) {
            const bool pair = whole[k] >= 0xD800 && whole[k] <= 0xDBFF && k + 1 < whole.size();
            want += whole[k++];
            if (pair) want += whole[k++];
          }
          // An input byte yields at most one unit, so two output bytes per input byte are enough.
          // The 2 extra bytes keep the fill value and leave something to check after the last
          // unit, even if every byte became a unit.
          std::vector<unsigned char> out(2 * in.size() + 2, 0xEE);
          const size_t units = pg_utf8_prefix_to_utf16be(in, limit, out.data());
          ASSERT_EQ(units, want.size()) << length << " " << at << " " << limit;
          for (size_t k = 0; k < units; ++k)
            ASSERT_EQ(char16_t(out[2 * k] << 8 | out[2 * k + 1]), want[k]) << length << " " << at << " " << k;
          ASSERT_EQ(out[2 * units], 0xEE) << "wrote past its units";
        }
      }
    }
  }
}

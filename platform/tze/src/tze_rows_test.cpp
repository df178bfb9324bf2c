// tze_rows_test.cpp: value areas of rows and parameters, and the row byte form: every column type and null
// written and read back with the filter results, large objects inline or left to follow, out-of-band rows and
// parameter values over a channel, large objects read directly from the channel, and a table of rows that are cut
// or lie.
#include "tze/tze_rows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "test_column_def.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

namespace {

// A column that takes no NULL.
_DB_ColumnDefinition column(const char16_t* name, int32_t type, int32_t size = 0) {
  return pelmar::testing::column_def(name, type, size, 0, 0);
}

// A row's areas for the columns given, freed at the end.
struct Row {
  std::vector<_DB_ColumnDefinition> cols;
  _TZ_RowPointers row{};
  explicit Row(std::vector<_DB_ColumnDefinition> c, int32_t segment = TZ_LOB_SEGMENT) : cols(std::move(c)) {
    row.column_count = static_cast<int16_t>(cols.size());
    row.columns = cols.data();
    EXPECT_EQ(TZS_allocate_row_pointers(&row, segment), 0);
  }
  ~Row() { TZS_free_row_pointers(&row); }
  template <typename T>
  T& at(int i) {
    row.indicators[i] = TZ_IND_VALUE;
    return *static_cast<T*>(row.values[i]);
  }
  char16_t* text(int i) {
    row.indicators[i] = TZ_IND_VALUE;
    return static_cast<char16_t*>(row.values[i]);
  }
  _TZ_LargeObject& lob(int i) { return at<_TZ_LargeObject>(i); }
};

const std::vector<_DB_ColumnDefinition> kEveryType = {
    column(u"s", 1),     column(u"i", 2),       column(u"f", 3),     column(u"d", 4),  column(u"name", 5, 12),
    column(u"b", 6),     column(u"when", 7),    column(u"shape", 8), column(u"r", 9),  column(u"big", 11),
    column(u"uuid", 12), column(u"clob", 13),   column(u"w", 14, 4), column(u"nil", 2), column(u"geom", 24)};

TEST(RowForm, EveryTypeRoundTripsWithNullsAndFilterResults) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(HxCoordRefSetXY(cr, 0, 0, 100), 0);
  Row in(kEveryType);
  in.at<int16_t>(0) = -12345;
  in.at<int32_t>(1) = INT32_MIN;
  in.at<float>(2) = 1.5f;
  in.at<double>(3) = -2.0e-300;
  std::u16string(u"Zürich 12345").copy(in.text(4), 12);  // exactly the column's size
  _TZ_LargeObject& b = in.lob(5);
  b.length = 3;
  std::memcpy(b.data, "\x00\xff\x7f", 3);
  in.at<TZ_DATE>(6) = TZ_DATE{1, 2, 3, 4, 5, 126, 6, 7, -1};
  HxShape& shape = in.at<HxShape>(7);
  ASSERT_EQ(HxsShapeInit(&shape, cr), 0);
  const HxPoint pts[] = {{1, 2}, {3, 4}, {5, 1}};
  ASSERT_EQ(HxShapeGenerateSimpleLine(3, 1, nullptr, pts, nullptr, nullptr, &shape), 0);
  in.at<int32_t>(8) = 77;
  in.at<int64_t>(9) = INT64_MAX;
  std::strcpy(&in.at<char>(10), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  in.lob(11).length = 0;  // an empty value is a value
  std::u16string(u"wide").copy(in.text(12), 4);
  // column 13 stays null; column 14 (a typed geometry) too
  const int32_t results[] = {0x9080, 0, -1};

  _TZ_RowBytes bytes{};
  int32_t pending = -1;
  ASSERT_EQ(TZS_encode_row(&in.row, results, 3, TZ_LOB_SEGMENT, 1024, &bytes, &pending), 0);
  EXPECT_EQ(pending, 0);

  // The same row encoded through a window of every size (as into the free end of a stream buffer): whole in the
  // window where it fits, else moved with what the window held into the growable image; the same bytes either way.
  const std::vector<unsigned char> image(bytes.data, bytes.data + bytes.length);
  _TZ_RowBytes spilled{};
  for (size_t room = 0; room <= image.size() + 1; ++room) {
    std::vector<unsigned char> memory(room);
    _TZ_RowBytes window{memory.data(), -1, static_cast<int32_t>(room)};
    int32_t lobs = -1;
    ASSERT_EQ(TZS_encode_row_with(&in.row, nullptr, nullptr, results, 3, TZ_LOB_SEGMENT, 1024, &window, &spilled,
                                  &lobs),
              0)
        << room;
    EXPECT_EQ(lobs, 0);
    const bool fits = room >= image.size();
    EXPECT_EQ(window.length, fits ? bytes.length : 0) << room;
    EXPECT_EQ(spilled.length, fits ? 0 : bytes.length) << room;
    const unsigned char* got = fits ? memory.data() : spilled.data;
    EXPECT_EQ(std::vector<unsigned char>(got, got + image.size()), image) << room;
  }
  TZS_free_row_bytes(&spilled);

  Row out(kEveryType, 0);
  int32_t got[4] = {};
  int16_t n = 0;
  ASSERT_EQ(TZS_decode_row(bytes.data, bytes.length, &out.row, got, 4, &n, &pending), 0);
  TZS_free_row_bytes(&bytes);
  EXPECT_EQ(pending, 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(got, got + 3), std::vector<int32_t>(results, results + 3));
  for (int i = 0; i < 13; ++i) EXPECT_EQ(out.row.indicators[i], TZ_IND_VALUE) << i;
  EXPECT_EQ(out.row.indicators[13], TZ_IND_NULL);
  EXPECT_EQ(out.row.indicators[14], TZ_IND_NULL);
  EXPECT_EQ(out.at<int16_t>(0), -12345);
  EXPECT_EQ(out.at<int32_t>(1), INT32_MIN);
  EXPECT_EQ(out.at<float>(2), 1.5f);
  EXPECT_EQ(out.at<double>(3), -2.0e-300);
  EXPECT_EQ(std::u16string(out.text(4)), u"Zürich 12345");
  ASSERT_EQ(out.lob(5).length, 3);
  EXPECT_EQ(std::memcmp(out.lob(5).data, "\x00\xff\x7f", 3), 0);
  EXPECT_EQ(out.at<TZ_DATE>(6).tm_year, 126);
  EXPECT_EQ(out.at<TZ_DATE>(6).tm_isdst, -1);
  EXPECT_EQ(out.at<int32_t>(8), 77);
  EXPECT_EQ(out.at<int64_t>(9), INT64_MAX);
  EXPECT_STREQ(&out.at<char>(10), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(out.lob(11).length, 0);
  EXPECT_EQ(std::u16string(out.text(12)), u"wide");

  // The shape's body arrives as sent and decodes to the same points on the reference.
  HxShape& s2 = out.at<HxShape>(7);
  EXPECT_EQ(s2.entity, HX_ENTITY_SIMPLE_LINE);
  ASSERT_EQ(TZS_feature_uncompress(1, &s2, cr), 0);
  ASSERT_EQ(s2.numofpts, 3);
  EXPECT_EQ(s2.points[2].x, shape.points[2].x);
  EXPECT_EQ(s2.points[2].y, shape.points[2].y);
  HxCoordRefFree(cr);
}

TEST(RowForm, LargeObjectsGoInlineOnlyWhenWholeAndSmall) {
  const std::vector<_DB_ColumnDefinition> cols = {column(u"a", 6), column(u"b", 13), column(u"c", 15),
                                                  column(u"d", 6)};
  Row in(cols, 100);  // segments of 100 bytes
  in.lob(0).length = 40;                 // whole and small: inline
  in.lob(1).length = 100;                // a full segment: more may follow
  in.lob(2).length = -1;                 // not fetched yet
  in.lob(3).length = 60;                 // whole but above the inline limit
  for (int i = 0; i < 4; ++i) std::memset(in.lob(i).data, 'a' + i, 100);
  _TZ_RowBytes bytes{};
  int32_t pending = 0;
  ASSERT_EQ(TZS_encode_row(&in.row, nullptr, 0, 100, 50, &bytes, &pending), 0);
  EXPECT_EQ(pending, 3);
  Row out(cols, 0);
  int16_t n = -1;
  ASSERT_EQ(TZS_decode_row(bytes.data, bytes.length, &out.row, nullptr, 0, &n, &pending), 0);
  TZS_free_row_bytes(&bytes);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(pending, 3);
  EXPECT_EQ(out.lob(0).length, 40);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.lob(0).data), 40), std::string(40, 'a'));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(out.lob(i).length, -1) << i;
}

TEST(RowForm, OutOfBandRowsAndParameterValuesTravelAsOneBlock) {
  TZ_CHANNEL* w = nullptr;
  TZ_CHANNEL* r = nullptr;
  ASSERT_EQ(CH_create_pair(nullptr, &w, &r), 0);
  const std::vector<_DB_ColumnDefinition> cols = {column(u"id", 2), column(u"doc", 6)};
  Row in(cols);
  in.at<int32_t>(0) = 9;
  in.lob(1).length = 70000 - TZ_LOB_SEGMENT;  // small, inline
  const int32_t result = 0x21;
  ASSERT_EQ(TZS_write_out_of_band_row(w, &in.row, &result, 1, TZ_LOB_SEGMENT, 1 << 20, nullptr), 0);

  const _TZ_ParamInfo params[] = {{2, 4}, {5, 8}, {6, 0}, {7, 36}};
  void** pv = nullptr;
  ASSERT_EQ(TZS_allocate_parameter_pointers(4, params, &pv), 0);
  *static_cast<int32_t*>(pv[0]) = -3;
  std::u16string(u"12345678").copy(static_cast<char16_t*>(pv[1]), 8);
  auto* blob = static_cast<_TZ_LargeObject*>(pv[2]);
  blob->data = static_cast<unsigned char*>(std::malloc(70000));
  std::memset(blob->data, 7, 70000);
  blob->capacity = blob->length = 70000;  // parameters carry large objects whole
  static_cast<TZ_DATE*>(pv[3])->tm_mday = 29;
  ASSERT_EQ(TZS_write_parameter_data(w, 4, params, pv), 0);
  ASSERT_EQ(CH_write_long(w, 1234), 0);
  ASSERT_EQ(CH_flush(w), 0);

  Row out(cols, 0);
  int32_t got = 0;
  int16_t n = 0;
  int32_t pending = -1;
  ASSERT_EQ(TZS_read_out_of_band_row(r, &out.row, &got, 1, &n, &pending), 0);
  EXPECT_EQ(out.at<int32_t>(0), 9);
  EXPECT_EQ(out.lob(1).length, 10000);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got, 0x21);
  EXPECT_EQ(pending, 0);

  void** pv2 = nullptr;
  ASSERT_EQ(TZS_allocate_parameter_pointers(4, params, &pv2), 0);
  ASSERT_EQ(TZS_read_parameter_data(r, 4, params, pv2), 0);
  EXPECT_EQ(*static_cast<int32_t*>(pv2[0]), -3);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(pv2[1])), u"12345678");
  auto* blob2 = static_cast<_TZ_LargeObject*>(pv2[2]);
  ASSERT_EQ(blob2->length, 70000);
  EXPECT_EQ(blob2->data[69999], 7);
  EXPECT_EQ(static_cast<TZ_DATE*>(pv2[3])->tm_mday, 29);
  int32_t tail = 0;
  ASSERT_EQ(CH_read_long(r, &tail), 0);
  EXPECT_EQ(tail, 1234);

  // Values that do not match the descriptions (one parameter fewer) are refused, and the block is consumed.
  ASSERT_EQ(TZS_write_parameter_data(w, 3, params, pv), 0);
  ASSERT_EQ(CH_write_long(w, 5678), 0);
  ASSERT_EQ(CH_flush(w), 0);
  EXPECT_EQ(TZS_read_parameter_data(r, 4, params, pv2), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(CH_read_long(r, &tail), 0);
  EXPECT_EQ(tail, 5678);
  TZS_free_parameter_pointers(4, params, pv);
  TZS_free_parameter_pointers(4, params, pv2);
  CH_destroy(w);
  CH_destroy(r);
}

// Large objects written directly after their length: into the value, through a file, dropped; a failed file
// write and an area too small leave the channel in step, a length that cannot be skipped breaks it.
TEST(DirectLargeObjects, BytesGoIntoTheValueThroughAFileOrAreDroppedInStep) {
  TZ_CHANNEL* w = nullptr;
  TZ_CHANNEL* r = nullptr;
  ASSERT_EQ(CH_create_pair(nullptr, &w, &r), 0);
  std::string bytes(150000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
  auto send = [&](size_t n) {
    ASSERT_EQ(CH_write_block(w, bytes.data(), int(n)), 0);
    ASSERT_EQ(CH_write_long(w, 4242), 0);  // what follows the value must still be read in step
    ASSERT_EQ(CH_flush(w), 0);
  };
  auto length = [&]() {
    int32_t n = -1;
    EXPECT_EQ(CH_read_long(r, &n), 0);
    return n;
  };
  auto in_step = [&]() {
    int32_t tail = 0;
    EXPECT_EQ(CH_read_long(r, &tail), 0);
    EXPECT_EQ(tail, 4242);
  };
  std::vector<unsigned char> area(150000);
  _TZ_LargeObject lob{0, int32_t(area.size()), area.data()};

  send(100000);  // into the value
  ASSERT_EQ(TZS_read_direct_blob(r, length(), 0, 0, -1, &lob), 0);
  EXPECT_EQ(lob.length, 100000);
  EXPECT_EQ(std::memcmp(area.data(), bytes.data(), 100000), 0);
  in_step();

  char path[] = "/tmp/tze_rows_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  unsigned char transfer[7000];
  _TZ_LargeObject through{0, int32_t(sizeof transfer), transfer};
  send(150000);  // through the file, 7000 bytes at a time
  ASSERT_EQ(TZS_read_direct_blob(r, length(), 0, 0, fd, &through), 0);
  EXPECT_EQ(through.length, 0);
  in_step();
  std::string back(150000, '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
  EXPECT_EQ(back, bytes);
  close(fd);

  struct Case {
    const char* what;
    int32_t max_length;
    int failed;
    const char* file;  // null: into the value
    int32_t capacity;
    int expected;
  } cases[] = {
      {"a failure met earlier drops the bytes", 0, 1, nullptr, 150000, 0},
      {"an area too small drops them", 0, 0, nullptr, 10, TZE_INVALID_PARAM_VALUE},
      {"a file that cannot take them", 0, 0, "/dev/full", 7000, TZE_FILE_IO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int file = c.file != nullptr ? open(c.file, O_WRONLY) : -1;
    _TZ_LargeObject v{0, c.capacity, area.data()};
    send(120000);
    EXPECT_EQ(TZS_read_direct_blob(r, length(), c.max_length, c.failed, file, &v), c.expected);
    if (c.file != nullptr) {
      EXPECT_EQ(errno, ENOSPC);
      close(file);
    }
    in_step();
  }

  // A length beyond the caller's limit cannot be skipped: nothing after it reads.
  send(120000);
  EXPECT_EQ(TZS_read_direct_blob(r, length(), 100000, 0, -1, &lob), TZE_INVALID_PARAM_VALUE);
  int32_t tail = 0;
  EXPECT_NE(CH_read_long(r, &tail), 0);
  CH_destroy(w);
  CH_destroy(r);
}

// Rows of one int32 and one text of 4 characters whose bytes are cut or lie.
TEST(RowForm, RowsThatAreCutOrLieAreRefused) {
  const std::vector<_DB_ColumnDefinition> cols = {column(u"i", 2), column(u"t", 5, 4)};
  using Bytes = std::vector<unsigned char>;
  const Bytes good = {0, 2, 0, 0, 0, 5, 0, 2, 0, 0, 0, 1, 0, 'x', 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto with = [&](size_t at, Bytes replace) {
    Bytes b = good;
    std::copy(replace.begin(), replace.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  const std::vector<Case> cases = {
      {"indicator 3", with(0, {0, 3})},
      {"text of more units than its column's characters can take", with(8, {0, 0, 0, 9})},
      {"text longer than the bytes", with(8, {0, 0, 0x10, 0})},
      {"cut inside the values", Bytes(good.begin(), good.begin() + 10)},
      {"no filter count", Bytes(good.begin(), good.end() - 2)},
      {"filter count that lies", with(14, {0, 1})},
      {"negative filter count", with(14, {0xff, 0xff})},
      {"bytes after the row", [&] { Bytes b = good; b.push_back(0); return b; }()},
  };
  {
    Row out(cols);
    ASSERT_EQ(TZS_decode_row(good.data(), static_cast<int32_t>(good.size()), &out.row, nullptr, 0, nullptr,
                             nullptr), 0);
    EXPECT_EQ(std::u16string(out.text(1)), u"x");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row out(cols);
    EXPECT_EQ(TZS_decode_row(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &out.row, nullptr, 0, nullptr,
                             nullptr),
              TZE_INVALID_PARAM_VALUE);
  }
}

// A text column's size counts characters, as the database's varchar(n) does: a character outside the BMP takes two
// units. Five emoji fit a column of five, six characters do not; an area that holds more is sent cut at five
// characters, never inside a pair.
TEST(RowForm, TextsAreCountedInCharacters) {
  const std::vector<_DB_ColumnDefinition> cols = {column(u"t", 5, 5)};
  const std::u16string three = u"\U0001F600\U0001F601\U0001F602";
  const std::u16string five = three + u"\U0001F603\U0001F604";
  struct Case {
    std::u16string area;  // what the sender's area holds
    std::u16string sent;  // what arrives
  } cases[] = {
      {three, three},
      {five, five},
      {u"abcde", u"abcde"},
      {three + u"abcd", three + u"ab"},
      {u"ab" + five.substr(0, 8), u"ab" + three},
      {u"abcd" + three, u"abcd\U0001F600"},
      {u"\xD800" u"abcde", u"\xD800" u"abcd"},  // a lone surrogate is one character
  };
  for (const Case& c : cases) {
    Row in(cols);
    // The area holds twice the size in units; a longer text is written straight into it as a sender might.
    ASSERT_LE(c.area.size(), 10u);
    c.area.copy(in.text(0), c.area.size());
    _TZ_RowBytes bytes{};
    ASSERT_EQ(TZS_encode_row(&in.row, nullptr, 0, 0, -1, &bytes, nullptr), 0);
    Row out(cols);
    EXPECT_EQ(TZS_decode_row(bytes.data, bytes.length, &out.row, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(std::u16string(out.text(0)) == c.sent) << c.area.size() << " units";
    TZS_free_row_bytes(&bytes);
  }
  // Six characters in ten units, as a peer might send them, are refused.
  using Bytes = std::vector<unsigned char>;
  Bytes six = {0, 2, 0, 0, 0, 10};
  for (char16_t u : five.substr(0, 8) + u"ab") {
    six.push_back(static_cast<unsigned char>(u >> 8));
    six.push_back(static_cast<unsigned char>(u));
  }
  six.insert(six.end(), {0, 0});
  Row out(cols);
  EXPECT_EQ(TZS_decode_row(six.data(), static_cast<int32_t>(six.size()), &out.row, nullptr, 0, nullptr, nullptr),
            TZE_INVALID_PARAM_VALUE);
}

TEST(RowAreas, UnknownTypesAndBadSizesAreRefused) {
  for (const _DB_ColumnDefinition& c : {column(u"x", 0), column(u"x", 16), column(u"t", 5, -1),
                                        column(u"t", 14, CH_MAX_VALUE_BYTES)}) {
    std::vector<_DB_ColumnDefinition> cols = {column(u"ok", 2), c};
    _TZ_RowPointers row{2, cols.data(), nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT), TZE_INVALID_PARAM_VALUE) << c.type;
    EXPECT_EQ(row.values, nullptr);
  }
  const _TZ_ParamInfo bad[] = {{2, 4}, {99, 4}};
  void** values = reinterpret_cast<void**>(1);
  EXPECT_EQ(TZS_allocate_parameter_pointers(2, bad, &values), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(values, nullptr);
}

}  // namespace

// index_encoding_test.cpp: the little-endian scalar items through a memory file, byte for byte; strings at their
// length limit; column definitions whose stored names are too long; the varINT64 form; index-name shortening and
// the comma tokenizer.
#include "booster/index_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "tze/tze_varint.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Ref;
using Bytes = std::vector<unsigned char>;

// Gives each test one in-memory file seen through three interfaces of the same object: sequential
// for the functions under test, random access for moving back to the start, and the memory
// interface for inspecting the raw bytes.
class IndexEncoding : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(create(CLSID_MemFile, IID_ISequentialFile, &file), 0);
    raf.p = addrfind::query<IRandomAccessFile>(file.get(), &IID_IRandomAccessFile);
    mem.p = addrfind::query<IMemFile>(file.get(), &IID_IMemFile);
  }
  // Copies the whole contents from the first byte, wherever the file position stands. EXPECT is
  // used because ASSERT macros need a function returning void.
  Bytes bytes() {
    void* m = nullptr;
    FSIZE n = 0;
    EXPECT_EQ(IMemFile_get_memory_ptr(mem.get(), &m, &n), 0);
    const auto* p = static_cast<const unsigned char*>(m);
    return Bytes(p, p + n);
  }
  // Reads and writes share one position, so a test must call this between writing items and
  // reading them back.
  void rewind() { ASSERT_EQ(IRandomAccessFile_seek(raf.get(), 0, 0), 0); }
  // Starts a new case within a test. The cases that follow rely on nothing being left over: in the
  // count test below, old bytes after "one" could be read as a second string.
  void reset() {
    ISequentialFile_close(file.get());
    rewind();
  }
  Ref<ISequentialFile> file;
  Ref<IRandomAccessFile> raf;
  Ref<IMemFile> mem;
};

TEST_F(IndexEncoding, ScalarsAreLittleEndian) {
  ASSERT_EQ(_write_long(file.get(), 1), 0);
  ASSERT_EQ(_write_long(file.get(), -2), 0);
  ASSERT_EQ(_write_lfloat(file.get(), 1.0), 0);
  ASSERT_EQ(_write_bool(file.get(), 7), 0);
  ASSERT_EQ(_write_bool(file.get(), 0), 0);
  ASSERT_EQ(_write_short(file.get(), -3), 0);
  ASSERT_EQ(_write_int64(file.get(), 0x0102030405060708LL), 0);
  // 34 bytes in the order written: 4 + 4 + 8 + 4 + 4 + 2 + 8. The double 1.0 has the bits
  // 3FF0000000000000, hence F0 3F at its end, and the boolean 7 is stored as four FF bytes.
  EXPECT_EQ(bytes(),
            (Bytes{0x01, 0,    0,    0, 0xFE, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0xF0, 0x3F, 0xFF,
                   0xFF, 0xFF, 0xFF, 0, 0,    0,    0,    0xFD, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  rewind();
  int32_t l = 0;
  double d = 0;
  // Starts at a value the reader can't produce, so a _read_bool that left it alone would be
  // noticed.
  int b = -1;
  int16_t s = 0;
  int64_t i = 0;
  ASSERT_EQ(_read_long(file.get(), &l), 0);
  EXPECT_EQ(l, 1);
  ASSERT_EQ(_read_long(file.get(), &l), 0);
  EXPECT_EQ(l, -2);
  ASSERT_EQ(_read_lfloat(file.get(), &d), 0);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(_read_bool(file.get(), &b), 0);
  EXPECT_EQ(b, 1);
  ASSERT_EQ(_read_bool(file.get(), &b), 0);
  EXPECT_EQ(b, 0);
  ASSERT_EQ(_read_short(file.get(), &s), 0);
  EXPECT_EQ(s, -3);
  ASSERT_EQ(_read_int64(file.get(), &i), 0);
  EXPECT_EQ(i, 0x0102030405060708LL);
  EXPECT_EQ(_read_long(file.get(), &l), -1);  // past the end: the file's status, nothing recorded
  EXPECT_TRUE(error_codes().empty());

  // Any non-zero stored boolean reads as true.
  reset();
  const unsigned char one[] = {1, 0, 0, 0};
  ASSERT_EQ(ISequentialFile_write(file.get(), one, 4, 1), 0);
  rewind();
  ASSERT_EQ(_read_bool(file.get(), &b), 0);
  EXPECT_EQ(b, 1);
}

TEST_F(IndexEncoding, StringsAndArrays) {
  ASSERT_EQ(_write_string(file.get(), ""), 0);
  List* empty = StrListNew(1);
  ASSERT_EQ(_write_string_array(file.get(), empty), 0);
  // One NUL for the empty string, then four zero bytes for the empty list's count.
  EXPECT_EQ(bytes(), (Bytes{0, 0, 0, 0, 0}));
  List* names = StrListNew(1);
  StrListAdd(names, "ZIP");
  StrListAdd(names, "Street");
  ASSERT_EQ(_write_string_array(file.get(), names), 0);
  rewind();
  char* text = nullptr;
  ASSERT_EQ(_read_string(file.get(), &text), 0);
  EXPECT_STREQ(text, "");
  free(text);
  // The same list takes both arrays in turn: the empty one adds nothing, and the second appends
  // its two names.
  List* back = StrListNew(1);
  ASSERT_EQ(_read_string_array(file.get(), back), 0);
  EXPECT_EQ(ListGetCount(back), 0);
  ASSERT_EQ(_read_string_array(file.get(), back), 0);
  ASSERT_EQ(ListGetCount(back), 2);
  EXPECT_STREQ(static_cast<char*>(ListGet(back, 1)), "Street");
  ListDelete(empty);
  ListDelete(names);
  ListDelete(back);

  // 8191 characters fit the reader's room; 8192 do not.
  for (int n : {8191, 8192}) {
    reset();
    ASSERT_EQ(_write_string(file.get(), std::string(size_t(n), 'a').c_str()), 0);
    rewind();
    // 8191 characters and their NUL exactly fill the 8192 bytes of room; with 8192 characters the
    // room is used up before the NUL is reached.
    EXPECT_EQ(_read_string(file.get(), &text), n == 8191 ? 0 : -1) << n;
    if (n == 8191) {
      EXPECT_EQ(std::strlen(text), 8191u);
    }
    // After a failure text is null, which free accepts, so both rounds can share this line.
    free(text);
    text = nullptr;
  }
  // A string whose NUL never comes fails with the read's status.
  reset();
  ASSERT_EQ(ISequentialFile_write(file.get(), "abc", 3, 1), 0);
  rewind();
  // Larger than the three bytes stored, so the failure comes from the end of the file and not from
  // a full buffer, which would also give -1.
  char small[8];
  EXPECT_EQ(_read_string_buf(file.get(), small, sizeof small), -1);
  EXPECT_EQ(_read_string_buf(file.get(), nullptr, 8), LE_INVALID_VALUE);
  EXPECT_EQ(_read_string(file.get(), nullptr), LE_INVALID_POINTER);
  // A lying count stops at the end of the file.
  reset();
  ASSERT_EQ(_write_long(file.get(), 1000000), 0);
  ASSERT_EQ(_write_string(file.get(), "one"), 0);
  rewind();
  back = StrListNew(1);
  // The second string finds no bytes and ends the loop long before a million rounds, while "one"
  // stays in the list.
  EXPECT_EQ(_read_string_array(file.get(), back), -1);
  EXPECT_EQ(ListGetCount(back), 1);
  ListDelete(back);
}

TEST_F(IndexEncoding, ColumnDefinitionsAndEnvelopes) {
  TZ_COLUMN_DEF d{};
  std::strcpy(d.column_name, "STREET_NAME");
  d.tze_type = 5;
  d.size = 60;
  d.decimal_digits = -1;
  d.nulls_allowed = 1;
  d.row_id_type = 3;
  ASSERT_EQ(_write_column_def(file.get(), &d), 0);
  // The 11 letters of STREET_NAME with their NUL, then five 32-bit numbers.
  EXPECT_EQ(bytes().size(), 12u + 20u);
  LE_ENVELOPE e{1, 2, 3, 4};
  ASSERT_EQ(_write_envelope(file.get(), &e), 0);
  // A stored name longer than the field is cut to 31 characters.
  ASSERT_EQ(_write_string(file.get(), std::string(40, 'N').c_str()), 0);
  // The second definition is written item by item because column_name can't hold 40 characters.
  // The numbers follow the order type, size, digits, nulls allowed, row-id type.
  for (int v : {2, 4, 0, 0, 0x10003}) ASSERT_EQ(_write_long(file.get(), v), 0);
  rewind();
  TZ_COLUMN_DEF r{};
  ASSERT_EQ(_read_column_def(file.get(), &r), 0);
  EXPECT_STREQ(r.column_name, "STREET_NAME");
  EXPECT_EQ(r.tze_type, 5);
  EXPECT_EQ(r.size, 60);
  EXPECT_EQ(r.decimal_digits, -1);
  EXPECT_EQ(r.nulls_allowed, 1);
  EXPECT_EQ(r.row_id_type, 3);
  LE_ENVELOPE f{};
  ASSERT_EQ(_read_envelope(file.get(), &f), 0);
  EXPECT_EQ(f.minx, 1);
  EXPECT_EQ(f.maxy, 4);
  ASSERT_EQ(_read_column_def(file.get(), &r), 0);
  EXPECT_EQ(std::string(r.column_name), std::string(31, 'N'));
  EXPECT_EQ(r.row_id_type, 3);  // low 16 bits
  // Both definitions and the envelope have been consumed, so a third read must run into the end.
  EXPECT_NE(_read_column_def(file.get(), &r), 0);
}

// The first byte holds six bits of the magnitude and each later one seven, with 0x80 saying that
// more follow. For 300 the low six bits are 44, giving 0x2C + 0x80 = AC, and the rest is 4; -300
// adds the sign bit 0x40, giving EC. The cases sit on both sides of the length steps at 64 and
// 8192, and INT64_MAX needs all 10 bytes.
TEST_F(IndexEncoding, VarInt64Form) {
  struct Case {
    int64_t value;
    Bytes form;
  } cases[] = {{0, {0x00}},
               {1, {0x01}},
               {-1, {0x41}},
               {63, {0x3F}},
               {64, {0x80, 0x01}},
               {-64, {0xC0, 0x01}},
               {127, {0xBF, 0x01}},
               {128, {0x80, 0x02}},
               {300, {0xAC, 0x04}},
               {-300, {0xEC, 0x04}},
               {8191, {0xBF, 0x7F}},
               {8192, {0x80, 0x80, 0x01}},
               {INT64_MAX, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
  for (const Case& c : cases) {
    unsigned char out[10];
    unsigned char* end = _TZS_encode_varINT64(c.value, out);
    EXPECT_EQ(Bytes(out, end), c.form) << c.value;
    int64_t back = 0;
    EXPECT_EQ(TZS_decode_varINT64(out, &back), end);
    EXPECT_EQ(back, c.value);
  }
}

// 18 characters stay and 19 are shortened. In the alphabet case the first checksum byte comes from
// k, o, s and w shifted by 0 to 3: 0x6B + 0xDE + 0xCC + 0xB8 = 0x2CD, which leaves cd.
TEST_F(IndexEncoding, IndexNamesAreShortenedPastEighteen) {
  struct Case {
    const char* name;
    const char* shortened;
  } cases[] = {{"ADDRESS_POINTS_IDX", "ADDRESS_POINTS_IDX"},
               {"ADDRESS_POINTS_IDXX", "ADDRESS_PO67e0dc03"},
               {"abcdefghijklmnopqrstuvwxyz", "abcdefghijcddcebfa"},
               {"owner.ADDRESS_POINTS_IDXX", "owner.ADDRESS_PO67e0dc03"}};
  for (const Case& c : cases) {
    char name[64];
    std::strcpy(name, c.name);
    // The null environment selects the path that looks for the last dot, so no database is needed.
    mangle_qualified_index_name(nullptr, name);
    EXPECT_STREQ(name, c.shortened);
  }
}

TEST_F(IndexEncoding, CommaTokenizer) {
  char three[] = "  ZIP ,  STREET_NAME,CITY  ";
  char* tokens[32];
  int n = 0;
  ASSERT_EQ(comma_tokenize(three, tokens, 32, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(tokens[0], "ZIP");
  EXPECT_STREQ(tokens[1], "STREET_NAME");
  EXPECT_STREQ(tokens[2], "CITY");
  char empty[] = "";
  ASSERT_EQ(comma_tokenize(empty, tokens, 32, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(tokens[0], "");
  std::string many;
  // Builds C0 to C32, 33 names and thus one more than the token array holds.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("C") + std::to_string(i);
  EXPECT_EQ(comma_tokenize(many.data(), tokens, 32, &n), -1);
}

}  // namespace

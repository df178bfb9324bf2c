// text_test.cpp: lists and string lists, the locale-free character tables and STRICMP, the tokenizer, trimming,
// unquoting, bounded copies, environment expansion, search-path opening, and the Buffer and MemBuf growth.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_text.h"

using placecore_test::EngineTest;

namespace {

// Checks the list, text and buffer helpers against exact results, with the edges included: growth
// thresholds, indexes out of range, null arguments, cut-off text and unbalanced quotes. Frees are
// counted in g_freed through the callback below it, so a test that reads the counter sets it to 0
// first. The tokenizer runs from a table of cases, while the locale, environment and search-path
// tests change process or disk state. The buffer test uses the EngineTest fixture because it reads
// the errors recorded in inst.
int g_freed = 0;
void count_free(void* e, int) {
  ++g_freed;
  free(e);
}

TEST(List, GrowsByDoublingAndKeepsAFreeSlot) {
  List* l = ListNew();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->capacity, 16);
  // The list stores only these addresses, and static storage must never reach free, so this list
  // is made without count_free.
  static int items[64];
  for (int i = 0; i < 15; ++i) ASSERT_EQ(ListAdd(l, &items[i]), 0);
  EXPECT_EQ(l->capacity, 16);
  ListAdd(l, &items[15]);  // the 16th
  EXPECT_EQ(l->capacity, 32);
  // The 32nd add would fill the last slot of 32, so capacity goes to 64 at that point and not one
  // add later.
  for (int i = 16; i < 32; ++i) ListAdd(l, &items[i]);
  EXPECT_EQ(l->capacity, 64);
  EXPECT_EQ(ListGetCount(l), 32);
  EXPECT_EQ(ListGet(l, 31), &items[31]);
  // Index 32 lies within the capacity of 64 but past the count, so the count is what bounds a get.
  EXPECT_EQ(ListGet(l, 32), nullptr);
  EXPECT_EQ(ListGet(l, -1), nullptr);
  // Rewinds the cursor that ListGetNext moves. Counting up to null works because no stored element
  // is null.
  ListReset(l);
  int n = 0;
  while (ListGetNext(l) != nullptr) ++n;
  EXPECT_EQ(n, 32);
  EXPECT_EQ(ListPop(l), &items[31]);
  EXPECT_EQ(ListGetCount(l), 31);
  ListDelete(l);
  ListDelete(nullptr);
}

TEST(List, RemoveFreeAndPurge) {
  g_freed = 0;
  List* l = ListBasicNew(count_free, str_list_sort_func_case_sens);
  // Each string is a heap copy because count_free passes it to free.
  for (const char* s : {"a", "b", "c"}) ListAdd(l, strdup(s));
  EXPECT_EQ(ListRemove(l, 0, 1), 0);
  EXPECT_EQ(g_freed, 1);
  ASSERT_EQ(ListGetCount(l), 2);
  EXPECT_STREQ(static_cast<char*>(ListGet(l, 0)), "b");
  EXPECT_EQ(ListRemove(l, 5, 1), -1);
  // Frees the element but leaves a null in its slot; the gap closes only at ListPurgeFreed, after
  // which "c" moves from index 1 to 0.
  EXPECT_EQ(ListFreeElt(l, 0), 0);
  EXPECT_EQ(ListGet(l, 0), nullptr);
  ListPurgeFreed(l);
  ASSERT_EQ(ListGetCount(l), 1);
  EXPECT_STREQ(static_cast<char*>(ListGet(l, 0)), "c");
  // Starts at a value no search here gives, so the 0 and -1 below must have been written by
  // ListFind.
  int index = 7;
  EXPECT_NE(ListFind(l, "c", 1, &index), nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(ListFind(l, "zz", 1, &index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(ListRemoveByVal(l, "c", 1), 1);
  EXPECT_EQ(ListRemoveByVal(l, "c", 1), 0);
  ListDelete(l);
  // One free each for "a", "b" and "c", by ListRemove, ListFreeElt and ListRemoveByVal. Deleting
  // the emptied list adds none.
  EXPECT_EQ(g_freed, 3);
  List* plain = ListNew();
  index = 9;
  EXPECT_EQ(ListFind(plain, "x", 1, &index), nullptr);  // no compare callback: index untouched
  EXPECT_EQ(index, 9);
  ListDelete(plain);
}

TEST(StrList, UniquesCaseInsensitiveAndCopies) {
  List* l = StrListNew(0);
  for (const char* s : {"b", "A", "a", "B"}) ASSERT_EQ(StrListAdd(l, s), 0);
  List* u = ListReturnUniques(l);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(ListGetCount(u), 2);
  // Compared without case, as either "a" or "A" may be the one kept.
  EXPECT_EQ(STRICMP(static_cast<char*>(ListGet(u, 0)), "a"), 0);
  EXPECT_EQ(STRICMP(static_cast<char*>(ListGet(u, 1)), "b"), 0);
  // Takes out one match, not both "b" and "B": the count goes from 4 to 3.
  EXPECT_EQ(StrListRemove(l, "B"), 1);  // case-insensitive list
  EXPECT_EQ(ListGetCount(l), 3);
  char** copies = StrListReturnList(l);
  ASSERT_NE(copies, nullptr);
  // The array and its strings are separate allocations that belong to the caller, apart from the
  // list.
  for (int i = 0; i < 3; ++i) free(copies[i]);
  free(copies);
  EXPECT_EQ(StrListAdd(l, nullptr), 1);
  ListDelete(l);
  ListDelete(u);
  List* sensitive = StrListNew(1);
  StrListAdd(sensitive, "a");
  EXPECT_EQ(StrListRemove(sensitive, "A"), 0);
  ListDelete(sensitive);
  List* empty = StrListNew(1);
  List* none = ListReturnUniques(empty);
  EXPECT_EQ(ListGetCount(none), 0);
  ListDelete(empty);
  ListDelete(none);
}

TEST(Characters, AsciiTablesFoldAndBytesFrom128StayAsTheyAre) {
  EXPECT_NE(ISALPHA('_'), 0);
  EXPECT_EQ(ISALNUM('.'), 0);
  EXPECT_NE(ISDIGIT('7'), 0);
  EXPECT_NE(ISSPACE('\v'), 0);
  EXPECT_EQ(ISSPACE('x'), 0);
  EXPECT_EQ(g_alphanumdot[':'], 4);
  EXPECT_LT(STRICMP("abc", "ABD"), 0);
  EXPECT_EQ(STRICMP("abc", "ABC"), 0);
  // After three equal letters the folded 'D', 68, meets the terminator, 0, so the longer string
  // sorts later.
  EXPECT_GT(STRICMP("abcd", "ABC"), 0);
  EXPECT_EQ(TOUPPER('q'), 'Q');
  EXPECT_EQ(TOLOWER('Q'), 'q');
  // A byte from 128 on never folds, in any locale: names that differ only in such a byte stay apart, in UTF-8
  // (U+00DC / U+00CC, U+041A / U+040A, U+039A / U+038A, U+4E9A / U+4E8A, a lead byte never another lead byte) and
  // in the default code page (E9 / C9) alike.
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string keep = saved != nullptr ? saved : "C";
  for (const char* locale : {"C", "C.UTF-8"}) {
    // Where a locale is not installed, setlocale returns null and changes nothing, so the checks
    // repeat under the current one.
    std::setlocale(LC_CTYPE, locale);
    for (int c = 128; c < 256; ++c) {
      EXPECT_EQ(TOUPPER(c), c) << locale << " " << c;
      EXPECT_EQ(TOLOWER(c), c) << locale << " " << c;
      EXPECT_EQ(ISALPHA(c), 0) << locale << " " << c;
    }
    for (auto [a, b] : {std::pair{"M\xc3\x9cLLER", "M\xc3\x8cLLER"}, {"\xd0\x9a\xd0\x98", "\xd0\x8a\xd0\x98"},
                        {"\xce\x9a", "\xce\x8a"}, {"\xe4\xba\x9a", "\xe4\xba\x8a"}, {"\xc3\xa9", "\xc3\x89"},
                        {"\xe9", "\xc9"}})
      EXPECT_NE(STRICMP(a, b), 0) << locale << " " << a << " / " << b;
    EXPECT_EQ(STRICMP("m\xc3\x9cller", "M\xc3\x9cLLER"), 0) << locale;  // ASCII letters around them still fold
  }
  // The locale belongs to the whole process and would carry over into later tests.
  std::setlocale(LC_CTYPE, keep.c_str());
  // 0xE9 is 233, and 233 - 65 is positive; as a signed char it would be -23 and sort before 'A'.
  EXPECT_GT(STRICMP("\xe9", "a"), 0);  // compared as unsigned bytes
}

// A 0 in one of the character fields switches that feature off. An empty tokens list means that
// only rc is checked.
struct TokenCase {
  const char* text;
  int max;
  char sep, open, close, esc, term, pad;
  int rc;
  std::vector<std::string> tokens;
};

TEST(Tokenize, Cases) {
  // In the first case the quotes protect one comma and the backslash another, pad strips the
  // blanks around tokens, and ';' ends the text before "f". With parentheses, "(a,(b,c)),d" loses
  // the outer pair and keeps the inner one, since only depth 0 drops its quotes.
  const TokenCase cases[] = {
      {"a, \"b, c\" , d\\,e ; f", 8, ',', '"', '"', '\\', ';', ' ', 0, {"a", "b, c", "d,e"}},
      {"", 4, ',', 0, 0, 0, 0, 0, 0, {""}},
      {"a,\"open", 4, ',', '"', '"', 0, 0, 0, -1, {"a", "open"}},
      {"a,b,c", 2, ',', 0, 0, 0, 0, 0, -1, {"a", "b"}},
      {"x\\", 4, ',', 0, 0, '\\', 0, 0, -1, {"x"}},
      {"  a  ;  b  ", 4, ';', 0, 0, 0, 0, ' ', 0, {"a", "b"}},
      {"(a,(b,c)),d", 4, ',', '(', ')', 0, 0, 0, 0, {"a,(b,c)", "d"}},
      {"a)b", 4, ',', '(', ')', 0, 0, 0, -1, {}},
      {"\\\\,x", 4, ',', 0, 0, '\\', 0, 0, 0, {",x"}},  // an escape after an escape is dropped too
      {"\" a \" ,b", 4, ',', '"', '"', 0, 0, ' ', 0, {" a", "b"}},
      {"x,\" b \"", 4, ',', '"', '"', 0, 0, ' ', 0, {"x", " b "}},  // a closing quote at the end keeps its blanks
  };
  for (const TokenCase& c : cases) {
    // Tokenize writes terminators into its input and the tokens point into it, so it needs a
    // writable copy that outlives the checks, final zero included.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    // Must hold the largest max in the table, 8, as Tokenize first sets max entries to null.
    char* tokens[8];
    int count = -5;
    int rc = Tokenize(text.data(), tokens, c.max, &count, c.sep, c.open, c.close, c.esc, c.term, c.pad);
    EXPECT_EQ(rc, c.rc) << c.text;
    // For "a)b" the depth falls below 0 and Tokenize returns before setting count, so neither
    // count nor tokens can be compared.
    if (c.tokens.empty()) continue;
    ASSERT_EQ(count, static_cast<int>(c.tokens.size())) << c.text;
    // Tokens are compared for failing cases too: "a,b,c" with max 2 answers -1 yet still yields
    // "a" and "b".
    for (int i = 0; i < count; ++i) EXPECT_EQ(std::string(tokens[i]), c.tokens[i]) << c.text << " token " << i;
  }
}

TEST(Strings, TrimUnquoteCopies) {
  char a[] = "  hello \t\n";
  EXPECT_STREQ(Trim(a), "hello");
  // A lone quote is both first and last character; the minimum length of 2 keeps it from being
  // stripped.
  char b[] = "\"";
  EXPECT_STREQ(Unquote(b, '"'), "\"");
  char c[] = "\"\"";
  EXPECT_STREQ(Unquote(c, '"'), "");
  char d[] = "\"x y\"";
  EXPECT_STREQ(Unquote(d, '"'), "x y");
  char dst[8] = "zzzzzzz";
  EXPECT_EQ(estrncpy(dst, "abcdef", 0), dst);
  EXPECT_EQ(dst[0], 'z');
  // The size includes the terminator, so 4 leaves room for three characters. The result points at
  // the terminator, where a next copy can go on.
  char* end = estrncpy(dst, "abcdefghij", 4);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(end, dst + 3);
  EXPECT_EQ(estrcpy(dst, "xy"), dst + 2);
  char path[16] = "";
  EXPECT_EQ(add_path_separator(path), 1);
  EXPECT_STREQ(path, "/");
  char p2[16] = "a/";
  EXPECT_EQ(add_path_separator(p2), 2);
  EXPECT_EQ(is_absolute_pathname("/x"), 1);
  EXPECT_EQ(is_absolute_pathname(""), 0);
  EXPECT_EQ(is_absolute_pathname(nullptr), 0);
}

TEST(Environment, LookupAndExpansion) {
  setenv("PLACECORE_X", "p", 1);
  unsetenv("PLACECORE_Y");
  char out[300];
  // The unset variable adds nothing and is no error, so "b" follows the slash directly.
  ASSERT_EQ(expand_environment_variables("$PLACECORE_X/a/${PLACECORE_Y}b", out, sizeof out), 0);
  EXPECT_STREQ(out, "p/a/b");
  // The name ends at the backslash, which is not alphanumeric, and the lone '$' at the end
  // vanishes. Backslashes turn into slashes only after expansion.
  ASSERT_EQ(expand_environment_variables("c:\\$PLACECORE_X\\$", out, sizeof out), 0);
  EXPECT_STREQ(out, "c:/p/");
  std::string big(400, 'q');
  setenv("PLACECORE_BIG", big.c_str(), 1);
  ASSERT_EQ(expand_environment_variables("${PLACECORE_BIG}", out, sizeof out), 0);
  EXPECT_EQ(std::strlen(out), 255u);  // values and results are cut at 255
  ASSERT_EQ(expand_environment_variables("abcdef", out, 4), 0);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(expand_environment_variables(nullptr, out, 4), LE_INVALID_VALUE);
  EXPECT_EQ(expand_environment_variables("x", nullptr, 4), LE_INVALID_POINTER);
  EXPECT_EQ(get_environment_variable("PLACECORE_Y", out, 10), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(get_environment_variable("PLACECORE_X", out, 10), 0);
  EXPECT_STREQ(out, "p");
  EXPECT_EQ(get_environment_variable(nullptr, out, 10), LE_INVALID_VALUE);
}

TEST(SearchPath, TriesEachEntryInOrder) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("placecore_search_" + std::to_string(getpid()));
  fs::create_directories(root / "d1");
  fs::create_directories(root / "d2");
  FILE* f = std::fopen((root / "d2" / "rules.stn").c_str(), "w");
  std::fputs("two", f);
  std::fclose(f);
  // One entry lacks the final slash and the other has it, to cover both ways of joining.
  const std::string list = (root / "d1").string() + ";" + (root / "d2").string() + "/";
  FILE* found = fopen_with_search_path("rules.stn", "r", list.c_str());
  ASSERT_NE(found, nullptr);
  char text[8] = "";
  std::fgets(text, sizeof text, found);
  std::fclose(found);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(fopen_with_search_path("missing.stn", "r", list.c_str()), nullptr);
  FILE* absolute = fopen_with_search_path((root / "d2" / "rules.stn").c_str(), "r", "/nowhere");
  ASSERT_NE(absolute, nullptr);
  std::fclose(absolute);
  // The status of the file the open finds: d2's, until one in d1 stands before it.
  struct stat st {}, d2 {};
  ASSERT_EQ(stat((root / "d2" / "rules.stn").c_str(), &d2), 0);
  ASSERT_EQ(stat_with_search_path("rules.stn", list.c_str(), &st), 0);
  // The inode tells which file was found, whatever its contents.
  EXPECT_EQ(st.st_ino, d2.st_ino);
  EXPECT_EQ(stat_with_search_path("missing.stn", list.c_str(), &st), -1);
  // An empty file is enough: d1 comes first in the list, so it now hides the one in d2.
  std::fclose(std::fopen((root / "d1" / "rules.stn").c_str(), "w"));
  ASSERT_EQ(stat_with_search_path("rules.stn", list.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, d2.st_ino);
  fs::remove_all(root);
}

TEST_F(EngineTest, BufferAndMemBuf) {
  Buffer b;
  Buffer_init(&b);
  EXPECT_STREQ(Buffer_get(&b), "");
  EXPECT_EQ(Buffer_add_w_sep(&b, "a"), 0);
  EXPECT_EQ(Buffer_add_w_sep(&b, "b"), 0);
  EXPECT_STREQ(Buffer_get(&b), "a b");
  EXPECT_EQ(b.capacity, 256);
  EXPECT_EQ(Buffer_add(&b, nullptr), 0);
  std::string big(300, 'x');
  EXPECT_EQ(Buffer_add(&b, big.c_str()), 0);
  // 3 characters plus 300 and the terminator need 304 bytes, more than 256, so the capacity
  // doubles once.
  EXPECT_EQ(b.capacity, 512);
  EXPECT_EQ(Buffer_get_len(&b), 303);
  char* text = nullptr;
  ASSERT_EQ(Buffer_get_for_mod(&b, &text), 0);
  text[1] = 0;  // changed in place: the length is counted again
  EXPECT_EQ(Buffer_get_len(&b), 1);
  // Appends at the recounted length of 1, overwriting the zero, so the old text after it is gone.
  EXPECT_EQ(Buffer_add_char(&b, 'z'), 0);
  EXPECT_STREQ(Buffer_get(&b), "az");
  const char* span = "0123456789";
  // The end pointer is exclusive: offsets 2 to 4 are added.
  EXPECT_EQ(Buffer_add_span(&b, span + 2, span + 5), 0);
  EXPECT_STREQ(Buffer_get(&b), "az234");
  Buffer_reset(&b);
  EXPECT_STREQ(Buffer_get(&b), "");
  Buffer_done(&b);
  Buffer* c = nullptr;
  ASSERT_EQ(Buffer_create(&c), 0);
  char* fresh = nullptr;
  // Asking a new buffer for writable text makes it allocate its first 256 bytes.
  ASSERT_EQ(Buffer_get_for_mod(c, &fresh), 0);
  EXPECT_EQ(c->capacity, 256);
  Buffer_free(c);
  EXPECT_EQ(Buffer_create(nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(inst->errors[inst->error_count - 1].code, LE_INVALID_POINTER);

  MemBuf* m = nullptr;
  ASSERT_EQ(MemBuf_create(&m), 0);
  void* memory = nullptr;
  ASSERT_EQ(MemBuf_set_size(m, 5, &memory), 0);
  // Sizes go up to a power of two: 5 gives 8 and 100 gives 128. The later request for 3 does not
  // shrink the block.
  EXPECT_EQ(m->size, 8);
  std::memcpy(memory, "abcd", 5);
  ASSERT_EQ(MemBuf_set_size(m, 100, &memory), 0);
  EXPECT_EQ(m->size, 128);
  EXPECT_STREQ(static_cast<char*>(memory), "abcd");  // contents kept
  ASSERT_EQ(MemBuf_set_size(m, 3, &memory), 0);
  EXPECT_EQ(m->size, 128);
  EXPECT_EQ(MemBuf_set_size(m, 3, nullptr), LE_INVALID_POINTER);
  MemBuf_free(m);
}

}  // namespace

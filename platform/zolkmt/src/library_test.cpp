// library_test.cpp: the library record: callback slots and their defaults, client data, error texts, and rule
// files read through the C library's own stdio when no callback is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zolkmt/zolkmt.h"

namespace {

void* my_fopen(ZOLK_LIB*, const char*, const char*) { return nullptr; }

TEST(ZolkLibrary, SlotsTakeFunctionsAndGiveTheDefaultBackForNull) {
  ZOLK_LIB* lib = nullptr;
  ASSERT_NE(ZOLK_LibInit(&lib), 0);
  void* builtin = ZOLK_cbGet(lib, ZOLK_CB_FOPEN);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(ZOLK_cbSet(lib, ZOLK_CB_FOPEN, reinterpret_cast<void*>(my_fopen)), 0);
  EXPECT_EQ(ZOLK_cbGet(lib, ZOLK_CB_FOPEN), reinterpret_cast<void*>(my_fopen));
  EXPECT_EQ(ZOLK_cbSet(lib, ZOLK_CB_FOPEN, nullptr), 0);
  EXPECT_EQ(ZOLK_cbGet(lib, ZOLK_CB_FOPEN), builtin);
  EXPECT_EQ(ZOLK_cbSet(lib, 13, reinterpret_cast<void*>(my_fopen)), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(ZOLK_cbSet(lib, -1, reinterpret_cast<void*>(my_fopen)), ZOLK_BAD_ARGUMENT);
  EXPECT_EQ(ZOLK_cbGet(lib, 13), nullptr);
  int data = 7;
  EXPECT_EQ(ZOLK_LibGetClientData(lib), nullptr);
  EXPECT_EQ(ZOLK_LibSetClientData(lib, &data), 0);
  EXPECT_EQ(ZOLK_LibGetClientData(lib), &data);
  char text[64] = "x";
  EXPECT_EQ(ZOLK_LibGetErrorText(lib, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ZOLK_LibExit(lib), 0);
  EXPECT_EQ(ZOLK_LibExit(nullptr), 0);
  EXPECT_EQ(ZOLK_LibInit(nullptr), 0);
}

TEST(ZolkLibrary, ForeignHandlesAreRefused) {
  int not_a_library[64] = {};
  ZOLK_LIB* fake = reinterpret_cast<ZOLK_LIB*>(not_a_library);
  EXPECT_EQ(ZOLK_cbSet(fake, 0, nullptr), ZOLK_BAD_HANDLE);
  EXPECT_EQ(ZOLK_LibSetClientData(fake, nullptr), ZOLK_BAD_HANDLE);
  ZOLK_MKEY* mk = nullptr;
  EXPECT_EQ(ZOLK_mkInit(fake, &mk), ZOLK_BAD_HANDLE);
  EXPECT_EQ(ZOLK_mkInit(nullptr, &mk), ZOLK_BAD_HANDLE);
}

// Without file callbacks of the host the engine opens rule files with the C library, by the name given.
TEST(ZolkLibrary, DefaultFileSlotsReadRuleFilesFromDisk) {
  char dir[] = "/tmp/zolk_lib_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string stn = std::string(dir) + "/k.stn";
  FILE* f = std::fopen(stn.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("FIELD SN C 10\r\nDIR N N\n", f);
  std::fclose(f);
  ZOLK_LIB* lib = nullptr;
  ASSERT_NE(ZOLK_LibInit(&lib), 0);
  ZOLK_MKEY* mk = nullptr;
  ASSERT_EQ(ZOLK_mkInit(lib, &mk), 0);
  ZOLK_STAN* stan = nullptr;
  int16_t length = 0;
  EXPECT_EQ(ZOLK_asStanComp(stn.c_str(), &stan, mk, &length), 0);
  EXPECT_EQ(length, 10);
  // The key is named after the file up to its first '.': here the whole folder path without ".stn".
  std::string key = std::string(dir) + "/k";
  int16_t count = 0;
  EXPECT_EQ(ZOLK_mkGetNumFields(mk, key.c_str(), &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ZOLK_asCloseStan(stan), 0);
  EXPECT_EQ(ZOLK_mkClose(mk), 0);
  ZOLK_LibExit(lib);
  std::remove(stn.c_str());
  std::remove(dir);
}

}  // namespace

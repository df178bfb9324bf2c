// memory_rule_files.h: rule files of a test held in memory and served to an engine library through its file
// callbacks, the way the locator serves them from storages and tables: only fopen, fgets, feof and fclose are
// installed, so an engine that reached for another file slot would fail the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zolkmt/zolkmt.h"

namespace zolk_test {

struct MemoryFiles {
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;  // names asked for, in order
};

struct OpenFile {
  const std::string* text;
  size_t pos;
};

inline void* mem_fopen(ZOLK_LIB* lib, const char* name, const char* mode) {
  auto* files = static_cast<MemoryFiles*>(ZOLK_LibGetClientData(lib));
  EXPECT_STREQ(mode, "rt");
  files->opened.push_back(name);
  auto it = files->files.find(name);
  if (it == files->files.end()) return nullptr;
  return new OpenFile{&it->second, 0};
}
inline int mem_fclose(ZOLK_LIB*, void* f) {
  delete static_cast<OpenFile*>(f);
  return 0;
}
inline int mem_feof(ZOLK_LIB*, void* f) {
  auto* o = static_cast<OpenFile*>(f);
  return o->pos >= o->text->size() ? 1 : 0;
}
inline char* mem_fgets(ZOLK_LIB*, char* buffer, int n, void* f) {
  auto* o = static_cast<OpenFile*>(f);
  if (o->pos >= o->text->size() || n < 2) return nullptr;
  int k = 0;
  while (k < n - 1 && o->pos < o->text->size()) {
    char c = (*o->text)[o->pos++];
    buffer[k++] = c;
    if (c == '\n') break;
  }
  buffer[k] = '\0';
  return buffer;
}
template <int Slot>
inline void forbidden() {
  ADD_FAILURE() << "the engine used file slot " << Slot;
}

// A library whose rule files come from files.
struct Engine {
  ZOLK_LIB* lib = nullptr;
  MemoryFiles files;
  Engine() {
    EXPECT_NE(ZOLK_LibInit(&lib), 0);
    ZOLK_LibSetClientData(lib, &files);
    ZOLK_cbSet(lib, ZOLK_CB_FOPEN, reinterpret_cast<void*>(mem_fopen));
    ZOLK_cbSet(lib, ZOLK_CB_FCLOSE, reinterpret_cast<void*>(mem_fclose));
    ZOLK_cbSet(lib, ZOLK_CB_FEOF, reinterpret_cast<void*>(mem_feof));
    ZOLK_cbSet(lib, ZOLK_CB_FGETS, reinterpret_cast<void*>(mem_fgets));
    ZOLK_cbSet(lib, ZOLK_CB_FFLUSH, reinterpret_cast<void*>(forbidden<ZOLK_CB_FFLUSH>));
    ZOLK_cbSet(lib, ZOLK_CB_FSEEK, reinterpret_cast<void*>(forbidden<ZOLK_CB_FSEEK>));
    ZOLK_cbSet(lib, ZOLK_CB_REWIND, reinterpret_cast<void*>(forbidden<ZOLK_CB_REWIND>));
    ZOLK_cbSet(lib, ZOLK_CB_FGETC, reinterpret_cast<void*>(forbidden<ZOLK_CB_FGETC>));
    ZOLK_cbSet(lib, ZOLK_CB_FREAD, reinterpret_cast<void*>(forbidden<ZOLK_CB_FREAD>));
    ZOLK_cbSet(lib, ZOLK_CB_FWRITE, reinterpret_cast<void*>(forbidden<ZOLK_CB_FWRITE>));
  }
  ~Engine() { ZOLK_LibExit(lib); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  std::string error() const {
    char text[ZOLK_ERROR_TEXT_SIZE];
    ZOLK_LibGetErrorText(lib, text, sizeof text);
    return text;
  }
};

// A key set, its standardiser, a matcher and rules loaded for one key, released in reverse at the end.
struct Loaded {
  ZOLK_MKEY* mk = nullptr;
  ZOLK_STAN* stan = nullptr;
  ZOLK_MATCHER* mt = nullptr;
  ZOLK_RULES* rules = nullptr;
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // 0, or the code of the first call that failed.
  int load(ZOLK_LIB* lib, const char* stn, const char* mat, const char* key) {
    int rc = ZOLK_mkInit(lib, &mk);
    if (rc == 0) rc = ZOLK_asStanComp(stn, &stan, mk, nullptr);
    if (rc == 0) rc = ZOLK_mtInit(&mt, mk);
    if (rc == 0) rc = ZOLK_mtLoad(mt, mat, key, 0, &rules);
    return rc;
  }
  ~Loaded() {
    ZOLK_mtFreeRules(&rules);
    ZOLK_mtClose(mt);
    ZOLK_asCloseStan(stan);
    ZOLK_mkClose(mk);
  }
};

// A small token table and STN file of the tests: key "addr".
inline const char* kTestTokens =
    "DIR NORTH N\nDIR N N\nDIR SOUTH S\nDIR S S\nDIR EAST E\nDIR E E\nDIR WEST W\nDIR W W\nDIR NW NW\n"
    "TYPE STREET ST\nTYPE ST ST\nTYPE AVENUE AVE\nTYPE AVE AVE\nTYPE AV AVE\nTYPE COURT CT\nTYPE CT CT\n"
    "TYPE ROAD RD\nTYPE RD RD\nTYPE PARK PARK\nTYPE LAKE LK\nTYPE SHORE SHR\nTYPE DRIVE DR\nTYPE DR DR\n"
    "PRETYPE HIGHWAY HWY\nPRETYPE AVENUE AVE\nPRETYPE COUNTY_ROAD CO_RD\nPRETYPE COUNTY_RD CO_RD\n"
    "PRETYPE US_HIGHWAY US_HWY\nPRETYPE STATE_HIGHWAY ST_HWY\n"
    "STATE ILLINOIS IL\nSTATE IL IL\nSTATE NEW_YORK NY\nSTATE NY NY\nSTATE CT CT\nSTATE WASHINGTON WA\n"
    "UNIT APT APT\nUNIT SUITE STE\nUNITWORD REAR REAR\n"
    "ORD FIRST 1ST\nORD SECOND 2ND\nORD THIRD 3RD\nTENS TWENTY 20\n";
inline const char* kTestStn =
    "; test key\nMODE ADDRESS\nFIELD HN N 12\nFIELD PD C 4\nFIELD PT C 8\nFIELD SN C 32\nFIELD ST C 8\n"
    "FIELD SD C 4\nFIELD UT C 4\nFIELD UN C 8\nFIELD CT C 28\nFIELD ZP C 12\nFIELD SA C 24\nINCLUDE tokens.tbl\n";

}  // namespace zolk_test

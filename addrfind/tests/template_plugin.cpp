// template_plugin.cpp: a template-function plug-in for the tests, loaded by name from the library folder once a test
// allows it: Twice(text) gives the text twice; Unended(text) leaves its text unended.
#include <cstdio>
#include <cstring>

#include "tableacg/cfg_var.h"

namespace {

// The description a function gives when called with no arguments: a nullable text column of size characters.
int describe_text(const char* name, int size, void* buffer, int room) {
  if (room < static_cast<int>(sizeof(TZ_COLUMN_DEF))) return -1;
  TZ_COLUMN_DEF def{};
  std::strcpy(def.column_name, name);
  def.tze_type = 5;
  def.size = size;
  def.nulls_allowed = 1;
  def.row_id_type = 3;
  std::memcpy(buffer, &def, sizeof def);
  return 0;
}

}  // namespace

extern "C" int Twice(int count, char** args, void* buffer, int size, int32_t**) {
  if (count == 0) return describe_text("Twice", 64, buffer, size);
  if (count != 1 || args[0] == nullptr) return -1;
  std::snprintf(static_cast<char*>(buffer), static_cast<size_t>(size), "%s%s", args[0], args[0]);
  return 0;
}

// Unended(text) fills its whole result buffer without ending the text: a plug-in the caller must not read past.
extern "C" int Unended(int count, char**, void* buffer, int size, int32_t**) {
  if (count == 0) return describe_text("Unended", 8, buffer, size);
  std::memset(buffer, 'x', static_cast<size_t>(size));
  return 0;
}

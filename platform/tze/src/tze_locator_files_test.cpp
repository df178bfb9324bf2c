// tze_locator_files_test.cpp: the files a client's locator properties may name, by the name alone and in a stored
// locator definition.
#include "tze/tze_locator_files.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tze/tze_errors.h"

namespace {

TEST(LocatorFiles, OnlyRelativeNamesWithoutParentPartsOrVariablesAreConfined) {
  struct Case {
    const char* value;
    int confined;
  } cases[] = {
      {"town.via", 1},         {"streets/town.via", 1}, {"", 1},              {"a..b.via", 1},
      {"/etc/passwd", 0},      {"\\\\host\\share", 0},  {"~/town.via", 0},    {"..", 0},
      {"../etc/town.via", 0},  {"etc/../../x", 0},      {"etc\\..\\x", 0},    {"etc/..", 0},
      {"$HOME/town.via", 0},   {"%TEMP%\\town.via", 0}, {"C:\\town.via", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TZ_locator_file_name_confined(c.value), c.confined) << c.value;
  EXPECT_EQ(TZ_locator_file_name_confined(nullptr), 0);
  for (const char* name : {"Ref.File", "ref.file", "DefaultPath", "GEOCODEPATH"})
    EXPECT_EQ(TZ_locator_property_names_file(name), 1) << name;
  for (const char* name : {"Ref.FileX", "Fields", ""}) EXPECT_EQ(TZ_locator_property_names_file(name), 0) << name;
  EXPECT_EQ(TZ_locator_property_names_file(nullptr), 0);
}

// A stored locator definition: refused when one of its file properties names a file outside the home path, whatever
// else it holds.
TEST(LocatorFiles, ADefinitionNamingAFileOutsideTheHomePathIsRefused) {
  struct Case {
    std::u16string name, value;
    int rc;
  } cases[] = {
      {u"Ref.File", u"town.via", 0},
      {u"Fields", u"/not/a/file", 0},
      {u"Ref.File", u"/etc/passwd", TZE_INVALID_PARAM_VALUE},
      {u"ref.file", u"../town.via", TZE_INVALID_PARAM_VALUE},
      {u"DefaultPath", u"/tmp", TZE_INVALID_PARAM_VALUE},
      {u"GeocodePath", u"rules/../../x", TZE_INVALID_PARAM_VALUE},
      {u"GeocodePath", u"$TZEHOME", TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    std::u16string style = u"Locator.Style", us = u"US Streets";
    std::vector<char16_t*> names = {style.data(), const_cast<char16_t*>(c.name.c_str())};
    std::vector<char16_t*> values = {us.data(), const_cast<char16_t*>(c.value.c_str())};
    _TZ_LocatorRecord l{};
    l.property_count = 2;
    l.property_names = names.data();
    l.property_values = values.data();
    EXPECT_EQ(CH_check_locator_files(&l), c.rc) << std::string(c.value.begin(), c.value.end());
  }
  EXPECT_EQ(CH_check_locator_files(nullptr), TZE_INVALID_PARAM_VALUE);
  _TZ_LocatorRecord none{};
  EXPECT_EQ(CH_check_locator_files(&none), 0);
}

// Paths by their real paths: links followed, a missing tail kept as plain names; a path resolved once answers every
// folder it is checked against as the one-step check does.
TEST(LocatorFiles, RealPathsAreInsideAFolderOnlyWhereTheirLinksLead) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tze_real_paths_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char real_tmp[PATH_MAX];
  ASSERT_NE(realpath(tmpl, real_tmp), nullptr);
  const std::string top = real_tmp, etc = top + "/home/etc";
  fs::create_directories(etc + "/streets");
  fs::create_directories(top + "/outside");
  fs::create_symlink("streets", etc + "/inner");
  fs::create_symlink(top + "/outside", etc + "/away");
  struct Case {
    std::string path, real;
    int inside;  // inside etc/
  } cases[] = {
      {etc, etc, 1},
      {etc + "/streets/town.via", etc + "/streets/town.via", 1},  // missing file: its name kept
      {etc + "/inner/town.via", etc + "/streets/town.via", 1},
      {etc + "/away/town.via", top + "/outside/town.via", 0},
      {etc + "x/town.via", etc + "x/town.via", 0},  // a sibling whose name starts alike
      {top + "/home", top + "/home", 0},
  };
  char real_etc[PATH_MAX];
  ASSERT_EQ(TZ_path_real(etc.c_str(), real_etc, sizeof real_etc), 1);
  for (const Case& c : cases) {
    char real[PATH_MAX];
    ASSERT_EQ(TZ_path_real(c.path.c_str(), real, sizeof real), 1) << c.path;
    EXPECT_EQ(std::string(real), c.real);
    EXPECT_EQ(TZ_real_path_inside(real_etc, real), c.inside) << c.path;
    EXPECT_EQ(TZ_path_really_inside(etc.c_str(), c.path.c_str()), c.inside) << c.path;
  }
  char small[8];
  EXPECT_EQ(TZ_path_real(etc.c_str(), small, sizeof small), 0);  // does not fit
  char any[PATH_MAX];
  EXPECT_EQ(TZ_path_real("relative/town.via", any, sizeof any), 0);
  EXPECT_EQ(TZ_path_real((etc + "/missing/../town.via").c_str(), any, sizeof any), 0);  // ".." after a missing part
  fs::remove_all(top);
}

}  // namespace

// plugin_host_test.cpp: the library file names the plug-in host makes from the names clients give.
#include "server/plugin_host.h"

#include <gtest/gtest.h>

#include <string>

#include "server/streams.h"
#include "tze/tze_errors.h"

namespace {

TEST(MakeLibName, EveryFormOfANameBecomesOneLibraryFile) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"placesvc", "libplacesvc.so"},          {"libplacesvc.so", "libplacesvc.so"},
      {"libplacesvc.sl", "libplacesvc.so"},    {"placesvc.DLL", "libplacesvc.so"},
      {"/opt/home/ssa/placesvc", "/opt/home/ssa/libplacesvc.so"},
      {"place.svc", "libplace.svc.so"},        {"Libx", "libLibx.so"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(S_make_lib_name(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char small[10] = "placesvc";
  EXPECT_EQ(S_make_lib_name(small, sizeof small), TZE_INVALID_PARAM_VALUE);
  EXPECT_STREQ(small, "placesvc");
}

// A stream's close and the session's end let plug-ins go through the host, which sits above the stream records
// and hands its releases over when the library loads; unset, a closed stream would keep its plug-in loaded.
TEST(PluginHost, StreamRecordsReleasePluginsThroughTheHost) {
  EXPECT_EQ(sv_stream_plugin_hooks.release, &sv_ssa_release);
  EXPECT_EQ(sv_stream_plugin_hooks.release_kept, &sv_ssa_release_kept);
}

}  // namespace

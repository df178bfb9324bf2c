// tze_release.h: the release this build is: its numbers, its texts and its build identification.
// Written once here; the client library, the database layer, the listener and the session read them, so a
// new release or build changes this file only. Macros, so the texts join other literals (u"" ones too).
#pragma once

#define TZE_RELEASE_MAJOR 9
#define TZE_RELEASE_MINOR 2
#define TZE_SERVICE_PACK 6
// The build may set its own number (-DTZE_BUILD_NUMBER=...).
#ifndef TZE_BUILD_NUMBER
#define TZE_BUILD_NUMBER 1271
#endif

// The release number carried in release records, the greeting and the client's release request.
#define TZE_RELEASE_NUMBER 92011
// The oldest instance release this build works with (an older one needs an upgrade of its tables).
#define TZE_RELEASE_LOW 92005

#define TZE_RELEASE_STR_(x) #x
#define TZE_RELEASE_STR(x) TZE_RELEASE_STR_(x)

// "9.2"
#define TZE_RELEASE_TEXT TZE_RELEASE_STR(TZE_RELEASE_MAJOR) "." TZE_RELEASE_STR(TZE_RELEASE_MINOR)
// "Build 1271"
#define TZE_BUILD_TEXT "Build " TZE_RELEASE_STR(TZE_BUILD_NUMBER)
// The what-string of the build: "@(#)QFE-TZE-92-SP6  Build:  9.2.6.1271".
#define TZE_QFE_TEXT                                                                   \
  "@(#)QFE-TZE-" TZE_RELEASE_STR(TZE_RELEASE_MAJOR) TZE_RELEASE_STR(TZE_RELEASE_MINOR) \
  "-SP" TZE_RELEASE_STR(TZE_SERVICE_PACK) "  Build:  " TZE_RELEASE_TEXT                 \
  "." TZE_RELEASE_STR(TZE_SERVICE_PACK) "." TZE_RELEASE_STR(TZE_BUILD_NUMBER)

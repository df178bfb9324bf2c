// tze_locator_files.h: the files a locator's properties name, as clients may give them. A locator given by a client
// (a LocatorInfo text of a location function, a stored locator definition) reads its files inside the server's home
// path only: a name that is absolute, has a ".." part or an environment variable is refused where it enters.
#pragma once

#include "tze/tze_records.h"

extern "C" {

// 1 when the property of this name (letter case aside) names a file or folder: "Ref.File", "DefaultPath",
// "GeocodePath"; else 0.
int TZ_locator_property_names_file(const char* name);

// 1 when value is a relative file or folder name without a ".." part and without an environment variable or a
// drive; else 0 (also for null).
int TZ_locator_file_name_confined(const char* value);

// 0, or TZE_INVALID_PARAM_VALUE when one of the definition's file properties names a file outside the home path
// (TZ_locator_file_name_confined).
int CH_check_locator_files(const _TZ_LocatorRecord* l);

// 1 when the absolute `path` lies inside the folder `within` by its real path: the deepest part of it that exists is
// resolved (links followed), what follows must be plain names; else 0 (also when `within` cannot be resolved). A
// link inside the home path to a file or folder outside it is therefore outside.
int TZ_path_really_inside(const char* within, const char* path);

// The real path of the absolute `path` as TZ_path_really_inside resolves it, into out (size bytes): 1, or 0 when it
// cannot be resolved or does not fit. TZ_real_path_inside: 1 when the real path `real` is the real folder `top` or
// lies inside it. Together they let a caller that checks several paths against one folder resolve each path once.
int TZ_path_real(const char* path, char* out, size_t size);
int TZ_real_path_inside(const char* top, const char* real);

// As CH_check_locator_files, and by real path too: the definition's "DefaultPath" inside home/etc, its "Ref.File"
// inside home/etc/<DefaultPath>, its "GeocodePath" inside home (TZ_path_really_inside). 0 or TZE_INVALID_PARAM_VALUE.
int CH_check_locator_files_in_home(const _TZ_LocatorRecord* l, const char* home);

}  // extern "C"

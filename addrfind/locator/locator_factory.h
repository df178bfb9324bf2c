// locator_factory.h: the locator factories' rule-file handling: the names of every rule file the locator's
// standardisation and match rules draw on, those files copied into memory, and written into the sub-storage
// "Geocode" of a locator storage (where the matching engine then reads them).
#pragma once

#include "locator/match_keys.h"
#include "tableacg/table_acg.h"

extern "C" {

// The distinct names of the files the engine opens for "FileSTN" (and "IntFileSTN" with intersections), then
// "FileMAT" (and "IntFileMAT"), as a new string list. -65, -12, a missing property's -1, the engine's failure.
int get_geocoding_rule_file_list(ZOLK_LIB* lib, int count, LE_PROPERTY** properties, List** names);
// Every rule file copied into a memory file of rules (emptied first). -66 null rules; -1 a file that does not open.
int preserve_geocoding_rules(ZOLK_LIB* lib, int count, LE_PROPERTY** properties, ListOfMemoryFiles* rules);
// The memory files written into storage's "Geocode" under their names. -66 null rules; the first failure.
int write_geocoding_rules(LE_INSTANCE* instance, IStorage* storage, ListOfMemoryFiles* rules);

// The locator-index step of a table locator's define or refresh, on a configuration made for the build: the
// reference tables checked, every part built into a new locator storage, the rule files written into it when they
// are embedded ("EmbedGeocodingRules"). The new storage takes the place of the locator's storage only when all of
// that succeeded and its close wrote it; otherwise it is released unclosed, which discards it and leaves the
// locator's storage, and the index in it, as they were. Then every part is loaded once to prove it. 0 or the first
// failure's code.
int ZOLKLocatorFactory_build_locator_index(LE_INSTANCE* instance, TableACGCfg* cfg, int count,
                                           LE_PROPERTY** properties, ListOfMemoryFiles* rules);

}  // extern "C"

// place_alias.h: place-name alias tables: a database table whose rows map another name of a place (an alias) to the
// address values to use instead. A locator loads its table once (PAT_create, PAT_read) and looks up the place-name
// input before standardising; exactly one matching alias replaces the inputs.
//
// Properties: "PlacenameAlias.Table", "PlacenameAlias.AliasColumn", "PlacenameAlias.AddressColumns" (repeated, in
// input order; an empty value: that input has no column), "PlacenameAlias.WorkspaceString", and the database
// environment's "DBEnv.Library" / "DBEnv.CLSID". Failures are recorded and traced; lookups that find no single
// alias answer -1 without a record. A PAT belongs to one geocoder's thread.
#pragma once

#include <stdint.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_memory.h"
#include "placecore/le_properties.h"

extern "C" {

// One alias, in the PAT's memory pool: Values has one text per address column (null for a column without name).
typedef struct PlacenameAlias {
  char* Name;
  int32_t Ordinal;  // 0 for the first alias of a name in list order, then 1, 2, ...
  char* Values[1];  // NumAddressColumns entries
} PlacenameAlias;

enum { PAT_NAME_SIZE = 256, PAT_PAGE_SIZE = 10 * 1024 };

typedef struct PAT {
  char* WorkspaceString;  // owned
  char Table[PAT_NAME_SIZE];
  char AliasColumn[PAT_NAME_SIZE];
  char** AddressColumns;  // owned property values
  int NumAddressColumns;
  int SizeOfAlias;  // bytes of one PlacenameAlias with NumAddressColumns values
  List* Aliases;    // PlacenameAlias records sorted by name (STRICMP), then ordinal
  MemoryPool* Memory;
  IQueryEngine* QueryEngine;
} PAT;

// The alias table of the properties in *out (not yet read). 0; 1 when "PlacenameAlias.Table" is absent (no table,
// *out null); -65 null out; the failing step's code (*out null). Table and column names must be identifiers.
int PAT_create(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, PAT** out);
// Loads every row and sorts the aliases. 0 or the failing step's code.
int PAT_read(PAT* pat);
// The single alias matching keys[0] (the place name) and the non-empty keys[1..n) against its non-null values:
// *values (owned by the PAT) and *count = NumAddressColumns. -1 when none or more than one match; -65.
int PAT_get_alias(PAT* pat, int n, char** keys, char*** values, int* count);
// 0 when the table, alias column, address columns and workspace of the properties are those of pat, else -1.
int PAT_reusable(PAT* pat, LE_INSTANCE* instance, int count, LE_PROPERTY** properties);
// Null allowed.
void PAT_free(PAT* pat);

}  // extern "C"

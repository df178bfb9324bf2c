// table_storage.h: TableStorage, the compound-file container kept in one database table (IStorage, IStorageImpl):
// rows of (FILEID, SEGID, DATA), one per segment of an entry (SEGID the segment's byte offset in the entry), and the
// container header in rows of FILEID -1, read and written through a query engine of the database environment
// (prepared clauses when it offers them) and an index on FILEID.
//
// A container opened "wb" is written into a table of its own, the storage's table name followed by "_new" (emptied
// or made anew), and its rows replace the storage's only when an explicit IStorage close has written the header:
// through the database environment of this library in one statement (the storage's table, its registration and
// grants stay; a storage without a table gets the new table renamed to its name), through another environment by
// dropping the old table and renaming the new one. A build that fails or is abandoned (released without a close)
// drops its new table; a killed one leaves it behind, to be emptied by the next build; the previous rows stay
// readable either way. Writers of
// one storage follow one another: a container opened "wb" holds the storage's build lock of the environment (a
// session lock of the database) until it is closed or released. "rb" reads the named table itself and counts each
// entry's rows, which bound the size an entry may claim before it is read. Every "wb" reopen of an entry, by name
// or by id, deletes the entry's rows. Rows are inserted through one insert stream kept open until a read, a delete
// or the close.
//
// Results: 0; -1 (a bad mode, a row longer than the segment size, beyond its entry or at another offset than asked,
// a second row for one segment, rows that do not cover an entry, an entry claiming more than its rows hold); -4 (a
// wanted segment row is missing); -12; -65; -66 (a parent or parent file at init, a close after close); the file
// table's, environment's and engine's codes.
#pragma once

#include "booster/file_table.h"
#include "library/af_class_tables.h"
#include "placecore/le_objects.h"

enum {
  TABLE_STORAGE_HEADER_FID = -1,
  TABLESTORAGE_FILEID_IND = 0,
  TABLESTORAGE_SEGID_IND = 1,
  TABLESTORAGE_DATA_IND = 2,
};
#define TABLESTORAGE_FILEID "FILEID"
#define TABLESTORAGE_SEGID "SEGID"

struct TableStorage {
  CO_OBJECT_HEADER header;
  const IStorageVtbl* storage_vtbl;
  const IStorageImplVtbl* impl_vtbl;
  IDBEnv* db_env;
  IQueryEngine* qe;
  LE_BLOB* blob;
  char* name;        // the storage's table
  char* work_table;  // the table rows are read from and written to ("wb": name + "_new")
  FTbl* ftbl;
  IDynamicQE* dyn_qe;
  int32_t dyn_file_id, dyn_seg_id;
  void* dyn_query_params[2];
  int32_t inserting;  // the engine's insert stream is open (rows of this container go through one)
  int32_t* rows;      // "rb": the rows of each entry, by entry id (what bounds its stored size)
  int32_t locked;     // "wb": the storage's build lock is held

  AF_CLASS_MEMBERS(TableStorage, 2);
};

AF_CLASS_DECLARATIONS(TableStorage, IStorage, IStorageImpl)

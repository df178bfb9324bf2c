// booster.h: the reference index ("booster"): Booster, the class that is both the reader (IBooster) and the builder
// (IBoosterCreate) of a paged trie over reference rows, kept as files of one directory of a locator storage; its
// level and page structure, the pages of the reader (RTPage) and of the build (Page, BuildNode), a running search
// (BoosterResult), and the functions the reader, the search, the build and the page store share.
//
// Files (little-endian, index_encoding.h): "Header"; per page a trie file ({PVal, Count, PElt} records, the
// sub-pages' file-id pairs, a trailer of TopLevelCount, sub-page count, extent file id and, for pages of the last
// page level, a local origin), a value file (tail records of the page's leaves, then the nodes' values) and, for
// pages with sub-pages, an extent file of their envelopes. Pages are addressed by file ids in the directory.
//
// Index files are outside input once written: the reader checks every count, offset, node number and sub-page
// position read from them against the page's own sizes before it uses it, and refuses what does not fit with -1.
// Memory: the reader's sub-pages are held in a tree of LRU lists whose root limit is "RuntimeMemoryLimit" (64 MiB by
// default); the build's pages in one whose root limit is "BuildMemoryLimit" (128 MiB by default). An index object
// belongs to one thread's engine instance; its searches are advanced one at a time.
#pragma once

#include <stdint.h>

#include "booster/where_parser.h"
#include "library/af_class_tables.h"
#include "placecore/le_memory.h"
#include "placecore/le_packages.h"

struct Booster;
struct Page;

enum {
  BOOSTER_MAX_LEVEL_COLUMNS = 32,  // columns of one trie level or of the tail
  BOOSTER_TRAILER = 12,            // trie file trailer; 28 with a local origin
  BOOSTER_TRAILER_ORIGIN = 28,
  BOOSTER_NODE_BYTES = 12,
  BOOSTER_RUNTIME_MEMORY_LIMIT = 0x4000000,
  BOOSTER_BUILD_MEMORY_LIMIT = 0x8000000,
  MAX_COND = 8,
};
constexpr int64_t BOOSTER_ORIGIN_UNSET = INT64_MAX;

typedef struct TrieLevel {
  int32_t num_columns;
  int32_t first_col_index;
  int32_t split;       // the subtrees below this level's nodes are sub-pages
  int32_t page_level;  // index in PageLevels
} TrieLevel;

typedef struct PageLevel {
  int32_t is_last;  // pages of it carry a local origin for their shape records
  int32_t num_trie_levels;
  TrieLevel* first_trie_level;
  struct Booster* booster;
} PageLevel;

// A stored trie node: three little-endian int32, used where they lie in the page's memory.
typedef struct TrieNode {
  unsigned char PVal[4], Count[4], PElt[4];
} TrieNode;

// A page of the loaded index. The root page belongs to the Booster; every other one is an element of its parent's
// Sub array, loaded while TrieMem is present.
typedef struct RTPage {
  LRU SubLRU;  // first: the page's entry in its parent's list, and the list of its loaded sub-pages
  int32_t ValueFileId, TrieFileId, ExtentFileId;
  int32_t RootCount, RootFirst;  // the pseudo-node of the top-level nodes
  char* TrieMem;                 // the whole trie file
  int32_t NodeCount;
  char* ValueMem;  // the whole value file, with one NUL after it
  int32_t ValueSize;
  struct RTPage* ParentPage;
  struct RTPage* Sub;
  LE_ENVELOPE* SubExtents;
  int32_t SubCount;
  int32_t Size;  // bytes accounted: value file, trie file, sub-page records
  int64_t LocalOrigin[2];
} RTPage;

// A node of a page being built (an element of its page's TrieMem array).
typedef struct BuildNode {
  char* Value;           // the level's values, NUL after each, in the page's value pool
  int32_t value_length;  // bytes of Value with its NULs
  int32_t D;             // first child, sub-page position, or newest tail offset; -1 for none
  int32_t Next;          // next sibling, -1 at the end
} BuildNode;

// A page of the build. The root page is allocated alone; every other one is an element of its parent's Sub array.
typedef struct Page {
  union {
    LRU lru;         // a page with sub-pages: the list of its sub-pages in memory
    LRUNodeEx node;  // a page of the last page level: its entry in its parent's list
  } SubLRU;          // first: its entry in its parent's list
  PageLevel* Context;
  BuildNode Root;  // Root.D: first top-level node
  ISequentialFile* TrieFile;
  ISequentialFile* ValueFile;
  MemoryArray* TrieMem;  // BuildNode; null while the page is saved out
  MemoryPool* ValueMem;
  MemoryArray* Sub;  // Page
  int32_t TopLevelCount;
  int32_t value_file_id, trie_file_id, extent_file_id;
  LE_ENVELOPE Extent;
  int64_t LocalOrigin[2];
  int32_t generation;  // changes each time the page comes into memory
} Page;

// Where the node of the previous row was found at a level.
typedef struct LastRecordNode {
  Page* page;
  int32_t generation;
  int32_t* link;
} LastRecordNode;

struct Booster {
  CO_OBJECT_HEADER header;
  const IBoosterVtbl* booster_vtbl;
  const IBoosterCreateVtbl* create_vtbl;
  int32_t build_memory_limit;
  PageLevel* PageLevels;
  int32_t NumPageLevels;
  Page* RootPage;
  char* JoinClause;
  int32_t use_last_record_nodes;
  LastRecordNode* last_record_nodes;
  char* field_buffer;
  int32_t field_buffer_size;
  int32_t record_limit;
  int32_t runtime_memory_limit;
  IStorage* Metafile;
  LE_INSTANCE* LeInstance;
  ::TrieLevel* TrieLevel;
  int32_t NumTrieLevels;
  int32_t NumSortColumns;
  List* Tables;
  List* Columns;
  int32_t Tail;
  RTPage* RootRTPage;
  LE_ENVELOPE Extent;
  int32_t ShapeInd;
  LE_COORDREF* Coordref;
  int32_t ShapeType, Is3D, IsMeasured;
  double Falsex, Falsey, Falsez, XYUnits;
  int32_t Precision;
  double IndexXYUnits, ZUnits;
  LE_SHAPE* Shape;  // build: the current row's shape (the query engine's)
  char* Name;
  char* Signature;
  TZ_COLUMN_DEF* ColumnDefs;
  int16_t NumColumns;

  AF_CLASS_MEMBERS(Booster, 2);
};

// One key column of a search.
typedef struct SortColumn {
  ParseNode* conditions[MAX_COND];
  int32_t NumCond;
  int32_t has_not_equal;
  const char** value;  // its entry of Values
} SortColumn;

typedef struct LevelContext {
  SortColumn* first_sort_column;
  int32_t num_columns, split;
  int32_t curr_index;    // among the parent's children; -1 before the first
  int32_t parent_count;  // the parent node's child count
  int32_t parent_first;  // the parent node's first child
} LevelContext;

typedef struct BoosterResult {
  int32_t first_fetch;
  int32_t finished;  // fetch gave -4: it keeps giving it
  const char* CurrTail;
  RTPage* CurrPage;
  Booster* booster;
  const char** Values;
  LE_SHAPE* Shape;
  Parser* parser;
  SortColumn* SortColumns;
  int32_t NumSortColumns;
  LevelContext* TrieLevelCtxt;
  int32_t NumTrieLevels;
  const LE_ENVELOPE* envelope;
} BoosterResult;

AF_CLASS_DECLARATIONS(Booster, IBooster, IBoosterCreate)

// ---- Envelopes (index_files.cpp) ----
void init_extent_envelope(LE_ENVELOPE* envelope);
void update_extent(LE_ENVELOPE* envelope, const LE_ENVELOPE* other);
void update_extent_by_point(LE_ENVELOPE* envelope, double x, double y);
// Touching envelopes intersect; an empty one meets nothing.
int extents_intersect(const LE_ENVELOPE* a, const LE_ENVELOPE* b);

// ---- Levels, Header, shape records, trie files (index_files.cpp) ----
int _Booster_prepare_levels(Booster* index, int num_trie_levels, char** trie_level_strings, const char* tail_string,
                            const char* subtree_split_string);
int _Booster_write_header(Booster* index, IDBEnv* environment);
int _Booster_read_header(Booster* index);
// The shape column (the last column, or none) and the coordinate system of the shape records from Coordref.
int _Booster_prepare_shape_column(Booster* index);
int _Booster_write_shape(Booster* index, const int64_t* local_origin, LE_SHAPE* shape, ISequentialFile* file);
// Decode the record at position, which must end before end: -1 for a record that does not.
int _Booster_decode_shape(Booster* index, const int64_t* local_origin, LE_SHAPE* shape, const char* position,
                          const char* end);
int _Booster_get_shape_extent(Booster* index, const int64_t* local_origin, const char* position, const char* end,
                              LE_ENVELOPE* envelope);
// Reads one whole file of Metafile into new memory (*memory, *size; one NUL after it).
int _Booster_read_page_subset(Booster* index, int32_t file_id, char** memory, int32_t* size);
// Reads and checks a trie file: its records (in *nodes, stored form), top-level count, sub-page count, extent
// file id, the sub-pages' id pairs (host order, in place after the records), the node count, its size and, with
// local_origin, the origin. -1 for a file whose parts do not fit.
int _Booster_load_trie_page(Booster* index, int32_t trie_file_id, char** nodes, int32_t* top_level_count,
                            int32_t* sub_count, int32_t* extent_file_id, int32_t** id_pairs, int32_t* node_count,
                            int32_t* size, int64_t* local_origin);

// ---- Reader (index_reader.cpp) ----
int Booster_load(Booster* index, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, IStorage* storage,
                 const char* name);
int _RTPage_check_load(RTPage* page, Booster* index, const TrieLevel* split_level, RTPage* parent);
int _RTPage_check_load_extents(RTPage* page, IStorage* metafile);
void _RTPage_done(RTPage* page);
void _RTPage_free(RTPage* page);
// The node i of a loaded page, or null outside its records.
const TrieNode* RTPage_node(const RTPage* page, int32_t i);
// The level values of a node: num_columns texts, each within the page's value memory. -1 when they are not.
int RTPage_node_values(const RTPage* page, const TrieNode* node, int32_t num_columns, const char** values);

// ---- Search (index_search.cpp) ----
int Booster_execute(Booster* index, Parser* parser, BoosterResult** result);
int Booster_fetch(Booster* index, BoosterResult* result);
int Booster_get_value(Booster* index, BoosterResult* result, int column, void** value);
int Booster_get_string_value(Booster* index, BoosterResult* result, int column, char* buffer, int size);
void BoosterResult_free(BoosterResult* result);
void BoosterResult_set_envelope(BoosterResult* result, const LE_ENVELOPE* envelope);

// ---- Build and page store (index_build.cpp, build_pages.cpp) ----
int _Booster_init(Booster* index, LE_INSTANCE* instance, const char* name, const char* signature, int num_trie_levels,
                  char** trie_level_strings, int num_tables, char** tables, const char* tail_string,
                  const char* join_clause, const char* subtree_split_string);
int _Booster_create_index(Booster* index, IStorage* storage, IQueryEngine* engine, IDBEnv* environment, int count,
                          LE_PROPERTY** properties);
int _Page_create(Page** page, Booster* index, LRU* owner, PageLevel* level);
int _Page_init(Page* page, Booster* index, LRU* owner, PageLevel* level, int32_t value_file_id, int32_t trie_file_id);
int _Page_get_value_file(Page* page, IStorage* storage, ISequentialFile** file);
int _Page_reload(Page* page, Booster* index, LRU* owner);
int _Booster_save_trie(Booster* index);
void _Page_done(Page* page);
void _Page_free(Page* page);
// The page's sub-page at position i (null outside its Sub array).
Page* Page_sub(Page* page, int32_t i);
BuildNode* Page_node(Page* page, int32_t i);

// index_build.cpp: the build of an index: the level structure and tables given at init, the reference rows read
// once from a query engine and inserted into a trie of sorted sibling lists (starting each level's search where the
// previous row's node was), each row's tail values and shape appended to the page of its leaf, then every page
// saved and the Header written.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "booster/booster.h"
#include "booster/file_table.h"
#include "booster/index_encoding.h"
#include "booster/sub_file.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"

namespace {

// Each value trimmed, NUL-terminated and appended to the row's field buffer. Returns the bytes used.
int fetch_values(Booster* b, IQueryEngine* engine, int first, int count, char* buffer, int size, int* used) {
  // The values are packed back to back, each ending in its NUL: "100" and "A" give "100\0A\0" and
  // a used count of 6. compare_node walks this same layout, and create_new_node copies it whole
  // into the node.
  int pos = 0;
  for (int c = 0; c < count; ++c) {
    const int room = size - pos;
    // Two bytes are the least that can hold one character and its terminator, so a full buffer
    // ends the build with an error instead of cutting a value short.
    if (room < 2) return LE_FAIL(-1, "field buffer holds the level's values");
    int rc = IQueryEngine_get_string_value(engine, static_cast<int16_t>(first + c), buffer + pos, room);
    if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(engine, column, buffer, room)");
    // Puts a terminator at the very end of the buffer, so that Trim and strlen stop inside it even
    // if the engine filled the room completely.
    buffer[size - 1] = 0;
    char* text = buffer + pos;
    Trim(text);
    pos += static_cast<int>(std::strlen(text)) + 1;
  }
  (void)b;
  *used = pos;
  return 0;
}

// Compares column by column, and the first column that differs decides the order. Both sides must
// hold at least num_columns packed strings, since the walk relies on their NULs alone. Rows that
// STRICMP finds equal share one node, which keeps the bytes of the row that created it.
int compare_node(const BuildNode* node, const char* values, int num_columns) {
  const char* a = node->Value;
  const char* v = values;
  for (int c = 0; c < num_columns; ++c) {
    const int cmp = STRICMP(a, v);
    if (cmp != 0) return cmp;
    a += std::strlen(a) + 1;
    v += std::strlen(v) + 1;
  }
  return 0;
}

// Inserts a node in front of whatever *link refers to. The link is the list head or the Next field
// of the preceding sibling, so the start, middle and end of a list need no separate cases. *link
// is written last, so a failure on the way leaves the list as it was.
int create_new_node(Booster* b, int32_t* link, int level, const char* values, int length, Page* page,
                    int32_t* created) {
  void* element = nullptr;
  int index = 0;
  int rc = MemoryArray_new_elt(page->TrieMem, &element, &index);
  void* copy = nullptr;
  if (rc == 0) rc = MemoryPool_new_no_align(page->ValueMem, length, &copy);
  if (rc != 0) return LE_FAIL_CALL(rc, "a node in the page's pools");
  std::memcpy(copy, values, static_cast<size_t>(length));
  auto* n = static_cast<BuildNode*>(element);
  n->Value = static_cast<char*>(copy);
  n->value_length = length;
  n->Next = *link;
  // What D means depends on the level: the head of the child list on an inner level, the position
  // of the sub-page on a split level, and the offset of the newest tail record on the leaf level.
  // -1 stands for an empty list or for no record yet.
  n->D = -1;
  if (b->TrieLevel[level].split) {
    void* sub = nullptr;
    int position = 0;
    rc = MemoryArray_new_elt(page->Sub, &sub, &position);
    // The sub-page belongs to the page level below the node's own. It has no files yet, hence the
    // two invalid file ids.
    if (rc == 0)
      rc = _Page_init(static_cast<Page*>(sub), b, &page->SubLRU.lru, &b->PageLevels[b->TrieLevel[level].page_level + 1],
                      STORAGE_FID_INVALID, STORAGE_FID_INVALID);
    if (rc != 0) return LE_FAIL_CALL(rc, "a sub-page of the split node");
    n = Page_node(page, index);
    n->D = position;
  }
  *link = index;
  *created = index;
  return 0;
}

// Finds or makes the level's node for values in the sibling list at list_link of page.
int find_node(Booster* b, int32_t* list_link, const char* values, int length, int level, Page* page, int32_t* out) {
  // The remembered link is the slot that pointed to the previous row's node, not the node itself,
  // so a new sibling can still be inserted in front of it. It is used only while page and
  // generation both match.
  LastRecordNode& last = b->last_record_nodes[level];
  const bool resume = b->use_last_record_nodes && last.page == page && last.generation == page->generation;
  // The flag is shared by all levels: once one level cannot resume, the deeper ones must also
  // start from the heads of their own lists.
  if (!resume) b->use_last_record_nodes = 0;
  int32_t* link = resume ? last.link : list_link;
  const int num_columns = b->TrieLevel[level].num_columns;
  const int nodes = MemoryArray_get_size(page->TrieMem);
  for (int steps = 0;; ++steps) {
    // The longest legal walk is one look at the remembered node, a restart, a visit to each node
    // of the page and a look at the end of the list. That makes nodes + 1 the highest step a sound
    // list can reach.
    if (steps > nodes + 1) return LE_FAIL(-1, "sibling list without a cycle");
    const int32_t n = *link;
    if (n < 0) break;
    BuildNode* node = Page_node(page, n);
    if (node == nullptr) return LE_FAIL(-1, "sibling within the page");
    const int cmp = compare_node(node, values, num_columns);
    // The flag is left alone here. It is still set only if the remembered node matched at once,
    // which means the row follows the previous row's path so far and the next level may resume
    // too.
    if (cmp == 0) {
      last = LastRecordNode{page, page->generation, link};
      *out = n;
      return 0;
    }
    if (cmp < 0) {
      // The node sorts before the new values, so the walk goes on. The row has left the previous
      // row's path, and the levels below must not resume.
      link = &node->Next;
      b->use_last_record_nodes = 0;
      continue;
    }
    // The remembered node sorts after the new values and the list cannot be walked backwards, so
    // the search restarts at the head. With siblings A, C, E and a previous row at C, a new B
    // meets C first, restarts, passes A and is inserted before C.
    if (b->use_last_record_nodes) {
      b->use_last_record_nodes = 0;
      link = list_link;
      continue;
    }
    break;
  }
  int rc = create_new_node(b, link, level, values, length, page, out);
  if (rc != 0) return rc;
  // After the insertion the same link refers to the new node, so a next row with equal values
  // matches at the first comparison.
  last = LastRecordNode{page, page->generation, link};
  return 0;
}

// Widens an envelope by a shape's, and sets an unset local origin from the widened envelope's lower left.
int update_extent_and_local_origin(Booster* b, LE_ENVELOPE* envelope, int64_t* origin, LE_SHAPE* shape) {
  // A missing or nil shape widens nothing and leaves an unset origin unset.
  if (shape == nullptr || LE_shape_is_nil(shape)) return 0;
  LE_ENVELOPE e{};
  int rc = LE_shape_get_extent(shape, 0, &e);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_get_extent(shape, 0, &envelope)");
  update_extent(envelope, &e);
  // The origin is fixed by the first shape that counts and stays put when the envelope grows
  // later, because tail records already written to the page used it. With Falsex 0, 100 units and
  // minx 12.34, it becomes 1234.
  if (origin != nullptr && origin[0] == BOOSTER_ORIGIN_UNSET) {
    const double x = (envelope->minx - b->Falsex) * b->IndexXYUnits + 0.5;
    const double y = (envelope->miny - b->Falsey) * b->IndexXYUnits + 0.5;
    // Written as a negated range test so that NaN is refused as well. Converting a double outside
    // the 64-bit range to an integer would be undefined.
    if (!(x > -9.2e18 && x < 9.2e18 && y > -9.2e18 && y < 9.2e18))
      return LE_FAIL(-1, "origin within the integer range");
    origin[0] = static_cast<int64_t>(x);
    origin[1] = static_cast<int64_t>(y);
  }
  return 0;
}

// Appends one record to the page's value file: the offset of the leaf's previous record, then the
// tail columns in order. The records of a leaf thus form a chain from newest to oldest. If the
// first record lies at 0 and takes 6 bytes, it starts with -1, and a second one for the same leaf
// at 6 starts with 0.
int process_tail(Booster* b, IQueryEngine* engine, Page* page, BuildNode* leaf) {
  ISequentialFile* file = nullptr;
  int rc = _Page_get_value_file(page, b->Metafile, &file);
  if (rc != 0) return rc;
  int32_t offset = 0;
  rc = _ISequentialFile_get_size(file, &offset);
  if (rc == 0) rc = _write_long(file, leaf->D);
  const int columns = ListGetCount(b->Columns);
  for (int c = b->Tail; rc == 0 && c < columns; ++c) {
    // The shape was already taken from the engine for this row by build_trie, which also set the
    // page's origin, so it is written from there and not fetched as text.
    if (c == b->ShapeInd) {
      rc = _Booster_write_shape(b, page->LocalOrigin, b->Shape, file);
      continue;
    }
    rc = IQueryEngine_get_string_value(engine, static_cast<int16_t>(c), b->field_buffer, b->field_buffer_size);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(engine, column, field_buffer, size)");
    if (rc == 0) {
      b->field_buffer[b->field_buffer_size - 1] = 0;
      rc = _write_string(file, Trim(b->field_buffer));
    }
  }
  // The leaf moves to the new record only once all of it is written, so after a failure it still
  // refers to the last complete one.
  if (rc == 0) leaf->D = offset;
  addrfind::release(file);
  return rc != 0 ? LE_FAIL_CALL(rc, "append the row's tail record") : 0;
}

// Gets everything ready that build_trie relies on: limits, resume slots, root page, running query,
// column definitions and a field buffer large enough for any level. The caller must have set
// Metafile, and the query is left executed but with no row fetched.
int prepare_index_build(Booster* b, IQueryEngine* engine, int count, LE_PROPERTY** properties) {
  b->build_memory_limit = BOOSTER_BUILD_MEMORY_LIMIT;
  int rc = LE_get_single_long_property(count, properties, "BuildMemoryLimit", &b->build_memory_limit);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_single_long_property(BuildMemoryLimit)");
  if (b->build_memory_limit < 1) b->build_memory_limit = INT_MAX;
  b->record_limit = INT_MAX;
  char value[LE_MAX_PROP_VALUE + 1];
  if (_LE_get_single_property(count, properties, "LoxRecordLimit", value) == 0) {
    char* end = nullptr;
    const long limit = std::strtol(value, &end, 10);
    // Without the property there is no practical limit. "250" gives 250, while text without a
    // leading number or a negative value gives 0, so that no row is indexed.
    b->record_limit = (end == value || limit < 0) ? 0 : (limit > INT_MAX ? INT_MAX : static_cast<int32_t>(limit));
  }
  // Zeroed slots hold a null page, which matches no real page.
  b->last_record_nodes =
      static_cast<LastRecordNode*>(std::calloc(static_cast<size_t>(b->NumTrieLevels), sizeof(LastRecordNode)));
  if (b->last_record_nodes == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(last_record_nodes)");
  rc = IQueryEngine_init(engine, b->LeInstance, ListGetCount(b->Tables),
                         reinterpret_cast<char**>(ListGetList(b->Tables)), ListGetCount(b->Columns),
                         reinterpret_cast<char**>(ListGetList(b->Columns)), count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_init(engine, tables, columns)");
  // The version has to be chosen before the query is selected and executed below. An engine
  // without the version interface goes on without one.
  if (_LE_get_single_property(count, properties, "RD.WksKDSVersion", value) == 0) {
    IVersionCtl* version = addrfind::query<IVersionCtl>(engine, &IID_IVersionCtl);
    if (version != nullptr) {
      rc = IVersionCtl_set_state_by_version_name(version, value);
      addrfind::release(version);
      if (rc != 0) return LE_FAIL_INFO(LE_CANNOT_SELECT_NAMED_VERSION, "set_state_by_version_name(version)", value);
    }
  }
  rc = _Page_create(&b->RootPage, b, nullptr, &b->PageLevels[0]);
  if (rc != 0) return rc;
  rc = IQueryEngine_select(engine, b->JoinClause != nullptr ? b->JoinClause : "");
  if (rc == 0) rc = IQueryEngine_execute(engine);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_select(engine, JoinClause) and execute");
  int16_t n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  rc = IQueryEngine_describe(engine, &n, &defs);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_describe(engine, &count, &definitions)");
  // The definitions are looked up by column number from here on, so their count must agree with
  // the column list.
  if (n != ListGetCount(b->Columns)) rc = LE_FAIL(-1, "a definition for every column");
  if (rc == 0) {
    b->ColumnDefs = static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(TZ_COLUMN_DEF)));
    if (b->ColumnDefs == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(ColumnDefs)");
  }
  if (rc == 0) {
    std::memcpy(b->ColumnDefs, defs, sizeof(TZ_COLUMN_DEF) * static_cast<size_t>(n));
    b->NumColumns = n;
    rc = IQueryEngine_get_shape_parameters(engine, &b->ShapeType, b->Coordref, &b->Is3D, &b->IsMeasured);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_get_shape_parameters(engine, ...)");
  }
  // The engine's definitions are freed on success and failure alike, which is why the steps above
  // record rc instead of returning.
  IQueryEngine_free_descriptions(engine, defs);
  if (rc != 0) return rc;
  if ((b->ShapeType & 1) == 0) b->IsMeasured = 0;
  b->ShapeType &= 0xFF;
  rc = _Booster_prepare_shape_column(b);
  if (rc != 0) return rc;
  // The room one level's values take (and, one at a time, each tail value), in bytes of the UTF-8 the engine
  // gives: a text column's size counts characters (up to four bytes each), a wide one's 16-bit units (up to three);
  // no stored string is longer than INDEX_STRING_MAX.
  int size = 256;
  // A text column of size 40 needs 161 bytes, a wide one 121 and other types 32. The 64-bit
  // arithmetic keeps a huge declared size from overflowing before it is capped.
  auto room = [](const TZ_COLUMN_DEF& d) {
    const int64_t bytes = d.tze_type == 5 ? 4 * int64_t(d.size) + 1 : d.tze_type == 14 ? 3 * int64_t(d.size) + 1 : 32;
    const int64_t most = INDEX_STRING_MAX;
    return static_cast<int>(bytes < 1 ? 1 : bytes > most ? most : bytes);
  };
  // A level's values sit in the buffer together, so their rooms add up, whereas tail values use it
  // one at a time and only the largest counts. Two text columns of size 40 in one level need 322
  // bytes; a tail text column of size 100 raises that to 401.
  for (int j = 0; j < b->NumTrieLevels; ++j) {
    int sum = 0;
    for (int c = 0; c < b->TrieLevel[j].num_columns; ++c)
      sum += room(b->ColumnDefs[b->TrieLevel[j].first_col_index + c]);
    if (sum > size) size = sum;
  }
  for (int c = b->Tail; c < b->NumColumns; ++c)
    if (room(b->ColumnDefs[c]) > size) size = room(b->ColumnDefs[c]);
  char* grown = static_cast<char*>(std::realloc(b->field_buffer, static_cast<size_t>(size)));
  if (grown == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "realloc(field_buffer)");
  b->field_buffer = grown;
  b->field_buffer_size = size;
  return 0;
}

// Takes each row from the root page down to its leaf and then appends its tail record. An empty
// result leaves an empty trie and counts as success.
int build_trie(Booster* b, IQueryEngine* engine, IStepProgressor* progressor, ITrackCancel* tracker) {
  Page* root = b->RootPage;
  root->Root.D = -1;
  b->use_last_record_nodes = 0;
  int rc = IQueryEngine_fetch(engine);
  if (rc == LE_FINISHED) return 0;
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_fetch(engine)");
  for (int32_t rows = 0;; ++rows) {
    // "LoxRecordLimit" N indexes exactly N rows.
    if (rows >= b->record_limit) return 0;
    if (b->ShapeInd >= 0) {
      void* shape = nullptr;
      if (IQueryEngine_get_value(engine, static_cast<int16_t>(b->ShapeInd), &shape) != 0 || shape == nullptr) {
        // A row whose shape cannot be had is indexed with a nil shape.
        if (b->Shape == nullptr) return LE_FAIL(LE_INVALID_VALUE, "a shape for the first row");
        rc = LE_shape_make_nil(b->Shape);
        if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_make_nil(Shape)");
      } else {
        b->Shape = static_cast<LE_SHAPE*>(shape);
      }
      rc = update_extent_and_local_origin(b, &b->Extent, nullptr, b->Shape);
      if (rc != 0) return rc;
    }
    Page* page = root;
    int32_t* link = &root->Root.D;
    // Tail records go to pages of the last page level, so the root needs an origin of its own only
    // when it is that level.
    if (root->Context->is_last) {
      rc = update_extent_and_local_origin(b, &root->Extent, root->LocalOrigin, b->Shape);
      if (rc != 0) return rc;
    }
    int32_t node = -1;
    for (int level = 0; level < b->NumTrieLevels; ++level) {
      const TrieLevel& L = b->TrieLevel[level];
      int used = 0;
      rc = fetch_values(b, engine, L.first_col_index, L.num_columns, b->field_buffer, b->field_buffer_size, &used);
      if (rc == 0) rc = find_node(b, link, b->field_buffer, used, level, page, &node);
      if (rc != 0) return rc;
      BuildNode* n = Page_node(page, node);
      if (!L.split) {
        // Without a split the children stay in the same page, and the node's D is the head of
        // their list. With a split the search moves to the sub-page and starts at its Root.D.
        link = &n->D;
        continue;
      }
      Page* sub = Page_sub(page, n->D);
      if (sub == nullptr) return LE_FAIL(-1, "sub-page of the split node");
      // A sub-page whose node memory is gone has to be loaded again before its list can be
      // searched or extended.
      if (sub->TrieMem == nullptr) {
        rc = _Page_reload(sub, b, &page->SubLRU.lru);
        if (rc != 0) return rc;
      }
      // Must come before process_tail, which writes the shape with the page's origin.
      rc = update_extent_and_local_origin(b, &sub->Extent, sub->Context->is_last ? sub->LocalOrigin : nullptr,
                                          b->ShapeInd >= 0 ? b->Shape : nullptr);
      if (rc != 0) return rc;
      page = sub;
      link = &sub->Root.D;
    }
    if (node < 0) return LE_FAIL(-1, "a leaf node for the row");
    rc = process_tail(b, engine, page, Page_node(page, node));
    if (rc != 0) return rc;
    // Progress and cancellation are looked at after every 1000 rows, and cancellation only when
    // there is a progressor.
    if (progressor != nullptr && (rows + 1) % 1000 == 0) {
      char text[1024];
      std::snprintf(text, sizeof text, LE_get_res_str(7), rows + 1);
      LE_IStepProgressor_put_message(progressor, text);
      if (tracker != nullptr) {
        int32_t go_on = 1;
        ITrackCancel_query_continue(tracker, &go_on);
        if (go_on == 0) return LE_FAIL(LE_OPERATION_CANCELLED, "the build goes on");
      }
    }
    // Set again after each row, since find_node clears it as soon as a row leaves the path of the
    // one before. Input sorted like the trie therefore finds its shared upper levels in one
    // comparison each.
    b->use_last_record_nodes = 1;
    rc = IQueryEngine_fetch(engine);
    if (rc == LE_FINISHED) return 0;
    if (rc != 0) {
      LE_set_error(rc, "");
      if (*LE_get_ok_to_fail_flag_ptr() == 0) le_trace(__FILE__, __LINE__, LE_TRACE_TRY, "rc == TZ_FINISHED", 0, "");
      return rc;
    }
  }
}

}  // namespace

int _Booster_init(Booster* b, LE_INSTANCE* instance, const char* name, const char* signature, int num_trie_levels,
                  char** trie_level_strings, int num_tables, char** tables, const char* tail_string,
                  const char* join_clause, const char* subtree_split_string) {
  if (name == nullptr || name[0] == 0 || std::strlen(name) >= 255) return LE_FAIL(-1, "a name of 1 to 254 characters");
  // Columns marks an initialised index. It is set early, so a call that fails later on cannot be
  // repeated on the same object.
  if (b->Columns != nullptr) return LE_FAIL(-1, "index not initialised yet");
  b->LeInstance = instance;
  b->Name = strdup(name);
  b->JoinClause = strdup(join_clause != nullptr ? join_clause : "");
  b->Signature = strdup(signature != nullptr ? signature : "");
  b->Columns = StrListNew(0);
  if (b->Name == nullptr || b->JoinClause == nullptr || b->Signature == nullptr || b->Columns == nullptr)
    return LE_FAIL(LE_OUT_OF_MEMORY, "copies of the texts");
  int rc = _Booster_prepare_levels(b, num_trie_levels, trie_level_strings, tail_string, subtree_split_string);
  if (rc != 0) return rc;
  List* all = StrListNew(0);
  if (all == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  for (int i = 0; i < num_tables && rc == 0; ++i)
    if (StrListAdd(all, tables[i]) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(tables)");
  if (rc == 0) {
    // Several columns may name the same table, and the engine is given the reduced list.
    b->Tables = ListReturnUniques(all);
    if (b->Tables == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "ListReturnUniques(tables)");
  }
  ListDelete(all);
  if (rc != 0) return rc;
  rc = LE_coordref_create(instance, &b->Coordref);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &Coordref)");
  init_extent_envelope(&b->Extent);
  // -1 means no shape column; build_trie then skips all shape handling.
  b->ShapeInd = -1;
  return 0;
}

// Runs the build in its required order: prepare, insert all rows, save the pages, write the
// header. Each step runs only if the one before succeeded, so a failed or cancelled build gets no
// header.
int _Booster_create_index(Booster* b, IStorage* storage, IQueryEngine* engine, IDBEnv* environment, int count,
                          LE_PROPERTY** properties) {
  if (storage == nullptr || engine == nullptr) return LE_FAIL(LE_INVALID_VALUE, "storage && query engine");
  // Metafile is set before any work starts, so an object whose build failed is refused here on a
  // second try.
  if (b->Columns == nullptr || b->Metafile != nullptr || b->RootPage != nullptr)
    return LE_FAIL(-1, "index initialised and not built yet");
  // The index keeps its own reference to the storage, and it is not given back here even when the
  // build fails.
  IStorage_add_ref(storage);
  b->Metafile = storage;
  int rc = prepare_index_build(b, engine, count, properties);
  if (rc != 0) return rc;
  ITrackCancel* tracker = nullptr;
  IStepProgressor* progressor = nullptr;
  LE_instance_get_step_progressor(b->LeInstance, &tracker, &progressor);
  if (progressor != nullptr) IStepProgressor_operation9(progressor);
  rc = build_trie(b, engine, progressor, tracker);
  if (rc == 0) {
    if (progressor != nullptr) LE_IStepProgressor_put_message(progressor, LE_get_res_str(5));
    rc = _Booster_save_trie(b);
  }
  if (rc == 0) {
    if (progressor != nullptr) LE_IStepProgressor_put_message(progressor, LE_get_res_str(6));
    rc = _Booster_write_header(b, environment);
  }
  if (progressor != nullptr) IStepProgressor_operation9(progressor);
  addrfind::release(progressor);
  addrfind::release(tracker);
  return rc;
}

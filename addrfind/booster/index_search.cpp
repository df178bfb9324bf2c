// index_search.cpp: a search over a loaded index: the conditions of a parsed where clause registered on the key
// columns, the walk of the trie level by level with a three-valued evaluation that lets OR span levels, the halving
// lookup of a lone "=" conjunct, sub-trees skipped by their envelopes, and the tail records of every leaf reached;
// the values of the current row are pointers into the pages' memory.
#include <cstring>

#include "booster/booster.h"
#include "booster/index_encoding.h"

namespace {

enum { kFound = 0, kNone = 1 };

// ---- Evaluation of conditions (fields of ParseNode) ----

struct State {
  bool decided;
  bool value;
};

State eval_params(const ParseNode* n) {
  if (n->BoolOp.Op == kwd_OR) {
    if (n->Truth != 0) return {true, true};
    const bool decided = n->Evaluated == 3;
    return {decided, !decided};
  }
  const bool value = n->Truth == n->Evaluated;
  const bool decided = (n->Evaluated != n->Truth && n->Evaluated != 0) || (n->Evaluated == 3 && n->Truth == 3);
  return {decided, value};
}

bool propagate(ParseNode* n, bool truth, int side) {
  n->Evaluated |= side;
  if (truth) n->Truth |= side;
  const State s = eval_params(n);
  if (!s.decided || n->Conjunct || n->Parent == nullptr) return s.value;
  return propagate(n->Parent, s.value, n->Side);
}

bool try_condition(ParseNode* c, const char* value) {
  const int cmp = STRICMP(value, c->Cond.Right);
  c->Truth = c->Cond.OpType == ctEqual ? (cmp == 0) : (cmp != 0);
  if (c->Conjunct || c->Parent == nullptr) return c->Truth != 0;
  return propagate(c->Parent, c->Truth != 0, c->Side);
}

void propagate_undo(ParseNode* n, int side) {
  if ((n->Evaluated & side) == 0) return;
  const State before = eval_params(n);
  n->Truth &= ~side;
  n->Evaluated &= ~side;
  const State after = eval_params(n);
  const bool changed = before.decided != after.decided || before.value != after.value;
  if (changed && !n->Conjunct && n->Parent != nullptr) propagate_undo(n->Parent, n->Side);
}

void undo_condition(ParseNode* c) {
  if (c->Conjunct || c->Parent == nullptr) return;
  propagate_undo(c->Parent, c->Side);
}

// ---- Levels ----

RTPage** level_pages(BoosterResult* r) { return reinterpret_cast<RTPage**>(r->TrieLevelCtxt + r->NumTrieLevels); }

void undo_level(BoosterResult* r, const LevelContext& L) {
  for (int32_t c = 0; c < L.num_columns; ++c) {
    SortColumn& sc = L.first_sort_column[c];
    for (int32_t i = sc.NumCond; i-- > 0;) undo_condition(sc.conditions[i]);
  }
  (void)r;
}

// The current node of level i.
const TrieNode* current(BoosterResult* r, int i) {
  const LevelContext& L = r->TrieLevelCtxt[i];
  return RTPage_node(level_pages(r)[i], L.parent_first + L.curr_index);
}

// 0 when the candidate's sub-tree may hold rows within the search envelope.
int spatial_check(BoosterResult* r, int i, const TrieNode* node) {
  const LevelContext& L = r->TrieLevelCtxt[i];
  if (r->envelope == nullptr || !L.split) return 0;
  RTPage* page = level_pages(r)[i];
  // A failure to read the envelopes makes the candidate count as outside (it stays recorded).
  if (_RTPage_check_load_extents(page, r->booster->Metafile) != 0) return -1;
  const int32_t sub = trie_int(node->PElt);
  if (sub < 0 || sub >= page->SubCount) return -1;
  return extents_intersect(&page->SubExtents[sub], r->envelope) ? 0 : -1;
}

// Finds a node among the candidates whose first value equals the condition's text (siblings are sorted).
int find_value(BoosterResult* r, int i, const char* wanted, int32_t* position) {
  const LevelContext& L = r->TrieLevelCtxt[i];
  RTPage* page = level_pages(r)[i];
  int32_t low = 0, high = L.parent_count - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const TrieNode* node = RTPage_node(page, L.parent_first + mid);
    if (node == nullptr) return LE_FAIL(-1, "node within its page");
    const char* value = nullptr;
    int rc = RTPage_node_values(page, node, 1, &value);
    if (rc != 0) return rc;
    const int cmp = STRICMP(value, wanted);
    if (cmp == 0) {
      *position = mid;
      return kFound;
    }
    if (cmp < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return kNone;
}

// The level's next candidate that can still satisfy the clause: kFound, kNone, or a failure.
int sublevel_next(BoosterResult* r, int i) {
  LevelContext& L = r->TrieLevelCtxt[i];
  RTPage* page = level_pages(r)[i];
  if (L.curr_index >= L.parent_count) return kNone;
  SortColumn& first = *L.first_sort_column;
  if (L.num_columns == 1 && first.NumCond == 1 && !first.has_not_equal && first.conditions[0]->Conjunct) {
    if (L.curr_index >= 0) return kNone;
    int32_t position = -1;
    int rc = find_value(r, i, first.conditions[0]->Cond.Right, &position);
    if (rc != kFound) return rc;
    L.curr_index = position;
    const TrieNode* node = RTPage_node(page, L.parent_first + position);
    return spatial_check(r, i, node) == 0 ? kFound : kNone;
  }
  bool has_conditions = false;
  for (int32_t c = 0; c < L.num_columns; ++c) has_conditions = has_conditions || L.first_sort_column[c].NumCond > 0;
  for (;;) {
    ++L.curr_index;
    if (L.curr_index >= L.parent_count) {
      // The level gives no more: its conditions no longer count for the ORs above it.
      undo_level(r, L);
      return kNone;
    }
    const TrieNode* node = RTPage_node(page, L.parent_first + L.curr_index);
    if (node == nullptr) return LE_FAIL(-1, "candidate within its page");
    undo_level(r, L);
    if (has_conditions) {
      const char* values[BOOSTER_MAX_LEVEL_COLUMNS];
      int rc = RTPage_node_values(page, node, L.num_columns, values);
      if (rc != 0) return rc;
      bool keep = true;
      for (int32_t c = 0; c < L.num_columns && keep; ++c) {
        SortColumn& sc = L.first_sort_column[c];
        for (int32_t k = 0; k < sc.NumCond && keep; ++k) keep = try_condition(sc.conditions[k], values[c]);
      }
      if (!keep) continue;
    }
    if (spatial_check(r, i, node) == 0) return kFound;
  }
}

// Sets level i's candidates to the children of level i - 1's current node (a sub-page's top level after a split).
int enter_level(BoosterResult* r, int i) {
  LevelContext& L = r->TrieLevelCtxt[i];
  L.curr_index = -1;
  if (i == 0) {
    RTPage* root = r->booster->RootRTPage;
    level_pages(r)[0] = root;
    L.parent_count = root->RootCount;
    L.parent_first = root->RootFirst;
    return 0;
  }
  RTPage* above = level_pages(r)[i - 1];
  const TrieNode* node = current(r, i - 1);
  if (node == nullptr) return LE_FAIL(-1, "current node within its page");
  if (r->TrieLevelCtxt[i - 1].split) {
    const int32_t sub = trie_int(node->PElt);
    if (sub < 0 || sub >= above->SubCount) return LE_FAIL(-1, "sub-page position within the page");
    RTPage* page = &above->Sub[sub];
    int rc = _RTPage_check_load(page, r->booster, &r->booster->TrieLevel[i - 1], above);
    if (rc != 0) return rc;
    level_pages(r)[i] = page;
    L.parent_count = page->RootCount;
    L.parent_first = page->RootFirst;
    return 0;
  }
  const int32_t count = trie_int(node->Count), first = trie_int(node->PElt);
  if (count < 0 || first < 0 || static_cast<int64_t>(first) + count > above->NodeCount)
    return LE_FAIL(-1, "children within the page");
  level_pages(r)[i] = above;
  L.parent_count = count;
  L.parent_first = first;
  return 0;
}

// The values of the current row: every level's node values, then the tail columns from the tail record.
int finalize_fetch(BoosterResult* r) {
  Booster* b = r->booster;
  for (int i = 0; i < r->NumTrieLevels; ++i) {
    const TrieNode* node = current(r, i);
    if (node == nullptr) return LE_FAIL(-1, "current node within its page");
    int rc = RTPage_node_values(level_pages(r)[i], node, b->TrieLevel[i].num_columns,
                                r->Values + b->TrieLevel[i].first_col_index);
    if (rc != 0) return rc;
  }
  const RTPage* leaf = level_pages(r)[r->NumTrieLevels - 1];
  const char* end = leaf->ValueMem + leaf->ValueSize;
  const char* p = r->CurrTail + 4;
  const int columns = ListGetCount(b->Columns);
  for (int c = b->Tail; c < columns; ++c) {
    if (p >= end) return LE_FAIL(-1, "tail values within the value file");
    r->Values[c] = p;
    if (c == b->ShapeInd) break;
    p += std::strlen(p) + 1;
  }
  return 0;
}

// 0 with a row, kNone when the leaf's chain is used up, or a failure.
int tail_walk(BoosterResult* r) {
  const RTPage* leaf = level_pages(r)[r->NumTrieLevels - 1];
  int32_t p;
  if (r->CurrTail == nullptr) {
    const TrieNode* node = current(r, r->NumTrieLevels - 1);
    if (node == nullptr) return LE_FAIL(-1, "leaf within its page");
    p = trie_int(node->PElt);
    if (p < 0) return LE_FAIL(-1, "a leaf holds a tail record");  // every leaf was made by a row
  } else {
    p = trie_int(reinterpret_cast<const unsigned char*>(r->CurrTail));
    // Older records lie before newer ones: a chain that does not go back is refused, so it always ends.
    if (p >= 0 && p >= r->CurrTail - leaf->ValueMem) return LE_FAIL(-1, "older tail record before the newer");
  }
  while (p >= 0) {
    if (p > leaf->ValueSize - 4) return LE_FAIL(-1, "tail record within the value file");
    r->CurrTail = leaf->ValueMem + p;
    int rc = finalize_fetch(r);
    if (rc != 0) return rc;
    if (r->envelope == nullptr) return kFound;
    LE_ENVELOPE shape{};
    rc = _Booster_get_shape_extent(r->booster, leaf->LocalOrigin, r->Values[r->booster->ShapeInd],
                                   leaf->ValueMem + leaf->ValueSize, &shape);
    if (rc != 0) return rc;
    if (extents_intersect(&shape, r->envelope)) return kFound;
    const int32_t older = trie_int(reinterpret_cast<const unsigned char*>(r->CurrTail));
    if (older >= 0 && older >= p) return LE_FAIL(-1, "older tail record before the newer");
    p = older;
  }
  r->CurrTail = nullptr;
  return kNone;
}

int register_node(Parser*, ParseNode* node, void* parameter) {
  node->Truth = node->Evaluated = 0;  // a tree searched before starts afresh
  if (node->kind != PARSE_NODE_COND) return 0;
  auto* r = static_cast<BoosterResult*>(parameter);
  int index = -1;
  ListFind(r->booster->Columns, node->Cond.Left, 1, &index);
  if (index < 0 || index >= r->NumSortColumns) return LE_FAIL(-1, "ind >= 0 && ind < self->NumSortColumns");
  SortColumn& sc = r->SortColumns[index];
  if (sc.NumCond >= MAX_COND) return LE_FAIL(-1, "sc->NumCond <= MAX_COND");
  sc.conditions[sc.NumCond++] = node;
  if (node->Cond.OpType == ctNotEqual) {
    sc.has_not_equal = 1;
  } else if (node->Cond.OpType != ctEqual) {
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "comparison is = or <>",
                        "only \"=\" and \"<>\" comparison operators supported by index search");
  }
  return 0;
}

}  // namespace

void BoosterResult_free(BoosterResult* r) {
  if (r == nullptr) return;
  LE_shape_free(r->Shape);
  std::free(r->Values);
  std::free(r->SortColumns);
  std::free(r->TrieLevelCtxt);
  std::free(r);
}

void BoosterResult_set_envelope(BoosterResult* r, const LE_ENVELOPE* envelope) {
  // Without a shape column nothing can be tested against an envelope: it is ignored.
  if (r != nullptr) r->envelope = r->booster->ShapeInd >= 0 ? envelope : nullptr;
}

int Booster_execute(Booster* b, Parser* parser, BoosterResult** result) {
  if (result == nullptr) return LE_FAIL(-1, "br");
  *result = nullptr;
  if (b->RootRTPage == nullptr || b->RootRTPage->TrieMem == nullptr) return LE_FAIL(-1, "index loaded");
  auto* r = static_cast<BoosterResult*>(std::calloc(1, sizeof(BoosterResult)));
  if (r == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(BoosterResult)");
  r->booster = b;
  int rc = LE_shape_create(b->LeInstance, b->Coordref, &r->Shape);
  if (rc != 0) {
    BoosterResult_free(r);
    return LE_FAIL_CALL(rc, "LE_shape_create(LeInstance, Coordref, &Shape)");
  }
  const int columns = ListGetCount(b->Columns);
  r->Values = static_cast<const char**>(std::calloc(static_cast<size_t>(columns) + 1, sizeof(char*)));
  r->NumSortColumns = b->NumSortColumns;
  r->SortColumns =
      static_cast<SortColumn*>(std::calloc(static_cast<size_t>(b->NumSortColumns) + 1, sizeof(SortColumn)));
  r->NumTrieLevels = b->NumTrieLevels;
  // The level contexts, then one page pointer per level.
  r->TrieLevelCtxt = static_cast<LevelContext*>(
      std::calloc(1, (sizeof(LevelContext) + sizeof(RTPage*)) * static_cast<size_t>(b->NumTrieLevels)));
  if (r->Values == nullptr || r->SortColumns == nullptr || r->TrieLevelCtxt == nullptr) {
    BoosterResult_free(r);
    return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(result arrays)");
  }
  for (int32_t c = 0; c < b->NumSortColumns; ++c) r->SortColumns[c].value = &r->Values[c];
  for (int i = 0; i < b->NumTrieLevels; ++i) {
    LevelContext& L = r->TrieLevelCtxt[i];
    L.num_columns = b->TrieLevel[i].num_columns;
    L.split = b->TrieLevel[i].split;
    L.first_sort_column = &r->SortColumns[b->TrieLevel[i].first_col_index];
    L.curr_index = -1;
  }
  r->first_fetch = 1;
  r->CurrPage = b->RootRTPage;
  r->parser = parser;
  if (parser != nullptr) {
    rc = Parser_register_nodes(parser, register_node, r);
    if (rc != 0) {
      BoosterResult_free(r);
      return rc;
    }
  }
  rc = enter_level(r, 0);
  if (rc != 0) {
    BoosterResult_free(r);
    return rc;
  }
  *result = r;
  return 0;
}

int Booster_fetch(Booster*, BoosterResult* r) {
  if (r == nullptr || r->finished) return LE_FINISHED;
  const int levels = r->NumTrieLevels;
  int k;
  if (r->first_fetch) {
    r->first_fetch = 0;
    k = 1;
  } else {
    int rc = tail_walk(r);
    if (rc != kNone) return rc;
    k = levels;
  }
  for (;;) {
    // Climb from level k: the first level above it that gives another node.
    for (;;) {
      if (k < levels) r->TrieLevelCtxt[k].curr_index = -1;
      --k;
      if (k < 0) {
        r->finished = 1;
        return LE_FINISHED;
      }
      int rc = sublevel_next(r, k);
      if (rc < 0) return rc;
      if (rc == kFound) break;
    }
    // Descend: each level below takes its first candidate, or the climb starts again from it.
    bool complete = true;
    for (int i = k + 1; i < levels; ++i) {
      int rc = enter_level(r, i);
      if (rc == 0) rc = sublevel_next(r, i);
      if (rc < 0) return rc;
      if (rc == kNone) {
        k = i;
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    r->CurrTail = nullptr;
    r->CurrPage = level_pages(r)[levels - 1];
    int rc = tail_walk(r);
    if (rc != kNone) return rc;
    k = levels;
  }
}

int Booster_get_value(Booster* b, BoosterResult* r, int column, void** value) {
  if (value == nullptr) return LE_FAIL(LE_INVALID_POINTER, "value != NULL");
  *value = nullptr;
  if (r == nullptr || r->CurrTail == nullptr) return LE_FAIL(-1, "a current row");
  if (column < 0 || column >= ListGetCount(b->Columns)) return LE_FAIL(LE_INVALID_VALUE, "column of the index");
  if (column == b->ShapeInd) {
    const RTPage* leaf = level_pages(r)[r->NumTrieLevels - 1];
    int rc = _Booster_decode_shape(b, leaf->LocalOrigin, r->Shape, r->Values[column], leaf->ValueMem + leaf->ValueSize);
    if (rc != 0) return rc;
    *value = r->Shape;
    return 0;
  }
  *value = const_cast<char*>(r->Values[column]);
  return 0;
}

int Booster_get_string_value(Booster* b, BoosterResult* r, int column, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return LE_FAIL(LE_INVALID_VALUE, "buffer of size 1 at least");
  buffer[0] = 0;
  if (column == b->ShapeInd) return 0;  // a shape has no text
  void* value = nullptr;
  int rc = Booster_get_value(b, r, column, &value);
  if (rc != 0) return rc;
  estrncpy(buffer, static_cast<const char*>(value), size);
  return 0;
}

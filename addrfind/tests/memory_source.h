// memory_source.h: a row source for index builds in unit tests: an IQueryEngine over rows the test holds (texts
// per column, and an optional last column of line shapes given as points), with the column definitions and shape
// parameters an index build asks for. It answers IQueryEngine (and, through dynamic(), the prepared clauses of
// IDynamicQE) and counts its own references.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_packages.h"
#include "placecore/le_text.h"

namespace addrfind_test {

struct SourceRow {
  std::vector<std::string> values;  // one per text column
  std::vector<LE_POINT> line;       // the shape (empty: nil), when the source has a shape column
};

// Coordinates of the sources' shapes: false origin (-1000, -1000), 1000 units per metre.
constexpr double kFalseX = -1000, kFalseY = -1000, kUnits = 1000;

class MemorySource {
 public:
  MemorySource(LE_INSTANCE* inst, std::vector<std::string> columns, bool shapes)
      : inst_(inst), names_(std::move(columns)), shapes_(shapes) {
    object_.vtbl = &kVtbl;
    object_.self = this;
  }
  ~MemorySource() {
    LE_shape_free(shape_);
    LE_coordref_free(coordref_);
  }
  IQueryEngine* engine() { return reinterpret_cast<IQueryEngine*>(&object_); }
  std::vector<SourceRow> rows;
  int fetch_fails_at = -1;  // row number whose fetch fails (-1: none)
  int string_size = 60;     // declared size of the text columns
  int selects = 0;
  std::string last_where;
  int batch_starts = 0, batch_finishes = 0;

  // The prepared-clause side: the clauses registered (the value pointers kept, as an engine keeps them), the ids
  // selected, and the text values the bound parameters held at each select.
  struct Clause {
    std::string id, where;
    std::vector<LE_INPUT_DESC> descs;
    std::vector<void*> values;
  };
  IDynamicQE* dynamic() { return reinterpret_cast<IDynamicQE*>(&dynamic_); }
  std::vector<Clause> clauses;
  std::vector<std::string> selected_ids;
  std::vector<std::vector<std::string>> selected_values;

 private:
  struct Object {
    const IQueryEngineVtbl* vtbl;
    MemorySource* self;
  };
  static MemorySource* S(IQueryEngine* e) { return reinterpret_cast<Object*>(e)->self; }
  static int qi(IQueryEngine*, const GUID*, void** out) {
    *out = nullptr;
    return -1;
  }
  static int ref(IQueryEngine*) { return 0; }
  static int init(IQueryEngine*, LE_INSTANCE*, int, char**, int, char**, int, LE_PROPERTY**) { return 0; }
  static int update_properties(IQueryEngine*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; }
  static int select(IQueryEngine* e, const char* where) {
    S(e)->selects++;
    S(e)->last_where = where != nullptr ? where : "";
    return 0;
  }
  static int insert(IQueryEngine*) { return LE_NOT_IMPLEMENTED; }
  static int update(IQueryEngine*, const char*) { return LE_NOT_IMPLEMENTED; }
  static int execute(IQueryEngine* e) {
    S(e)->position_ = -1;
    return 0;
  }
  static int describe(IQueryEngine* e, int16_t* count, TZ_COLUMN_DEF** defs) {
    MemorySource* s = S(e);
    const size_t n = s->names_.size() + (s->shapes_ ? 1 : 0);
    *defs = static_cast<TZ_COLUMN_DEF*>(std::calloc(n, sizeof(TZ_COLUMN_DEF)));
    for (size_t i = 0; i < s->names_.size(); ++i) {
      estrncpy((*defs)[i].column_name, s->names_[i].c_str(), 32);
      (*defs)[i].tze_type = 5;
      (*defs)[i].size = s->string_size;
      (*defs)[i].nulls_allowed = 1;
      (*defs)[i].row_id_type = 3;
    }
    if (s->shapes_) {
      estrncpy((*defs)[n - 1].column_name, "SHAPE", 32);
      (*defs)[n - 1].tze_type = 8;
    }
    *count = static_cast<int16_t>(n);
    return 0;
  }
  static int free_descriptions(IQueryEngine*, TZ_COLUMN_DEF* defs) {
    std::free(defs);
    return 0;
  }
  static int shape_parameters(IQueryEngine* e, int32_t* type, LE_COORDREF* coordref, int32_t* z, int32_t* m) {
    *type = S(e)->shapes_ ? 2 : 0;
    *z = *m = 0;
    return coordref != nullptr ? LE_coordref_set_xy(coordref, kFalseX, kFalseY, kUnits) : 0;
  }
  static int fetch(IQueryEngine* e) {
    MemorySource* s = S(e);
    ++s->position_;
    if (s->position_ == s->fetch_fails_at) return -51;
    return s->position_ < static_cast<int>(s->rows.size()) ? 0 : LE_FINISHED;
  }
  static int get_value(IQueryEngine* e, int16_t column, void** value) {
    MemorySource* s = S(e);
    const SourceRow& r = s->rows[static_cast<size_t>(s->position_)];
    if (!s->shapes_ || column != static_cast<int16_t>(s->names_.size())) {
      *value = const_cast<char*>(r.values[static_cast<size_t>(column)].c_str());
      return 0;
    }
    if (s->coordref_ == nullptr && (LE_coordref_create(s->inst_, &s->coordref_) != 0 ||
                                    LE_coordref_set_xy(s->coordref_, kFalseX, kFalseY, kUnits) != 0))
      return -1;
    if (s->shape_ == nullptr && LE_shape_create(s->inst_, s->coordref_, &s->shape_) != 0) return -1;
    if (r.line.empty()) {
      LE_shape_make_nil(s->shape_);
    } else {
      const int32_t first = 0;
      if (LE_shape_generate_line(static_cast<int32_t>(r.line.size()), 1, &first, r.line.data(), nullptr, nullptr,
                                 s->shape_) != 0)
        return -1;
    }
    *value = s->shape_;
    return 0;
  }
  static int get_string_value(IQueryEngine* e, int16_t column, char* buffer, int size) {
    MemorySource* s = S(e);
    estrncpy(buffer, s->rows[static_cast<size_t>(s->position_)].values[static_cast<size_t>(column)].c_str(), size);
    return 0;
  }
  static int set_value(IQueryEngine*, int16_t, void*) { return LE_NOT_IMPLEMENTED; }
  static int close(IQueryEngine*) { return 0; }
  static int batch_start(IQueryEngine* e) { return ++S(e)->batch_starts, 0; }
  static int batch_finish(IQueryEngine* e) { return ++S(e)->batch_finishes, 0; }

  struct DynObject {
    const IDynamicQEVtbl* vtbl;
    MemorySource* self;
  };
  static MemorySource* D(IDynamicQE* d) { return reinterpret_cast<DynObject*>(d)->self; }
  static int dqi(IDynamicQE*, const GUID*, void** out) {
    *out = nullptr;
    return -1;
  }
  static int dref(IDynamicQE*) { return 0; }
  static int register_clause(IDynamicQE* d, const char* id, const char* where, int count, const LE_INPUT_DESC* descs,
                             void** values) {
    // As the database would: markers are the '?' outside literals, and their count must be the parameters'.
    int markers = 0;
    bool literal = false;
    for (const char* p = where; *p != '\0'; ++p) {
      if (*p == '\'') literal = !literal;  // a doubled quote inside a literal leaves it and enters it again
      if (*p == '?' && !literal) ++markers;
    }
    if (markers != count) return -51;
    Clause c{id, where, {}, {}};
    for (int i = 0; i < count; ++i) {
      c.descs.push_back(descs[i]);
      c.values.push_back(values[i]);
    }
    D(d)->clauses.push_back(c);
    return 0;
  }
  // 1 for an id not registered, as an engine answers.
  static int select_by_clause_id(IDynamicQE* d, const char* id) {
    MemorySource* s = D(d);
    for (const Clause& c : s->clauses) {
      if (STRICMP(c.id.c_str(), id) != 0) continue;
      s->selected_ids.push_back(id);
      std::vector<std::string> values;
      for (size_t i = 0; i < c.values.size(); ++i)
        values.push_back(c.descs[i].tze_type == 5 ? static_cast<const char*>(c.values[i]) : "(not text)");
      s->selected_values.push_back(values);
      s->selects++;
      s->last_where = c.where;
      return 0;
    }
    return 1;
  }
  static constexpr IDynamicQEVtbl kDynVtbl = {nullptr, nullptr, dqi, dref, dref, register_clause, select_by_clause_id};
  static constexpr IQueryEngineVtbl kVtbl = {nullptr,
                                             nullptr,
                                             qi,
                                             ref,
                                             ref,
                                             init,
                                             update_properties,
                                             select,
                                             insert,
                                             update,
                                             execute,
                                             describe,
                                             free_descriptions,
                                             shape_parameters,
                                             fetch,
                                             get_value,
                                             get_string_value,
                                             set_value,
                                             close,
                                             batch_start,
                                             batch_finish};

  LE_INSTANCE* inst_;
  std::vector<std::string> names_;
  bool shapes_;
  Object object_{};
  DynObject dynamic_{&kDynVtbl, this};
  int position_ = -1;
  LE_SHAPE* shape_ = nullptr;
  LE_COORDREF* coordref_ = nullptr;
};

}  // namespace addrfind_test

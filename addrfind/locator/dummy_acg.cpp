// dummy_acg.cpp: DummyACG, the candidate generator without reference data: every query offers the one candidate
// "0" with an empty shape, then the end.
#include "library/af_class_tables.h"
#include "placecore/le_packages.h"

struct DummyACG {
  CO_OBJECT_HEADER header;
  const IACGVtbl* iacg;
  // Whether the current query's one candidate was handed out.
  int32_t candidate_given;

  AF_CLASS_MEMBERS(DummyACG, 1);
};

namespace {

DummyACG* self_of(IACG* p) { return addrfind::object_of<DummyACG, 0>(p); }

int init(IACG*, LE_INSTANCE*, void*, IStorage*, int, LE_PROPERTY**) { return 0; }

int get_shape_parameters(IACG*, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d, int32_t* is_measured) {
  if (shape_type == nullptr || coordref == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape_type, coordref, is_3d, is_measured != NULL");
  *shape_type = 0;
  *is_3d = 0;
  *is_measured = 0;
  return 0;
}

int return_candidate_len(IACG*, int32_t, int16_t* length) {
  if (length == nullptr) return LE_FAIL(LE_INVALID_POINTER, "length != NULL");
  *length = 1;
  return 0;
}

int query(IACG* p, int32_t, void*, void*) {
  self_of(p)->candidate_given = 0;
  return 0;
}

// One candidate per query, then the end: a generator that never ends would fill every matcher's list.
int get_next_candidate(IACG* p, char** candidate) {
  if (candidate == nullptr) return LE_FAIL(LE_INVALID_POINTER, "candidate != NULL");
  DummyACG* self = self_of(p);
  if (self->candidate_given) {
    *candidate = nullptr;
    return LE_FINISHED;
  }
  self->candidate_given = 1;
  static char text[] = "0";
  *candidate = text;
  return 0;
}

int get_candidate_parameters(IACG*, const char* candidate, LE_SHAPE* shape, int32_t* reference_id, int32_t* at_end) {
  if (candidate == nullptr) return LE_FAIL(LE_INVALID_VALUE, "candidate != NULL");
  if (shape == nullptr || reference_id == nullptr || at_end == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape, reference_id, at_end != NULL");
  int rc = LE_shape_make_nil(shape);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_make_nil(shape)");
  *reference_id = 1;
  *at_end = 0;
  return 0;
}

int nothing(IACG*) { return 0; }
int nothing_props(IACG*, LE_INSTANCE*, int, LE_PROPERTY**) { return 0; }

const IACGVtbl kIACG = {AF_FORWARDERS(DummyACG, IACG, 0),
                        init,
                        get_shape_parameters,
                        return_candidate_len,
                        query,
                        get_next_candidate,
                        get_candidate_parameters,
                        nothing,
                        nothing_props,
                        nothing_props,
                        nothing,
                        nothing,
                        nothing};

}  // namespace

const addrfind::ClassInterfaces<1> kInterfaces = {{&IID_IACG}, {&kIACG}};
AF_CLASS_INTERFACES(DummyACG, kInterfaces)
int DummyACG::done(void*) { return 0; }

extern "C" {
AF_CLASS_DECLARATIONS(DummyACG, IACG)
}
// With the factory's row (C++ linkage, as classes.def declares it).
AF_CLASS_FUNCTIONS(DummyACG, IACG)

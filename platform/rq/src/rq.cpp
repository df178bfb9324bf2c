// rq.cpp: coordinate systems and transformations of librq over PROJ 9.
// Everything a handle answers is worked out once at creation, so handles hold no PROJ object and can cross
// threads; transformations hold one and stay with the thread (and its PROJ context) that made them.
// PROJ is opened on first use (see proj_api), so a process that never meets a coordinate system does not load
// it and the forty-odd libraries it brings.
#include "rq/rq.h"

#include <dlfcn.h>
#include <proj.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

struct RqCoordSys {
  std::string source;  // the text PROJ read (what transformations are rebuilt from)
  std::string text;    // normalised text: "EPSG:n" or one-line WKT2
  int32_t epsg = 0;
  int geographic = 0;
  std::string unit_name;
  RqUnit unit{};  // unit.name points into unit_name
};

struct RqTransform {
  PJ_CONTEXT* ctx = nullptr;
  PJ* op = nullptr;
};

namespace {

// The PROJ functions librq calls, resolved from the library at first use.
#define RQ_PROJ_FUNCTIONS(X)                                                                                    \
  X(proj_context_create)                                                                                         \
  X(proj_context_destroy)                                                                                        \
  X(proj_log_level)                                                                                              \
  X(proj_create)                                                                                                 \
  X(proj_clone)                                                                                                  \
  X(proj_destroy)                                                                                                \
  X(proj_is_crs)                                                                                                 \
  X(proj_get_type)                                                                                               \
  X(proj_get_id_auth_name)                                                                                       \
  X(proj_get_id_code)                                                                                            \
  X(proj_identify)                                                                                               \
  X(proj_list_get_count)                                                                                         \
  X(proj_list_get)                                                                                               \
  X(proj_list_destroy)                                                                                           \
  X(proj_int_list_destroy)                                                                                       \
  X(proj_get_source_crs)                                                                                         \
  X(proj_crs_get_sub_crs)                                                                                        \
  X(proj_crs_get_coordinate_system)                                                                              \
  X(proj_cs_get_axis_info)                                                                                       \
  X(proj_as_wkt)                                                                                                 \
  X(proj_create_crs_to_crs)                                                                                      \
  X(proj_normalize_for_visualization)                                                                            \
  X(proj_errno_reset)                                                                                            \
  X(proj_trans_generic)

struct ProjApi {
#define RQ_PROJ_MEMBER(name) decltype(&::name) name = nullptr;
  RQ_PROJ_FUNCTIONS(RQ_PROJ_MEMBER)
#undef RQ_PROJ_MEMBER
};

// Set once by proj_api; every caller reached it through proj_api (call_once orders the two).
const ProjApi* proj_lib = nullptr;

// Opens PROJ and resolves the table once for the process; null (after one line on stderr naming the library)
// when the library or one of its functions cannot be had. The library stays open for the process's life, as
// thread contexts are destroyed as late as thread exit.

const ProjApi* proj_api() {
  static ProjApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(RQ_PROJ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      std::fprintf(stderr, "librq: cannot load %s: %s\n", RQ_PROJ_SONAME, why ? why : "unknown error");
      return;
    }
#define RQ_PROJ_RESOLVE(name)                                                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));                                            \
  if (!api.name) {                                                                                               \
    std::fprintf(stderr, "librq: %s lacks %s\n", RQ_PROJ_SONAME, #name);                                         \
    dlclose(lib);                                                                                                \
    return;                                                                                                      \
  }
    RQ_PROJ_FUNCTIONS(RQ_PROJ_RESOLVE)
#undef RQ_PROJ_RESOLVE
    proj_lib = &api;
  });
  return proj_lib;
}

// The calling thread's PROJ context, made on first use and destroyed when the thread ends.
struct ThreadContext {
  PJ_CONTEXT* ctx = nullptr;
  ThreadContext() {
    if (!proj_api()) return;
    ctx = proj_lib->proj_context_create();
    if (ctx) proj_lib->proj_log_level(ctx, PJ_LOG_NONE);
  }
  ~ThreadContext() {
    if (ctx) proj_lib->proj_context_destroy(ctx);
  }
};

PJ_CONTEXT* thread_context() {
  thread_local ThreadContext tc;
  return tc.ctx;
}

// Destroys a PJ at scope end.
struct PjHolder {
  PJ* p;
  explicit PjHolder(PJ* pj) : p(pj) {}
  ~PjHolder() {
    if (p) proj_lib->proj_destroy(p);
  }
  PjHolder(const PjHolder&) = delete;
  PjHolder& operator=(const PjHolder&) = delete;
};

int32_t epsg_of_id(const PJ* obj) {
  const char* auth = proj_lib->proj_get_id_auth_name(obj, 0);
  const char* code = proj_lib->proj_get_id_code(obj, 0);
  if (auth && code && std::strcmp(auth, "EPSG") == 0) {
    char* end = nullptr;
    long v = std::strtol(code, &end, 10);
    if (end && *end == '\0' && v > 0 && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  return 0;
}

// The EPSG code of a CRS: its own identifier, else PROJ's identification at full confidence.
int32_t find_epsg(PJ_CONTEXT* ctx, const PJ* crs) {
  int32_t code = epsg_of_id(crs);
  if (code != 0) return code;
  int* confidence = nullptr;
  PJ_OBJ_LIST* list = proj_lib->proj_identify(ctx, crs, "EPSG", nullptr, &confidence);
  if (list) {
    int n = proj_lib->proj_list_get_count(list);
    for (int i = 0; i < n && code == 0; ++i) {
      if (confidence[i] < 100) continue;
      PjHolder cand(proj_lib->proj_list_get(ctx, list, i));
      if (cand.p) code = epsg_of_id(cand.p);
    }
    proj_lib->proj_list_destroy(list);
  }
  proj_lib->proj_int_list_destroy(confidence);
  return code;
}

// The CRS whose axes carry the x/y coordinates: the horizontal part of a compound CRS, the source of a
// bound CRS.
PJ* horizontal_crs(PJ_CONTEXT* ctx, const PJ* crs) {
  PJ_TYPE type = proj_lib->proj_get_type(crs);
  if (type == PJ_TYPE_BOUND_CRS) {
    PjHolder src(proj_lib->proj_get_source_crs(ctx, crs));
    return src.p ? horizontal_crs(ctx, src.p) : nullptr;
  }
  if (type == PJ_TYPE_COMPOUND_CRS) {
    PjHolder sub(proj_lib->proj_crs_get_sub_crs(ctx, crs, 0));
    return sub.p ? horizontal_crs(ctx, sub.p) : nullptr;
  }
  return proj_lib->proj_clone(ctx, crs);
}

int fill_kind_and_unit(PJ_CONTEXT* ctx, const PJ* crs, RqCoordSys* cs) {
  PjHolder horiz(horizontal_crs(ctx, crs));
  if (!horiz.p) return RQ_UNKNOWN_CS;
  PJ_TYPE type = proj_lib->proj_get_type(horiz.p);
  cs->geographic = (type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS) ? 1 : 0;
  PjHolder axes(proj_lib->proj_crs_get_coordinate_system(ctx, horiz.p));
  if (!axes.p) return RQ_UNKNOWN_CS;
  double factor = 0.0;
  const char* unit_name = nullptr;
  if (!proj_lib->proj_cs_get_axis_info(ctx, axes.p, 0, nullptr, nullptr, nullptr, &factor, &unit_name, nullptr,
                                       nullptr))
    return RQ_UNKNOWN_CS;
  cs->unit_name = unit_name ? unit_name : "";
  cs->unit.name = cs->unit_name.c_str();
  cs->unit.factor = factor;
  cs->unit.kind = cs->geographic ? RQ_UNIT_ANGULAR : RQ_UNIT_LINEAR;
  return RQ_OK;
}

int make_cs(const char* text, RqCoordSys** out) {
  if (!proj_api()) return RQ_UNKNOWN_CS;
  PJ_CONTEXT* ctx = thread_context();
  if (!ctx) return RQ_NO_MEMORY;
  PjHolder crs(proj_lib->proj_create(ctx, text));
  if (!crs.p || !proj_lib->proj_is_crs(crs.p)) return RQ_UNKNOWN_CS;
  RqCoordSys* cs = new (std::nothrow) RqCoordSys;
  if (!cs) return RQ_NO_MEMORY;
  try {
    cs->source = text;
    int rc = fill_kind_and_unit(ctx, crs.p, cs);
    if (rc != RQ_OK) {
      delete cs;
      return rc;
    }
    cs->epsg = find_epsg(ctx, crs.p);
    if (cs->epsg != 0) {
      cs->text = "EPSG:" + std::to_string(cs->epsg);
    } else {
      const char* options[] = {"MULTILINE=NO", nullptr};
      const char* wkt = proj_lib->proj_as_wkt(ctx, crs.p, PJ_WKT2_2019, options);
      if (!wkt) {
        delete cs;
        return RQ_UNKNOWN_CS;
      }
      cs->text = wkt;
    }
  } catch (const std::bad_alloc&) {
    delete cs;
    return RQ_NO_MEMORY;
  }
  // the unit name must point into this object's own string
  cs->unit.name = cs->unit_name.c_str();
  *out = cs;
  return RQ_OK;
}

// What a text made, kept for the process: a handle holds nothing of PROJ, so one made from the same text is a copy.
// Reading a text (PROJ's database searched for the system and its EPSG code) costs more than a whole request that
// brings a shape under it (a reverse locate's point). Texts that fail are not kept; the store is bounded.
struct MadeSystems {
  std::mutex mutex;
  std::unordered_map<std::string, RqCoordSys> by_text;  // guarded by mutex
};
constexpr size_t kMadeSystemsLimit = 256;

MadeSystems& made_systems() {
  static MadeSystems* made = new MadeSystems;  // never destroyed: a thread may still ask while the process ends
  return *made;
}

int copy_cs(const RqCoordSys& from, RqCoordSys** out) {
  RqCoordSys* cs = new (std::nothrow) RqCoordSys;
  if (!cs) return RQ_NO_MEMORY;
  try {
    *cs = from;
  } catch (const std::bad_alloc&) {
    delete cs;
    return RQ_NO_MEMORY;
  }
  cs->unit.name = cs->unit_name.c_str();
  *out = cs;
  return RQ_OK;
}

int made_cs(const char* text, RqCoordSys** out) {
  MadeSystems& made = made_systems();
  try {
    const std::string key = text;
    {
      std::lock_guard<std::mutex> lock(made.mutex);
      auto found = made.by_text.find(key);
      if (found != made.by_text.end()) return copy_cs(found->second, out);
    }
    int rc = make_cs(text, out);
    if (rc != RQ_OK) return rc;
    std::lock_guard<std::mutex> lock(made.mutex);
    if (made.by_text.size() < kMadeSystemsLimit) {
      auto kept = made.by_text.emplace(key, **out).first;
      kept->second.unit.name = kept->second.unit_name.c_str();
    }
    return RQ_OK;
  } catch (const std::bad_alloc&) {
    // Kept or not, a handle made is the caller's.
    return *out != nullptr ? RQ_OK : RQ_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

int rq_cs_from_text(const char* text, RqCoordSys** cs) {
  if (!cs) return RQ_INVALID_ARGUMENT;
  *cs = nullptr;
  if (!text || *text == '\0') return RQ_INVALID_ARGUMENT;
  return made_cs(text, cs);
}

int rq_cs_from_epsg(int32_t code, RqCoordSys** cs) {
  if (!cs) return RQ_INVALID_ARGUMENT;
  *cs = nullptr;
  if (code < 1) return RQ_INVALID_ARGUMENT;
  char text[32];
  std::snprintf(text, sizeof text, "EPSG:%d", static_cast<int>(code));
  return make_cs(text, cs);
}

int rq_cs_to_text(const RqCoordSys* cs, char* buffer, size_t size) {
  if (!cs || !buffer || size < cs->text.size() + 1) return RQ_INVALID_ARGUMENT;
  std::memcpy(buffer, cs->text.c_str(), cs->text.size() + 1);
  return RQ_OK;
}

size_t rq_cs_text_length(const RqCoordSys* cs) { return cs ? cs->text.size() : 0; }

int32_t rq_cs_epsg(const RqCoordSys* cs) { return cs ? cs->epsg : 0; }

void rq_cs_free(RqCoordSys* cs) { delete cs; }

int rq_geogcs_p(const RqCoordSys* cs) { return cs && cs->geographic ? 1 : 0; }

const RqUnit* rq_geogcs_unit(const RqCoordSys* cs) { return cs && cs->geographic ? &cs->unit : nullptr; }

const RqUnit* rq_projcs_unit(const RqCoordSys* cs) { return cs && !cs->geographic ? &cs->unit : nullptr; }

double rq_unit_factor(const RqUnit* unit) { return unit ? unit->factor : 0.0; }

int rq_transform_create(const RqCoordSys* src, const RqCoordSys* dst, RqTransform** t) {
  if (!t) return RQ_INVALID_ARGUMENT;
  *t = nullptr;
  if (!src || !dst) return RQ_INVALID_ARGUMENT;
  if (!proj_api()) return RQ_TRANSFORM_FAILED;
  PJ_CONTEXT* ctx = thread_context();
  if (!ctx) return RQ_NO_MEMORY;
  PjHolder op(proj_lib->proj_create_crs_to_crs(ctx, src->source.c_str(), dst->source.c_str(), nullptr));
  if (!op.p) return RQ_TRANSFORM_FAILED;
  PJ* xy = proj_lib->proj_normalize_for_visualization(ctx, op.p);
  if (!xy) return RQ_TRANSFORM_FAILED;
  RqTransform* tr = new (std::nothrow) RqTransform;
  if (!tr) {
    proj_lib->proj_destroy(xy);
    return RQ_NO_MEMORY;
  }
  tr->ctx = ctx;
  tr->op = xy;
  *t = tr;
  return RQ_OK;
}

int rq_transform(RqTransform* t, int32_t count, double* x, double* y, double* z) {
  if (!t || count < 0 || (count > 0 && (!x || !y))) return RQ_INVALID_ARGUMENT;
  if (t->ctx != thread_context()) return RQ_INVALID_ARGUMENT;
  if (count == 0) return RQ_OK;
  proj_lib->proj_errno_reset(t->op);
  size_t n = static_cast<size_t>(count);
  size_t done = proj_lib->proj_trans_generic(t->op, PJ_FWD, x, sizeof(double), n, y, sizeof(double), n, z,
                                             z ? sizeof(double) : 0, z ? n : 0, nullptr, 0, 0);
  if (done != n) return RQ_TRANSFORM_FAILED;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return RQ_TRANSFORM_FAILED;
  }
  return RQ_OK;
}

void rq_transform_free(RqTransform* t) {
  if (!t) return;
  if (t->op) proj_lib->proj_destroy(t->op);
  delete t;
}

}  // extern "C"

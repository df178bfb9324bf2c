// locators.cpp: locator handles and the per-instance cache, the locate wrappers, the default batch loop, reverse
// locating and the factory operations on stored locators.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le_internal.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "tze/tze_string.h"

namespace {

using placecore::release;

// Teardown shared by normal freeing and by half-built handles. release has to cope with null,
// because a locator without the reverse interface, or one that failed to instantiate, arrives here
// with empty fields. It does not unlink the handle, so the caller must take it off any list first.
void free_handle(LE_LOCATOR_HANDLE* h) {
  release(h->reverse_locator);
  release(h->locator);
  std::free(h);
}

// The reference file the properties name, as it stands now (nothing named: all zero; a file that cannot be read:
// named, with no identity, which never equals one that could).
LE_LOCATOR_SOURCE source_of(int count, LE_PROPERTY** properties) {
  LE_LOCATOR_SOURCE src{};
  char file[LE_MAX_PROP_VALUE + 1] = "", folder[LE_MAX_PROP_VALUE + 1] = "";
  // No Ref.File, or an empty one, leaves the struct all zero with named at 0, so two requests
  // without a reference file compare as the same source and can share a locator.
  if (_LE_get_single_property(count, properties, "Ref.File", file) != 0 || file[0] == 0) return src;
  src.named = 1;
  if (_LE_get_single_property(count, properties, "DefaultPath", folder) != 0) folder[0] = 0;
  // DefaultPath is put in front of relative names only: folder "/data" with file "ref.dat" gives
  // "/data/ref.dat", while "/x/ref.dat" is used as it stands.
  const std::string path = folder[0] != 0 && file[0] != '/' ? std::string(folder) + "/" + file : std::string(file);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return src;
  src.device = uint64_t(st.st_dev);
  src.inode = uint64_t(st.st_ino);
  src.size = int64_t(st.st_size);
  // Seconds and nanoseconds are folded into one number so that a single comparison covers both: 5
  // s and 20 ns become 5000000020.
  src.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The status change time catches a rewrite that keeps the size and has its modification time set
  // back. It also moves on a mere permission change, which costs a rebuild but never a stale
  // answer.
  src.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return src;
}

// Equality of every field is not enough: a file that could not be read leaves named at 1 and inode
// at 0 on both sides, and the last condition makes such a pair unequal. The effect is that a
// locator built while its file was unreadable is replaced at the next caching request that reaches
// this check.
bool same_source(const LE_LOCATOR_SOURCE& a, const LE_LOCATOR_SOURCE& b) {
  return a.named == b.named && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns && (a.named == 0 || a.inode != 0);
}

// Takes a cached handle out of the cache for good: freed now when no call holds it, else kept, unanswered, until the
// last call holding it is done (or the instance ends).
void retire(LE_INSTANCE* instance, LE_LOCATOR_HANDLE* handle) {
  // Walking the links rather than the handles lets the head be removed like any other entry. A
  // handle that is not in the cache falls through untouched.
  for (LE_LOCATOR_HANDLE** link = &instance->locator_cache; *link != nullptr; link = &(*link)->next) {
    if (*link == handle) {
      *link = handle->next;
      if (handle->users <= 0) {
        free_handle(handle);
        return;
      }
      // From here next threads the retired list, no longer the cache, so a loop over the cache
      // must read next before it calls retire.
      handle->next = instance->retired_locators;
      instance->retired_locators = handle;
      return;
    }
  }
}

// Every cached locator of the instance: a stored locator was defined, changed or deleted through it.
void retire_all(LE_INSTANCE* instance) {
  while (instance->locator_cache != nullptr) retire(instance, instance->locator_cache);
}

// Searches the cache, newest first, for a locator of the same class that accepts the properties,
// and otherwise builds one. With caching the handle comes back counted in users and is given back
// with LE_locator_done. Without caching it is on no list and its count stays 0, so only
// LE_free_locator disposes of it. On failure past the argument checks *handle is null.
int make_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, LE_LOCATOR_HANDLE** handle, bool caching) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  if (handle == nullptr) return LE_FAIL(LE_INVALID_POINTER, "handle != NULL");
  *handle = nullptr;
  GUID clsid{};
  int rc = LE_get_guid_property(count, properties, "Locator.CLSID", &clsid);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_guid_property(Locator.CLSID)");
  // Taken before the locator is built. If the file changes while ILocate_init reads it, the handle
  // carries the older identity, and the next request sees a difference and builds again; taken
  // afterwards, the change would go unnoticed.
  const LE_LOCATOR_SOURCE source = source_of(count, properties);
  if (caching) {
    for (LE_LOCATOR_HANDLE* h = instance->locator_cache, *next = nullptr; h != nullptr; h = next) {
      // Saved first because retire may free h or move it to another list, where its next leads
      // elsewhere.
      next = h->next;
      if (!CO_guid_equal(&h->clsid, &clsid)) continue;
      // A stored locator checks its definition here (another session may have refreshed, renamed or deleted it, or
      // revoked the right to read it): one that changed is let go and built again below.
      const int reuse = ILocate_reusable(h->locator, instance, count, properties);
      if (reuse == LE_LOCATOR_OUTDATED) {
        retire(instance, h);
        continue;
      }
      // Any other refusal concerns this request only: the locator stays cached for later callers
      // and the search goes on to the next one.
      if (reuse != 0) continue;
      // Built from a reference file that has been written anew since: never answered from again.
      if (!same_source(h->source, source)) {
        retire(instance, h);
        continue;
      }
      // The first reusable locator takes the properties; when it refuses them a new one is made instead.
      if (ILocate_set_property(h->locator, instance, count, properties) == 0) {
        ++h->users;
        *handle = h;
        return 0;
      }
      break;
    }
  }
  // Zeroed memory matters here: the failure paths below pass the handle to free_handle while one
  // or both interface pointers may still be unset.
  auto* h = static_cast<LE_LOCATOR_HANDLE*>(std::calloc(1, sizeof(LE_LOCATOR_HANDLE)));
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(LE_LOCATOR_HANDLE)");
  rc = LE_instantiate_locator(instance, count, properties, &h->locator);
  if (rc != 0) {
    free_handle(h);
    return LE_FAIL_CALL(rc, "LE_instantiate_locator(instance, count, properties, &locator)");
  }
  // The result is not checked because the reverse interface is optional. A null reverse_locator is
  // what later makes the reverse calls answer LE_NOT_IMPLEMENTED.
  ILocate_query_interface(h->locator, &IID_IReverseLocate, reinterpret_cast<void**>(&h->reverse_locator));
  rc = ILocate_init(h->locator, instance, count, properties);
  if (rc != 0) {
    free_handle(h);
    return LE_FAIL_CALL(rc, "ILocate_init(locator, instance, count, properties)");
  }
  h->clsid = clsid;
  h->owner = instance;
  h->source = source;
  // Linked in only after ILocate_init has succeeded, so the cache never holds a half-built
  // locator. The count starts at 1 for the call that asked.
  if (caching) {
    h->users = 1;
    h->next = instance->locator_cache;
    instance->locator_cache = h;
  }
  *handle = h;
  return 0;
}

int invalid_handle() { return LE_FAIL(LE_INVALID_LOCATOR_HANDLE, "handle != NULL"); }

// Factory of the properties as interface iid; the caller releases it.
int factory_as(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, ILocatorFactory2** factory2) {
  *factory2 = nullptr;
  ILocatorFactory* factory = nullptr;
  int rc = LE_instantiate_factory(instance, count, properties, &factory);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_instantiate_factory(instance, count, properties, &factory)");
  // The queried interface carries a reference of its own, so the first one can be released right
  // after. A factory without the second interface leaves *factory2 null and is still a success.
  ILocatorFactory_query_interface(factory, &IID_ILocatorFactory2, reinterpret_cast<void**>(factory2));
  release(factory);
  return 0;
}

// op(factory2) on the second interface of the properties' factory: 0 when the factory has none, else op's code
// (recorded with step).
template <class Op>
int run_factory2(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* step, Op&& op) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  ILocatorFactory2* f2 = nullptr;
  int rc = factory_as(instance, count, properties, &f2);
  // Success with a null f2 means that the factory does not offer the operation: op is not run and
  // the caller gets 0, so 0 alone does not prove that anything was done.
  if (rc != 0 || f2 == nullptr) return rc;
  rc = op(f2);
  release(f2);
  if (rc != 0) return LE_FAIL_CALL(rc, step);
  return 0;
}

using FactoryOp = int (*)(ILocatorFactory*, LE_INSTANCE*, int, LE_PROPERTY**, const char*);

// Shared path of define, delete and refresh. The factory is made first, so a request whose factory
// cannot be made leaves the cache alone. Once it exists the cache is emptied before op runs, and
// stays empty even when op fails; that costs rebuilds only. Handles still held by calls move to
// the retired list and stay usable.
int run_factory(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name, FactoryOp op,
                const char* step) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  ILocatorFactory* factory = nullptr;
  int rc = LE_instantiate_factory(instance, count, properties, &factory);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_instantiate_factory(instance, count, properties, &factory)");
  // What the cache holds may have been built from what the operation changes: none of it is answered from again.
  retire_all(instance);
  rc = op(factory, instance, count, properties, name);
  release(factory);
  if (rc != 0) return LE_FAIL_CALL(rc, step);
  return 0;
}

}  // namespace

extern "C" {

int LE_return_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, LE_LOCATOR_HANDLE** handle) {
  return make_locator(instance, count, properties, handle, true);
}

int LE_return_locator_no_caching(LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                 LE_LOCATOR_HANDLE** handle) {
  return make_locator(instance, count, properties, handle, false);
}

// Frees at once whatever the users count says, so no other call may still hold the handle. Both
// lists are searched because a handle may have been retired since it was handed out; an uncached
// one is found in neither and is simply freed. The unloading of unused libraries comes last, after
// the locator's own release code has run.
int LE_free_locator(LE_LOCATOR_HANDLE* handle) {
  if (handle == nullptr || handle->owner == nullptr) return LE_INVALID_LOCATOR_HANDLE;
  for (LE_LOCATOR_HANDLE** list : {&handle->owner->locator_cache, &handle->owner->retired_locators}) {
    for (LE_LOCATOR_HANDLE** link = list; *link != nullptr; link = &(*link)->next) {
      if (*link == handle) {
        *link = handle->next;
        break;
      }
    }
  }
  free_handle(handle);
  CO_library_list_unload_unused();
  return 0;
}

// Counterpart of a caching request. Two requests answered with the same handle bring users to 2,
// and it takes two calls here to reach 0. At 0 a handle still in the cache stays there for reuse,
// while a retired one is unlinked and freed. An uncached handle is on neither list, so nothing
// happens to it.
void LE_locator_done(LE_LOCATOR_HANDLE* handle) {
  if (handle == nullptr || handle->owner == nullptr) return;
  if (handle->users > 0) --handle->users;
  if (handle->users > 0) return;
  for (LE_LOCATOR_HANDLE** link = &handle->owner->retired_locators; *link != nullptr; link = &(*link)->next) {
    if (*link == handle) {
      *link = handle->next;
      free_handle(handle);
      return;
    }
  }
}

// Frees both lists without looking at users, so each cached or retired handle still held elsewhere
// dangles afterwards. Uncached handles are not on these lists and must be freed by their owner.
void le_free_locator_cache(LE_INSTANCE* instance) {
  for (LE_LOCATOR_HANDLE** list : {&instance->locator_cache, &instance->retired_locators}) {
    while (*list != nullptr) {
      LE_LOCATOR_HANDLE* h = *list;
      *list = h->next;
      free_handle(h);
    }
  }
}

int LE_instantiate_locator(LE_INSTANCE*, int count, LE_PROPERTY** properties, ILocate** locator) {
  return LE_instantiate_object(count, properties, "Locator.Library", "Locator.CLSID", &IID_ILocate,
                               reinterpret_cast<void**>(locator));
}

int LE_locator_reusable(LE_LOCATOR_HANDLE* handle, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  return ILocate_reusable(handle->locator, instance, count, properties);
}

int LE_locator_set_property(LE_LOCATOR_HANDLE* handle, LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  return ILocate_set_property(handle->locator, instance, count, properties);
}

int LE_validate_locator_properties(LE_INSTANCE* instance, int count, LE_PROPERTY** properties) {
  LE_LOCATOR_HANDLE* h = nullptr;
  int rc = LE_return_locator(instance, count, properties, &h);
  if (rc != 0) return rc;
  rc = LE_locator_validate(h);
  // Gives back the hold taken by LE_return_locator, whatever the validation said. The locator
  // stays cached, so a following request with the same properties can reuse it.
  LE_locator_done(h);
  return rc;
}

int LE_locator_validate(LE_LOCATOR_HANDLE* handle) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  return ILocate_validate(handle->locator);
}

int LE_locate(LE_LOCATOR_HANDLE* handle, int count, const LE_INPUT_DESC* descriptions, void** values) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  // The code is passed on without being recorded here, since some nonzero answers, such as
  // LE_NO_MATCH, are ordinary outcomes and not failures.
  return ILocate_locate(handle->locator, count, descriptions, values);
}

int LE_locate_get_next_result(LE_LOCATOR_HANDLE* handle, void** outputs, int16_t* indicators) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  if (outputs == nullptr || indicators == nullptr) return LE_FAIL(LE_INVALID_POINTER, "outputs && indicators");
  return ILocate_get_next_result(handle->locator, outputs, indicators);
}

int LE_locator_describe_input(LE_LOCATOR_HANDLE* handle, int* count, char*** names, char*** aliases, int32_t** required,
                              int32_t** sizes) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  // Only these three are required; a null aliases or sizes is handed to the locator as it is.
  if (count == nullptr || names == nullptr || required == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "count && names && required");
  return ILocate_describe_input(handle->locator, count, names, aliases, required, sizes);
}

// The arrays go back to the locator that made them, so this has to be called while the handle is
// still alive.
int LE_locator_free_input_descriptions(LE_LOCATOR_HANDLE* handle, int count, char** names, char** aliases,
                                       int32_t* required, int32_t* sizes) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  return ILocate_free_input_descriptions(handle->locator, count, names, aliases, required, sizes);
}

int LE_locator_describe_output(LE_LOCATOR_HANDLE* handle, int* count, TZ_COLUMN_DEF** definitions) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  return ILocate_describe_output(handle->locator, count, definitions);
}

int LE_locator_free_output_descriptions(LE_LOCATOR_HANDLE* handle, TZ_COLUMN_DEF* definitions) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  // Nothing to free counts as success, but only after the handle check: a null handle is an error
  // even with null definitions.
  if (definitions == nullptr) return 0;
  int rc = ILocate_free_output_descriptions(handle->locator, definitions);
  if (rc != 0) return LE_FAIL_CALL(rc, "ILocate_free_output_descriptions(locator, definitions)");
  return 0;
}

int LE_locator_describe_shape_parameters(LE_LOCATOR_HANDLE* handle, int32_t* shape_type, LE_COORDREF* coordref,
                                         int32_t* is_3d, int32_t* is_measured) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  if (shape_type == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape_type && is_3d && is_measured");
  // Unlike the other outputs, the coordref is an object the caller has already created and the
  // locator fills in, and its absence is reported with a different code.
  if (coordref == nullptr) return LE_FAIL(LE_INVALID_VALUE, "coordref != NULL");
  return ILocate_describe_shape_parameters(handle->locator, shape_type, coordref, is_3d, is_measured);
}

int LE_batch_locate(LE_INSTANCE* instance, LE_LOCATOR_HANDLE* handle, void* batch, int input_count,
                    const LE_INPUT_DESC* input_descriptions, void** inputs, LE_INPUT_CALLBACK input_callback,
                    int output_count, const LE_INPUT_DESC* output_definitions, void** outputs,
                    int16_t* output_indicators, LE_OUTPUT_CALLBACK output_callback) {
  if (handle == nullptr || handle->locator == nullptr) return invalid_handle();
  int rc =
      ILocate_batch_locate(handle->locator, instance, batch, input_count, input_descriptions, inputs, input_callback,
                           output_count, output_definitions, outputs, output_indicators, output_callback);
  // Only LE_NOT_IMPLEMENTED leads to the row-by-row loop; any other answer, success or failure, is
  // final, so a locator must not return that code after it has begun consuming input rows.
  if (rc != LE_NOT_IMPLEMENTED) return rc;
  return LE_default_batch_locate_loop(handle->locator, instance, batch, input_count, input_descriptions, inputs,
                                      input_callback, output_count, output_definitions, outputs, output_indicators,
                                      output_callback);
}

// Runs a batch on single-row calls: input_callback fills inputs and names a row, the row is
// located, and output_callback gets each result and then LE_FINISHED for that row. The values
// travel through inputs, outputs and output_indicators, which are reused for every row, so a
// callback must copy what it wants to keep. Setup errors, a failing row and cancellation all leave
// through the same cleanup at the end.
int LE_default_batch_locate_loop(ILocate* locator, LE_INSTANCE* instance, void* batch, int input_count,
                                 const LE_INPUT_DESC* input_descriptions, void** inputs,
                                 LE_INPUT_CALLBACK input_callback, int output_count,
                                 const LE_INPUT_DESC* output_definitions, void** outputs, int16_t* output_indicators,
                                 LE_OUTPUT_CALLBACK output_callback) {
  if (locator == nullptr) return LE_FAIL(LE_INVALID_LOCATOR_HANDLE, "locator != NULL");
  ITrackCancel* tracker = nullptr;
  IStepProgressor* progressor = nullptr;
  // Either may come back null. Both are references the loop owns and releases at the end, which is
  // why no path returns early after this point.
  LE_instance_get_step_progressor(instance, &tracker, &progressor);
  // A negative count would turn into a huge size in the vectors below, so it becomes 0 here and is
  // left to the column count check.
  const int n = output_count > 0 ? output_count : 0;
  // Per-output working arrays; one allocation each, none per row.
  std::vector<void*> handed(static_cast<size_t>(n), nullptr);
  std::vector<char*> narrow(static_cast<size_t>(n), nullptr);
  TZ_COLUMN_DEF* columns = nullptr;
  int column_count = 0;
  void* row = nullptr;
  int64_t rows_done = 0;
  int rc = ILocate_describe_output(locator, &column_count, &columns);
  if (rc != 0) {
    rc = LE_FAIL_CALL(rc, "ILocate_describe_output(locator, &n, &columns)");
  } else if (column_count != output_count) {
    rc = LE_FAIL(LE_LOCATOR_OUTPUT_MISMATCH, "output_count == locator columns");
  }
  // Reached only when the column count equals output_count, which keeps columns[i] in range. The
  // first error ends the loop through its condition.
  for (int i = 0; rc == 0 && i < n; ++i) {
    int type = output_definitions[i].tze_type;
    if (type == 14) {
      // A wide output is read as narrow text of the same size and widened for the caller.
      // UTF-8 of the output's size in characters: up to four bytes each.
      const int bytes = TZS_utf8_bytes_for(output_definitions[i].size > 0 ? output_definitions[i].size : 0);
      narrow[i] = bytes > 0 ? static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1)) : nullptr;
      if (narrow[i] == nullptr) {
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(narrow output)");
        break;
      }
      handed[i] = narrow[i];
      type = 5;
    } else {
      handed[i] = outputs[i];
    }
    // An output the caller passes as null is not wanted, so its type is not checked. For a wide
    // output, type has been set to 5 by now, so the comparison is with the narrow column that is
    // really read.
    if (outputs[i] != nullptr && type != columns[i].tze_type)
      rc = LE_FAIL(LE_LOCATOR_OUTPUT_MISMATCH, "output type == locator column type");
  }
  int64_t mask = 0;
  if (rc == 0 && progressor != nullptr) {
    int32_t low = 0, high = 0;
    IStepProgressor_get_min_range(progressor, &low);
    IStepProgressor_get_max_range(progressor, &high);
    // Picks how often to report, about a hundred times over the range, rounded down to a power of
    // two so that a bit mask can test it. A range of 0 to 1000 gives d = 10, power 8 and mask 7,
    // so rows 8, 16 and 24 are hits. A range of 150 gives d = 1, the mask stays 0 and every row is
    // a hit.
    const int64_t d = (static_cast<int64_t>(high) - low) / 100;
    if (d >= 2) {
      int64_t power = 1;
      while (power * 2 <= d) power *= 2;
      mask = power - 1;
    }
    IStepProgressor_operation7(progressor);
    IStepProgressor_put_step_value(progressor, static_cast<int32_t>(mask + 1));
  }
  bool cancelled = false;
  while (rc == 0) {
    row = nullptr;
    int in = input_callback(batch, &row);
    if (in == LE_FINISHED) break;
    if (in != 0) {
      rc = LE_FAIL_CALL(in, "input_callback(batch, &row)");
      break;
    }
    int located = ILocate_locate(locator, input_count, input_descriptions, inputs);
    // These three codes mean that the row has no good answer, not that the batch is broken.
    // Fetching goes on as usual, so output_callback still hears LE_FINISHED for the row.
    if (located != 0 && located != LE_NO_MATCH && located != LE_CAND_LOW_SCORE && located != LE_TOO_MANY_CANDIDATES) {
      rc = LE_FAIL_CALL(located, "ILocate_locate(locator, n, descriptions, values)");
      break;
    }
    // Drops what the unmatched row recorded; otherwise a batch that succeeds would end with errors
    // on the instance.
    if (located != 0) LE_instance_clean_errors(instance);
    while (true) {
      int r = ILocate_get_next_result(locator, handed.data(), output_indicators);
      if (r != 0 && r != LE_FINISHED) {
        rc = LE_FAIL_CALL(LE_ERROR_FETCHING_LOCATOR_RESULT, "ILocate_get_next_result(locator, outputs, indicators)");
        break;
      }
      if (r == 0) {
        for (int i = 0; i < n; ++i) {
          // Converted only when there is a value: for an output whose indicator says otherwise the
          // wide buffer keeps its old content, so the callback must look at the indicator first.
          if (narrow[i] != nullptr && outputs[i] != nullptr && output_indicators[i] == LE_IND_VALUE &&
              rc == 0) {
            // The caller's wide buffer holds the output's size in characters (two units each at most).
            const int size = output_definitions[i].size > 0 ? output_definitions[i].size : 0;
            // The capacity is counted in 16-bit units with room for the terminator: an output of
            // size 20 is converted with a limit of 41 units, which the caller's buffer must really
            // have. Text that does not convert fails the batch as a mismatch.
            if (TZS_utf8_to_wstr_exact(static_cast<char16_t*>(outputs[i]), static_cast<size_t>(2 * size + 1),
                                       narrow[i], size) != 0)
              rc = LE_FAIL_INFO(LE_LOCATOR_OUTPUT_MISMATCH, "UTF-8 text output", "text output");
          }
        }
        if (rc != 0) break;
      }
      // Called for the end of the row as well as for its results: a row with two results gives 0,
      // 0 and LE_FINISHED. A nonzero answer from the callback stops the batch.
      int out = output_callback(batch, row, r);
      if (out != 0) {
        rc = LE_FAIL_CALL(out, "output_callback(batch, row, result)");
        break;
      }
      if (r == LE_FINISHED) break;
    }
    if (rc != 0) break;
    // Marks the row as finished. A cancellation just below then leaves no row in hand, and the
    // caller is not told LE_FINISHED twice for it.
    row = nullptr;
    ++rows_done;
    if (progressor != nullptr && (rows_done & mask) == 0 && tracker != nullptr) {
      // Preset to go on, so a tracker that leaves the value alone does not cancel the batch. The
      // question comes between rows, so the current row is complete when the loop stops.
      int32_t go_on = 1;
      ITrackCancel_query_continue(tracker, &go_on);
      if (go_on == 0) {
        cancelled = true;
        rc = LE_FAIL(LE_OPERATION_CANCELLED, "track_cancel->continue");
      }
    }
  }
  // Rows rarely end on a multiple of the step, so the final position is set to the exact count,
  // also after a cancellation. Other failures leave the position where it was.
  if ((rc == 0 || cancelled) && progressor != nullptr)
    IStepProgressor_put_position(progressor, static_cast<int32_t>(rows_done));
  // A row in hand when the batch fails is finished for the caller.
  if (rc != 0 && batch != nullptr && row != nullptr) output_callback(batch, row, LE_FINISHED);
  if (columns != nullptr) ILocate_free_output_descriptions(locator, columns);
  release(progressor);
  release(tracker);
  for (char* p : narrow) std::free(p);
  return rc;
}

int LE_reverse_locate(LE_LOCATOR_HANDLE* handle, LE_SHAPE* shape, int32_t intersection) {
  if (handle == nullptr) return invalid_handle();
  // Returned without recording an error, so a caller can probe for reverse support and leave the
  // instance's error stack as it was.
  if (handle->reverse_locator == nullptr) return LE_NOT_IMPLEMENTED;
  int rc = IReverseLocate_reverse_locate(handle->reverse_locator, shape, intersection);
  if (rc != 0) return LE_FAIL_CALL(rc, "IReverseLocate_reverse_locate(reverse_locator, shape, intersection)");
  return 0;
}

int LE_reverse_locate_get_next_result(LE_LOCATOR_HANDLE* handle, LE_SHAPE* shape, char*** texts) {
  if (handle == nullptr) return invalid_handle();
  if (handle->reverse_locator == nullptr) return LE_NOT_IMPLEMENTED;
  return IReverseLocate_reverse_get_next_result(handle->reverse_locator, shape, texts);
}

int LE_instantiate_factory(LE_INSTANCE*, int count, LE_PROPERTY** properties, ILocatorFactory** factory) {
  return LE_instantiate_object(count, properties, "Locator.FactoryLibrary", "Locator.FactoryCLSID",
                               &IID_ILocatorFactory, reinterpret_cast<void**>(factory));
}

int LE_define_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name) {
  return run_factory(instance, count, properties, name, ILocatorFactory_define_locator,
                     "ILocatorFactory_define_locator(factory, instance, count, properties, name)");
}

int LE_delete_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name) {
  return run_factory(instance, count, properties, name, ILocatorFactory_delete_locator,
                     "ILocatorFactory_delete_locator(factory, instance, count, properties, name)");
}

int LE_refresh_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* name) {
  return run_factory(instance, count, properties, name, ILocatorFactory_refresh_locator,
                     "ILocatorFactory_refresh_locator(factory, instance, count, properties, name)");
}

int LE_rename_locator(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char* new_name) {
  return run_factory2(instance, count, properties,
                      "ILocatorFactory2_rename_locator(factory, instance, count, properties, name)",
                      [&](ILocatorFactory2* f2) {
                        // The cache is emptied only once the factory is known to have the second
                        // interface; when it has none, nothing is renamed and the cached locators
                        // stay.
                        retire_all(instance);
                        return ILocatorFactory2_rename_locator(f2, instance, count, properties, new_name);
                      });
}

int LE_locator_grant_or_revoke_permissions(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int32_t grant,
                                           const char* user) {
  return run_factory2(
      instance, count, properties, "ILocatorFactory2_grant_or_revoke_locator_permissions", [&](ILocatorFactory2* f2) {
        return ILocatorFactory2_grant_or_revoke_locator_permissions(f2, instance, count, properties, grant, user);
      });
}

int LE_copy_locator_by_props(LE_INSTANCE* instance, int count1, LE_PROPERTY** properties1, int count2,
                             LE_PROPERTY** properties2) {
  // The factory is chosen by the second property set alone; the first is only handed through to
  // the copy, so factory properties given there do not affect which factory runs.
  return run_factory2(instance, count2, properties2, "ILocatorFactory2_copy_locator", [&](ILocatorFactory2* f2) {
    return ILocatorFactory2_copy_locator(f2, instance, count1, properties1, count2, properties2);
  });
}

}  // extern "C"

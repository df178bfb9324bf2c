// testcomp.cpp: the test component library: the five entries every component library exports, and classes made the
// way the address locator makes its own (object layout, member maps built on first use under the library's mutex,
// forwarding tables, counts kept under it): a locator, factories, a database environment and in-memory storages.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "placecore/le_files.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "testcomp.h"

namespace {

// Every add_ref and release of this library's objects is handed this count, and can_unload_now
// answers from it. A reference left unreleased therefore shows here as well as in the created and
// destroyed counters.
int32_t g_LibraryRefCount = 0;
// Null until library_startup passes its address to std_library_startup. Queries, add_refs and
// releases all pass it on, so no object may be made before start-up has run.
TZS_MUTEX g_LibraryMutex = nullptr;
// One block for the whole library, changed in place. The int counters go through bump because
// several threads may count at once.
TestCompStats g_stats{};

// Objects of the library are made and released on several threads at once.
void bump(int& counter) { std::atomic_ref<int>(counter).fetch_add(1, std::memory_order_relaxed); }

GUID guid(const char* text) {
  GUID g{};
  CO_convert_string_to_guid(text, &g);
  return g;
}

// ---- Class machinery shared by the test classes ----

// The member map of a class: IUnknown at the object's start, then each interface at its table word, in order;
// filled on first use, under the library's mutex, by the query loop.
template <const GUID*... Iids>
struct Members {
  // One entry more than there are interfaces, as slot 0 belongs to IUnknown. The arrays are static
  // per interface list, so each class with a list of its own gets a map of its own.
  static inline CO_MEMBER_ENTRY entries[sizeof...(Iids) + 1];
  static constexpr int32_t count = sizeof...(Iids) + 1;
  static inline int filled = 0;
  // The comma fold runs left to right, so k is both the position in the list and the index of the
  // table word. For TestDBEnv, entries[1] gets IID_IDBEnv at CO_INTERFACE_OFFSET(0) and entries[2]
  // gets IID_IStorageManager at CO_INTERFACE_OFFSET(1). The order of a Members list must therefore
  // match the order of the table words in the class.
  static void fill() {
    entries[0] = {IID_IUNKNOWN, 0};
    int k = 0;
    ((entries[k + 1] = {*Iids, CO_INTERFACE_OFFSET(k)}, ++k), ...);
  }
};

// The end of an object that holds nothing to free.
int counted_done(void*) {
  // Only counts. The object's memory is not freed here, since create frees the block itself after
  // calling done.
  bump(g_stats.destroyed);
  return 0;
}

// A class C lays out CO_OBJECT_HEADER, then one table word per interface, then its fields; it names its member map
// `Map` (a Members of its interfaces) and provides `static int done(void*)` and `static void set_tables(C*)`.
template <class C>
int unk_qi(IUnknown* self, const GUID* iid, void** out) {
  using Map = typename C::Map;
  // The class matters only through its Map: the loop gets the fill function, the filled flag and
  // the mutex together, so the first query of a class can build its map.
  return std_unknown_query_interface_loop(Map::fill, &Map::filled, 0, Map::entries, Map::count, self, iid, out,
                                          g_LibraryMutex);
}
template <class C>
int unk_add_ref(IUnknown* self) {
  return std_unknown_add_ref(self, &g_LibraryRefCount, g_LibraryMutex);
}
template <class C>
int unk_release(IUnknown* self) {
  // C::done goes along as the callback that frees what the object's fields own, which is why each
  // class must supply one even when it only counts.
  return std_unknown_release(self, self, C::done, &g_LibraryRefCount, g_LibraryMutex);
}
template <class C>
constexpr IUnknownVtbl unknown_vtbl = {nullptr, nullptr, unk_qi<C>, unk_add_ref<C>, unk_release<C>};

// Steps from an interface pointer, which is the address of table word K, back to the start of the
// object. An IReverseLocate pointer of a TestLocator addresses its second word, so K is 1 there; a
// wrong K would yield a pointer into the middle of the object.
template <class C, int K>
C* obj(void* self) {
  return reinterpret_cast<C*>(static_cast<char*>(self) - CO_INTERFACE_OFFSET(K));
}
// The shared IUnknown functions work on the object's start, so each interface's own three entries
// first undo their offset. Whichever interface a caller holds, the same header and the same member
// map are used.
template <class C, class I, int K>
int fwd_qi(I* self, const GUID* iid, void** out) {
  return unk_qi<C>(reinterpret_cast<IUnknown*>(obj<C, K>(self)), iid, out);
}
template <class C, class I, int K>
int fwd_add_ref(I* self) {
  return unk_add_ref<C>(reinterpret_cast<IUnknown*>(obj<C, K>(self)));
}
template <class C, class I, int K>
int fwd_release(I* self) {
  return unk_release<C>(reinterpret_cast<IUnknown*>(obj<C, K>(self)));
}
// Fills the first five slots of an interface table, laid out as in unknown_vtbl: two null words,
// then query, add_ref and release. K must be the index of the word in C that will point at the
// table.
#define FORWARDERS(C, I, K) nullptr, nullptr, fwd_qi<C, I, K>, fwd_add_ref<C, I, K>, fwd_release<C, I, K>

// No constructor runs: the object is zeroed memory, so C may hold only fields for which zero bytes
// are a valid start. Classes that need C++ members keep them behind pointers, which start null and
// which done may delete even if they were never set. No reference is counted yet; the first
// successful query gives the object one.
template <class C>
C* make() {
  C* c = static_cast<C*>(std::calloc(1, sizeof(C)));
  if (c == nullptr) return nullptr;
  c->header.unknown_vtbl = &unknown_vtbl<C>;
  C::set_tables(c);
  bump(g_stats.created);
  return c;
}

// Makes an object of C and answers interface iid of it (count 1), or frees it and answers -1.
template <class C>
int create(const GUID* iid, void** out) {
  C* c = make<C>();
  if (c == nullptr) return LE_OUT_OF_MEMORY;
  // Without a successful query the object has no reference to release, so it is taken apart by
  // hand below. Going through C::done keeps created and destroyed in step on this path too.
  int rc = unk_qi<C>(reinterpret_cast<IUnknown*>(c), iid, out);
  if (rc != 0) {
    C::done(c);
    std::free(c);
  }
  return rc;
}

// ---- A locator ----

struct TestLocator {
  using Map = Members<&IID_ILocate, &IID_IReverseLocate>;
  // The header must come first and the table words directly after it, in Map order, because obj
  // and Members compute addresses from that layout.
  CO_OBJECT_HEADER header;
  const ILocateVtbl* locate_vtbl;
  const IReverseLocateVtbl* reverse_vtbl;
  // Set together by apply from the Test.* properties; all zero until init or set_property has run.
  int reusable, set_property_fails, results, no_match, fail_at_row, output_type, output_size;
  // row counts the forward locates over the object's life, and next_result the results handed out
  // since the last locate. apply changes neither.
  int row, next_result;

  static int done(void* o) { return counted_done(o); }
  static void set_tables(TestLocator* c);
};

// The same class without its reverse interface.
struct TestLocatorNoReverse : TestLocator {
  using Map = Members<&IID_ILocate>;
  // Hides the base's function, as Map hides the base's map. The reverse table word still exists in
  // the object but stays null, and no query can reach it because this map does not list
  // IID_IReverseLocate.
  static void set_tables(TestLocatorNoReverse* c);
};

// Serves both locator classes: the derived one adds no fields, so the table word and the fields
// lie at the same places.
TestLocator* L(ILocate* self) { return obj<TestLocator, 0>(self); }

int read_bool(int count, LE_PROPERTY** props, const char* name, int fallback) {
  // The value is used only when the lookup succeeds; a property that is missing or cannot be read
  // gives the fallback.
  int v = 0;
  return _LE_get_single_bool_property(count, props, name, &v) == 0 ? v : fallback;
}
int read_long(int count, LE_PROPERTY** props, const char* name, int fallback) {
  // The fallback is put in first and the return code is ignored, so the result stays at the
  // fallback whenever the lookup does not write a value.
  int v = fallback;
  LE_get_single_long_property(count, props, name, &v);
  return v;
}

// Every setting is rewritten on each call, and one the list does not name goes back to its
// default. A list with only Test.Results = 3 gives three results a row, a reusable locator, output
// type 5 and size 20, whatever an earlier call had set.
int apply(TestLocator* t, int count, LE_PROPERTY** props) {
  t->reusable = read_bool(count, props, "Test.Reusable", 1);
  t->set_property_fails = read_bool(count, props, "Test.SetPropertyFails", 0);
  t->results = read_long(count, props, "Test.Results", 1);
  t->no_match = read_bool(count, props, "Test.NoMatch", 0);
  t->fail_at_row = read_long(count, props, "Test.FailAtRow", 0);
  t->output_type = read_long(count, props, "Test.OutputType", 5);
  t->output_size = read_long(count, props, "Test.OutputSize", 20);
  return 0;
}

int loc_locate(ILocate* self, int, const LE_INPUT_DESC*, void**) {
  TestLocator* t = L(self);
  bump(g_stats.locates);
  // Rows count from 1, and a row that fails is counted too. With Test.FailAtRow = 2 the first
  // locate passes, the second fails and the third passes again; 0 never matches. The failure is
  // tested before no_match, so it wins when both are set.
  ++t->row;
  t->next_result = 0;
  if (t->fail_at_row != 0 && t->row == t->fail_at_row) return LE_FAIL(LE_LOCATOR_INIT_FAILED, "row can be located");
  if (t->no_match) {
    LE_set_error(LE_NO_MATCH, "");
    return LE_NO_MATCH;
  }
  return 0;
}
int loc_next(ILocate* self, void** outputs, int16_t* indicators) {
  TestLocator* t = L(self);
  // At the end neither outputs nor indicators are touched. With Test.Results = 0 the first call
  // after a locate already ends here.
  if (t->next_result >= t->results) return LE_FINISHED;
  ++t->next_result;
  if (outputs[0] != nullptr) {
    char text[64];
    // The text names the row and the result, so a test can tell which locate an output came from:
    // the first result of the second locate is "2.1".
    std::snprintf(text, sizeof text, "%d.%d", t->row, t->next_result);
    // The caller's buffer must have room for output_size characters and the terminator, the size
    // that loc_describe_output reports plus one.
    estrncpy(static_cast<char*>(outputs[0]), text, t->output_size + 1);
  }
  indicators[0] = LE_IND_VALUE;
  return 0;
}
int loc_batch(ILocate*, LE_INSTANCE*, void*, int, const LE_INPUT_DESC*, void**, LE_INPUT_CALLBACK, int,
              const LE_INPUT_DESC*, void**, int16_t*, LE_OUTPUT_CALLBACK) {
  return LE_NOT_IMPLEMENTED;
}
// Describes a single required input. Each array and each string is an allocation of its own, which
// the caller gives back through loc_free_input.
int loc_describe_input(ILocate*, int* count, char*** names, char*** aliases, int32_t** required, int32_t** sizes) {
  *count = 1;
  *names = static_cast<char**>(std::calloc(1, sizeof(char*)));
  (*names)[0] = strdup("Street");
  // The aliases, like the sizes below, are optional: a caller that does not want them passes null
  // and gets no array to free.
  if (aliases != nullptr) {
    *aliases = static_cast<char**>(std::calloc(1, sizeof(char*)));
    (*aliases)[0] = strdup("Address");
  }
  *required = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  (*required)[0] = 1;
  if (sizes != nullptr) {
    *sizes = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
    (*sizes)[0] = 100;
  }
  return 0;
}
int loc_free_input(ILocate*, int count, char** names, char** aliases, int32_t* required, int32_t* sizes) {
  _LE_free_input_desc_from_properties(count, names, aliases, required, sizes);
  return 0;
}
// Type and size come from the current settings, so a set_property call between two descriptions
// can change the answer. The caller returns the array through loc_free_output.
int loc_describe_output(ILocate* self, int* count, TZ_COLUMN_DEF** defs) {
  *count = 1;
  *defs = static_cast<TZ_COLUMN_DEF*>(std::calloc(1, sizeof(TZ_COLUMN_DEF)));
  std::snprintf((*defs)[0].column_name, 32, "%s", "Match_addr");
  (*defs)[0].tze_type = L(self)->output_type;
  (*defs)[0].size = L(self)->output_size;
  return 0;
}
int loc_free_output(ILocate*, TZ_COLUMN_DEF* defs) {
  std::free(defs);
  return 0;
}
// The coordinate reference is left as the caller passed it; only the type and the two flags are
// written.
int loc_shape_parameters(ILocate*, int32_t* type, LE_COORDREF*, int32_t* is_3d, int32_t* is_measured) {
  *type = 1;
  *is_3d = *is_measured = 0;
  return 0;
}
int loc_set_property(ILocate* self, LE_INSTANCE*, int count, LE_PROPERTY** props) {
  // Counted before the refusal, so a test sees refused calls as well. The call that turns
  // Test.SetPropertyFails on still succeeds; those after it fail without applying anything, and
  // only another init can clear the setting.
  bump(g_stats.set_property_calls);
  if (L(self)->set_property_fails) return LE_FAIL(LE_INVALID_PROPERTY_VALUE, "set_property accepts");
  return apply(L(self), count, props);
}
int loc_init(ILocate* self, LE_INSTANCE*, int count, LE_PROPERTY** props) {
  bump(g_stats.inits);
  // Test.InitFails is read from this request and not stored. A refused init leaves the settings as
  // they were, all zero on a new object.
  if (read_bool(count, props, "Test.InitFails", 0)) return LE_FAIL(LE_LOCATOR_INIT_FAILED, "init accepts");
  return apply(L(self), count, props);
}
int loc_validate(ILocate*) { return 0; }
// Gives one of three answers: outdated when the request says so, whatever the settings are,
// otherwise 0 for reusable or 1 for not reusable.
int loc_reusable(ILocate* self, LE_INSTANCE*, int count, LE_PROPERTY** props) {
  bump(g_stats.reusable_calls);
  // A request may say that what the cached locator was built from has changed since (a stored definition).
  if (read_bool(count, props, "Test.Outdated", 0)) return LE_LOCATOR_OUTDATED;
  return L(self)->reusable ? 0 : 1;
}
int rev_locate(IReverseLocate* self, LE_SHAPE*, int32_t) {
  // Restarts the results but does not advance row, so the reverse texts carry the number of the
  // last forward locate, or 0 if there was none.
  obj<TestLocator, 1>(self)->next_result = 0;
  return 0;
}
// One address text per result ("1.1", "1.2", as the forward results), then the end.
int rev_next(IReverseLocate* self, LE_SHAPE*, char*** texts) {
  if (texts == nullptr) return LE_INVALID_POINTER;
  // Text and list belong to the calling thread and are reused by its next call, on any locator.
  // The caller must copy what it wants to keep and must not free them.
  static thread_local char text[32];
  static thread_local char* list[2] = {text, nullptr};
  void* outputs[] = {text};
  int16_t indicators[1] = {0};
  // loc_next expects the address of table word 0, so the reverse pointer is taken back to the
  // object's start and then forward to that word. Passing self unchanged would make L compute the
  // wrong object.
  int rc = loc_next(
      reinterpret_cast<ILocate*>(reinterpret_cast<char*>(obj<TestLocator, 1>(self)) + CO_INTERFACE_OFFSET(0)), outputs,
      indicators);
  // The caller's pointer is set only when there is a result; at the end it keeps its old value.
  if (rc == 0) *texts = list;
  return rc;
}

// The locator's table, for the class with a reverse side and the one without.
template <class C>
const ILocateVtbl g_locate_table = {FORWARDERS(C, ILocate, 0),
                                    loc_locate,
                                    loc_next,
                                    loc_batch,
                                    loc_describe_input,
                                    loc_free_input,
                                    loc_describe_output,
                                    loc_free_output,
                                    loc_shape_parameters,
                                    loc_set_property,
                                    loc_init,
                                    loc_validate,
                                    loc_reusable};
// K is 1 because IReverseLocate is the second interface in TestLocator's map and reverse_vtbl its
// second table word.
const IReverseLocateVtbl g_reverse_vtbl = {FORWARDERS(TestLocator, IReverseLocate, 1), rev_locate, rev_next};

void TestLocator::set_tables(TestLocator* c) {
  c->locate_vtbl = &g_locate_table<TestLocator>;
  c->reverse_vtbl = &g_reverse_vtbl;
}
void TestLocatorNoReverse::set_tables(TestLocatorNoReverse* c) {
  c->locate_vtbl = &g_locate_table<TestLocatorNoReverse>;
}

// ---- Factories ----

struct TestFactory {
  using Map = Members<&IID_ILocatorFactory>;
  CO_OBJECT_HEADER header;
  const ILocatorFactoryVtbl* factory_vtbl;
  static int done(void* o) { return counted_done(o); }
  static void set_tables(TestFactory* c);
};

// Answers both factory interfaces, where TestFactory knows only the first, so tests can query for
// ILocatorFactory2 with either outcome.
struct TestFactory2 {
  using Map = Members<&IID_ILocatorFactory, &IID_ILocatorFactory2>;
  CO_OBJECT_HEADER header;
  const ILocatorFactoryVtbl* factory_vtbl;
  const ILocatorFactory2Vtbl* factory2_vtbl;
  static int done(void* o) { return counted_done(o); }
  static void set_tables(TestFactory2* c);
};

// Stands in all three slots of the ILocatorFactory tables, so factory_calls does not tell them
// apart. The name "fail" makes a call fail, after it has been counted; a null name succeeds.
int fac_op(ILocatorFactory*, LE_INSTANCE*, int, LE_PROPERTY**, const char* name) {
  bump(g_stats.factory_calls);
  return name != nullptr && std::strcmp(name, "fail") == 0 ? LE_FAIL(LE_INVALID_SSA_PARAMETER, "name != fail") : 0;
}
int fac_rename(ILocatorFactory2*, LE_INSTANCE*, int, LE_PROPERTY**, const char*) {
  // Renames have a counter of their own and do not show in factory_calls.
  bump(g_stats.renamed);
  return 0;
}
int fac_copy(ILocatorFactory2*, LE_INSTANCE*, int, LE_PROPERTY**, int, LE_PROPERTY**) {
  bump(g_stats.factory_calls);
  return 0;
}
int fac_grant(ILocatorFactory2*, LE_INSTANCE*, int, LE_PROPERTY**, int32_t, const char*) {
  bump(g_stats.factory_calls);
  return 0;
}
const ILocatorFactoryVtbl g_factory_vtbl = {FORWARDERS(TestFactory, ILocatorFactory, 0), fac_op, fac_op, fac_op};
// The operations match g_factory_vtbl, but the table must be separate: its forwarders query
// through TestFactory2's map. With the other table, a query from ILocatorFactory would not find
// ILocatorFactory2.
const ILocatorFactoryVtbl g_factory2_base_vtbl = {FORWARDERS(TestFactory2, ILocatorFactory, 0), fac_op, fac_op, fac_op};
const ILocatorFactory2Vtbl g_factory2_vtbl = {FORWARDERS(TestFactory2, ILocatorFactory2, 1), fac_rename, fac_copy,
                                              fac_grant};
void TestFactory::set_tables(TestFactory* c) { c->factory_vtbl = &g_factory_vtbl; }
void TestFactory2::set_tables(TestFactory2* c) {
  c->factory_vtbl = &g_factory2_base_vtbl;
  c->factory2_vtbl = &g_factory2_vtbl;
}

// ---- In-memory storages ----

struct Node {
  // Tells which of the two members below counts: a file uses data, a storage uses children. A node
  // lives as long as a parent map or an open object shares it, so a deleted or replaced entry
  // stays usable for those who have it open.
  bool is_storage = false;
  std::string data;
  std::map<std::string, std::shared_ptr<Node>> children;
};

// Held around lookups and changes of the map of names. mgr_open keeps it while it queries the new
// storage object, so this mutex comes before the library's mutex; library_startup releases it
// before it calls std_library_startup.
std::mutex g_storages_mutex;
std::map<std::string, std::shared_ptr<Node>>& named_storages() {
  static std::map<std::string, std::shared_ptr<Node>> storages;
  return storages;
}

struct TestFile {
  using Map = Members<&IID_ISequentialFile>;
  CO_OBJECT_HEADER header;
  const ISequentialFileVtbl* file_vtbl;
  // A pointer to a shared_ptr, because make only zeroes the memory and runs no constructors. It
  // holds this object's share of the node, and done gives it up.
  std::shared_ptr<Node>* node;
  int64_t position;
  static int done(void* o) {
    delete static_cast<TestFile*>(o)->node;
    return counted_done(o);
  }
  static void set_tables(TestFile* c);
};

TestFile* F(ISequentialFile* self) { return obj<TestFile, 0>(self); }
int file_init(ISequentialFile*, const char*, const char*) { return 0; }
int file_read(ISequentialFile* self, void* buffer, int32_t size, int32_t count) {
  TestFile* f = F(self);
  // Widened before multiplying, so that a large size times count does not overflow 32 bits.
  const int64_t n = static_cast<int64_t>(size) * count;
  const std::string& d = (*f->node)->data;
  // A read is all or nothing. With 10 bytes of data and the position at 8, a read of 4 would end
  // at 12, so it answers -1, copies nothing and leaves the position at 8.
  if (f->position + n > static_cast<int64_t>(d.size())) return -1;
  std::memcpy(buffer, d.data() + f->position, static_cast<size_t>(n));
  f->position += n;
  return 0;
}
int file_write(ISequentialFile* self, const void* buffer, int32_t size, int32_t count) {
  TestFile* f = F(self);
  const int64_t n = static_cast<int64_t>(size) * count;
  std::string& d = (*f->node)->data;
  // Writes over what is there and grows the data only as far as needed. Writing 4 bytes at
  // position 8 of 10 overwrites two, extends the data to 12 and leaves the position at 12.
  if (static_cast<int64_t>(d.size()) < f->position + n) d.resize(static_cast<size_t>(f->position + n));
  std::memcpy(d.data() + f->position, buffer, static_cast<size_t>(n));
  f->position += n;
  return 0;
}
int file_read_byte(ISequentialFile* self, unsigned char* byte) { return file_read(self, byte, 1, 1); }
int file_get_size(ISequentialFile* self, FSIZE* size) {
  *size = static_cast<FSIZE>((*F(self)->node)->data.size());
  return 0;
}
int file_flush(ISequentialFile*) { return 0; }
int file_buf_size(ISequentialFile*, int32_t* size) {
  *size = 0;
  return 0;
}
int file_get_pos(ISequentialFile* self, FSIZE* pos) {
  *pos = F(self)->position;
  return 0;
}
// Closing changes nothing; the share of the node goes when the last reference to the object is
// released.
int file_close(ISequentialFile*) { return 0; }
const ISequentialFileVtbl g_file_vtbl = {FORWARDERS(TestFile, ISequentialFile, 0),
                                         file_init,
                                         file_read,
                                         file_write,
                                         file_read_byte,
                                         file_get_size,
                                         file_flush,
                                         file_buf_size,
                                         file_get_pos,
                                         file_close};
void TestFile::set_tables(TestFile* c) { c->file_vtbl = &g_file_vtbl; }

struct TestStorage {
  using Map = Members<&IID_IStorage>;
  CO_OBJECT_HEADER header;
  const IStorageVtbl* storage_vtbl;
  std::shared_ptr<Node>* node;
  // Points into the children of node and marks the entry that the next st_entry call will give.
  std::map<std::string, std::shared_ptr<Node>>::iterator* cursor;
  static int done(void* o) {
    auto* s = static_cast<TestStorage*>(o);
    delete s->node;
    delete s->cursor;
    return counted_done(o);
  }
  static void set_tables(TestStorage* c);
};

TestStorage* S(IStorage* self) { return obj<TestStorage, 0>(self); }

// A storage object over node (one reference to it); null when memory fails.
IStorage* storage_over(const std::shared_ptr<Node>& node) {
  TestStorage* s = make<TestStorage>();
  if (s == nullptr) return nullptr;
  s->node = new std::shared_ptr<Node>(node);
  // Starts at the end, so st_get_next without an earlier st_get_first answers LE_FINISHED.
  s->cursor = new std::map<std::string, std::shared_ptr<Node>>::iterator(node->children.end());
  IStorage* out = nullptr;
  // Takes the count from 0 to 1; that one reference belongs to the caller.
  unk_qi<TestStorage>(reinterpret_cast<IUnknown*>(s), &IID_IStorage, reinterpret_cast<void**>(&out));
  return out;
}

int st_open_file(IStorage* self, const char* name, const char* mode, ISequentialFile** file) {
  auto& children = (*S(self)->node)->children;
  auto it = children.find(name);
  // Writing always starts a new, empty node and replaces whatever had the name, even a storage.
  // Files already open on the old node keep it through their own share. Any other mode needs an
  // existing file.
  if (mode[0] == 'w') {
    auto node = std::make_shared<Node>();
    children[name] = node;
    it = children.find(name);
  } else if (it == children.end() || it->second->is_storage) {
    return -1;
  }
  TestFile* f = make<TestFile>();
  if (f == nullptr) return LE_OUT_OF_MEMORY;
  f->node = new std::shared_ptr<Node>(it->second);
  return unk_qi<TestFile>(reinterpret_cast<IUnknown*>(f), &IID_ISequentialFile, reinterpret_cast<void**>(file));
}
int st_open_storage(IStorage* self, const char* name, const char* mode, IStorage** storage) {
  auto& children = (*S(self)->node)->children;
  auto it = children.find(name);
  // Unlike st_open_file, mode 'w' creates only what is missing: an existing storage is opened with
  // its contents kept. A file of that name is refused in every mode.
  if (it == children.end()) {
    if (mode[0] != 'w') return -1;
    auto node = std::make_shared<Node>();
    node->is_storage = true;
    it = children.emplace(name, node).first;
  } else if (!it->second->is_storage) {
    return -1;
  }
  *storage = storage_over(it->second);
  return *storage != nullptr ? 0 : LE_OUT_OF_MEMORY;
}
// Gives the entry at the cursor and then moves on, so entries come in the map's sorted order of
// names. At the end the cursor stays put and further calls answer LE_FINISHED again.
int st_entry(TestStorage* s, int32_t* type, FSIZE* size, char* name, int name_size) {
  auto& it = *s->cursor;
  if (it == (*s->node)->children.end()) return LE_FINISHED;
  *type = it->second->is_storage ? LE_STORAGE_ENTRY_STORAGE : LE_STORAGE_ENTRY_FILE;
  *size = static_cast<FSIZE>(it->second->data.size());
  estrncpy(name, it->first.c_str(), name_size);
  ++it;
  return 0;
}
int st_get_first(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  *S(self)->cursor = (*S(self)->node)->children.begin();
  return st_entry(S(self), type, size, name, name_size);
}
int st_get_next(IStorage* self, int32_t* type, FSIZE* size, char* name, int name_size) {
  return st_entry(S(self), type, size, name, name_size);
}
int st_open_by_id(IStorage*, int32_t*, const char*, ISequentialFile**) { return LE_NOT_IMPLEMENTED; }
int st_close(IStorage*) { return 0; }
const IStorageVtbl g_storage_vtbl = {FORWARDERS(TestStorage, IStorage, 0),
                                     st_open_file,
                                     st_open_storage,
                                     st_get_first,
                                     st_get_next,
                                     st_open_by_id,
                                     st_close};
void TestStorage::set_tables(TestStorage* c) { c->storage_vtbl = &g_storage_vtbl; }

// ---- Tables of text cells and a query engine over them ----

struct TestTable {
  std::vector<std::string> columns;
  // Each row has one cell per column, in the order of columns; an empty optional is a null cell,
  // distinct from an empty text.
  std::vector<std::vector<std::optional<std::string>>> rows;
};
// Guards the map of tables. qe_init copies its table while holding it, so the later calls on a
// query work without the lock.
std::mutex g_tables_mutex;
// Emptied at each start-up of the library, as the named storages are.
std::map<std::string, TestTable>& tables() {
  static std::map<std::string, TestTable> all;
  return all;
}

struct QueryState {
  TestTable table;          // a copy taken at init
  std::vector<int> picked;  // the table's column of each selected column
  // Index of the current row; -1 stands before the first one.
  int row = -1;
  bool executed = false;
};

struct TestQueryEngine {
  using Map = Members<&IID_IQueryEngine>;
  CO_OBJECT_HEADER header;
  const IQueryEngineVtbl* qe_vtbl;
  // Null until qe_init succeeds; the methods that need a query test for that first.
  QueryState* state;
  static int done(void* o) {
    delete static_cast<TestQueryEngine*>(o)->state;
    return counted_done(o);
  }
  static void set_tables(TestQueryEngine* c);
};

QueryState* Q(IQueryEngine* self) { return obj<TestQueryEngine, 0>(self)->state; }

int qe_init(IQueryEngine* self, LE_INSTANCE*, int table_count, char** table_names, int column_count, char** columns,
            int, LE_PROPERTY**) {
  if (table_count != 1 || table_names == nullptr || table_names[0] == nullptr) return LE_INVALID_VALUE;
  std::string query = std::string(table_names[0]) + ":";
  for (int i = 0; i < column_count; ++i) query += std::string(i == 0 ? " " : ", ") + columns[i];
  // Recorded before anything is looked up, so the text is there even when init fails. Table
  // "Roads" with columns "Name" and "Zone" gives "Roads: Name, Zone".
  estrncpy(g_stats.qe_query, query.c_str(), sizeof g_stats.qe_query);
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  auto it = tables().find(table_names[0]);
  if (it == tables().end()) return LE_FAIL_INFO(-37, "query engine init", table_names[0]);
  auto* state = new QueryState;
  state->table = it->second;
  for (int i = 0; i < column_count; ++i) {
    int found = -1;
    for (size_t c = 0; c < state->table.columns.size(); ++c)
      if (STRICMP(state->table.columns[c].c_str(), columns[i]) == 0) found = static_cast<int>(c);
    // An unknown column drops only the new state. The engine's own state is replaced after every
    // column has been found, so a failed init leaves an earlier query as it was.
    if (found < 0) {
      delete state;
      return LE_FAIL_INFO(-38, "query engine init", columns[i]);
    }
    state->picked.push_back(found);
  }
  delete obj<TestQueryEngine, 0>(self)->state;
  obj<TestQueryEngine, 0>(self)->state = state;
  return 0;
}
int qe_select(IQueryEngine* self, const char* where) {
  // Conditions are not supported: only a null or empty one is accepted. Selecting rewinds to
  // before the first row and requires a new qe_execute before fetching.
  if (Q(self) == nullptr || (where != nullptr && where[0] != '\0')) return LE_NOT_IMPLEMENTED;
  Q(self)->row = -1;
  Q(self)->executed = false;
  return 0;
}
int qe_execute(IQueryEngine* self) {
  if (Q(self) == nullptr) return LE_INVALID_VALUE;
  // Only permits fetching and does not rewind; the row goes back to -1 through qe_select or a new
  // qe_init.
  Q(self)->executed = true;
  return 0;
}
int qe_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  QueryState* q = Q(self);
  if (q == nullptr) return LE_INVALID_VALUE;
  *count = static_cast<int16_t>(q->picked.size());
  *definitions = static_cast<TZ_COLUMN_DEF*>(std::calloc(q->picked.size() + 1, sizeof(TZ_COLUMN_DEF)));
  if (*definitions == nullptr) return LE_OUT_OF_MEMORY;
  for (size_t i = 0; i < q->picked.size(); ++i) {
    TZ_COLUMN_DEF& d = (*definitions)[i];
    estrncpy(d.column_name, q->table.columns[static_cast<size_t>(q->picked[i])].c_str(), sizeof d.column_name);
    d.tze_type = 5;
    // The size becomes the longest cell of the column in bytes, at least 1. Cells "12", null and
    // "Main" give 4; a column of nulls gives 1.
    d.size = 1;
    for (const auto& row : q->table.rows) {
      const auto& cell = row[static_cast<size_t>(q->picked[i])];
      if (cell && static_cast<int32_t>(cell->size()) > d.size) d.size = static_cast<int32_t>(cell->size());
    }
    d.nulls_allowed = 1;
    d.row_id_type = 3;
  }
  return 0;
}
int qe_free_descriptions(IQueryEngine*, TZ_COLUMN_DEF* definitions) {
  std::free(definitions);
  return 0;
}
int qe_fetch(IQueryEngine* self) {
  QueryState* q = Q(self);
  if (q == nullptr || !q->executed) return LE_INVALID_VALUE;
  // The test comes before the step, so row never passes the last row. With two rows it goes from
  // -1 to 0 to 1, and the third call answers LE_FINISHED with the last row still readable.
  if (q->row + 1 >= static_cast<int>(q->table.rows.size())) return LE_FINISHED;
  ++q->row;
  return 0;
}
int qe_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  QueryState* q = Q(self);
  // column counts the selected columns from 0, not those of the table; picked translates it below.
  // A row must have been fetched, and the buffer needs room for at least the terminator.
  if (q == nullptr || q->row < 0 || column < 0 || column >= static_cast<int16_t>(q->picked.size()) || size < 1)
    return LE_INVALID_VALUE;
  const auto& cell = q->table.rows[static_cast<size_t>(q->row)][static_cast<size_t>(q->picked[column])];
  // A null cell gives both an empty text and its own return code, which is what separates it from
  // an empty cell.
  if (!cell) {
    buffer[0] = '\0';
    return LE_NULL_VALUE;
  }
  estrncpy(buffer, cell->c_str(), size);
  return 0;
}
int qe_close(IQueryEngine* self) {
  bump(g_stats.qe_closes);
  // The state and the row stay, so fetching again needs qe_execute, and qe_select as well to start
  // from the first row.
  if (Q(self) != nullptr) Q(self)->executed = false;
  return 0;
}
// One body for every slot without an implementation. The arguments named at each use spell out
// that slot's parameters, so the function has exactly the type the table expects.
template <class... A>
int qe_unused(IQueryEngine*, A...) {
  return LE_NOT_IMPLEMENTED;
}
const IQueryEngineVtbl g_qe_vtbl = {FORWARDERS(TestQueryEngine, IQueryEngine, 0),
                                    qe_init,
                                    qe_unused<LE_INSTANCE*, int, LE_PROPERTY**>,
                                    qe_select,
                                    qe_unused<>,
                                    qe_unused<const char*>,
                                    qe_execute,
                                    qe_describe,
                                    qe_free_descriptions,
                                    qe_unused<int32_t*, LE_COORDREF*, int32_t*, int32_t*>,
                                    qe_fetch,
                                    qe_unused<int16_t, void**>,
                                    qe_get_string_value,
                                    qe_unused<int16_t, void*>,
                                    qe_close,
                                    qe_unused<>,
                                    qe_unused<>};
void TestQueryEngine::set_tables(TestQueryEngine* c) { c->qe_vtbl = &g_qe_vtbl; }

// ---- A database environment whose storages are the process-wide named ones ----

struct TestDBEnv {
  using Map = Members<&IID_IDBEnv, &IID_IStorageManager>;
  CO_OBJECT_HEADER header;
  const IDBEnvVtbl* env_vtbl;
  const IStorageManagerVtbl* manager_vtbl;
  static int done(void* o) { return counted_done(o); }
  static void set_tables(TestDBEnv* c);
};

int env_init(IDBEnv*, LE_INSTANCE*, int, LE_PROPERTY**, const char* workspace) {
  // A null workspace is recorded as "(null)", so a test can tell it from an empty one.
  estrncpy(g_stats.workspace, workspace != nullptr ? workspace : "(null)", sizeof g_stats.workspace);
  return 0;
}
template <class... A>
int env_unused(IDBEnv*, A...) {
  return LE_NOT_IMPLEMENTED;
}
int env_query_engine(IDBEnv*, int, LE_PROPERTY**, IQueryEngine** engine) {
  if (engine == nullptr) return LE_INVALID_POINTER;
  // Each call makes a new engine without a query; the caller owns its one reference and must run
  // qe_init on it.
  return create<TestQueryEngine>(&IID_IQueryEngine, reinterpret_cast<void**>(engine));
}
int mgr_open(IStorageManager*, const char* name, int32_t mode, IStorage** storage) {
  std::lock_guard<std::mutex> lock(g_storages_mutex);
  auto& all = named_storages();
  auto it = all.find(name);
  // STORAGE_WRITE always puts a new, empty storage under the name, even over an existing one,
  // where st_open_storage would keep the contents. Other modes only open what exists and otherwise
  // answer -1.
  if (it == all.end() || mode == STORAGE_WRITE) {
    if (mode != STORAGE_WRITE) return -1;
    auto node = std::make_shared<Node>();
    node->is_storage = true;
    it = all.insert_or_assign(name, node).first;
  }
  *storage = storage_over(it->second);
  return *storage != nullptr ? 0 : LE_OUT_OF_MEMORY;
}
int mgr_delete(IStorageManager*, const char* name) {
  std::lock_guard<std::mutex> lock(g_storages_mutex);
  // Only the name is removed. Storage objects already open share the node and keep working on it.
  return named_storages().erase(name) == 1 ? 0 : -1;
}
int mgr_rename(IStorageManager*, const char*, const char*) { return LE_NOT_IMPLEMENTED; }
int mgr_grant(IStorageManager*, const char*, int32_t, int32_t, const char*) { return LE_NOT_IMPLEMENTED; }

const IDBEnvVtbl g_env_vtbl = {FORWARDERS(TestDBEnv, IDBEnv, 0),
                               env_init,
                               env_unused<LE_INSTANCE*>,
                               env_unused<const char*, int16_t*, TZ_COLUMN_DEF**>,
                               env_unused<TZ_COLUMN_DEF*>,
                               env_unused<const char*, int16_t, const TZ_COLUMN_DEF*>,
                               env_unused<const char*>,
                               env_unused<const char*, const char*, const char*, const char*>,
                               env_unused<const char*, const char*>,
                               env_unused<const char*, char*, char*, char*, char*, int32_t>,
                               env_unused<const char*, const char*, const char*, const char*, char*>,
                               env_query_engine,
                               env_unused<>,
                               env_unused<>,
                               env_unused<>,
                               env_unused<const char*, int16_t, char**, const char*, const char*>,
                               env_unused<const char*, int32_t, int32_t, const char*>,
                               env_unused<const char*>,
                               env_unused<const char*, const char*>};
const IStorageManagerVtbl g_manager_vtbl = {FORWARDERS(TestDBEnv, IStorageManager, 1), mgr_open, mgr_delete, mgr_rename,
                                            mgr_grant};
void TestDBEnv::set_tables(TestDBEnv* c) {
  c->env_vtbl = &g_env_vtbl;
  c->manager_vtbl = &g_manager_vtbl;
}

}  // namespace

extern "C" {

// The address stays the same while the image is mapped, but a new start-up sets the values back,
// so counts must be read before the library is loaded again.
TestCompStats* testcomp_stats(void) { return &g_stats; }

void testcomp_set_table(const char* name, int column_count, const char* const* columns, int row_count,
                        const char* const* cells) {
  TestTable table;
  for (int c = 0; c < column_count; ++c) table.columns.emplace_back(columns[c]);
  for (int r = 0; r < row_count; ++r) {
    std::vector<std::optional<std::string>> row;
    for (int c = 0; c < column_count; ++c) {
      // Cells come row by row: with 3 columns, row 2 and column 1, both counted from 0, are at
      // index 7. A null pointer becomes a null cell.
      const char* cell = cells[r * column_count + c];
      row.push_back(cell != nullptr ? std::optional<std::string>(cell) : std::nullopt);
    }
    table.rows.push_back(std::move(row));
  }
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  // Replaces a table of the same name; queries already initialised keep their copy. It must be
  // called after the library has been loaded, since start-up empties the map.
  tables()[name] = std::move(table);
}

// Each start-up begins a load of its own. The framework keeps an unloaded library's image mapped, so the counters,
// tables and named storages of an earlier load are dropped here rather than with the image.
int library_startup(CO_LIBRARY* library) {
  g_stats = TestCompStats{};
  {
    std::lock_guard<std::mutex> lock(g_tables_mutex);
    tables().clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_storages_mutex);
    named_storages().clear();
  }
  // Comes after the reset, so startups reads 1 after each load and does not add up over several.
  bump(g_stats.startups);
  return std_library_startup(library, &g_LibraryMutex);
}

int create_instance(const GUID* clsid, const GUID* iid, void** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  *out = nullptr;
  if (clsid == nullptr) return LE_CREATE_INSTANCE_FAILED;
  const GUID locator = guid(kTestLocatorClsid), no_reverse = guid(kTestLocatorNoReverseClsid),
             factory = guid(kTestFactoryClsid), factory2 = guid(kTestFactory2Clsid), env = guid(kTestDBEnvClsid),
             storage = guid(kTestStorageClsid);
  int rc = LE_CREATE_INSTANCE_FAILED;
  if (CO_guid_equal(clsid, &locator))
    rc = create<TestLocator>(iid, out);
  else if (CO_guid_equal(clsid, &no_reverse))
    rc = create<TestLocatorNoReverse>(iid, out);
  else if (CO_guid_equal(clsid, &factory))
    rc = create<TestFactory>(iid, out);
  else if (CO_guid_equal(clsid, &factory2))
    rc = create<TestFactory2>(iid, out);
  else if (CO_guid_equal(clsid, &env))
    rc = create<TestDBEnv>(iid, out);
  else if (CO_guid_equal(clsid, &storage)) {
    // Gives a new storage without a name, which mgr_open cannot find and which lasts as long as
    // someone shares it.
    auto node = std::make_shared<Node>();
    node->is_storage = true;
    IStorage* s = storage_over(node);
    if (s == nullptr) return LE_OUT_OF_MEMORY;
    // storage_over already holds one reference and this query adds the caller's. The release that
    // follows drops the first, so the caller ends up with one, or the object goes if the query
    // failed.
    rc = IStorage_query_interface(s, iid, out);
    IStorage_release(s);
  }
  // Whatever went wrong in create, an unknown class, an unsupported interface or lack of memory,
  // reaches the caller as this one code.
  if (rc != 0) return LE_FAIL_INFO(LE_CREATE_INSTANCE_FAILED, "class of this library", "placecore_testcomp");
  return 0;
}

int register_server(CO_LIBRARY*) { return 0; }
int unregister_server(void) { return 0; }
// Answers from the library's reference count, so objects still referenced are what keeps the
// library loaded.
int can_unload_now(CO_LIBRARY* library) { return std_can_unload_now(library, g_LibraryRefCount); }

}  // extern "C"

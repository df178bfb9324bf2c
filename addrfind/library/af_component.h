// af_component.h: the class machinery every class of libaddrfind is made with: the object layout of the component
// framework, member maps built on first use under this library's mutex, the IUnknown table and the forwarders at
// the head of every further table, {Class}_Make, QuickCreate_{Class}_as_{Interface}, {Class}_from_{Interface} and
// the factory's create function of one row of classes.def.
//
// A class C is a zero-filled C record made with calloc and freed by the framework's release:
//   CO_OBJECT_HEADER header;             word 0 its IUnknown table, word 1 the reference count
//   const I0Vtbl* ...; const I1Vtbl* ...; one word per further interface, in member-map order (K = 0, 1, ...)
//   fields ...
// and declares
//   static CO_MEMBER_ENTRY members[N]; static const int32_t member_count = N; static int members_filled;
//   static void init_members();          fills members (the interface ids live in libplacecore)
//   static void set_tables(C*);          sets the further table words
//   static const void* table(int k);     the table of further interface k (what _from_ recognises)
//   static int done(void*);              frees what the object owns, not the object; the last release runs it
// Objects belong to one thread at a time; only the library's count and the member maps are shared.
#pragma once

#include <cstdlib>
#include <new>

#include "placecore/le_base.h"
#include "placecore/le_com.h"
#include "placecore/le_interfaces.h"

namespace addrfind {

// This library's live-reference count and its mutex (null before library_startup and after the framework stops);
// library_state.cpp keeps both file-local, so that no other library binds to them. start_library makes the mutex
// (the library_startup entry).
int32_t* library_ref_count();
TZS_MUTEX library_mutex();
int start_library(CO_LIBRARY* library);

template <class C>
int unk_qi(IUnknown* self, const GUID* iid, void** out) {
  return std_unknown_query_interface_loop(C::init_members, &C::members_filled, 0, C::members, C::member_count, self,
                                          iid, out, library_mutex());
}
template <class C>
int unk_add_ref(IUnknown* self) {
  return std_unknown_add_ref(self, library_ref_count(), library_mutex());
}
template <class C>
int unk_release(IUnknown* self) {
  return std_unknown_release(self, self, C::done, library_ref_count(), library_mutex());
}
template <class C>
constexpr IUnknownVtbl unknown_vtbl = {nullptr, nullptr, unk_qi<C>, unk_add_ref<C>, unk_release<C>};

// The object behind the word of further interface K.
template <class C, int K>
C* object_of(const void* interface_word) {
  return reinterpret_cast<C*>(const_cast<char*>(static_cast<const char*>(interface_word)) - CO_INTERFACE_OFFSET(K));
}
// The word of further interface K of an object.
template <class I, int K, class C>
I* interface_of(C* object) {
  return reinterpret_cast<I*>(reinterpret_cast<char*>(object) + CO_INTERFACE_OFFSET(K));
}

template <class C, class I, int K>
int fwd_qi(I* self, const GUID* iid, void** out) {
  return std_unknown_query_interface_loop(C::init_members, &C::members_filled, CO_INTERFACE_OFFSET(K), C::members,
                                          C::member_count, self, iid, out, library_mutex());
}
template <class C, class I, int K>
int fwd_add_ref(I* self) {
  return unk_add_ref<C>(reinterpret_cast<IUnknown*>(object_of<C, K>(self)));
}
template <class C, class I, int K>
int fwd_release(I* self) {
  return unk_release<C>(reinterpret_cast<IUnknown*>(object_of<C, K>(self)));
}
// The five leading slots of the table of further interface K of class C.
#define AF_FORWARDERS(C, I, K) \
  nullptr, nullptr, addrfind::fwd_qi<C, I, K>, addrfind::fwd_add_ref<C, I, K>, addrfind::fwd_release<C, I, K>

// A zero-filled object with its tables and reference count 0, or null without memory.
template <class C>
C* make() {
  C* c = static_cast<C*>(std::calloc(1, sizeof(C)));
  if (c == nullptr) return nullptr;
  c->header.unknown_vtbl = &unknown_vtbl<C>;
  C::set_tables(c);
  return c;
}

// A new object answering interface I (further interface K) with one reference. -65, -12.
template <class C, class I, int K>
int quick_create(I** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  C* c = make<C>();
  if (c == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "object made");
  unk_add_ref<C>(reinterpret_cast<IUnknown*>(c));
  *out = interface_of<I, K>(c);
  return 0;
}

// The object behind an interface pointer of C's further interface K, recognised by its table. -65 for a null out
// pointer, -1 for a pointer of another class (or null).
template <class C, class I, int K>
int from(I* p, C** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  if (p == nullptr || *reinterpret_cast<const void* const*>(p) != C::table(K)) return LE_FAIL(-1, "interface of class");
  *out = object_of<C, K>(p);
  return 0;
}

// The factory's way to make C: a new object answering iid (0 and one reference, or the object's query_interface
// code with nothing kept); LE_OUT_OF_MEMORY when it cannot be made.
template <class C>
int create(const GUID* iid, void** out) {
  C* c = make<C>();
  if (c == nullptr) return LE_OUT_OF_MEMORY;
  int rc = unk_qi<C>(reinterpret_cast<IUnknown*>(c), iid, out);
  if (rc != 0) {
    C::done(c);
    std::free(c);
  }
  return rc;
}

// Releases the interface p points to (every table has release in the same slot) and clears p.
template <class T>
void release(T*& p) {
  if (p != nullptr) {
    p->vtbl->release(p);
    p = nullptr;
  }
}

// The same object through another of its interfaces, with a reference of its own; null when it has none.
template <class T, class F>
T* query(F* p, const GUID* iid) {
  void* out = nullptr;
  if (p == nullptr || p->vtbl->query_interface(p, iid, &out) != 0) return nullptr;
  return static_cast<T*>(out);
}

// Runs body, turning an exception that would leave a language boundary into its code (-12 for memory, -1 for any
// other), recorded on the calling thread's engine instance.
template <class F>
int guarded(const char* step, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return LE_FAIL(LE_OUT_OF_MEMORY, step);
  } catch (...) {
    return LE_FAIL(-1, step);
  }
}

}  // namespace addrfind

// The boiler-plate functions of a class under the names the library gives them.
#define AF_CLASS_MAKE(C) \
  C* C##_Make(void) { return addrfind::make<C>(); }
#define AF_CLASS_QUICK_CREATE(C, I, K) \
  int QuickCreate_##C##_as_##I(I** out) { return addrfind::quick_create<C, I, K>(out); }
#define AF_CLASS_FROM(C, I, K) \
  int C##_from_##I(I* p, C** out) { return addrfind::from<C, I, K>(p, out); }
// The create function of the class's row in classes.def.
#define AF_CLASS_CREATE(C) \
  int C##_create(const GUID* iid, void** out) { return addrfind::create<C>(iid, out); }

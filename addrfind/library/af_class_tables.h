// af_class_tables.h: a class's interfaces named once. A class lists its further interfaces in word order (their ids
// and tables) in one ClassInterfaces value; AF_CLASS_INTERFACES defines from it the member map, the table words a
// made object gets and the table look-up that af_component.h asks of every class, AF_CLASS_FUNCTIONS the functions
// the library gives the class (C_Make, QuickCreate_C_as_I and C_from_I for each interface, C_create) and
// AF_CLASS_DECLARATIONS their declarations for the class's header.
//
// AF_CLASS_HEAD writes the head of a class's record from the same list, and AF_CLASS_HEAD_DECLARATIONS checks at
// compile time that it lies where the framework reads it.
//
// Use:
//   struct C { AF_CLASS_HEAD(C, I0, I1); fields ... };
//   AF_CLASS_HEAD_DECLARATIONS(C, I0, I1)  (the header)
// or, written out (the same layout):
//   struct C { CO_OBJECT_HEADER header; const I0Vtbl* ...; const I1Vtbl* ...; fields ...
//              AF_CLASS_MEMBERS(C, 2); };
//   AF_CLASS_DECLARATIONS(C, I0, I1)       (the header)
//   const addrfind::ClassInterfaces<2> kC = {{&IID_I0, &IID_I1}, {&g_i0, &g_i1}};
//   AF_CLASS_INTERFACES(C, kC)
//   int C::done(void* object) { ... }
//   AF_CLASS_FUNCTIONS(C, I0, I1)
#pragma once

#include <cstddef>
#include <cstring>

#include "library/af_component.h"

namespace addrfind {

// The further interfaces 0 .. N-1 of a class: their ids (defined in libplacecore, so read when the map is filled)
// and their tables.
template <int N>
struct ClassInterfaces {
  const GUID* ids[N];
  const void* tables[N];

  // IUnknown at offset 0, then each further interface at its word.
  void fill(CO_MEMBER_ENTRY* members) const {
    members[0] = {IID_IUNKNOWN, 0};
    for (int k = 0; k < N; ++k) members[k + 1] = {*ids[k], CO_INTERFACE_OFFSET(k)};
  }
  // The table words after the header, in the order of the member map.
  void set(void* object) const {
    for (int k = 0; k < N; ++k)
      std::memcpy(static_cast<char*>(object) + CO_INTERFACE_OFFSET(k), &tables[k], sizeof(const void*));
  }
  const void* table(int k) const { return k >= 0 && k < N ? tables[k] : nullptr; }
};

}  // namespace addrfind

// Inside the class record: what af_component.h asks of a class with n further interfaces.
#define AF_CLASS_MEMBERS(C, n)                  \
  static CO_MEMBER_ENTRY members[(n) + 1];      \
  static const int32_t member_count = (n) + 1; \
  static int members_filled;                    \
  static void init_members();                   \
  static void set_tables(C* object);            \
  static const void* table(int k);              \
  static int done(void* object)

// The member map and table look-up of C from its ClassInterfaces; AF_CLASS_INTERFACES sets the table words too (a
// class that also sets fields of a made object writes its own set_tables, calling interfaces.set first).
#define AF_CLASS_MEMBER_MAP(C, interfaces)                            \
  CO_MEMBER_ENTRY C::members[C::member_count];                        \
  int C::members_filled = 0;                                          \
  void C::init_members() { (interfaces).fill(C::members); }           \
  const void* C::table(int k) { return (interfaces).table(k); }
#define AF_CLASS_INTERFACES(C, interfaces) \
  AF_CLASS_MEMBER_MAP(C, interfaces)       \
  void C::set_tables(C* object) { (interfaces).set(object); }

// MACRO(C, I, K) for each further interface I of C, named in word order (one to five).
#define AF_CLASS_EACH_1(M, C, I0) M(C, I0, 0)
#define AF_CLASS_EACH_2(M, C, I0, I1) AF_CLASS_EACH_1(M, C, I0) M(C, I1, 1)
#define AF_CLASS_EACH_3(M, C, I0, I1, I2) AF_CLASS_EACH_2(M, C, I0, I1) M(C, I2, 2)
#define AF_CLASS_EACH_4(M, C, I0, I1, I2, I3) AF_CLASS_EACH_3(M, C, I0, I1, I2) M(C, I3, 3)
#define AF_CLASS_EACH_5(M, C, I0, I1, I2, I3, I4) AF_CLASS_EACH_4(M, C, I0, I1, I2, I3) M(C, I4, 4)
#define AF_CLASS_EACH_PICK(_1, _2, _3, _4, _5, name, ...) name
#define AF_CLASS_EACH(M, C, ...)                                                                             \
  AF_CLASS_EACH_PICK(__VA_ARGS__, AF_CLASS_EACH_5, AF_CLASS_EACH_4, AF_CLASS_EACH_3, AF_CLASS_EACH_2, \
                     AF_CLASS_EACH_1, )(M, C, __VA_ARGS__)

// How many further interfaces a list names (one to five).
#define AF_CLASS_COUNT(...) AF_CLASS_EACH_PICK(__VA_ARGS__, 5, 4, 3, 2, 1, )

// The head of C's record, first in it: the object header, one table word per further interface I (I_table), in word
// order, and AF_CLASS_MEMBERS (static: they take no room in the object).
#define AF_CLASS_TABLE_WORD(C, I, K) const I##Vtbl* I##_table;
#define AF_CLASS_HEAD(C, ...)                         \
  CO_OBJECT_HEADER header;                            \
  AF_CLASS_EACH(AF_CLASS_TABLE_WORD, C, __VA_ARGS__) \
  AF_CLASS_MEMBERS(C, AF_CLASS_COUNT(__VA_ARGS__))

// The library's functions of C for its further interfaces (named in word order): C_Make, QuickCreate_C_as_I and
// C_from_I for each, C_create; AF_CLASS_DECLARATIONS declares all but C_create (classes.def's row does) in a header.
#define AF_CLASS_INTERFACE_FUNCTIONS(C, I, K) AF_CLASS_QUICK_CREATE(C, I, K) AF_CLASS_FROM(C, I, K)
#define AF_CLASS_FUNCTIONS(C, ...) \
  AF_CLASS_MAKE(C) AF_CLASS_EACH(AF_CLASS_INTERFACE_FUNCTIONS, C, __VA_ARGS__) AF_CLASS_CREATE(C)
#define AF_CLASS_INTERFACE_DECLARATIONS(C, I, K) \
  int QuickCreate_##C##_as_##I(I** out);         \
  int C##_from_##I(I* p, C** out);
#define AF_CLASS_DECLARATIONS(C, ...) \
  C* C##_Make(void);                  \
  AF_CLASS_EACH(AF_CLASS_INTERFACE_DECLARATIONS, C, __VA_ARGS__)

// AF_CLASS_DECLARATIONS of a class whose record begins with AF_CLASS_HEAD(C, ...) of the same list, after compile-time
// checks that its header is at offset 0 and the word of further interface K at CO_INTERFACE_OFFSET(K), where the
// framework's calls read them.
#define AF_CLASS_WORD_AT(C, I, K) \
  static_assert(offsetof(C, I##_table) == CO_INTERFACE_OFFSET(K), #C ": the table word of " #I " is out of place");
#define AF_CLASS_HEAD_DECLARATIONS(C, ...)                                  \
  static_assert(offsetof(C, header) == 0, #C ": the header is out of place"); \
  AF_CLASS_EACH(AF_CLASS_WORD_AT, C, __VA_ARGS__)                           \
  AF_CLASS_DECLARATIONS(C, __VA_ARGS__)

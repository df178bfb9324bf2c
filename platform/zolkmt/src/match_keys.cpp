// match_keys.cpp: key sets: keys named after their STN file, each a list of fields with one value apiece; values are
// set, read, cleared and copied to and from one blank-padded text in key order.
#include <atomic>
#include <cstring>

#include "zolk_internal.h"

namespace {

// Only grows; keys of every library in the process draw from it, so a serial names one key for good.
std::atomic<uint32_t> g_next_serial{1};

// The tag is compared before any other member is used, and a null pointer stops the test first.
// Callers answer ZOLK_BAD_HANDLE without an error text, because a handle that fails here gives no
// library to write one to.
bool live(const ZOLK_MKEY* mk) { return mk != nullptr && mk->tag == zolk::TAG_MKEY && mk->lib != nullptr; }

// The key of a live set, or the failure.
int lookup(ZOLK_MKEY* mk, const char* key, zolk::Key** out) {
  if (!live(mk)) return ZOLK_BAD_HANDLE;
  if (key == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no key name");
  *out = zolk::find_key(mk, key);
  if (*out == nullptr) return zolk::fail(mk->lib, ZOLK_UNKNOWN_KEY, "no key \"%.200s\"", key);
  return 0;
}

// The key is resolved before the field, so an unknown key is reported even when the field name is
// null. On an unknown field *k is already set and *index is negative, so callers must return on
// any nonzero code before using either.
int lookup_field(ZOLK_MKEY* mk, const char* key, const char* field, zolk::Key** k, int* index) {
  int rc = lookup(mk, key, k);
  if (rc != 0) return rc;
  if (field == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no field name");
  *index = zolk::find_field(*k, field);
  if (*index < 0) return zolk::fail(mk->lib, ZOLK_UNKNOWN_FIELD, "key %s has no field \"%.40s\"", key, field);
  return 0;
}

}  // namespace

namespace zolk {

ZOLK_LIB* library_of(ZOLK_MKEY* mk) { return live(mk) ? mk->lib : nullptr; }

Key* find_key(ZOLK_MKEY* mk, const char* name) {
  for (Key* k = mk->keys; k != nullptr; k = k->next)
    if (std::strcmp(k->name, name) == 0) return k;
  return nullptr;
}

// Field names match without regard to case, while find_key compares key names exactly: "sn" finds
// SN, but "K" does not find "k".
int find_field(const Key* key, const char* name) {
  for (int i = 0; i < key->field_count; ++i)
    if (equal_nocase(key->fields[i].name, name)) return i;
  return -1;
}

// Copying stops at the first '.', so "k.stn" names the key "k". size counts the terminator and
// must be at least 1; a longer name is cut to size - 1 characters.
void key_name_of(const char* file, char* name, int size) {
  int i = 0;
  for (; i < size - 1 && file[i] != '\0' && file[i] != '.'; ++i) name[i] = file[i];
  name[i] = '\0';
}

// Each field gets two offsets: start, its place in the blank-padded text, and value_at, its place
// in the store, where each value has one more byte for its terminator. Sizes 6, 10 and 4 give
// starts 0, 6, 16 and value_at 0, 7, 18, so length is 20 and values_size 23. Offsets already in
// the caller's fields are overwritten in the copy.
int add_key(ZOLK_MKEY* mk, const char* name, const Field* fields, int field_count, Key** out) {
  if (find_key(mk, name) != nullptr) return fail(mk->lib, ZOLK_KEY_EXISTS, "key \"%.200s\" exists", name);
  Key* k = static_cast<Key*>(alloc(mk->lib, sizeof(Key)));
  if (k == nullptr) return fail(mk->lib, ZOLK_NO_MEMORY, "no memory for key %.200s", name);
  copy_text(k->name, name, sizeof k->name);
  // ZOLK_mtMatch compares this serial with the one kept in the rules, so a key dropped and added
  // again under the same name is refused for rules loaded before.
  k->serial = g_next_serial++;
  k->field_count = field_count;
  int32_t at = 0;
  int16_t start = 0;
  for (int i = 0; i < field_count; ++i) {
    k->fields[i] = fields[i];
    k->fields[i].start = start;
    k->fields[i].value_at = at;
    start = static_cast<int16_t>(start + fields[i].size);
    at += fields[i].size + 1;
  }
  k->length = start;
  k->values_size = at;
  k->values = static_cast<char*>(alloc(mk->lib, static_cast<size_t>(at)));
  if (k->values == nullptr) {
    // The key is not linked into the set yet, so releasing it alone undoes the work.
    release(mk->lib, k);
    return fail(mk->lib, ZOLK_NO_MEMORY, "no memory for key %.200s", name);
  }
  // Linked only once both allocations have succeeded, so a lookup never meets a key without its
  // store.
  k->next = mk->keys;
  mk->keys = k;
  *out = k;
  return 0;
}

// Leading blanks are skipped before the cut so that they take no room in the field. Trailing ones
// are trimmed after it, because the cut itself can leave a blank at the end: "ab cd" in a field of
// 3 becomes "AB " and then "AB".
void set_value(Key* key, int field, const char* value) {
  const Field& f = key->fields[field];
  char* dst = key->values + f.value_at;
  while (*value == ' ' || *value == '\t') ++value;
  int n = ZOLK_strUpper(value, dst, f.size + 1);
  while (n > 0 && (dst[n - 1] == ' ' || dst[n - 1] == '\t')) --n;
  dst[n] = '\0';
}

}  // namespace zolk

extern "C" {

// Only tag and lib are set here, so the code relies on alloc to hand out zeroed memory: find_key
// and add_key read keys without it ever being initialised.
int ZOLK_mkInit(ZOLK_LIB* lib, ZOLK_MKEY** mk) {
  if (lib == nullptr || lib->tag != zolk::TAG_LIB) return ZOLK_BAD_HANDLE;
  if (mk == nullptr) return zolk::fail(lib, ZOLK_BAD_ARGUMENT, "no key set pointer");
  *mk = static_cast<ZOLK_MKEY*>(zolk::alloc(lib, sizeof(ZOLK_MKEY)));
  if (*mk == nullptr) return zolk::fail(lib, ZOLK_NO_MEMORY, "no memory for a key set");
  (*mk)->tag = zolk::TAG_MKEY;
  (*mk)->lib = lib;
  return 0;
}

int ZOLK_mkFree(ZOLK_MKEY* mk, const char* key) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  // The standardiser still refers to this key, so it has to be closed first; ZOLK_mkClose detaches
  // it instead.
  if (k->stan != nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "key %s has an open standardiser", key);
  // p points at the link that leads to a key, so the first key and a later one are unlinked by the
  // same assignment.
  for (zolk::Key** p = &mk->keys; *p != nullptr; p = &(*p)->next) {
    if (*p == k) {
      *p = k->next;
      break;
    }
  }
  zolk::release(mk->lib, k->values);
  zolk::release(mk->lib, k);
  return 0;
}

// Closing null succeeds. Open standardisers are detached, not closed: their owner must still pass
// them to ZOLK_asCloseStan.
int ZOLK_mkClose(ZOLK_MKEY* mk) {
  if (mk == nullptr) return 0;
  if (!live(mk)) return ZOLK_BAD_HANDLE;
  for (zolk::Key* k = mk->keys; k != nullptr;) {
    // Read before the key is released, since k->next is gone afterwards.
    zolk::Key* next = k->next;
    if (k->stan != nullptr) k->stan_hooks->detach_key(k->stan);
    zolk::release(mk->lib, k->values);
    zolk::release(mk->lib, k);
    k = next;
  }
  mk->tag = zolk::TAG_DEAD;
  zolk::release(mk->lib, mk);
  return 0;
}

int ZOLK_mkSet(ZOLK_MKEY* mk, const char* key, const char* field, const char* value) {
  zolk::Key* k = nullptr;
  int i = 0;
  int rc = lookup_field(mk, key, field, &k, &i);
  if (rc != 0) return rc;
  // Lent to the standardiser's hook as room for its answer. It must live until set_value has
  // copied the text, as v may point into it.
  char standard[256];
  const char* v = value != nullptr ? value : "";
  if (k->stan != nullptr) v = k->stan_hooks->standard_field_value(k->stan, i, v, standard);
  zolk::set_value(k, i, v);
  return 0;
}

// No size is passed, so the buffer must hold the field's size plus a terminator;
// ZOLK_MAX_FIELD_SIZE + 1 bytes do for any field.
int ZOLK_mkGet(ZOLK_MKEY* mk, const char* key, const char* field, char* buffer) {
  zolk::Key* k = nullptr;
  int i = 0;
  int rc = lookup_field(mk, key, field, &k, &i);
  if (rc != 0) return rc;
  if (buffer == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no buffer");
  std::memcpy(buffer, zolk::value_of(k, i), std::strlen(zolk::value_of(k, i)) + 1);
  return 0;
}

int ZOLK_mkGetBuf(ZOLK_MKEY* mk, const char* key, const char* field, char* buffer, int16_t size) {
  zolk::Key* k = nullptr;
  int i = 0;
  int rc = lookup_field(mk, key, field, &k, &i);
  if (rc != 0) return rc;
  if (buffer == nullptr || size < 1) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no buffer");
  zolk::copy_text(buffer, zolk::value_of(k, i), size);
  return 0;
}

int ZOLK_mkClear(ZOLK_MKEY* mk, const char* key) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  // Zeroing the whole store turns each value into an empty string, while the layout and any open
  // standardiser stay as they are.
  std::memset(k->values, 0, static_cast<size_t>(k->values_size));
  return 0;
}

// The buffer needs the key's length plus 1 bytes. Blanks are laid down first and values copied
// over them without their terminators, so short and empty values come out padded.
int ZOLK_mkCopy(ZOLK_MKEY* mk, const char* key, char* buffer) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  if (buffer == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no buffer");
  std::memset(buffer, ' ', static_cast<size_t>(k->length));
  for (int i = 0; i < k->field_count; ++i) {
    const char* v = zolk::value_of(k, i);
    std::memcpy(buffer + k->fields[i].start, v, std::strlen(v));
  }
  buffer[k->length] = '\0';
  return 0;
}

int ZOLK_mkCopyFromString(ZOLK_MKEY* mk, const char* key, const char* buffer) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  if (buffer == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no buffer");
  // Bounded by the key's length, so a longer text is not read past the last field and one without
  // a terminator will do if it has that many bytes.
  size_t length = strnlen(buffer, static_cast<size_t>(k->length));
  char value[ZOLK_MAX_FIELD_SIZE + 1];
  for (int i = 0; i < k->field_count; ++i) {
    const zolk::Field& f = k->fields[i];
    size_t n = 0;
    // A field starting at or past the end of the text keeps n at 0 and is emptied. With "7" and
    // fields at 0 and 6, the first gets "7" and the second "".
    if (static_cast<size_t>(f.start) < length) {
      n = length - static_cast<size_t>(f.start);
      if (n > static_cast<size_t>(f.size)) n = static_cast<size_t>(f.size);
    }
    std::memcpy(value, buffer + f.start, n);
    value[n] = '\0';
    // Stored directly, without the standardiser's hook that ZOLK_mkSet applies.
    zolk::set_value(k, i, value);
  }
  return 0;
}

int ZOLK_mkGetNumFields(ZOLK_MKEY* mk, const char* key, int16_t* count) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  if (count == nullptr) return zolk::fail(mk->lib, ZOLK_BAD_ARGUMENT, "no count");
  *count = static_cast<int16_t>(k->field_count);
  return 0;
}

// Fields are numbered from 1 here, though start counts from 0. Each output pointer may be null to
// skip it; name needs ZOLK_FIELD_NAME_SIZE bytes.
int ZOLK_mkGetFieldDef(ZOLK_MKEY* mk, const char* key, int16_t index, char* name, uint8_t* type, int16_t* start,
                       int16_t* size) {
  zolk::Key* k = nullptr;
  int rc = lookup(mk, key, &k);
  if (rc != 0) return rc;
  if (index < 1 || index > k->field_count)
    return zolk::fail(mk->lib, ZOLK_UNKNOWN_FIELD, "key %s has no field %d", key, index);
  const zolk::Field& f = k->fields[index - 1];
  if (name != nullptr) zolk::copy_text(name, f.name, ZOLK_FIELD_NAME_SIZE);
  if (type != nullptr) *type = f.type;
  if (start != nullptr) *start = f.start;
  if (size != nullptr) *size = f.size;
  return 0;
}

}  // extern "C"

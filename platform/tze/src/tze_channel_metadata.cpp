// tze_channel_metadata.cpp: record codecs of the catalogue-service requests: spatial references (with their
// coordinate reference), metadata rows and locator definitions with their properties, one at a time and as lists.
//
// Readers follow the rules of the query records: every field is read even after one failed with -66 or -999, the
// first failure is the result, a transport failure (-10) ends the read at once, counts are checked first.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::read_opening_tag;
using tze_channel::tag_word;

constexpr char kSpatialRefTag[4] = {'S', 'r', 'F', 0};
constexpr char kMetadataTag[4] = {'M', 't', 'D', 0};
constexpr char kLocatorTag[4] = {'L', 'o', 'C', 0};


struct Reader {
  TZ_CHANNEL* ch;
  int rc = 0;
  bool on() const { return !broken(rc); }
  void keep(int r) { keep_first(rc, r); }
  void text(char16_t* buf, int cap) {
    if (on()) keep(CH_read_string(ch, buf, cap));
  }
  void number(int32_t* v) {
    if (on()) keep(CH_read_long(ch, v));
  }
};

using Texts = std::initializer_list<std::pair<const char16_t*, int>>;

// Every text fits its field (cap units with the terminator). Writers check a whole record first: a text cut on the
// way would store something other than what the caller gave, and a refusal half way would leave the peer out of step.
bool fit(Texts texts) {
  for (const auto& [s, cap] : texts)
    if (s != nullptr && TZS_wstrlen(s) >= size_t(cap)) return false;
  return true;
}

int write_texts(TZ_CHANNEL* ch, Texts texts) {
  for (const auto& [s, cap] : texts)
    if (int rc = CH_write_string_n(ch, s, cap - 1)) return rc;
  return 0;
}

// One spatial reference into *info, whose coordinate reference the caller made; without one the reference on the wire
// is read into scratch and the record refused.
int read_spatialref(TZ_CHANNEL* ch, _TZ_SpatialRefInfo* info) {
  HxCoordRef* cr = info->coordref;
  memset(info, 0, sizeof *info);
  info->coordref = cr;
  Reader r{ch};
  r.keep(read_opening_tag(ch, kSpatialRefTag));
  r.number(&info->srid);
  r.text(info->description, TZ_SREF_DESCRIPTION_LEN);
  r.text(info->auth_name, TZ_SREF_AUTH_NAME_LEN);
  r.number(&info->auth_srid);
  int32_t present = 0;
  r.number(&present);
  if (!r.on() || !present) return r.rc;
  if (cr != nullptr) {
    r.keep(CH_read_coordref(ch, cr));
    return r.rc;
  }
  HxCoordRef* scratch = nullptr;
  if (HxCoordRefCreate(&scratch) != 0) return tze_channel::broken_input(ch);
  int got = CH_read_coordref(ch, scratch);
  HxCoordRefFree(scratch);
  r.keep(got != 0 ? got : TZE_INVALID_PARAM_VALUE);
  return r.rc;
}

void free_locator_properties(_TZ_LocatorRecord* rec) {
  for (int i = 0; i < rec->property_count; ++i) {
    if (rec->property_names != nullptr) free(rec->property_names[i]);
    if (rec->property_values != nullptr) free(rec->property_values[i]);
  }
  free(rec->property_names);
  free(rec->property_values);
  rec->property_names = rec->property_values = nullptr;
  rec->property_count = 0;
}

// A property text into a new allocation of cap units (or read past when there is no place for it).
void read_property(Reader& r, char16_t** list, int i, int cap) {
  char16_t buf[TZ_LOCATOR_PROPERTY_VALUE_LEN] = {};
  r.text(buf, cap);
  if (list == nullptr) return;
  list[i] = static_cast<char16_t*>(malloc(size_t(cap) * sizeof(char16_t)));
  if (list[i] == nullptr) {
    r.keep(TZE_NO_MEMORY);
    return;
  }
  memcpy(list[i], buf, size_t(cap) * sizeof(char16_t));
}

// `count` records of a kind that owns memory into a new array (null for none): prepare() readies each kept entry,
// read_one reads it, drop(entry) frees what an entry owns (for a dropped list and for scratch). A count above
// CH_MAX_LIST_ITEMS reads its records into scratch and answers -66; one below 0 reads nothing.
template <typename Record, typename Prepare, typename ReadOne, typename Drop>
int read_owned_list(TZ_CHANNEL* ch, int count, Record** list, Prepare prepare, ReadOne read_one, Drop drop) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  *list = nullptr;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  const bool keep = count <= CH_MAX_LIST_ITEMS;
  Record* out = keep && count > 0 ? static_cast<Record*>(calloc(size_t(count), sizeof(Record))) : nullptr;
  int rc = !keep ? TZE_INVALID_PARAM_VALUE : (count > 0 && out == nullptr ? TZE_NO_MEMORY : 0);
  for (int i = 0; i < count && !broken(rc); ++i) {
    Record scratch{};
    Record* entry = out != nullptr ? &out[i] : &scratch;
    if (out != nullptr && prepare(entry) != 0) keep_first(rc, TZE_NO_MEMORY);
    keep_first(rc, read_one(ch, entry));
    if (entry == &scratch) drop(&scratch);
  }
  if (rc != 0) {
    for (int i = 0; out != nullptr && i < count; ++i) drop(&out[i]);
    free(out);
    return rc;
  }
  *list = out;
  return 0;
}

}  // namespace

extern "C" {

int CH_check_spatialref(const _TZ_SpatialRefInfo* info) {
  return info != nullptr &&
                 fit({{info->description, TZ_SREF_DESCRIPTION_LEN}, {info->auth_name, TZ_SREF_AUTH_NAME_LEN}})
             ? 0
             : TZE_INVALID_PARAM_VALUE;
}

int CH_write_spatialref(TZ_CHANNEL* ch, const _TZ_SpatialRefInfo* info) {
  if (int rc = CH_check_spatialref(info)) return rc;
  if (int rc = CH_write_long(ch, tag_word(kSpatialRefTag))) return rc;
  if (int rc = CH_write_long(ch, info->srid)) return rc;
  if (int rc =
          write_texts(ch, {{info->description, TZ_SREF_DESCRIPTION_LEN}, {info->auth_name, TZ_SREF_AUTH_NAME_LEN}}))
    return rc;
  if (int rc = CH_write_long(ch, info->auth_srid)) return rc;
  if (int rc = CH_write_long(ch, info->coordref != nullptr ? 1 : 0)) return rc;
  return info->coordref != nullptr ? CH_write_coordref(ch, info->coordref) : 0;
}

int CH_read_spatialref(TZ_CHANNEL* ch, _TZ_SpatialRefInfo* info) {
  if (info == nullptr) return TZE_INVALID_PARAM_VALUE;
  return read_spatialref(ch, info);
}

int CH_write_spatialref_list(TZ_CHANNEL* ch, const _TZ_SpatialRefInfo* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_spatialref);
}

int CH_read_spatialref_list(TZ_CHANNEL* ch, int count, _TZ_SpatialRefInfo** list) {
  // Each kept entry gets a reference of its own; an entry without one still reads (and refuses) the wire's.
  return read_owned_list(
      ch, count, list, [](_TZ_SpatialRefInfo* e) { return HxCoordRefCreate(&e->coordref); }, read_spatialref,
      [](_TZ_SpatialRefInfo* e) { HxCoordRefFree(e->coordref); });
}

void CH_free_spatialref_list(_TZ_SpatialRefInfo* list, int count) {
  for (int i = 0; list != nullptr && i < count; ++i) HxCoordRefFree(list[i].coordref);
  free(list);
}

int CH_check_metadata(const _TZ_MetadataRecord* m) {
  return m != nullptr && fit({{m->object_name, TZ_METADATA_NAME_LEN},
                              {m->object_database, TZ_METADATA_TEXT_LEN},
                              {m->object_owner, TZ_METADATA_TEXT_LEN},
                              {m->class_name, TZ_METADATA_TEXT_LEN},
                              {m->property, TZ_METADATA_TEXT_LEN},
                              {m->value, TZ_METADATA_VALUE_LEN},
                              {m->description, TZ_METADATA_DESCRIPTION_LEN}})
             ? 0
             : TZE_INVALID_PARAM_VALUE;
}

int CH_write_metadata(TZ_CHANNEL* ch, const _TZ_MetadataRecord* m) {
  if (int rc = CH_check_metadata(m)) return rc;
  if (int rc = CH_write_long(ch, tag_word(kMetadataTag))) return rc;
  if (int rc = CH_write_long(ch, m->record_id)) return rc;
  if (int rc = write_texts(ch, {{m->object_name, TZ_METADATA_NAME_LEN},
                                {m->object_database, TZ_METADATA_TEXT_LEN},
                                {m->object_owner, TZ_METADATA_TEXT_LEN}}))
    return rc;
  if (int rc = CH_write_long(ch, m->object_type)) return rc;
  if (int rc = write_texts(ch, {{m->class_name, TZ_METADATA_TEXT_LEN},
                                {m->property, TZ_METADATA_TEXT_LEN},
                                {m->value, TZ_METADATA_VALUE_LEN},
                                {m->description, TZ_METADATA_DESCRIPTION_LEN}}))
    return rc;
  return CH_write_int64(ch, int64_t(m->creation_date));
}

int CH_read_metadata(TZ_CHANNEL* ch, _TZ_MetadataRecord* m) {
  if (int rc = tze_channel::read_record_tag(ch, m, kMetadataTag)) return rc;
  Reader r{ch};
  r.number(&m->record_id);
  r.text(m->object_name, TZ_METADATA_NAME_LEN);
  r.text(m->object_database, TZ_METADATA_TEXT_LEN);
  r.text(m->object_owner, TZ_METADATA_TEXT_LEN);
  r.number(&m->object_type);
  r.text(m->class_name, TZ_METADATA_TEXT_LEN);
  r.text(m->property, TZ_METADATA_TEXT_LEN);
  r.text(m->value, TZ_METADATA_VALUE_LEN);
  r.text(m->description, TZ_METADATA_DESCRIPTION_LEN);
  int64_t when = 0;
  if (r.on()) r.keep(CH_read_int64(ch, &when));
  m->creation_date = time_t(when);
  return r.rc;
}

int CH_write_metadata_list(TZ_CHANNEL* ch, const _TZ_MetadataRecord* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_metadata);
}

int CH_read_metadata_list(TZ_CHANNEL* ch, int count, _TZ_MetadataRecord** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return tze_channel::read_records(ch, count, CH_MAX_LIST_ITEMS, list, CH_read_metadata);
}

int CH_check_locator(const _TZ_LocatorRecord* l) {
  if (l == nullptr || l->property_count < 0 || l->property_count > CH_MAX_LIST_ITEMS ||
      (l->property_count > 0 && (l->property_names == nullptr || l->property_values == nullptr)))
    return TZE_INVALID_PARAM_VALUE;
  if (!fit({{l->name, TZ_LOCATOR_TEXT_LEN},
            {l->owner, TZ_LOCATOR_TEXT_LEN},
            {l->category, TZ_LOCATOR_TEXT_LEN},
            {l->description, TZ_LOCATOR_DESCRIPTION_LEN}}))
    return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < l->property_count; ++i)
    if (!fit({{l->property_names[i], TZ_LOCATOR_PROPERTY_NAME_LEN},
              {l->property_values[i], TZ_LOCATOR_PROPERTY_VALUE_LEN}}))
      return TZE_INVALID_PARAM_VALUE;
  return 0;
}

int CH_write_locator(TZ_CHANNEL* ch, const _TZ_LocatorRecord* l) {
  if (int rc = CH_check_locator(l)) return rc;
  if (int rc = CH_write_long(ch, tag_word(kLocatorTag))) return rc;
  if (int rc = CH_write_long(ch, l->locator_id)) return rc;
  if (int rc = write_texts(
          ch, {{l->name, TZ_LOCATOR_TEXT_LEN}, {l->owner, TZ_LOCATOR_TEXT_LEN}, {l->category, TZ_LOCATOR_TEXT_LEN}}))
    return rc;
  if (int rc = CH_write_long(ch, l->type)) return rc;
  if (int rc = write_texts(ch, {{l->description, TZ_LOCATOR_DESCRIPTION_LEN}})) return rc;
  if (int rc = CH_write_long(ch, l->property_count)) return rc;
  for (int i = 0; i < l->property_count; ++i) {
    const char16_t* name = l->property_names[i] != nullptr ? l->property_names[i] : u"";
    const char16_t* value = l->property_values[i] != nullptr ? l->property_values[i] : u"";
    if (int rc = write_texts(ch, {{name, TZ_LOCATOR_PROPERTY_NAME_LEN}, {value, TZ_LOCATOR_PROPERTY_VALUE_LEN}}))
      return rc;
  }
  return 0;
}

int CH_read_locator(TZ_CHANNEL* ch, _TZ_LocatorRecord* l) {
  if (int rc = tze_channel::read_record_tag(ch, l, kLocatorTag)) return rc;
  Reader r{ch};
  r.number(&l->locator_id);
  r.text(l->name, TZ_LOCATOR_TEXT_LEN);
  r.text(l->owner, TZ_LOCATOR_TEXT_LEN);
  r.text(l->category, TZ_LOCATOR_TEXT_LEN);
  r.number(&l->type);
  r.text(l->description, TZ_LOCATOR_DESCRIPTION_LEN);
  int32_t n = 0;
  r.number(&n);
  if (!r.on()) return r.rc;
  // Properties travel one by one, so a count past the limit is read and dropped; a negative one has none.
  if (n < 0 || n > CH_MAX_LIST_ITEMS) r.keep(TZE_INVALID_PARAM_VALUE);
  if (n < 0) return r.rc;
  if (r.rc == 0 && n > 0) {
    l->property_names = static_cast<char16_t**>(calloc(size_t(n), sizeof(char16_t*)));
    l->property_values = static_cast<char16_t**>(calloc(size_t(n), sizeof(char16_t*)));
    if (l->property_names == nullptr || l->property_values == nullptr) r.keep(TZE_NO_MEMORY);
    l->property_count = n;
  }
  const bool store = r.rc == 0;
  for (int i = 0; i < n && r.on(); ++i) {
    read_property(r, store ? l->property_names : nullptr, i, TZ_LOCATOR_PROPERTY_NAME_LEN);
    read_property(r, store ? l->property_values : nullptr, i, TZ_LOCATOR_PROPERTY_VALUE_LEN);
  }
  if (r.rc != 0) free_locator_properties(l);
  return r.rc;
}

int CH_write_locator_list(TZ_CHANNEL* ch, const _TZ_LocatorRecord* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_locator);
}

int CH_read_locator_list(TZ_CHANNEL* ch, int count, _TZ_LocatorRecord** list) {
  return read_owned_list(
      ch, count, list, [](_TZ_LocatorRecord*) { return 0; }, CH_read_locator, free_locator_properties);
}

void CH_free_locator(_TZ_LocatorRecord* l) {
  if (l != nullptr) free_locator_properties(l);
}

void CH_free_locator_list(_TZ_LocatorRecord* list, int count) {
  for (int i = 0; list != nullptr && i < count; ++i) free_locator_properties(&list[i]);
  free(list);
}

}  // extern "C"

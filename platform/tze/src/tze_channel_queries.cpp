// tze_channel_queries.cpp: record codecs of the query road: constructs, query descriptions, parameter
// descriptions, spatial filters with their shapes, registrations, log files and layer statistics; and the
// calls that free what the readers allocated.
//
// Readers take every field of a record even after one failed with -66 or -999, so the channel stays in step;
// the first failure is the result. A transport failure (-10) ends the read at once. Counts are checked before
// anything is allocated: a negative count reads no items, a count above the record's limit reads its items one
// at a time and drops them; both answer -66.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_shape.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::tag_word;

// Frees count strings and then the array. Slots that were not filled yet are null from calloc, so
// read_text_list can pass the full count after a read that broke halfway. A null array is skipped
// whatever the count says, which covers lists above the limit.
void free_texts(char16_t** texts, int32_t count) {
  if (texts == nullptr) return;
  for (int32_t i = 0; i < count; ++i) CH_free(texts[i]);
  free(texts);
}

// Reads a count and that many dynamic strings into *out (null for no items). Limits as in the file header.
int read_text_list(TZ_CHANNEL* ch, int32_t limit, int32_t* count, char16_t*** out) {
  *count = 0;
  *out = nullptr;
  // The count is kept in a local until the whole list has been read, so a caller that gets a
  // failure sees a count of 0 and a null list, never a count without its strings.
  int32_t n = 0;
  if (int rc = CH_read_long(ch, &n)) return rc;
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  // The array is allocated for counts from 1 to limit. With a limit of 100 and a count of 101 it
  // stays null, rc starts at -66, and the loop still reads 101 strings and frees each one as it
  // comes.
  char16_t** texts = n > 0 && n <= limit ? static_cast<char16_t**>(calloc(static_cast<size_t>(n), sizeof(char16_t*)))
                                         : nullptr;
  // The limit is tested first, because a null array means two things: too many items, or a calloc
  // that failed within the limit. Both cases then go through the same loop, which takes the
  // strings off the channel.
  int rc = n > limit ? TZE_INVALID_PARAM_VALUE : (n > 0 && texts == nullptr ? TZE_NO_MEMORY : 0);
  for (int32_t i = 0; i < n; ++i) {
    char16_t* text = nullptr;
    int r = CH_read_dynamic_string(ch, &text);
    // A transport failure is returned itself, even when an earlier string was already refused, and
    // whatever was read so far is freed.
    if (broken(r)) {
      free_texts(texts, n);
      return r;
    }
    keep_first(rc, r);
    if (texts != nullptr) {
      texts[i] = text;
    } else {
      CH_free(text);
    }
  }
  // One refused string drops the whole list; callers do not get a partial one.
  if (rc != 0) {
    free_texts(texts, n);
    return rc;
  }
  *count = n;
  *out = texts;
  return 0;
}

// A null list is fine with a count of 0 and sends just the count. A negative count, or a null list
// with a positive count, is refused before anything is written, so the channel is untouched.
int write_text_list(TZ_CHANNEL* ch, int32_t count, char16_t* const* texts) {
  if (count < 0 || (count > 0 && texts == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, count)) return rc;
  for (int32_t i = 0; i < count; ++i) {
    if (int rc = CH_write_dynamic_string(ch, texts[i])) return rc;
  }
  return 0;
}

// The counterpart of read_flag: 1 announces that the optional part follows, 0 that the next field
// comes directly.
int write_flag(TZ_CHANNEL* ch, const void* p) { return CH_write_long(ch, p != nullptr ? 1 : 0); }

// A presence flag: 0 or 1. Past any other value nothing can be read in step: the input breaks (-10).
int read_flag(TZ_CHANNEL* ch, int32_t* present) {
  if (int rc = CH_read_long(ch, present)) return rc;
  if (*present == 0 || *present == 1) return 0;
  *present = 0;
  // The flag was set to 0 just before, so callers that test for 1 do not go on to read an optional
  // part.
  return tze_channel::broken_input(ch);
}

// ---- Filter shapes ----

// A shape travels as its coordinate reference, its flag word, its entity type and its compressed body (a
// block). A nil or missing shape sends an empty body.
int write_filter_shape(TZ_CHANNEL* ch, HxShape* shape) {
  // The reference is mandatory because read_filter_shape reads one before anything else.
  if (shape == nullptr || shape->coordref == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Compresses on demand and stores the result in the shape, which is why the filter writers take
  // non-const pointers. A body that is already there is sent as it stands, without comparing it
  // with the shape's points.
  if (shape->comp.size <= 0 || shape->comp.data == nullptr) {
    int rc = TZS_feature_compress(shape, 0);
    if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
  }
  if (int rc = CH_write_coordref(ch, shape->coordref)) return rc;
  if (int rc = CH_write_long(ch, shape->flags)) return rc;
  if (int rc = CH_write_long(ch, shape->entity)) return rc;
  return CH_write_block(ch, shape->comp.data, shape->comp.size);
}

// The check runs on the full 32-bit value, before it is narrowed to the 16-bit entity field.
// Otherwise 65536 plus a valid type would pass as that type.
bool valid_entity(int32_t e) {
  return e == HX_ENTITY_NIL || e == HX_ENTITY_POINT || e == HX_ENTITY_LINE || e == HX_ENTITY_SIMPLE_LINE ||
         e == HX_ENTITY_AREA;
}

// Works in two stages. The four parts are first taken off the channel, going on after a refusal;
// then, if all of them were good, a shape is created, given the body and decoded. Nothing in the
// second stage touches the channel, so a failure there leaves it in step.
int read_filter_shape(TZ_CHANNEL* ch, HxShape** out) {
  *out = nullptr;
  HxCoordRef* cr = nullptr;
  if (HxCoordRefCreate(&cr) != 0) return TZE_NO_MEMORY;
  int rc = CH_read_coordref(ch, cr);
  int32_t flags = 0, entity = 0;
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &flags));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &entity));
  void* body = nullptr;
  int len = 0;
  if (!broken(rc)) keep_first(rc, CH_read_block_alloc(ch, &body, &len, 0));
  HxShape* shape = nullptr;
  // Tested after the body has been read, so a wrong type does not leave the body behind in the
  // channel. The caller does not see this code: the mapping below turns it into -66.
  if (rc == 0 && !valid_entity(entity)) rc = TZE_INVALID_ENTITY_TYPE;
  if (rc == 0 && HxShapeCreate(cr, &shape) != 0) rc = TZE_NO_MEMORY;
  // Order matters here: room for len bytes is made first, then the body is copied in, and the
  // entity type is set before decoding so that the decoder works on the type that was sent.
  if (rc == 0) rc = TZS_comp_feature_alloc_by_size(shape, 0, len);
  if (rc == 0) {
    memcpy(shape->comp.data, body, static_cast<size_t>(len));
    shape->entity = static_cast<int16_t>(entity);
    rc = TZS_feature_uncompress(1, shape, nullptr);
  }
  // A body that does not decode is the client's mistake; the channel is still in step.
  if (rc != 0 && !broken(rc) && rc != TZE_NO_MEMORY) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0) {
    // Of the flag word that was sent, just the HX_SHAPE_UNVERIFIED bit is taken over. The other
    // bits stay as creating and decoding the shape left them, so a sender cannot set them.
    shape->flags |= flags & HX_SHAPE_UNVERIFIED;
    *out = shape;
  } else {
    HxShapeFree(shape);
  }
  CH_free(body);
  // The body and this reference are working copies and are released on success as well as on
  // failure; the caller owns the shape alone.
  HxCoordRefFree(cr);
  return rc;
}

// Resets both pointers after freeing, because it can run twice on one filter: read_filter calls it
// on failure, and CH_read_filter_array then cleans up the same filter again.
void free_filter_parts(_TZ_SpatialFilter* f) {
  HxShapeFree(f->shape);
  f->shape = nullptr;
  CH_free(f->relation);
  f->relation = nullptr;
}

// The field order is the wire format and must match read_filter: table, column, four longs,
// relation, presence flag and then the shape if there is one.
int write_filter(TZ_CHANNEL* ch, _TZ_SpatialFilter* f) {
  if (int rc = CH_write_string_n(ch, f->table, TZ_FILTER_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, f->column, TZ_FILTER_COLUMN_LEN)) return rc;
  for (int32_t v : {f->filter_type, f->method, f->truth, f->row_id}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  if (int rc = CH_write_dynamic_string(ch, f->relation)) return rc;
  if (int rc = write_flag(ch, f->shape)) return rc;
  return f->shape != nullptr ? write_filter_shape(ch, f->shape) : 0;
}

int read_filter(TZ_CHANNEL* ch, _TZ_SpatialFilter* f) {
  // Clearing comes first because the caller may pass an uninitialised scratch filter, and
  // free_filter_parts must find null pointers if a read fails early.
  memset(f, 0, sizeof *f);
  int rc = CH_read_string(ch, f->table, TZ_FILTER_TABLE_LEN);
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, f->column, TZ_FILTER_COLUMN_LEN));
  for (int32_t* v : {&f->filter_type, &f->method, &f->truth, &f->row_id}) {
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  }
  if (!broken(rc)) keep_first(rc, CH_read_dynamic_string(ch, &f->relation));
  int32_t present = 0;
  if (!broken(rc)) keep_first(rc, read_flag(ch, &present));
  if (!broken(rc) && present == 1) keep_first(rc, read_filter_shape(ch, &f->shape));
  // The checks on meaning wait until all fields are read, so a refused filter does not disturb the
  // one after it. A filter of type TZ_FILTER_SHAPE must bring a shape; a row id filter may come
  // without one.
  if (rc == 0 && f->filter_type != TZ_FILTER_SHAPE && f->filter_type != TZ_FILTER_ROW_ID) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0 && f->filter_type == TZ_FILTER_SHAPE && f->shape == nullptr) rc = TZE_INVALID_PARAM_VALUE;
  if (rc != 0) free_filter_parts(f);
  return rc;
}

// ---- Registration and log-file records ----

constexpr char kRegistrationTag[4] = {'R', 'e', 'G', 0};

}  // namespace

extern "C" {

// Frees what the construct points at but not the construct itself. The final memset sets counts
// and pointers to zero, so a second call finds nothing to free.
void TZS_free_construct_parts(_TZ_Construct* c) {
  if (c == nullptr) return;
  free_texts(c->tables, c->table_count);
  CH_free(c->where);
  memset(c, 0, sizeof *c);
}

// An all-zero description is a valid empty one: CH_write_query_info sends zero counts and flags
// for it, and TZS_free_queryinfo_parts finds nothing to release.
void TZS_initialize_queryinfo(_TZ_QueryInfo* q) {
  if (q != nullptr) memset(q, 0, sizeof *q);
}

// Releases everything the description points at, but not the description itself. All members must
// be heap memory, as CH_read_query_info makes them; a description that borrows local arrays or a
// local construct must not be passed here.
void TZS_free_queryinfo_parts(_TZ_QueryInfo* q) {
  if (q == nullptr) return;
  free_texts(q->columns, q->column_count);
  if (q->construct != nullptr) {
    // Two steps, because the call frees the contents of the construct and leaves the struct itself
    // to its owner.
    TZS_free_construct_parts(q->construct);
    free(q->construct);
  }
  CH_free(q->logfile_name);
  CH_free(q->hint);
  free_texts(q->clauses, q->clause_count);
  free(q->keyset);
  free(q->params);
  free(q->dynamic_binds);
  memset(q, 0, sizeof *q);
}

// Frees the filters and the array holding them. The count must not exceed the allocated slots;
// slots that were never read are fine as long as they are zeroed.
void TZS_free_filter_array(int16_t count, _TZ_SpatialFilter* filters) {
  if (filters == nullptr) return;
  for (int16_t i = 0; i < count; ++i) free_filter_parts(&filters[i]);
  free(filters);
}

int CH_write_construct(TZ_CHANNEL* ch, const _TZ_Construct* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = write_text_list(ch, c->table_count, c->tables)) return rc;
  return CH_write_dynamic_string(ch, c->where);
}

int CH_read_construct(TZ_CHANNEL* ch, _TZ_Construct* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(c, 0, sizeof *c);
  int rc = read_text_list(ch, CH_MAX_LIST_ITEMS, &c->table_count, &c->tables);
  // Returning without a cleanup is correct here: read_text_list leaves a null list on failure, and
  // where is still null from the memset.
  if (broken(rc)) return rc;
  keep_first(rc, CH_read_dynamic_string(ch, &c->where));
  // A table list that read well is dropped too when the where text fails, so the caller has
  // nothing to free after an error.
  if (rc != 0) TZS_free_construct_parts(c);
  return rc;
}

// The count travels as a 16-bit value, followed by type and size for each parameter.
int CH_write_input_desc(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params) {
  if (count < 0 || (count > 0 && params == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_short(ch, count)) return rc;
  for (int16_t i = 0; i < count; ++i) {
    if (int rc = CH_write_long(ch, params[i].type)) return rc;
    if (int rc = CH_write_long(ch, params[i].size)) return rc;
  }
  return 0;
}

int CH_read_input_desc(TZ_CHANNEL* ch, int16_t* count, _TZ_ParamInfo** params) {
  if (count == nullptr || params == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  *params = nullptr;
  int16_t n = 0;
  if (int rc = CH_read_short(ch, &n)) return rc;
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  // A 16-bit count cannot exceed 32767, so no separate limit is tested, unlike in read_text_list.
  // If calloc fails, the loop still reads the pairs to keep the channel in step.
  auto* p = n > 0 ? static_cast<_TZ_ParamInfo*>(calloc(static_cast<size_t>(n), sizeof(_TZ_ParamInfo))) : nullptr;
  int rc = n > 0 && p == nullptr ? TZE_NO_MEMORY : 0;
  for (int16_t i = 0; i < n; ++i) {
    int32_t type = 0, size = 0;
    int r = CH_read_long(ch, &type);
    if (r == 0) r = CH_read_long(ch, &size);
    // Any failure on these plain numbers ends the read at once; unlike a text, a number has no
    // remainder to read past.
    if (r != 0) {
      free(p);
      return r;
    }
    if (p != nullptr) p[i] = {type, size};
  }
  // Nothing to free here: rc is nonzero at this point just when calloc failed, and then p is null.
  if (rc != 0) return rc;
  *count = n;
  *params = p;
  return 0;
}

// Sends columns, optional construct, query type, log file name, hint, clauses, query option,
// optional keyset and parameters. CH_read_query_info takes them in this order, so a change here
// needs the same change there. Null texts and absent parts are allowed.
int CH_write_query_info(TZ_CHANNEL* ch, const _TZ_QueryInfo* q) {
  if (q == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = write_text_list(ch, q->column_count, q->columns)) return rc;
  if (int rc = write_flag(ch, q->construct)) return rc;
  if (q->construct != nullptr) {
    if (int rc = CH_write_construct(ch, q->construct)) return rc;
  }
  if (int rc = CH_write_long(ch, q->query_type)) return rc;
  if (int rc = CH_write_dynamic_string(ch, q->logfile_name)) return rc;
  if (int rc = CH_write_dynamic_string(ch, q->hint)) return rc;
  if (int rc = write_text_list(ch, q->clause_count, q->clauses)) return rc;
  if (int rc = CH_write_long(ch, q->query_option)) return rc;
  if (int rc = write_flag(ch, q->keyset)) return rc;
  if (q->keyset != nullptr) {
    // The keyset names go out with limits of 32, 226 and 32 units, and the reader uses the same
    // three numbers; they have to change together.
    const _TZ_KeysetRef* k = q->keyset;
    if (int rc = CH_write_long(ch, k->keyset_id)) return rc;
    if (int rc = CH_write_string_n(ch, k->column, 32)) return rc;
    if (int rc = CH_write_string_n(ch, k->table, 226)) return rc;
    if (int rc = CH_write_string_n(ch, k->key_column, 32)) return rc;
  }
  return CH_write_input_desc(ch, q->param_count, q->params);
}

int CH_read_query_info(TZ_CHANNEL* ch, _TZ_QueryInfo* q) {
  if (q == nullptr) return TZE_INVALID_PARAM_VALUE;
  // With all pointers null from the start, every later failure can end in one call to
  // TZS_free_queryinfo_parts, however far the read got.
  memset(q, 0, sizeof *q);
  int rc = read_text_list(ch, CH_MAX_LIST_ITEMS, &q->column_count, &q->columns);
  int32_t present = 0;
  auto flag = [&] { keep_first(rc, read_flag(ch, &present)); };
  if (!broken(rc)) flag();
  if (!broken(rc) && present == 1) {
    q->construct = static_cast<_TZ_Construct*>(calloc(1, sizeof(_TZ_Construct)));
    // If calloc fails, the construct is read into this local instead, so that its bytes still
    // leave the channel. Its parts are then freed and TZE_NO_MEMORY is recorded unless an earlier
    // failure stands.
    _TZ_Construct scratch{};
    keep_first(rc, CH_read_construct(ch, q->construct != nullptr ? q->construct : &scratch));
    if (q->construct == nullptr) {
      TZS_free_construct_parts(&scratch);
      keep_first(rc, TZE_NO_MEMORY);
    }
  }
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &q->query_type));
  if (!broken(rc)) keep_first(rc, CH_read_dynamic_string(ch, &q->logfile_name));
  if (!broken(rc)) keep_first(rc, CH_read_dynamic_string(ch, &q->hint));
  if (!broken(rc)) keep_first(rc, read_text_list(ch, CH_MAX_LIST_ITEMS, &q->clause_count, &q->clauses));
  // A clause may have up to 1024 units, so one of 1025 is refused, while a null clause counts as 0
  // units. Setting rc here does not stop the read: the option, keyset and parameters are still
  // taken.
  for (int32_t i = 0; rc == 0 && i < q->clause_count; ++i) {
    int units = 0;
    while (q->clauses[i] != nullptr && q->clauses[i][units] != 0) ++units;
    if (units > 1024) rc = TZE_INVALID_PARAM_VALUE;
  }
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &q->query_option));
  // Cleared so that the construct's flag cannot stand in for the keyset's.
  present = 0;
  if (!broken(rc)) flag();
  if (!broken(rc) && present == 1) {
    // Filled on the stack first and copied to the heap afterwards, so a failed malloc costs the
    // result but not the channel's position.
    _TZ_KeysetRef k{};
    keep_first(rc, CH_read_long(ch, &k.keyset_id));
    if (!broken(rc)) keep_first(rc, CH_read_string(ch, k.column, 32));
    if (!broken(rc)) keep_first(rc, CH_read_string(ch, k.table, 226));
    if (!broken(rc)) keep_first(rc, CH_read_string(ch, k.key_column, 32));
    q->keyset = static_cast<_TZ_KeysetRef*>(malloc(sizeof(_TZ_KeysetRef)));
    if (q->keyset != nullptr) {
      *q->keyset = k;
    } else {
      keep_first(rc, TZE_NO_MEMORY);
    }
  }
  if (!broken(rc)) keep_first(rc, CH_read_input_desc(ch, &q->param_count, &q->params));
  // The result is all or nothing: after a failure every member of q is zero and the caller has
  // nothing to release.
  if (rc != 0) TZS_free_queryinfo_parts(q);
  return rc;
}

// The filters are not const because sending a shape without a compressed body compresses it in
// place.
int CH_write_filter_array(TZ_CHANNEL* ch, int16_t count, _TZ_SpatialFilter* filters) {
  if (count < 0 || (count > 0 && filters == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_short(ch, count)) return rc;
  for (int16_t i = 0; i < count; ++i) {
    if (int rc = write_filter(ch, &filters[i])) return rc;
  }
  return 0;
}

int CH_read_filter_array(TZ_CHANNEL* ch, int16_t* count, _TZ_SpatialFilter** filters) {
  if (count == nullptr || filters == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  *filters = nullptr;
  int16_t n = 0;
  if (int rc = CH_read_short(ch, &n)) return rc;
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  auto* array = n > 0 ? static_cast<_TZ_SpatialFilter*>(calloc(static_cast<size_t>(n), sizeof(_TZ_SpatialFilter)))
                      : nullptr;
  int rc = n > 0 && array == nullptr ? TZE_NO_MEMORY : 0;
  for (int16_t i = 0; i < n; ++i) {
    // Takes the filters when the array could not be allocated. It is left uninitialised because
    // read_filter clears its target first, and its parts are freed after each round.
    _TZ_SpatialFilter scratch;
    _TZ_SpatialFilter* f = array != nullptr ? &array[i] : &scratch;
    int r = read_filter(ch, f);
    if (broken(r)) {
      // Passing n rather than i is fine: the filter that broke has released its own parts, and the
      // ones after it are still zero from calloc.
      TZS_free_filter_array(n, array);
      return r;
    }
    keep_first(rc, r);
    if (array == nullptr) free_filter_parts(f);
  }
  if (rc != 0) {
    // One refused filter discards the good ones as well, including their shapes, once all n have
    // been read.
    TZS_free_filter_array(n, array);
    return rc;
  }
  *count = n;
  *filters = array;
  return 0;
}

// The tag on the wire comes from kRegistrationTag and not from the record, so a caller need not
// fill in the record's tag field.
int CH_write_registration(TZ_CHANNEL* ch, const _TZ_Registration* r) {
  if (r == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kRegistrationTag))) return rc;
  if (int rc = CH_write_long(ch, r->registration_id)) return rc;
  if (int rc = CH_write_string_n(ch, r->database_name, TZ_REG_DATABASE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, r->owner, TZ_REG_OWNER_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, r->table_name, TZ_REG_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, r->rowid_column, TZ_REG_COLUMN_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, r->description, TZ_REG_DESCRIPTION_LEN)) return rc;
  for (int32_t v : {r->object_flags, r->registration_date, r->permissions}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  if (int rc = CH_write_string_n(ch, r->config_keyword, TZ_REG_KEYWORD_LEN)) return rc;
  if (int rc = CH_write_long(ch, r->minimum_id)) return rc;
  return CH_write_string_n(ch, r->imv_view_name, TZ_REG_VIEW_LEN);
}

int CH_read_registration(TZ_CHANNEL* ch, _TZ_Registration* r) {
  int rc = tze_channel::read_record_tag(ch, r, kRegistrationTag);
  // Past a missing or wrong tag the position in the input is unknown, so none of the fields is
  // attempted.
  if (rc != 0) return rc;
  // These reads have no guard against a broken channel between them; after a break the remaining
  // reads simply fail as well. An overlong text is refused and the next field is still read.
  keep_first(rc, CH_read_long(ch, &r->registration_id));
  keep_first(rc, CH_read_string(ch, r->database_name, TZ_REG_DATABASE_LEN));
  keep_first(rc, CH_read_string(ch, r->owner, TZ_REG_OWNER_LEN));
  keep_first(rc, CH_read_string(ch, r->table_name, TZ_REG_TABLE_LEN));
  keep_first(rc, CH_read_string(ch, r->rowid_column, TZ_REG_COLUMN_LEN));
  keep_first(rc, CH_read_string(ch, r->description, TZ_REG_DESCRIPTION_LEN));
  for (int32_t* v : {&r->object_flags, &r->registration_date, &r->permissions}) keep_first(rc, CH_read_long(ch, v));
  keep_first(rc, CH_read_string(ch, r->config_keyword, TZ_REG_KEYWORD_LEN));
  keep_first(rc, CH_read_long(ch, &r->minimum_id));
  keep_first(rc, CH_read_string(ch, r->imv_view_name, TZ_REG_VIEW_LEN));
  return rc;
}

int CH_write_logfile(TZ_CHANNEL* ch, const _TZ_LogInfo* l) {
  if (l == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, l->reserved)) return rc;
  if (int rc = CH_write_string_n(ch, l->name, TZ_LOGNAME_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, l->target, TZ_LOGNAME_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, l->column_name, TZ_LOGCOLUMN_LEN)) return rc;
  for (int32_t v : {l->registration_id, l->logfile_id, l->logfile_data_id, l->flags, l->session_tag, l->layer_id}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  // The registration is nested as a full record with its own tag, between the layer id and the
  // pool table id. CH_read_logfile expects it in the same place.
  if (int rc = CH_write_registration(ch, &l->registration)) return rc;
  if (int rc = CH_write_long(ch, l->pool_table_id)) return rc;
  if (int rc = CH_write_string_n(ch, l->logfile_data_db, TZ_LOGDB_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, l->logfile_data_owner, TZ_LOGDB_LEN)) return rc;
  return CH_write_string_n(ch, l->logfile_data_table, TZ_LOGNAME_LEN);
}

int CH_read_logfile(TZ_CHANNEL* ch, _TZ_LogInfo* l) {
  if (l == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Everything in a log record is stored in place, so a failed read leaves nothing to free, and
  // fields that were not reached stay zero.
  memset(l, 0, sizeof *l);
  int rc = CH_read_long(ch, &l->reserved);
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->name, TZ_LOGNAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->target, TZ_LOGNAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->column_name, TZ_LOGCOLUMN_LEN));
  for (int32_t* v : {&l->registration_id, &l->logfile_id, &l->logfile_data_id, &l->flags, &l->session_tag,
                     &l->layer_id}) {
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  }
  if (!broken(rc)) keep_first(rc, CH_read_registration(ch, &l->registration));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &l->pool_table_id));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->logfile_data_db, TZ_LOGDB_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->logfile_data_owner, TZ_LOGDB_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->logfile_data_table, TZ_LOGNAME_LEN));
  return rc;
}

int CH_write_logfile_list(TZ_CHANNEL* ch, const _TZ_LogInfo* list, int count) {
  // The shared helper handles the list; CH_write_logfile is passed in to write one record, so the
  // list and single formats stay the same.
  return tze_channel::write_records(ch, list, count, CH_write_logfile);
}

int CH_read_logfile_list(TZ_CHANNEL* ch, int count, _TZ_LogInfo** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  // A list travels whole in one reply.
  constexpr int kMaxLogfiles = CH_MAX_VALUE_BYTES / int(sizeof(_TZ_LogInfo));
  // The limit is the number of whole _TZ_LogInfo structs that fit in CH_MAX_VALUE_BYTES, rounded
  // down. It is based on the size in memory, not on the length of the texts sent.
  return tze_channel::read_records(ch, count, kMaxLogfiles, list, CH_read_logfile);
}

// Sends 27 numbers in four runs: 11 longs, 4 doubles for the extent, 5 longs and 7 doubles. No
// names or tags go with them, so the order alone tells the reader which value is which.
int CH_write_tz_layer_stats(TZ_CHANNEL* ch, const _TZ_LayerStats* s) {
  if (s == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (int32_t v : {s->layer_id, s->nil_count, s->point_count, s->multipoint_count, s->line_count,
                    s->multiline_count, s->simple_line_count, s->multi_simple_line_count, s->area_count,
                    s->multi_area_count, s->total_count}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  for (double v : {s->minx, s->miny, s->maxx, s->maxy}) {
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  }
  for (int32_t v : {s->creation_date, s->minimum_id, s->maximum_id, s->minimum_points, s->maximum_points}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  for (double v : {s->minimum_area, s->maximum_area, s->minimum_length, s->maximum_length, s->mean_points,
                   s->mean_area, s->mean_length}) {
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  }
  return 0;
}

// Mirrors the writer's four runs. It stops at the first failure, since plain numbers hold no
// overlong text to read past, and fields not reached keep the zero from the memset.
int CH_read_tz_layer_stats(TZ_CHANNEL* ch, _TZ_LayerStats* s) {
  if (s == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(s, 0, sizeof *s);
  for (int32_t* v : {&s->layer_id, &s->nil_count, &s->point_count, &s->multipoint_count, &s->line_count,
                     &s->multiline_count, &s->simple_line_count, &s->multi_simple_line_count, &s->area_count,
                     &s->multi_area_count, &s->total_count}) {
    if (int rc = CH_read_long(ch, v)) return rc;
  }
  for (double* v : {&s->minx, &s->miny, &s->maxx, &s->maxy}) {
    if (int rc = CH_read_lfloat(ch, v)) return rc;
  }
  for (int32_t* v : {&s->creation_date, &s->minimum_id, &s->maximum_id, &s->minimum_points, &s->maximum_points}) {
    if (int rc = CH_read_long(ch, v)) return rc;
  }
  for (double* v : {&s->minimum_area, &s->maximum_area, &s->minimum_length, &s->maximum_length, &s->mean_points,
                    &s->mean_area, &s->mean_length}) {
    if (int rc = CH_read_lfloat(ch, v)) return rc;
  }
  return 0;
}

}  // extern "C"

// tze_channel_admin.cpp: record codecs of the administration requests: the server configuration, DBTUNE keyword
// lists and the instance status.
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66, the first failure is the result, a transport failure (-10) ends the read at once, and counts are
// checked before anything is allocated.
#include <stdlib.h>
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::read_opening_tag;
using tze_channel::read_count;
using tze_channel::tag_word;

// The tag travels as one 32-bit word ahead of the fields, so a reader can tell a foreign record
// before it stores anything from it.
constexpr char kServerConfigTag[4] = {'S', 'v', 'C', 0};
constexpr char kStatusTag[4] = {'I', 'n', 'S', 0};

using Config = _DB_ServerConfigRecord;
// The int32 fields of the configuration that travel, in record order.
constexpr int32_t Config::*kConfigInts[] = {
    &Config::CONNECTIONS,       &Config::layer_cache_size,    &Config::TIMEOUT,           &Config::MINBUFSIZE,
    &Config::MAXBUFSIZE,        &Config::MINBUFOBJECTS,       &Config::MAXBLOBSIZE,       &Config::BLOBMEM,
    &Config::AUTOCOMMIT,        &Config::MAXINITIALFEATS,     &Config::MAXDISTINCT,       &Config::STREAMPOOLSIZE,
    &Config::SHAPEPTSBUFSIZE,   &Config::ATTRBUFSIZE,         &Config::stream_buffer_word, &Config::RASTERBUFSIZE,
    &Config::MAXARRAYSIZE,      &Config::MAXARRAYBYTES,       &Config::MAXTIMEDIFF,       &Config::STATUS,
    &Config::STATECACHING,      &Config::TCPKEEPALIVE,        &Config::READONLY,          &Config::DEFAULTPRECISION,
    &Config::TLMINTERVAL,       &Config::LOGFILEPOOLSIZE,     &Config::MAXSTANDALONELOGS, &Config::ALLOWSESSIONLOGFILE,
    &Config::HOLDLOGPOOLTABLES, &Config::STATEAUTOLOCKING,    &Config::LAYERAUTOLOCKING,  &Config::INT64TYPES,
    &Config::LARGEIDBLOCK,      &Config::SMALLIDBLOCK,        &Config::ERRLOGMODE,        &Config::PROCSTATS,
    &Config::DISABLEAUTOREG,    &Config::DISABLEDC,           &Config::MAXGRIDSPERFEAT,
};
// Its texts, in record order.
constexpr char16_t (Config::*kConfigTexts[])[DB_SVR_CONFIG_TEXT_UNITS] = {&Config::LOGS, &Config::TEMP,
                                                                          &Config::home_path};


// One parameter: name and configuration string (a block of its own, null for the null value).
int read_param(TZ_CHANNEL* ch, _TZ_DbtuneParamInfo* p) {
  // Clearing first leaves config_string null if the name cannot be read, so the caller can store
  // or free the parameter whatever the result.
  memset(p, 0, sizeof *p);
  int rc = CH_read_string(ch, p->parameter_name, TZ_DBTUNE_NAME_LEN);
  if (broken(rc)) return rc;
  int r = CH_read_dynamic_string(ch, &p->config_string);
  // The text must be shorter than TZ_DBTUNE_CONFIG_LEN units, which leaves room for its
  // terminator. A longer one has already been taken off the channel, so it is freed and reported
  // while the following parameter can still be read.
  if (r == 0 && p->config_string != nullptr && TZS_wstrlen(p->config_string) >= size_t(TZ_DBTUNE_CONFIG_LEN)) {
    CH_free(p->config_string);
    p->config_string = nullptr;
    r = TZE_INVALID_PARAM_VALUE;
  }
  keep_first(rc, r);
  return rc;
}

// One keyword into *k (its parameter array allocated when k is given; read and dropped otherwise).
int read_keyword(TZ_CHANNEL* ch, _TZ_DbtuneKeywordInfo* k) {
  // With no destination the keyword goes into a scratch record. Its params pointer stays null, so
  // each string read for it is freed in the loop and nothing is left to release.
  _TZ_DbtuneKeywordInfo scratch;
  _TZ_DbtuneKeywordInfo* into = k != nullptr ? k : &scratch;
  memset(into, 0, sizeof *into);
  int rc = CH_read_string(ch, into->keyword, TZ_DBTUNE_NAME_LEN);
  int32_t n = 0;
  // The count is checked here against the wide CH_MAX_VALUE_BYTES limit only. One between
  // CH_MAX_LIST_ITEMS and that limit is refused below, but its parameters are still read so that
  // the channel stays in step.
  if (!broken(rc)) keep_first(rc, read_count(ch, &n, CH_MAX_VALUE_BYTES, false));
  if (broken(rc)) return rc;
  bool keep = k != nullptr && n <= CH_MAX_LIST_ITEMS;
  if (n > CH_MAX_LIST_ITEMS) keep_first(rc, TZE_INVALID_PARAM_VALUE);
  if (keep && n > 0) {
    into->params = static_cast<_TZ_DbtuneParamInfo*>(calloc(size_t(n), sizeof(_TZ_DbtuneParamInfo)));
    if (into->params == nullptr) keep_first(rc, TZE_NO_MEMORY);
  }
  for (int32_t j = 0; j < n; ++j) {
    _TZ_DbtuneParamInfo p;
    keep_first(rc, read_param(ch, &p));
    // The array takes over config_string. param_count grows with each stored entry, so after a
    // broken read it covers just the entries that were filled.
    if (into->params != nullptr) {
      into->params[j] = p;
      into->param_count = j + 1;
    } else {
      CH_free(p.config_string);
    }
    if (broken(rc)) break;
  }
  return rc;
}

}  // namespace

extern "C" {

// Writes the tag, the integers and then the texts, stopping at the first failure. Both directions
// walk kConfigInts and kConfigTexts, so reordering or extending these tables changes the wire
// format for writer and reader together.
int CH_write_serverInfo(TZ_CHANNEL* ch, const _DB_ServerConfigRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  int rc = CH_write_long(ch, tag_word(kServerConfigTag));
  for (auto field : kConfigInts)
    if (rc == 0) rc = CH_write_long(ch, rec->*field);
  for (auto text : kConfigTexts)
    if (rc == 0) rc = CH_write_string_n(ch, rec->*text, DB_SVR_CONFIG_TEXT_UNITS);
  return rc;
}

int CH_read_serverInfo(TZ_CHANNEL* ch, _DB_ServerConfigRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  // Fields that are in neither table do not travel, so they come out as zero whatever the caller's
  // record held before.
  memset(rec, 0, sizeof *rec);
  int rc = read_opening_tag(ch, kServerConfigTag);
  for (auto field : kConfigInts)
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, &(rec->*field)));
  for (auto text : kConfigTexts)
    if (!broken(rc)) keep_first(rc, CH_read_string(ch, rec->*text, DB_SVR_CONFIG_TEXT_UNITS));
  return rc;
}

// The layout is the keyword count, then for each keyword its name, its parameter count and the
// pairs of name and configuration string. There is no tag in front.
int CH_write_dbtuneKeywordInfo_list(TZ_CHANNEL* ch, _TZ_DbtuneKeywordInfo* const* list, int count) {
  if (count < 0 || (count > 0 && list == nullptr)) return TZE_INVALID_PARAM_VALUE;
  int rc = CH_write_long(ch, count);
  for (int i = 0; rc == 0 && i < count; ++i) {
    const _TZ_DbtuneKeywordInfo* k = list[i];
    rc = CH_write_string_n(ch, k->keyword, TZ_DBTUNE_NAME_LEN);
    // A keyword without a parameter array is sent with a count of 0, whatever param_count says, so
    // the count always matches the pairs that follow.
    int32_t n = k->params != nullptr ? k->param_count : 0;
    if (rc == 0) rc = CH_write_long(ch, n);
    for (int32_t j = 0; rc == 0 && j < n; ++j) {
      rc = CH_write_string_n(ch, k->params[j].parameter_name, TZ_DBTUNE_NAME_LEN);
      if (rc == 0) rc = CH_write_dynamic_string(ch, k->params[j].config_string);
    }
  }
  return rc;
}

// On success the caller owns the list and releases it with TZS_dbtunekeywordinfo_free_list. On
// failure the outputs stay null and 0, even if some keywords were read well.
int CH_read_dbtuneKeywordInfo_list(TZ_CHANNEL* ch, _TZ_DbtuneKeywordInfo*** list, int* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  int32_t n = 0;
  int rc = read_count(ch, &n, CH_MAX_VALUE_BYTES, false);
  if (rc != 0) return rc;
  _TZ_DbtuneKeywordInfo** out = nullptr;
  // Either failure leaves out null but does not stop the read. With CH_MAX_LIST_ITEMS + 1
  // keywords, each one is read into scratch and dropped, and the next record on the channel can
  // still be read.
  if (n > CH_MAX_LIST_ITEMS) rc = TZE_INVALID_PARAM_VALUE;
  else if (TZS_dbtunekeywordinfo_alloc_list(n, &out) != 0) rc = TZE_NO_MEMORY;
  for (int32_t i = 0; i < n; ++i) {
    keep_first(rc, read_keyword(ch, out != nullptr ? out[i] : nullptr));
    if (broken(rc)) break;
  }
  if (rc != 0) {
    // One bad field is enough to give up the whole list, including the parameter arrays and
    // strings already attached to its keywords.
    TZS_dbtunekeywordinfo_free_list(out, n);
    return rc;
  }
  *list = out;
  *count = n;
  return 0;
}

int CH_write_tz_instance_status(TZ_CHANNEL* ch, const _TZ_InstanceStatus* st) {
  if (st == nullptr) return TZE_INVALID_POINTER;
  int rc = CH_write_long(ch, tag_word(kStatusTag));
  // The version numbers go before the description and the other three integers after it.
  // CH_read_tz_instance_status repeats this order and the description size of 96 units, so the two
  // must change together.
  for (int32_t v : {st->major, st->minor, st->patch})
    if (rc == 0) rc = CH_write_long(ch, v);
  if (rc == 0) rc = CH_write_string_n(ch, st->description, 96);
  for (int32_t v : {st->release, st->process_count, st->status})
    if (rc == 0) rc = CH_write_long(ch, v);
  return rc;
}

int CH_read_tz_instance_status(TZ_CHANNEL* ch, _TZ_InstanceStatus* st) {
  if (st == nullptr) return TZE_INVALID_POINTER;
  // Fields not reached because of a transport failure are left as zero.
  memset(st, 0, sizeof *st);
  int rc = read_opening_tag(ch, kStatusTag);
  for (int32_t* v : {&st->major, &st->minor, &st->patch})
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, st->description, 96));
  for (int32_t* v : {&st->release, &st->process_count, &st->status})
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  return rc;
}

}  // extern "C"

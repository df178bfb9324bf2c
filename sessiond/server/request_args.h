// request_args.h: what handlers share to read their arguments: the reply of a code alone, the code a text read
// answers, a list of names (a short count, then that many texts) freed with the handler, and arguments read in
// step with the channel: a refusal of something read whole (a name too long, a record the codec refuses) is
// remembered, the rest read, and answered once everything is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "server/srvr_info.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

struct TZ_CHANNEL;

// A name as records and lists carry it to clients: one blank, then the name's first cap - 2 units, terminated
// within the first cap units of the field.
inline void sv_name_behind_blank(char16_t* name, size_t cap = 32) {
  char16_t shown[64] = {u' '};
  for (size_t i = 0; i + 2 < cap && i + 2 < std::size(shown) && name[i] != 0; ++i) shown[i + 1] = name[i];
  std::memcpy(name, shown, (cap < std::size(shown) ? cap : std::size(shown)) * sizeof(char16_t));
}

// Sends code as the request's reply and returns what went (-409 in its place once the database was found gone
// before the request).
int sv_answer(srvr_info* server, int code);
// Sends code and, after a 0, what write() writes; a failed write is answered -10 once more (a broken channel then
// ends the session). A 0 leaves together with what follows it, flushed at the request's end (or by a read of the
// channel before): the client, which reads both, is woken once. The code, or -10.
template <typename Write>
int sv_reply(srvr_info* server, int code, Write write) {
  if (code != 0 || server->database_lost_answer) {
    sv_answer(server, code);
    if (code == 0 && write() != 0) return sv_answer(server, TZE_NET_FAILURE);
    return code;
  }
  if (CH_write_long(server->channel, 0) != 0 || write() != 0) return sv_answer(server, TZE_NET_FAILURE);
  return 0;
}
// items[0..count) written one after another by write_one(channel, item): 0, or the first failure's code.
template <typename Item, typename WriteOne>
int sv_write_each(TZ_CHANNEL* ch, Item* items, int count, WriteOne write_one) {
  int w = 0;
  for (int i = 0; w == 0 && i < count; ++i) w = write_one(ch, items[i]);
  return w;
}
// sv_reply of a list: after a 0, its count (long) and, when that is above 0, what write_items() writes.
template <typename Items>
int sv_reply_list(srvr_info* server, int code, int count, Items write_items) {
  return sv_reply(server, code, [&] {
    int w = CH_write_long(server->channel, count);
    return w != 0 || count < 1 ? w : write_items();
  });
}
// The code, then after any code the count (0 after a failure) and, when it is above 0, what write() writes. The
// code, or -10 when a write failed.
template <typename Write>
int counted_reply(srvr_info* server, int rc, int count, Write write) {
  rc = sv_answer(server, rc);
  if (rc == TZE_NET_FAILURE) return rc;
  if (rc != 0) count = 0;
  int w = CH_write_long(server->channel, count);
  if (w == 0 && count > 0) w = write();
  return w != 0 ? sv_answer(server, TZE_NET_FAILURE) : rc;
}

// A state id in the form the client's release gives it: a long widened with its sign below release 89100, else
// 64 bits. 0 or the channel's code.
int sv_read_state_id(srvr_info* server, int64_t* id);
// A text read with CH_read_dynamic_string: -12 when the codec had no memory, -10 for the channel.
int sv_text_failure(int rc);

// Most row or application ids one request may list.
constexpr int32_t SV_MAX_IDS = 10000000;
// n ids (none for n of 0 or less) into *ids. A list above SV_MAX_IDS or that memory cannot hold is still read, one
// id at a time, and dropped, so that the channel stays in step. 0; -12 (read and dropped); -10.
int sv_read_id_array(TZ_CHANNEL* ch, int32_t n, std::vector<int32_t>* ids);

// Texts a handler read; freed with it.
struct SvTexts {
  std::vector<char16_t*> items;
  ~SvTexts();
  char16_t** data() { return items.data(); }
  int16_t count() const { return static_cast<int16_t>(items.size()); }
};

// A short count and that many texts. A count below 0 reads none, one above the limit reads its texts and
// drops them; both answer -66. The first failure wins, except that the channel's (-10) ends the read.
int sv_read_names(TZ_CHANNEL* ch, SvTexts* out);

// Clients from this release on send state ids as 64 bits.
constexpr int SV_STATE_ID64_RELEASE = 89100;

// Units of a name argument: a qualified table name, the longest the requests carry.
constexpr int SV_NAME_ARG_LEN = 226;

// The arguments of a request, read in step: after a failed read nothing more is read.
struct SvArgs {
  srvr_info* server;
  bool failed = false;  // a read failed: the channel broke, answer -10
  int refused = 0;      // the first refusal of a value read whole (-322, -66, -12), answered once all is read

  explicit SvArgs(srvr_info* s) : server(s) {}
  // A bounded name; one that does not fit is read whole and refused with -322.
  void name(char16_t* buf, int cap = SV_NAME_ARG_LEN);
  void long_value(int32_t* v);
  void short_value(int16_t* v);
  // A state id: one long widened with its sign from clients below release SV_STATE_ID64_RELEASE, else an int64.
  void state_id(int64_t* v);
  // A text of any length (free it with CH_free); one memory cannot hold is read past and refused with -12.
  void text(char16_t** out);
  // The result of a record reader of the codec, which reads its record whole unless the channel broke: -10
  // ends the reading, no memory is refused with -12, any other failure (-66 for a count or a text the record
  // refuses) with its own code. Call it only while nothing failed.
  void record(int rc);
  // Refuses code once everything is read, unless an earlier refusal came first.
  void refuse(int code);
  // The code to answer before any work: -10, the first refusal, or 0 to go on.
  int refusal() const;
};

// A request of n names alone: reads them in step and returns work(name, ...)'s code, or the refusal of a name
// without running it. The handler answers.
template <size_t N, typename Work>
int sv_with_names(srvr_info* server, Work work) {
  SvArgs args(server);
  char16_t names[N][SV_NAME_ARG_LEN];
  for (char16_t* name : names) args.name(name);
  if (int rc = args.refusal(); rc != 0) return rc;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return work(static_cast<const char16_t*>(names[I])...);
  }(std::make_index_sequence<N>());
}

// A request of a name and a long alone: reads both in step and returns work(name, value)'s code, or the refusal
// without running it. The handler answers.
template <typename Work>
int sv_with_name_and_long(srvr_info* server, Work work) {
  SvArgs args(server);
  char16_t name[SV_NAME_ARG_LEN];
  int32_t value = 0;
  args.name(name);
  args.long_value(&value);
  if (int rc = args.refusal(); rc != 0) return rc;
  return work(static_cast<const char16_t*>(name), value);
}

// A table and a spatial column, the arguments most layer requests begin with.
struct SvTableColumn {
  char16_t table[SV_NAME_ARG_LEN];
  char16_t column[SV_NAME_ARG_LEN];
  explicit SvTableColumn(SvArgs& args) {
    args.name(table);
    args.name(column);
  }
};

// request_args.cpp: argument readers and the one-code reply the request handlers share.
#include "server/request_args.h"

#include <new>

#include "server/request_errors.h"
#include "server/session_end.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

// Returns the code the client was given, so the caller also sees TZE_DBMS_CONNECTION_LOST when
// clntret put it in place of code; a channel failure keeps its own.
int sv_answer(srvr_info* server, int code) {
  clntret(server->channel, code);
  // clntret answered -409 in its place once the database was found gone before the request.
  return server->database_lost_answer && code != TZE_NET_FAILURE ? TZE_DBMS_CONNECTION_LOST : code;
}

int sv_text_failure(int rc) { return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : TZE_NET_FAILURE; }

// With n zero or negative nothing is read, and the call succeeds with ids empty.
int sv_read_id_array(TZ_CHANNEL* ch, int32_t n, std::vector<int32_t>* ids) {
  ids->clear();
  if (n <= 0) return 0;
  if (n <= SV_MAX_IDS) {
    try {
      ids->resize(size_t(n));
    } catch (const std::bad_alloc&) {
      ids->clear();
    }
    if (int32_t(ids->size()) == n) return CH_read_fid_array(ch, ids->data(), n) == 0 ? 0 : TZE_NET_FAILURE;
  }
  // Too many ids, or no memory for them: each is still read and dropped, so that the next request
  // starts in step.
  for (int32_t i = 0; i < n; ++i) {
    int32_t scratch = 0;
    if (CH_read_long(ch, &scratch) != 0) return TZE_NET_FAILURE;
  }
  return TZE_OUT_OF_SVMEM;
}

int sv_read_state_id(srvr_info* server, int64_t* id) {
  if (server->client_release >= SV_STATE_ID64_RELEASE) return CH_read_int64(server->channel, id);
  // Older releases send 32 bits; widening keeps the sign, so -7 stays -7.
  int32_t narrow = 0;
  int rc = CH_read_long(server->channel, &narrow);
  *id = narrow;
  return rc;
}

SvTexts::~SvTexts() {
  for (char16_t* t : items) CH_free(t);
}

// Texts stored before a refusal stay in out, whose destructor frees them.
int sv_read_names(TZ_CHANNEL* ch, SvTexts* out) {
  int16_t n = 0;
  if (CH_read_short(ch, &n) != 0) return TZE_NET_FAILURE;
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  int rc = n > CH_MAX_LIST_ITEMS ? TZE_INVALID_PARAM_VALUE : 0;
  // After a refusal the loop keeps reading and frees each text; only a channel failure stops it
  // early.
  for (int16_t i = 0; i < n; ++i) {
    char16_t* text = nullptr;
    int r = CH_read_dynamic_string(ch, &text);
    if (r != 0 && r != TZE_NO_MEMORY) return TZE_NET_FAILURE;
    if (r != 0 && rc == 0) rc = TZE_OUT_OF_SVMEM;
    if (rc == 0) {
      out->items.push_back(text);
    } else {
      CH_free(text);
    }
  }
  return rc;
}

void SvArgs::name(char16_t* buf, int cap) {
  buf[0] = 0;
  if (failed) return;
  int rc = CH_read_string(server->channel, buf, cap);
  if (rc == 0) sv_request_subject(server, buf);
  if (rc == TZE_INVALID_PARAM_VALUE)
    refuse(TZE_INVALID_IDENTIFIER);  // consumed whole: the channel stays in step
  else if (rc != 0)
    failed = true;
}

// Once failed is set nothing more is read and the value is 0, so a handler can chain its reads and
// test refusal() once.
void SvArgs::long_value(int32_t* v) {
  *v = 0;
  if (!failed && CH_read_long(server->channel, v) != 0) failed = true;
}

void SvArgs::state_id(int64_t* v) {
  *v = 0;
  if (!failed && sv_read_state_id(server, v) != 0) failed = true;
}

void SvArgs::short_value(int16_t* v) {
  *v = 0;
  if (!failed && CH_read_short(server->channel, v) != 0) failed = true;
}

void SvArgs::text(char16_t** out) {
  *out = nullptr;
  if (!failed) record(CH_read_dynamic_string(server->channel, out));
}

void SvArgs::record(int rc) {
  if (rc == TZE_NET_FAILURE)
    failed = true;
  else if (rc != 0)
    refuse(rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc);
}

// The first refusal is kept; later ones do not replace it.
void SvArgs::refuse(int code) {
  if (refused == 0) refused = code;
}

// A channel failure outranks an earlier refusal: a name refused with -322 followed by a failed
// read gives -10.
int SvArgs::refusal() const { return failed ? TZE_NET_FAILURE : refused; }

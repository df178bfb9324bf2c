// request_args.h: what handlers share to read their arguments: the reply of a code alone, the code a text read
// answers, and a list of names (a short count, then that many texts) freed with the handler.
#pragma once

#include <cstdint>
#include <vector>

#include "server/srvr_info.h"

struct TZ_CHANNEL;

// Sends code as the request's reply and returns it.
int sv_answer(srvr_info* server, int code);
// A text read with CH_read_dynamic_string: -12 when the codec had no memory, -10 for the channel.
int sv_text_failure(int rc);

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

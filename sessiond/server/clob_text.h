// clob_text.h: character large objects (column type 13) between the database layer, which reads and writes them
// as UTF-8 text, and a client below release 89103, which sends and reads them in its own code page.
//
// Shared rules: 0 = success, -12 when memory runs out, -394 when the session's converter fails. Clients from
// release 89103 on, and clients whose code page is UTF-8 (the session then has no converter), need nothing.
// Requires: the session's thread (the converter is the session's own).
#pragma once

#include <cstdint>
#include <string>

#include "server/srvr_info.h"

// The first release whose clients exchange type-13 values in the database layer's form.
constexpr int SV_CLOB_TEXT_RELEASE = 89103;

// Whether type-13 values of this session travel in the client's code page.
bool sv_clob_in_code_page(const srvr_info* server);

// A whole value from the client's code page (len bytes) into UTF-8.
int sv_clob_to_utf8(srvr_info* server, const unsigned char* src, int32_t len, std::string* out);

// One type-13 value on its way to the client, read from the database layer segment by segment: each segment is
// converted into the client's code page as it comes, a character cut at a segment's end waiting for the next one.
// The converted bytes wait here until they are sent, so a value can be sent in pieces across several buffers.
struct SV_ClobSend {
  std::string carry;    // the first bytes of a character the last segment cut
  std::string pending;  // converted bytes not sent yet
  size_t sent = 0;      // bytes of `pending` sent
  bool ends = false;    // `pending` ends the value
};

// Converts the next segment of the value (last: the value ends with it) into bytes to send; what was pending is
// dropped, so call it only when every pending byte went.
int sv_clob_send_segment(srvr_info* server, SV_ClobSend* send, const unsigned char* data, int32_t len, bool last);
// Forgets a value: carry and pending bytes.
void sv_clob_send_reset(SV_ClobSend* send);

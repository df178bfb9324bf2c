// request_args.cpp: argument reading shared by the catalogue handlers (see request_args.h).
#include "server/request_args.h"

#include "server/session_end.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

void SvArgs::name(char16_t* buf, int cap) {
  buf[0] = 0;
  if (failed) return;
  int rc = CH_read_string(server->channel, buf, cap);
  if (rc == TZE_INVALID_PARAM_VALUE)
    too_long = true;  // consumed whole: the channel stays in step
  else if (rc != 0)
    failed = true;
}

void SvArgs::long_value(int32_t* v) {
  *v = 0;
  if (!failed && CH_read_long(server->channel, v) != 0) failed = true;
}

void SvArgs::short_value(int16_t* v) {
  *v = 0;
  if (!failed && CH_read_short(server->channel, v) != 0) failed = true;
}

int SvArgs::refusal() const {
  if (failed) return TZE_NET_FAILURE;
  return too_long ? TZE_INVALID_IDENTIFIER : 0;
}

int sv_answer(srvr_info* server, int code) {
  clntret(server->channel, code);
  return code;
}

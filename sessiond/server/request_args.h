// request_args.h: what the catalogue handlers share when they read their arguments: bounded names read in
// step with the channel (an over-long name is remembered, the rest read, and -322 answered), the failed-read
// answer, and the reply of a code alone.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"

// Units of a name argument: a qualified table name, the longest the requests carry.
constexpr int SV_NAME_ARG_LEN = 226;

struct SvArgs {
  srvr_info* server;
  bool failed = false;    // a read failed: the channel is out of step, answer -10
  bool too_long = false;  // a name did not fit: answer -322 once everything is read

  explicit SvArgs(srvr_info* s) : server(s) {}
  void name(char16_t* buf, int cap = SV_NAME_ARG_LEN);
  void long_value(int32_t* v);
  void short_value(int16_t* v);
  // The code to answer before any work: -10, -322, or 0 to go on.
  int refusal() const;
};

// Answers code alone and returns it (-10 for a read failure).
int sv_answer(srvr_info* server, int code);

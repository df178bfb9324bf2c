// request_errors.h: the words of a failed request. What a request names first is noted while it reads its
// arguments; after it answered a failure, the error it kept for requests 0 and 2 is made to read that code, in
// words that name what the client gave.
#pragma once

#include "server/srvr_info.h"

extern "C" {

// Forgets what the last request named, found and answered (before every request but 0 to 2).
void sv_request_errors_begin(srvr_info* server);
// Notes name (as the client gave it) as what the request names, unless it named something before.
void sv_request_subject(srvr_info* server, const char16_t* name);
// Notes name in place of what the request named first: the thing a failure to come is about (a log file's layer
// table that was not found).
void sv_request_subject_replace(srvr_info* server, const char16_t* name);
// Notes "table.column" of a layer the request names, unless it named something before.
void sv_request_subject_layer(srvr_info* server, const char16_t* table, const char16_t* column);
// After a request that answered a failure (a code below 0 and above -1000, -4 and -10 aside): the session's kept
// error, and the error of the stream the request found, read the code answered; where they hold no words, or
// words that do not name what the request named, they get the code's text and that name ("<text>: <name>"), the
// database's own words kept after it; a client fragment refused before the database saw it is quoted with the
// parser's words. Nothing changes after a success or for requests 0 to 2.
void sv_request_errors_settle(srvr_info* server);
}

// request_errors.cpp: the kept errors of a failed request made to read its answer, in words naming what the client
// gave. One place for every request, so that no handler need word its own refusals.
#include "server/request_errors.h"

#include <cstring>
#include <iterator>
#include <string>

#include "core/object_naming.h"
#include "server/streams.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr size_t kSubjectUnits = sizeof(srvr_info::request_subject) / sizeof(char16_t);
constexpr size_t kMessageUnits = sizeof(_DB_ExtendedError::message) / sizeof(char16_t);
constexpr size_t kDetailUnits = sizeof(_DB_ExtendedError::detail) / sizeof(char16_t);

bool contains(const char16_t* text, const std::u16string& part) {
  return !part.empty() && std::u16string(text).find(part) != std::u16string::npos;
}

void put(char16_t* field, size_t units, const std::u16string& text) {
  TZS_wstrlcpy(field, text.c_str(), units);
}

// e read as `code`: the code's own text naming `subject` where e does not name it; the database's words (or the
// words e held) follow it.
void settle(_DB_ExtendedError* e, int code, const std::u16string& subject) {
  const bool named = subject.empty() || contains(e->message, subject) || contains(e->detail, subject);
  if (e->code == code && e->message[0] != 0 && named) return;
  char16_t text[256];
  TZS_utf8_to_wstr(text, std::size(text), TZ_error_get_string(code));
  std::u16string words = text;
  if (!subject.empty()) words += u": " + subject;
  if (e->code == code && e->message[0] != 0 && e->detail[0] == 0) {
    // Fixed first words (a routine's failure) stay; the second text names what failed.
    put(e->detail, kDetailUnits, words + u".");
    return;
  }
  if (e->message[0] != 0) words += u" (" + std::u16string(e->message) + u")";
  e->code = code;
  put(e->message, kMessageUnits, words);
}

bool settles(int code) { return code < 0 && code > -1000 && code != TZE_FINISHED && code != TZE_NET_FAILURE; }

}  // namespace

extern "C" {

void sv_request_errors_begin(srvr_info* server) {
  db_sql_client_refusal_clear();
  server->request_subject[0] = 0;
  server->request_stream_id = 0;
  server->request_answered = 0;
  server->request_answer = 0;
}

void sv_request_subject(srvr_info* server, const char16_t* name) {
  if (server->request_subject[0] != 0 || name == nullptr) return;
  TZS_wstrlcpy(server->request_subject, name, kSubjectUnits);
}

void sv_request_subject_replace(srvr_info* server, const char16_t* name) {
  server->request_subject[0] = 0;
  sv_request_subject(server, name);
}

void sv_request_subject_layer(srvr_info* server, const char16_t* table, const char16_t* column) {
  if (server->request_subject[0] != 0 || table == nullptr || table[0] == 0) return;
  std::u16string name = table;
  if (column != nullptr && column[0] != 0) name += u"." + std::u16string(column);
  sv_request_subject(server, name.c_str());
}

void sv_request_errors_settle(srvr_info* server) {
  if (!server->request_answered || !settles(server->request_answer)) return;
  const int code = server->request_answer;
  std::u16string subject = server->request_subject;
  // A client fragment (a where clause) refused before the database saw it: the fragment and why.
  if (code == TZE_INVALID_SQL && !db_sql_client_refusal().empty())
    subject += (subject.empty() ? u"" : u": ") + db_sql_client_refusal();
  for (_SV_StreamRecord* s = server->streams; s != nullptr && server->request_stream_id != 0; s = s->next) {
    if (s->stream_id != server->request_stream_id) continue;
    _DB_ExtendedError e = get_stream_error(s);
    settle(&e, code, subject);
    // Both copies read alike, whichever request 2 reads; a stream's failure is the connection's too when the
    // connection kept none of its own.
    s->xerr = e;
    if (s->db_stream != nullptr) s->db_stream->xerr = e;
    if (server->xerr.code == 0 && server->xerr.message[0] == 0) server->xerr = e;
    break;
  }
  settle(&server->xerr, code, subject);
}
}

// clob_text.cpp: type-13 text of older clients converted between their code page and the database layer's UTF-8,
// through UTF-16 and the session's converter; a value sent in segments keeps a character whole across them.
#include "server/clob_text.h"

#include <unicode/ustring.h>

#include <new>

#include "svrsys/codepage.h"
#include "tze/tze_errors.h"

namespace {

// The bytes at the end of a UTF-8 text that begin a character the text does not finish.
size_t incomplete_tail(const std::string& text) {
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;  // only continuation bytes, or none: nothing to wait for
}

int utf8_to_utf16(const char* src, size_t len, std::u16string* out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // A UTF-8 text never needs more units than it has bytes.
  out->resize(len + 1);
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out->data()), int32_t(out->size()), &units, src, int32_t(len), 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) return TZE_CODEPAGE_CONVERSION;
  out->resize(size_t(units));
  return 0;
}

int utf16_to_utf8(const std::u16string& src, std::string* out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t bytes = 0;
  out->resize(src.size() * 3 + 1);
  u_strToUTF8WithSub(out->data(), int32_t(out->size()), &bytes, reinterpret_cast<const UChar*>(src.data()),
                     int32_t(src.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return TZE_CODEPAGE_CONVERSION;
  out->resize(size_t(bytes));
  return 0;
}

// UTF-16 into the client's code page, the area grown once when the first guess was short.
int utf16_to_code_page(UConverter* converter, const std::u16string& src, std::string* out) {
  out->resize(src.size() * 4 + 16);
  int32_t needed = 0;
  int rc = TZS_svr_ucnvFromWChars(converter, out->data(), int32_t(out->size()), src.data(), int32_t(src.size()),
                                  &needed);
  if (rc == TZE_BUFFER_TOO_SMALL) {
    out->resize(size_t(needed));
    rc = TZS_svr_ucnvFromWChars(converter, out->data(), int32_t(out->size()), src.data(), int32_t(src.size()),
                                &needed);
  }
  if (rc != 0) return rc;
  out->resize(size_t(needed));
  return 0;
}

}  // namespace

bool sv_clob_in_code_page(const srvr_info* server) {
  return server->client_release < SV_CLOB_TEXT_RELEASE && server->converter != nullptr;
}

int sv_clob_to_utf8(srvr_info* server, const unsigned char* src, int32_t len, std::string* out) {
  try {
    // A code page never needs more UTF-16 units than it has bytes.
    std::u16string wide(size_t(len) + 1, u'\0');
    int32_t units = 0;
    int rc = TZS_svr_ucnvToWChars(server->converter, wide.data(), int32_t(wide.size()),
                                  reinterpret_cast<const char*>(src), len, &units);
    if (rc != 0) return rc;
    wide.resize(size_t(units));
    return utf16_to_utf8(wide, out);
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
}

int sv_clob_send_segment(srvr_info* server, SV_ClobSend* send, const unsigned char* data, int32_t len, bool last) {
  try {
    std::string text = std::move(send->carry);
    send->carry.clear();
    if (len > 0) text.append(reinterpret_cast<const char*>(data), size_t(len));
    const size_t cut = last ? 0 : incomplete_tail(text);
    send->carry.assign(text, text.size() - cut, cut);
    text.resize(text.size() - cut);
    std::u16string wide;
    int rc = utf8_to_utf16(text.data(), text.size(), &wide);
    if (rc == 0) rc = utf16_to_code_page(server->converter, wide, &send->pending);
    send->sent = 0;
    send->ends = last;
    if (rc != 0) send->pending.clear();
    return rc;
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
}

void sv_clob_send_reset(SV_ClobSend* send) {
  send->carry.clear();
  send->pending.clear();
  send->sent = 0;
  send->ends = false;
}

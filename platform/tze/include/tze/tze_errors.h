// tze_errors.h: the layer's result codes (TZ_ERROR_CODES) and their texts (TZE_Error_Messages).
// 0 is success, negative values are errors, 100 and -4 mean "no more data"; texts come from tze_errors.def.
#pragma once

enum TZ_ERROR_CODES {
  TZE_SUCCESS = 0,
  TZE_NO_DATA = 100,
  TZE_FINISHED = -4,
  TZE_NO_MEMORY = -999,  // support-library allocation failure; callers turn it into -12 or -13
#define TZE_ERR(sym, code, text) sym = code,
#include "tze/tze_errors.def"
#undef TZE_ERR
};

struct TZE_ErrorMessage {
  int code;
  const char* text;
};

extern "C" {
// Every row of tze_errors.def, in file order, ended by {0, nullptr}.
extern const TZE_ErrorMessage TZE_Error_Messages[];

// The text of a layer code; "Unknown error" for a code without a row. Never null.
const char* TZ_error_get_string(int code);
}

// The start-up failures whose code the extended error follows, from the session to the listener and from the
// listener to the client (its code, then two texts): a database failure (-51) and a database connect refused or
// lost (-9, -409, -158), so that a refused login says why, as the database server said it; and the listener's
// own refusal (-15: no such instance here, no session could be started), in its words.
inline bool TZ_start_failure_has_texts(int code) {
  return code == TZE_DBMS_ERROR || code == TZE_INVALID_USER || code == TZE_DBMS_CONNECTION_LOST ||
         code == TZE_DSN_NOT_FOUND || code == TZE_NO_TZE;
}

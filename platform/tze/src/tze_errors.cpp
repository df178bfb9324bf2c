// tze_errors.cpp: the table of layer error texts, expanded from tze_errors.def.
// Shared by the support library and everything linked on it, so each code has exactly one text.
#include "tze/tze_errors.h"

extern "C" {

const TZE_ErrorMessage TZE_Error_Messages[] = {
#define TZE_ERR(sym, code, text) {code, text},
#include "tze/tze_errors.def"
#undef TZE_ERR
    {0, nullptr},
};

const char* TZ_error_get_string(int code) {
  if (code == 0) return "Success";
  for (const TZE_ErrorMessage* m = TZE_Error_Messages; m->text != nullptr; ++m)
    if (m->code == code) return m->text;
  return "Unknown error";
}
}

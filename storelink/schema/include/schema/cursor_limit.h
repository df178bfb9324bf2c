// cursor_limit.h: the connection's maximum of held and cached statements, as the DBTUNE keyword DEFAULTS gives
// it in its parameter MAX_CACHED_CURSORS; core's cursor cache reads it through core/layer_hooks.h.
#pragma once

extern "C" {

// The maximum a MAX_CACHED_CURSORS text stands for: its leading decimal number ("12abc" reads 12), 0 for a
// text that does not begin with one, a negative number 0, a number past the int range INT_MAX.
// Returns 0 with *max set; -1 for a null or empty (all blank) text, which leaves the compiled default.
int db_parse_max_cached_cursors(const char16_t* text, int* max);
}

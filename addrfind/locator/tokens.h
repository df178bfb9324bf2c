// tokens.h: cutting text lines into tokens (rule files, property values). Reentrant; no state between calls.
#pragma once

extern "C" {

// The first character of text that is one of characters; the terminating NUL when none is.
char* find_tok(char* text, const char* characters);
// Cuts line at the first comment character, drops trailing CR and LF, and splits it in place at runs of delimiter
// characters into tokens[0..max): when max - 1 tokens are found the last slot takes the rest of the line unsplit.
// Unused slots get "". *count = tokens found. Returns 0.
int get_tokens(char* line, int max, const char* delimiters, char comment, char** tokens, int* count);

}  // extern "C"

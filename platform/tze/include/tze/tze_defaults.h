// tze_defaults.h: the listener's defaults file (etc/nodhub.defs under the home path) read as KEY=value lines,
// for the listener's settings and the administration entries that need a few of them before the instance exists.
#pragma once

#include <string>
#include <vector>

// One setting of the file: its key and value with the blanks around them trimmed, and its line number.
struct TZS_DefaultsEntry {
  std::string key;
  std::string value;
  int line;
};

// Reads the KEY=value lines of path into *out (appended, in file order); blank lines and lines starting with
// '#' are skipped. Returns 0; -280 when the file cannot be opened (*error says so); -66 for a line without '='
// or with an empty key (*error names the file and line; *out holds the lines before it).
int TZS_defaults_file_read(const char* path, std::vector<TZS_DefaultsEntry>* out, std::string* error);

// The value of key in entries (the last line that sets it wins), or fallback.
std::string TZS_defaults_value(const std::vector<TZS_DefaultsEntry>& entries, const char* key,
                               const std::string& fallback = "");

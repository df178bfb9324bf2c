// tze_dbtune.cpp: reading and writing the DBTUNE file, the system-storage read of one keyword, the
// storage-clause check shared with the database layer, and the home path.
#include "tze/tze_dbtune.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Turns DBTUNE text into keyword records and back, and checks storage clauses. A read goes from
// read_whole_file through parse_text into ParsedKeyword vectors, which then become either the C
// list block or the fields of one system-storage record. Storage parameters are checked during the
// parse by the same exported clause check that other callers can use, so a bad clause fails the
// whole read. The functions that read or write files catch exceptions at the C boundary and return
// TZE_NO_MEMORY. Lists handed out are built with malloc and calloc and go back through the free
// functions here.
struct ParsedParam {
  std::u16string name, value;
};
// Parameters stay in file order, and parse_text keeps their names unique within a keyword,
// ignoring case.
struct ParsedKeyword {
  std::u16string name;
  std::vector<ParsedParam> params;
};

// Carriage return counts as blank so that files with CRLF line ends parse: the split at '\n'
// leaves a '\r' that is trimmed with the other trailing blanks.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_ident_start(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool is_ident_char(char16_t c) { return is_ident_start(c) || (c >= u'0' && c <= u'9'); }

bool case_blind_equal(const std::u16string& a, const std::u16string& b) {
  return TZS_wstrcasecmp(a.c_str(), b.c_str()) == 0;
}

// An empty result is also a valid value, so callers must test *status to tell a failure from an
// empty string.
std::u16string widen_utf8(const std::string& s, int* status) {
  char16_t* w = nullptr;
  *status = TZS_utf8_to_wstr_alloc(s.c_str(), 0, &w);
  if (*status != 0) return {};
  std::u16string out(w);
  std::free(w);
  return out;
}

// A name of a keyword: letters, digits and _ : . - (the default keywords use "::").
bool valid_keyword(const std::string& s) {
  // The length must stay below the limit because build_list copies the name into a fixed field
  // that also needs its terminating zero.
  if (s.empty() || s.size() >= size_t(TZ_DBTUNE_NAME_LEN)) return false;
  // unsigned char matters: isalnum is undefined for negative values, which a plain char holding a
  // UTF-8 byte could give.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '.' || c == '-')) return false;
  return true;
}
// Stricter than valid_keyword: ':', '.' and '-' are refused, so B-STORAGE is not a parameter name.
bool valid_parameter(const std::string& s) {
  if (s.empty() || s.size() >= size_t(TZ_DBTUNE_NAME_LEN)) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// Parses the whole text; on a syntax error fills *bad_line and why and returns -470.
int parse_text(const std::string& text, std::vector<ParsedKeyword>* out, int* bad_line, std::string* why) {
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank and comment lines are counted too, so the reported number matches what an editor
    // shows.
    ++line_no;
    *bad_line = line_no;
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t j = line.size();
    while (j > i && is_blank(line[j - 1])) --j;
    // '#' starts a comment only as the first non-blank character; inside a quoted value it is
    // plain text.
    if (i == j || line[i] == '#') continue;
    std::string body = line.substr(i, j - i);

    if (body[0] == '[') {
      // A lone "[" fails here, since its last character is not ']'. The substr below can therefore
      // rely on at least two characters, and "[]" gives an empty name that valid_keyword refuses.
      if (body.back() != ']') return *why = "keyword line does not end with ']'", TZE_DBTUNE_FILE_SYNTAX;
      std::string name = body.substr(1, body.size() - 2);
      size_t a = 0, b = name.size();
      while (a < b && is_blank(name[a])) ++a;
      while (b > a && is_blank(name[b - 1])) --b;
      name = name.substr(a, b - a);
      if (!valid_keyword(name)) return *why = "invalid keyword name", TZE_DBTUNE_FILE_SYNTAX;
      int st = 0;
      std::u16string wname = widen_utf8(name, &st);
      if (st != 0) return st;
      // Keywords are compared without case, so [A] followed by [a] is an error and not a second
      // section.
      for (const ParsedKeyword& k : *out)
        if (case_blind_equal(k.name, wname)) return *why = "keyword \"" + name + "\" appears twice", TZE_DBTUNE_FILE_SYNTAX;
      out->push_back({wname, {}});
      continue;
    }

    // NAME "value"
    size_t k = 0;
    while (k < body.size() && !is_blank(body[k]) && body[k] != '"') ++k;
    // The name ends at a blank or at the opening quote, so NAME"value" without a space is accepted
    // too.
    std::string name = body.substr(0, k);
    if (!valid_parameter(name)) return *why = "invalid parameter name", TZE_DBTUNE_FILE_SYNTAX;
    if (out->empty()) return *why = "parameter before the first [KEYWORD]", TZE_DBTUNE_FILE_SYNTAX;
    while (k < body.size() && is_blank(body[k])) ++k;
    if (k >= body.size() || body[k] != '"') return *why = "parameter value is not a double-quoted string", TZE_DBTUNE_FILE_SYNTAX;
    ++k;
    std::string value;
    bool closed = false;
    for (; k < body.size(); ++k) {
      char c = body[k];
      if (c == '"') {
        closed = true;
        ++k;
        break;
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape; leaving the loop with closed
        // still false reports an unterminated string.
        if (k + 1 >= body.size()) break;
        char e = body[++k];
        if (e == '\\' || e == '"') value += e;
        else if (e == 'n') value += '\n';
        else return *why = std::string("unknown escape \\") + e, TZE_DBTUNE_FILE_SYNTAX;
        continue;
      }
      value += c;
    }
    if (!closed) return *why = "unterminated string", TZE_DBTUNE_FILE_SYNTAX;
    // Trailing blanks were already trimmed from body, so whatever remains after the quote is real
    // text.
    if (k != body.size()) return *why = "text after the closing quote", TZE_DBTUNE_FILE_SYNTAX;
    int st = 0;
    std::u16string wname = widen_utf8(name, &st);
    if (st != 0) return st;
    std::u16string wvalue = widen_utf8(value, &st);
    if (st != 0) return st;
    // Measured after widening, in UTF-16 units, so a two-byte UTF-8 letter counts once.
    if (wvalue.size() >= size_t(TZ_DBTUNE_CONFIG_LEN)) return *why = "value longer than 2047 characters", TZE_DBTUNE_FILE_SYNTAX;
    // A parameter belongs to the keyword opened last; the out->empty() test above guarantees there
    // is one.
    ParsedKeyword& kw = out->back();
    for (const ParsedParam& p : kw.params)
      if (case_blind_equal(p.name, wname)) return *why = "parameter \"" + name + "\" appears twice", TZE_DBTUNE_FILE_SYNTAX;
    // Parameters such as COMMENT hold free text and skip this check. For the others the reason
    // from the clause check is put into the message for the log.
    if (TZS_dbtune_is_storage_parameter(wname.c_str())) {
      char reason[160] = {0};
      if (TZS_dbtune_check_storage_clause(wvalue.c_str(), reason, sizeof reason) != 0)
        return *why = "parameter \"" + name + "\": " + reason, TZE_DBTUNE_FILE_SYNTAX;
    }
    kw.params.push_back({wname, wvalue});
  }
  return 0;
}

int read_whole_file(const char* path, std::string* text) {
  FILE* f = std::fopen(path, "rb");
  // A missing file gets a code of its own, so callers can tell it from one that exists but cannot
  // be opened.
  if (f == nullptr) return errno == ENOENT ? TZE_CONFIG_FILE_NOEXIST : TZE_DBTUNE_FILE_IO;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror decides, and it must be asked
  // before fclose. A folder that opens but cannot be read ends up here.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? TZE_DBTUNE_FILE_IO : 0;
}

int parse_file(const char* path, std::vector<ParsedKeyword>* out, TZ_ERRLOG* errlog) {
  std::string text;
  int status = read_whole_file(path, &text);
  if (status != 0) return status;
  int bad_line = 0;
  std::string why;
  status = parse_text(text, out, &bad_line, &why);
  // Only syntax errors are logged here, since they alone have a line and a reason; other failures
  // travel in the status.
  if (status == TZE_DBTUNE_FILE_SYNTAX)
    TZS_print_tzeerr(errlog, 0, "DBTUNE file %s, line %d: %s\n", path, bad_line, why.c_str());
  // parse_text leaves the keywords read so far in out when it fails; clearing them prevents use of
  // half a file.
  if (status != 0) out->clear();
  return status;
}

// Uses malloc because the copy is handed to C callers and released with free in
// TZS_dbtunekeywordinfo_free_list.
char16_t* dup_text(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = 0;
  return p;
}

// Builds the list block: pointers, then records (room rounded up to even), then the parameter arrays and
// strings each in their own block.
int build_list(const std::vector<ParsedKeyword>& parsed, _TZ_DbtuneKeywordInfo*** list, int* count) {
  int n = int(parsed.size());
  // Leaves *list and *count alone; TZS_dbtuneinfo_read_file has already set them to null and 0.
  if (n == 0) return 0;
  _TZ_DbtuneKeywordInfo** block = nullptr;
  if (TZS_dbtunekeywordinfo_alloc_list(n, &block) != 0) return TZE_NO_MEMORY;
  for (int i = 0; i < n; ++i) {
    const ParsedKeyword& k = parsed[i];
    _TZ_DbtuneKeywordInfo* record = block[i];
    TZS_wstrlcpy(record->keyword, k.name.c_str());
    // The block comes zeroed, so a keyword without parameters keeps params null and param_count 0.
    if (k.params.empty()) continue;
    auto* params = static_cast<_TZ_DbtuneParamInfo*>(std::calloc(k.params.size(), sizeof(_TZ_DbtuneParamInfo)));
    if (params == nullptr) {
      TZS_dbtunekeywordinfo_free_list(block, n);
      return TZE_NO_MEMORY;
    }
    // Attached before the strings are filled, so that free_list can find the array if a later copy
    // fails.
    record->params = params;
    for (size_t j = 0; j < k.params.size(); ++j) {
      TZS_wstrlcpy(params[j].parameter_name, k.params[j].name.c_str());
      params[j].config_string = dup_text(k.params[j].value);
      // The count grows with the slots tried, including one whose copy failed. If the second copy
      // fails, param_count is 2 and free_list frees one string, one null pointer and then the
      // array.
      record->param_count = int32_t(j + 1);
      if (params[j].config_string == nullptr) {
        TZS_dbtunekeywordinfo_free_list(block, n);
        return TZE_NO_MEMORY;
      }
    }
  }
  *list = block;
  *count = n;
  return 0;
}

// The inverse of the escapes in parse_text. A raw newline would split the value over two lines and
// a raw quote would end it early.
std::string escape_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string to_utf8(const char16_t* w) {
  if (w == nullptr) return {};
  char* s = nullptr;
  if (TZS_wstr_to_utf8_alloc(w, 0, &s) != 0) return {};
  std::string out(s);
  std::free(s);
  return out;
}

int fill_field(char16_t* field, const std::u16string& value) {
  // The value needs room for its terminating zero, so a length equal to TZ_SYSTEM_STORAGE_LEN is
  // already too long. Nothing is written in that case.
  if (value.size() >= size_t(TZ_SYSTEM_STORAGE_LEN)) return TZE_BUFFER_TOO_SMALL;
  std::memcpy(field, value.data(), value.size() * sizeof(char16_t));
  field[value.size()] = 0;
  return 0;
}

// Tokens of a storage clause.
enum TokKind { TK_END, TK_IDENT, TK_QUOTED, TK_NUMBER, TK_PUNCT, TK_BAD };
// For TK_QUOTED the text is the content without the outer quotes and with doubled quotes made
// single.
struct Tok {
  TokKind kind;
  std::u16string text;
};

// Reads a zero-terminated clause from left to right with no way back. It keeps the caller's
// pointer, so the clause must outlive the lexer.
class ClauseLexer {
 public:
  explicit ClauseLexer(const char16_t* s) : s_(s) {}
  Tok next() {
    while (s_[i_] == u' ' || s_[i_] == u'\t' || s_[i_] == u'\n' || s_[i_] == u'\r') ++i_;
    char16_t c = s_[i_];
    // The position does not move at the end, so further calls keep returning TK_END.
    if (c == 0) return {TK_END, {}};
    size_t start = i_;
    if (is_ident_start(c)) {
      while (is_ident_char(s_[i_]) || s_[i_] == u'.' || s_[i_] == u'$') ++i_;
      return {TK_IDENT, std::u16string(s_ + start, i_ - start)};
    }
    if (c >= u'0' && c <= u'9') {
      while ((s_[i_] >= u'0' && s_[i_] <= u'9') || s_[i_] == u'.') ++i_;
      return {TK_NUMBER, std::u16string(s_ + start, i_ - start)};
    }
    if (c == u'"') {
      ++i_;
      std::u16string t;
      for (;;) {
        if (s_[i_] == 0) return {TK_BAD, {}};
        if (s_[i_] == u'"') {
          // A doubled quote stands for one quote inside the name: "odd ""name""" yields odd
          // "name". Looking one character ahead stays inside the string because the current
          // character is not the terminator.
          if (s_[i_ + 1] == u'"') {
            t += u'"';
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        t += s_[i_++];
      }
      // An empty quoted name is refused here, so the parser never sees a TK_QUOTED with no text.
      if (t.empty()) return {TK_BAD, {}};
      return {TK_QUOTED, t};
    }
    if (c == u'(' || c == u')' || c == u',' || c == u'=') {
      ++i_;
      return {TK_PUNCT, std::u16string(1, c)};
    }
    // Anything else, such as ';', '-' or a single quote, is a bad token. No rule of the clause
    // check accepts it, so it ends in a refusal.
    return {TK_BAD, std::u16string(1, c)};
  }

 private:
  const char16_t* s_;
  size_t i_ = 0;
};

// Needs TK_IDENT, so a quoted "WITH" is a name and not the word that opens an option list.
bool word_is(const Tok& t, const char* w) { return t.kind == TK_IDENT && TZS_wa_strcasecmp(t.text.c_str(), w) == 0; }
bool punct_is(const Tok& t, char16_t c) { return t.kind == TK_PUNCT && t.text[0] == c; }

// Returns the error code so that callers can refuse in one statement. snprintf cuts a long reason
// to the buffer and still terminates it.
int refuse(char* why, int why_bytes, const std::string& reason) {
  if (why != nullptr && why_bytes > 0) std::snprintf(why, size_t(why_bytes), "%s", reason.c_str());
  return TZE_DBTUNE_INVALID_STORAGE;
}

}  // namespace

extern "C" {

// Works by exclusion: a name not listed here and not starting with UI_ counts as a storage
// parameter, so an unknown name gets its value checked as a clause. Case is ignored, and null
// gives 0.
int TZS_dbtune_is_storage_parameter(const char16_t* name) {
  if (name == nullptr) return 0;
  static const char* const kNotStorage[] = {"MAX_CACHED_CURSORS", "USE_EXCLUSIVE_LOCKING", "SESSION_TEMP_TABLE",
                                            "COMMENT"};
  for (const char* n : kNotStorage)
    if (TZS_wa_strcasecmp(name, n) == 0) return 0;
  if (TZS_wa_strncasecmp(name, "UI_", 3) == 0) return 0;
  return 1;
}

// Accepts nothing at all, WITH (name = value, ...), TABLESPACE name, or the two in that order. The
// why buffer is optional and is left empty on success.
int TZS_dbtune_check_storage_clause(const char16_t* clause, char* why, int why_bytes) {
  if (why != nullptr && why_bytes > 0) why[0] = 0;
  if (clause == nullptr) return 0;
  ClauseLexer lex(clause);
  Tok t = lex.next();
  if (t.kind == TK_END) return 0;
  // These words would fail the later test for WITH or TABLESPACE anyway; the list gives a reason
  // that names the word.
  static const char* const kInformix[] = {"EXTENT", "NEXT", "LOCK", "IN", "PUT", "FILLFACTOR", "FRAGMENT",
                                          "USING", "PAGE"};
  for (const char* w : kInformix)
    if (word_is(t, w)) return refuse(why, why_bytes, std::string("storage word ") + w + " is not accepted");
  bool any = false;
  if (word_is(t, "WITH")) {
    any = true;
    if (!punct_is(lex.next(), u'(')) return refuse(why, why_bytes, "WITH must be followed by '('");
    // An option is read before ')' is looked for, so WITH () is refused. Each pass takes name,
    // '=', value and a separator, and a value is one word or number: fillfactor=90 passes,
    // fillfactor='90' does not.
    for (;;) {
      Tok name = lex.next();
      if (name.kind != TK_IDENT) return refuse(why, why_bytes, "WITH option name expected");
      if (!punct_is(lex.next(), u'=')) return refuse(why, why_bytes, "'=' expected after a WITH option");
      Tok value = lex.next();
      if (value.kind != TK_IDENT && value.kind != TK_NUMBER) return refuse(why, why_bytes, "WITH option value expected");
      Tok sep = lex.next();
      if (punct_is(sep, u')')) break;
      if (!punct_is(sep, u',')) return refuse(why, why_bytes, "',' or ')' expected in WITH (...)");
    }
    t = lex.next();
  }
  if (word_is(t, "TABLESPACE")) {
    any = true;
    Tok name = lex.next();
    if (name.kind != TK_IDENT && name.kind != TK_QUOTED) return refuse(why, why_bytes, "tablespace name expected");
    t = lex.next();
  }
  if (!any) return refuse(why, why_bytes, "expected WITH (...) or TABLESPACE name");
  // TABLESPACE x WITH (...) stops here, since nothing may follow the tablespace name. So does
  // "WITH (a=1) -- c", where the token after ')' is a bad '-'.
  if (t.kind != TK_END) return refuse(why, why_bytes, "unexpected text after the storage clause");
  return 0;
}

int TZS_dbtuneinfo_read_file(_TZ_DbtuneKeywordInfo*** list, int* count, const char* path, TZ_ERRLOG* errlog) {
  if (list == nullptr || count == nullptr || path == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  try {
    std::vector<ParsedKeyword> parsed;
    int status = parse_file(path, &parsed, errlog);
    if (status != 0) return status;
    return build_list(parsed, list, count);
  } catch (...) {
    // Exceptions must not cross into C callers, so any that is thrown becomes a status.
    return TZE_NO_MEMORY;
  }
}

int TZS_dbtuneinfo_write_file(_TZ_DbtuneKeywordInfo** list, int count, const char* path) {
  if (path == nullptr || (list == nullptr && count > 0)) return TZE_INVALID_POINTER;
  try {
    // The whole text is built before the file is opened, so running out of memory while building
    // it leaves an existing file untouched.
    std::string text = "# DBTUNE keywords: [KEYWORD], then NAME \"value\" lines.\n";
    for (int i = 0; i < count; ++i) {
      const _TZ_DbtuneKeywordInfo* k = list[i];
      if (k == nullptr) continue;
      text += "\n[" + to_utf8(k->keyword) + "]\n";
      for (int j = 0; j < k->param_count && k->params != nullptr; ++j)
        text += to_utf8(k->params[j].parameter_name) + " \"" + escape_value(to_utf8(k->params[j].config_string)) +
                "\"\n";
    }
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return TZE_DBTUNE_FILE_IO;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a failed write. Its result counts because
    // buffered data may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : TZE_DBTUNE_FILE_IO;
  } catch (...) {
    return TZE_NO_MEMORY;
  }
}

int TZS_dbtuneFile_read_sysconfig(const char16_t* keyword, const char* path, _DB_SystemStorageConfigRecord* rec) {
  if (keyword == nullptr || path == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  std::memset(rec, 0, sizeof *rec);
  try {
    std::vector<ParsedKeyword> parsed;
    int status = parse_file(path, &parsed, nullptr);
    if (status != 0) return status;
    const ParsedKeyword* found = nullptr;
    // Keywords are unique without regard to case after parsing, so at most one matches.
    for (const ParsedKeyword& k : parsed)
      if (TZS_wstrcasecmp(k.name.c_str(), keyword) == 0) found = &k;
    if (found == nullptr) return TZE_INVALID_LAYER_KEYWORD;
    struct Field {
      const char* name;
      char16_t* slot;
    } fields[] = {
        {"B_STORAGE", rec->B_STORAGE},
        {"B_INDEX_USER", rec->B_INDEX_USER},
        {"B_INDEX_ROWID", rec->B_INDEX_ROWID},
        {"STATES_TABLE", rec->STATES_TABLE},
        {"STATES_INDEX", rec->STATES_INDEX},
        {"STATE_LINEAGES_TABLE", rec->STATE_LINEAGES_TABLE},
        {"STATE_LINEAGES_INDEX", rec->STATE_LINEAGES_INDEX},
        {"VERSIONS_TABLE", rec->VERSIONS_TABLE},
        {"VERSIONS_INDEX", rec->VERSIONS_INDEX},
        {"MVTABLES_MODIFIED_TABLE", rec->MVTABLES_MODIFIED_TABLE},
        {"MVTABLES_MODIFIED_INDEX", rec->MVTABLES_MODIFIED_INDEX},
        {"SYSTEM_TABLES_STORAGE", rec->SYSTEM_TABLES_STORAGE},
        {"SYSTEM_INDEX_STORAGE", rec->SYSTEM_INDEX_STORAGE},
    };
    // Fields whose parameter is absent stay empty from the memset, and parameters not in the table
    // are ignored.
    for (const Field& f : fields)
      for (const ParsedParam& p : found->params)
        if (TZS_wa_strcasecmp(p.name.c_str(), f.name) == 0) {
          status = fill_field(f.slot, p.value);
          if (status != 0) {
            // One value that does not fit clears the fields already filled, so a caller never gets
            // a partial record.
            std::memset(rec, 0, sizeof *rec);
            return status;
          }
        }
    // Set last, so a nonzero marker means that the whole record was filled.
    rec->marker = 100;
    return 0;
  } catch (...) {
    std::memset(rec, 0, sizeof *rec);
    return TZE_NO_MEMORY;
  }
}

// Makes one zeroed block holding the pointers and then the records. With count 3 room is 4, so the
// records start at block + 4 and the fourth pointer stays null. The zeroed params let free_list
// take a list that is only partly filled.
int TZS_dbtunekeywordinfo_alloc_list(int count, _TZ_DbtuneKeywordInfo*** list) {
  if (list == nullptr || count < 0) return TZE_INVALID_POINTER;
  *list = nullptr;
  if (count == 0) return 0;
  int room = count + (count % 2);
  size_t bytes = sizeof(_TZ_DbtuneKeywordInfo*) * room + sizeof(_TZ_DbtuneKeywordInfo) * room;
  auto** block = static_cast<_TZ_DbtuneKeywordInfo**>(std::calloc(1, bytes));
  if (block == nullptr) return TZE_NO_MEMORY;
  auto* records = reinterpret_cast<_TZ_DbtuneKeywordInfo*>(block + room);
  for (int i = 0; i < count; ++i) block[i] = &records[i];
  *list = block;
  return 0;
}

void TZS_dbtunekeywordinfo_free_list(_TZ_DbtuneKeywordInfo** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) {
    _TZ_DbtuneKeywordInfo* k = list[i];
    if (k == nullptr || k->params == nullptr) continue;
    for (int j = 0; j < k->param_count; ++j) std::free(k->params[j].config_string);
    std::free(k->params);
  }
  // The records live in the same block as the pointers, so this one free releases both.
  std::free(list);
}

void TZS_dbtune_free_keyword_list(char16_t** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

void TZS_dbtune_free_parameter_list(char16_t** list, int count) { TZS_dbtune_free_keyword_list(list, count); }

int get_home_path(char* home, int cap) {
  if (home == nullptr || cap <= 0) return TZE_INVALID_POINTER;
  home[0] = 0;
  const char* env = std::getenv("TZEHOME");
  if (env == nullptr || env[0] == 0) return TZE_NO_TZEHOME;
  size_t n = std::strlen(env);
  // The terminator needs a byte as well: "/opt/tze" has 8 characters and fits from cap 9 on. On
  // failure home stays an empty string.
  if (n >= size_t(cap)) return TZE_BUFFER_TOO_SMALL;
  std::memcpy(home, env, n + 1);
  return 0;
}

}  // extern "C"

// sql_templates.cpp: finds embedded templates, splits them into statements and runs them on a connection.
// The texts come from the generated source of embed_sql.cmake; nothing here knows a template's content.

#include "schema/sql_templates.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// Length of a dollar-quote tag ("$$", "$body$") starting at text[i], or 0 when none starts there.
size_t dollar_tag_length(const std::string& text, size_t i) {
  if (text[i] != '$') return 0;
  if (i > 0 && is_ident_char(text[i - 1])) return 0;  // a$b is an identifier, not a quote
  size_t j = i + 1;
  if (j < text.size() && text[j] >= '0' && text[j] <= '9') return 0;  // $1 is a parameter
  while (j < text.size() && is_ident_char(text[j]) && static_cast<unsigned char>(text[j]) < 0x80) ++j;
  if (j < text.size() && text[j] == '$') return j - i + 1;
  return 0;
}

std::string replace_owner(const std::string& text, const std::string& quoted_owner) {
  static const std::string placeholder = "{{OWNER}}";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += quoted_owner;
    pos = hit + placeholder.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The owner as a double-quoted identifier (db_sql_identifier, case kept), in UTF-8; "" when it is refused (see
// the header).
std::string owner_identifier(const char16_t* owner) {
  if (owner == nullptr) owner = u"tze";
  if (TZS_wstrchr(owner, u'\'') != nullptr) return "";
  char16_t quoted[DB_SQL_NAME_LEN];
  if (db_sql_identifier(nullptr, owner, 0, quoted, DB_SQL_NAME_LEN) != 0) return "";
  char utf8[DB_SQL_NAME_LEN * 3];
  if (TZS_wstr_to_utf8(utf8, sizeof utf8, quoted) != 0) return "";
  return utf8;
}

// Runs the template's statements in the connection's open transaction; commits nothing.
int run_text(_DB_InstanceRecord* conn, const char* name, const std::string& text) {
  std::vector<std::string> statements = db_sql_template_statements(text);
  int number = 0;
  for (const std::string& stmt : statements) {
    ++number;
    char16_t* wide = nullptr;
    if (TZS_utf8_to_wstr_alloc(stmt.c_str(), 0, &wide) != 0) return TZE_OUT_OF_SVMEM;
    int status = db_odbc_execute_ddlsql(conn, wide, 1, DB_DDL_NO_COMMIT);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "db_sql_template_run: %s.sql statement %d failed (%d):\n%U\n", name,
                       number, status, wide);
      std::free(wide);
      return status;
    }
    std::free(wide);
  }
  return 0;
}

// Expands and runs template `name` in the open transaction (see db_sql_template_execute).
int execute_template(_DB_InstanceRecord* conn, const char* template_name, const char16_t* owner) {
  if (conn == nullptr || template_name == nullptr) return TZE_INVALID_POINTER;
  const char* text = db_sql_template_text(template_name);
  if (text == nullptr) {
    TZS_print_tzeerr(conn->errlog, 1, "db_sql_template_run: no template named %s\n", template_name);
    return TZE_TABLE_NOEXIST;
  }
  try {
    std::string expanded;
    if (!db_sql_template_expand(text, owner, &expanded)) {
      TZS_print_tzeerr(conn->errlog, 1, "db_sql_template_run: owner refused for %s.sql\n", template_name);
      return TZE_INVALID_POINTER;
    }
    return run_text(conn, template_name, expanded);
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
}

}  // namespace

std::vector<std::string> db_sql_template_statements(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool meaningful = false;  // the current piece holds more than blanks and comments
  size_t i = 0;
  const size_t n = text.size();
  auto flush = [&] {
    if (meaningful) {
      size_t b = current.find_first_not_of(" \t\r\n");
      size_t e = current.find_last_not_of(" \t\r\n");
      out.push_back(current.substr(b, e - b + 1));
    }
    current.clear();
    meaningful = false;
  };
  while (i < n) {
    char c = text[i];
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      size_t end = text.find('\n', i);
      end = end == std::string::npos ? n : end;
      current.append(text, i, end - i);
      i = end;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      int depth = 0;  // block comments nest in PostgreSQL
      size_t j = i;
      while (j < n) {
        if (text[j] == '/' && j + 1 < n && text[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (text[j] == '*' && j + 1 < n && text[j + 1] == '/') {
          j += 2;
          if (--depth == 0) break;
        } else {
          ++j;
        }
      }
      current.append(text, i, j - i);
      i = j;
    } else if (c == '\'' || c == '"') {
      // E'…' strings take backslash escapes; everything else ends at an undoubled quote.
      bool escapes = c == '\'' && i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                     (i < 2 || !is_ident_char(text[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && text[j] == '\\' && j + 1 < n) {
          j += 2;
        } else if (text[j] == c) {
          if (j + 1 < n && text[j + 1] == c) {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      current.append(text, i, j - i);
      meaningful = true;
      i = j;
    } else if (size_t tag = dollar_tag_length(text, i); tag != 0) {
      size_t close = text.find(text.substr(i, tag), i + tag);
      size_t end = close == std::string::npos ? n : close + tag;
      current.append(text, i, end - i);
      meaningful = true;
      i = end;
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') meaningful = true;
      current += c;
      ++i;
    }
  }
  flush();
  return out;
}

std::vector<std::string> db_sql_template_routines(const char* name) {
  std::vector<std::string> out;
  const char* text = db_sql_template_text(name);
  if (text == nullptr) return out;
  static const std::regex created(R"(CREATE\s+(?:OR\s+REPLACE\s+)?(?:FUNCTION|PROCEDURE)\s+\{\{OWNER\}\}\.([A-Za-z0-9_]+)\s*\()",
                                  std::regex::icase);
  // The names come from the template's CREATE statements (no routine body creates a routine).
  const std::string all(text);
  for (std::sregex_iterator it(all.begin(), all.end(), created), end; it != end; ++it) {
    std::string routine = (*it)[1].str();
    for (char& c : routine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool seen = false;
    for (const std::string& r : out) seen = seen || r == routine;
    if (!seen) out.push_back(routine);
  }
  return out;
}

bool db_sql_template_expand(const std::string& text, const char16_t* owner, std::string* out) {
  std::string quoted = owner_identifier(owner);
  if (quoted.empty() || out == nullptr) return false;
  *out = replace_owner(text, quoted);
  return true;
}

extern "C" {

const char* db_sql_template_text(const char* name) {
  if (name == nullptr) return nullptr;
  for (const DB_SqlTemplateFile* f = db_sql_template_files; f->name != nullptr; ++f) {
    if (std::strcmp(f->name, name) == 0) return f->text;
  }
  return nullptr;
}

int db_sql_template_run(_DB_InstanceRecord* conn, const char* template_name, const char16_t* owner) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = execute_template(conn, template_name, owner);
  if (status == 0) return db_commit_ddlsql(conn);
  // A half-installed family is worse than none: undo the template's earlier statements.
  db_rollback_ddlsql(conn);
  return status;
}

int db_sql_template_execute(_DB_InstanceRecord* conn, const char* template_name, const char16_t* owner) {
  return execute_template(conn, template_name, owner);
}

}  // extern "C"

// sql_templates.h: the SQL template files of schema/sql, embedded at build time, and the runner that
// installs them statement by statement on a connection.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. A template is named by its file name
// without ".sql". Statements are split at ';' outside quotes ('…', "…", $tag$…$tag$) and comments
// (-- and /* */); a piece holding only blanks and comments is skipped. The only substitution is the
// placeholder {{OWNER}}, replaced by the owner as db_sql_identifier quotes it (case kept); values are never
// spliced. Inside a routine body that takes the schema as a text, the placeholder is already an identifier:
// format('%s.%I', '{{OWNER}}', …), never %I on it again.
#pragma once

#include "core/db_records.h"

extern "C" {

// One embedded file: name without ".sql" and its whole text. Written by the generator of embed_sql.cmake.
struct DB_SqlTemplateFile {
  const char* name;
  const char* text;
};
// Every embedded file, sorted by name, ended by {nullptr, nullptr}.
extern const DB_SqlTemplateFile db_sql_template_files[];
// The template names in MANIFEST order, ended by nullptr.
extern const char* const db_sql_template_manifest[];

// The text of the template `name` (UTF-8, owned by the library), or null when there is none.
const char* db_sql_template_text(const char* name);

// Runs the statements of template `template_name` on the connection's current connection and commits.
// owner: fills {{OWNER}}; null means "tze". An owner that is empty, longer than 63 bytes or holds a
// quote (') is refused, because the placeholder may stand inside literals of a routine body.
// On the first failing statement the template's earlier statements are rolled back, the statement is
// logged and its layer code returned (with the DBMS error in the connection's extended error).
// Returns 0; -65 for a null connection or name, or a refused owner; -37 for an unknown template; -12 when
// memory runs out; else the failing statement's code (-51, -25, -62, …).
// Requires: an open connection whose user may create objects in schema tze.
int db_sql_template_run(_DB_InstanceRecord* conn, const char* template_name, const char16_t* owner);

// As db_sql_template_run, but inside the caller's open transaction: commits nothing and, on a failing
// statement, leaves the rollback to the caller (the installer runs every family in one transaction).
int db_sql_template_execute(_DB_InstanceRecord* conn, const char* template_name, const char16_t* owner);

}

#include <string>
#include <vector>

// The statements of a template text, split by the shared rules above (for the runner and its tests).
std::vector<std::string> db_sql_template_statements(const std::string& text);
// The routines template `name` creates, lower case, in the order of their first CREATE; empty for an unknown
// template.
std::vector<std::string> db_sql_template_routines(const char* name);
// The text with every {{OWNER}} replaced by the owner quoted as an identifier (null owner: "tze").
// False, with *out untouched, when the owner is refused (see db_sql_template_run).
bool db_sql_template_expand(const std::string& text, const char16_t* owner, std::string* out);

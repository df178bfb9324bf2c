// xpath.h: the restricted XPath of XML columns: its parser, the expression tree, the SQL it becomes over the
// XML index tables, and its evaluation through log files.
//
// Shared rules of this header:
// - Texts are UTF-16, zero-terminated. Results are 0 or a negative TZ_ERROR_CODES value.
// - Trees are allocated zero-filled with the C allocator and released with db_xpath_freeExpr.
// - XPath texts are outside input: the parser is bounded (group nesting, path length) and never recurses along
//   AND/OR chains, so a text of any length ends in a code, not a crash.
// Requires: one thread per connection (the parser state and the tree belong to their caller).
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "core/xml_column_cache.h"
#include "xml/xml_records.h"

struct _DB_StreamRecord;

// ---- Tokens, operators and the tree ----

enum DB_XPATH_TOKEN_KIND {
  DB_XPTOK_INVALID = -1,
  DB_XPTOK_AND = 1,
  DB_XPTOK_OR = 2,
  DB_XPTOK_EQ = 4,
  DB_XPTOK_NE = 8,
  DB_XPTOK_LE = 16,
  DB_XPTOK_LT = 32,
  DB_XPTOK_GE = 64,
  DB_XPTOK_GT = 128,
  DB_XPTOK_VALUE = 2048,
  DB_XPTOK_LBRACKET = 4096,
  DB_XPTOK_RBRACKET = 8192,
  DB_XPTOK_LPAREN = 16384,
  DB_XPTOK_RPAREN = 32768,
  DB_XPTOK_NAME = 65536,
  DB_XPTOK_COMMA = 131072,
  DB_XPTOK_SPACE = 262144,
  DB_XPTOK_END = 524288,
  DB_XPTOK_AT = 1048576,
  DB_XPTOK_LOCALIAS = 2097152,
};

// Operator codes are positions (from 1) in OPERATORS: 1 AND, 2 OR, 3 "=", 4 "!=", 5 "<=", 6 "<", 7 ">=",
// 8 ">", 9 CONTAINS.
extern "C" const char* const OPERATORS[9];
enum { DB_XP_AND = 1, DB_XP_OR = 2, DB_XP_EQ = 3, DB_XP_NE = 4, DB_XP_CONTAINS = 9 };

// Value kinds of a predicate: 1 number, 2 text (text-searched tag), 3 string (single-word tag).
enum { DB_XPVAL_NUMBER = 1, DB_XPVAL_TEXT = 2, DB_XPVAL_STRING = 3 };

constexpr int DB_XPATH_PATH_LEN = 512;     // units, terminator included
constexpr int DB_XPATH_LOGNAME_LEN = 226;  // units, terminator included
constexpr int DB_XPATH_MAX_DEPTH = 64;     // nested groups of one text

struct _DB_XPathPred {
  int kind;  // 0 comparison or CONTAINS, 1 parenthesised group
  char16_t context[DB_XPATH_PATH_LEN];
  char16_t* tag;    // the element or attribute compared; the alias number of a location_alias form
  char16_t* value;  // quotes removed; null when there is none
  int value_kind;
  int op;  // 3..9, 0 when the element is tested without a comparison
  int attribute;
  int location_alias;
  _DB_XPathPred* next;
  _DB_XPathPred* group;
  int connector;  // how next joins this term: 1 AND, 2 OR
  char16_t log_file[DB_XPATH_LOGNAME_LEN];
};

struct _DB_XPathExpr {
  int kind;  // 0 path, 1 parenthesised group
  int location_alias;
  char16_t path[DB_XPATH_PATH_LEN];
  _DB_XPathPred* predicate;
  _DB_XPathExpr* next;
  _DB_XPathExpr* group;
  int connector;
  char16_t log_file[DB_XPATH_LOGNAME_LEN];
  const char16_t* source;  // the XPath text at the start of this term (not owned)
};

// The parser state, owned by the caller and zero-filled before use; its evaluation fields are set by
// db_generate_xpath_logfile.
struct _DB_XPathParser {
  char16_t* token;  // text of the last token (C allocator)
  int token_capacity;
  int token_kind;
  int reserved;
  _DB_InstanceRecord* conn;
  _DB_XPathExpr* root;
  int index_id;
  _DB_ExtendedError error;  // message: the XPath up to the error; detail: "[<reason>]"
  int error_pending;        // 1 until the first error of a parse is recorded
  int any_element;          // cleared when a path other than "//*" is parsed
  // Evaluation.
  const _DB_XmlColumnCacheEntry* column;
  int index_table;       // the n of the index table's name
  int* combine_count;    // filled by every log-file combination
  // Where the parse stopped (for the error text).
  const char16_t* text;
  const char16_t* stop;
};

extern "C" {

// ---- Parser ----

// Parses text into parser->root. The caller sets index_id, error_pending = 1 and any_element = 1 first.
// An empty text gives 0 and no tree. Returns 0, -65 (null text), -12, -345 or -346 (parser->error filled:
// native code the reason, message the text up to the error, detail "[<reason's text>]"); on a failure no tree.
int db_xpath_parse(_DB_XPathParser* parser, const char16_t* text);
// Release the tree below *expr (*pred) and null the pointer.
void db_xpath_freeExpr(_DB_XPathExpr** expr);
void db_xpath_freePred(_DB_XPathPred** pred);
// Validates one tag path of an index definition. Returns 0, -12, or -345 with the connection's extended error
// set (native code -346, -355 or -356; message the path up to the failing unit, at most its last 255 units).
int DB_xpath_validate_tag(_DB_InstanceRecord* conn, const char16_t* tag);
// The same check; returns 0 or the reason (-346, -355, -356) with *error_pos the failing unit (from 1).
int db_xpath_validate_tag(_DB_InstanceRecord* conn, const char16_t* tag, int* error_pos);
// Reads one token at text into parser->token / token_kind; *length = its units. 0, -12 or -345 (kind -1).
int db_xpath_readNextToken(_DB_InstanceRecord* conn, const char16_t* text, _DB_XPathParser* parser, int* length);
// Records code, native code and texts in parser->error (an empty second text becomes "[<native's text>]").
void db_xp_set_err(_DB_XPathParser* parser, int code, int native_code, const char* first, const char* second);
// 1 when the unit (code point cp) counts as a letter or digit in tag names, else 0.
int db_is_alnum(char16_t unit, int32_t cp);

// ---- SQL and log files ----

// The subquery (" <table>.TZE_XML_ID IN (...)") or the log file of the documents the XPath selects: SQL unless
// USEXPATHLOGFILE is set (always SQL for "//*" paths); a form SQL cannot express goes to log files. *sql is
// allocated (growable) when null and then belongs to the caller (db_SQLstring_free style: free its text and
// the record). On success either *sql holds the subquery and logfile_name is untouched, or *sql is empty and
// logfile_name / *logfile_data_id name the result's log file.
// Returns 0, -66 (no name buffer or out-parameter), -12, a parse error (the stream's extended error set), or a
// log-file error.
int db_generate_xpath_logfile(_DB_StreamRecord* stream, _DB_InstanceRecord* conn,
                              const _DB_XmlColumnCacheEntry* column, int index_table, int index_id,
                              const char16_t* xpath, char16_t* logfile_name, int* logfile_data_id,
                              const char16_t* table, _DB_SQLString** sql);
// Appends the SQL of the expression chain. 0, -346, -1 (a form SQL cannot express), or a buffer code.
int db_generate_xpath_expr_sql(_DB_InstanceRecord* conn, _DB_XPathParser* parser, _DB_XPathExpr* expr,
                               const char16_t* table, int index_id, _DB_SQLString* sql);
// The SQL of one predicate term alone (an older builder, beside the chains above): the documents of the index
// rows that meet its tag and value conditions ("tze_xml_id,text_tag" with text_column), or of the document
// table (alias x) for a whole-document text. Appended to sql. 0, -346, -1 (no SQL form), or a buffer code.
int S_generate_xpath_pred_sql(_DB_InstanceRecord* conn, _DB_XPathParser* parser, const _DB_XPathPred* pred,
                              const char16_t* table, int index_id, int text_column, _DB_SQLString* sql);
// *type = the data type of the tag path in the index definition in use (conn->xml_index_in_use) when that
// definition has index_id, else 0. Always 0.
int db_get_indexed_tag_type(_DB_InstanceRecord* conn, const char16_t* tag, int index_id, int* type);
// 1 when text is null, empty or only blanks, line feeds and tabs; else 0.
int db_is_string_empty(const char16_t* text);

// Log-file evaluation of a parsed tree: each term's result in its log_file, AND before OR.
int db_generate_xpath_expr_logfile(_DB_XPathParser* parser, _DB_XPathExpr* expr);
int db_xpath_expr_execute(_DB_XPathParser* parser, _DB_XPathExpr* expr);
int db_xpath_pred_execute(_DB_XPathParser* parser, _DB_XPathPred* pred);
int db_xpath_expr_compress_logfiles(_DB_XPathParser* parser, _DB_XPathExpr* expr, char16_t* result);
int db_xpath_pred_compress_logfiles(_DB_XPathParser* parser, _DB_XPathPred* pred, char16_t* result);
// The log file of one predicate's documents. XML documents are not stored on this DBMS, so there is none to
// fill: 0, and pred->log_file stays empty (db_generate_xpath_logfile then answers -83).
int db_generate_xpath_pred_logfile(_DB_XPathParser* parser, _DB_XPathPred* pred);

}  // extern "C"

// xpath_sql.cpp: a parsed XPath as an SQL subquery over the XML index table and the index-tags table, or as log
// files combined by intersection and union; the indexed-type lookup of the parser and the blank-text test.
// Values reach the SQL only as quoted literals (LIKE characters escaped) or as numbers printed from their value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/db_stream.h"
#include "core/object_naming.h"
#include "core/sql_string.h"
#include "features/logfile_interface.h"
#include "tze/tze_errors.h"
#include "xml/xpath.h"

namespace {

using U16 = std::u16string;

U16 str(const char16_t* s) { return s != nullptr ? U16(s) : U16(); }
U16 wide(const std::string& s) { return U16(s.begin(), s.end()); }

// What a term's SQL is built from.
struct Names {
  U16 index_table;  // I
  U16 tags_table;   // T
  U16 doc_table;    // D, the caller's
  int index_id;     // N
};

// LIKE's own characters in a text that must match as it stands (backslash is LIKE's default escape).
U16 like_escaped(const U16& s) {
  U16 out;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'%' || c == u'_') out += u'\\';
    out += c;
  }
  return out;
}

U16 number_text(const char16_t* value) {
  std::string narrow;
  for (const char16_t* s = value; *s != 0; ++s) narrow += char(*s);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", std::strtod(narrow.c_str(), nullptr));
  return wide(buf);
}

const char16_t* op_sql(int op) {
  static const char16_t* const words[] = {u"=", u"!=", u"<=", u"<", u">=", u">"};
  return op >= 3 && op <= 8 ? words[op - 3] : nullptr;
}

U16 text_search(const U16& column, const char16_t* value) {
  return u"to_tsvector('simple', " + column + u") @@ phraseto_tsquery('simple', " + db_sql_literal(str(value)) +
         u")";
}

// The tag condition C of a predicate term ("t" is the index-tags table).
U16 tag_condition(const _DB_XPathPred* p) {
  if (p->location_alias) return u" t.tag_alias = " + str(p->tag) + u" ";
  U16 context = str(p->context);
  U16 element = str(p->tag);
  bool has_element = !element.empty() && element != u".";
  U16 sep = p->attribute ? u"/@" : u"/";
  if (context.rfind(u"//", 0) == 0) {
    // A descendant at any depth: the path ends with the steps after "//".
    U16 pattern = u"%/" + like_escaped(context.substr(2));
    if (has_element) pattern += like_escaped(sep + element);
    return u" t.tag_name LIKE " + db_sql_literal(pattern) + u" ";
  }
  return u" t.tag_name = " + db_sql_literal(has_element ? context + sep + element : context) + u" ";
}

// The condition on one index row (or, for a whole-document text, on the document) that a comparison makes;
// false when SQL cannot express it.
bool row_condition(const _DB_XPathPred* p, bool whole, const Names& n, U16* out) {
  if (p->kind != 0 || p->group != nullptr || p->value == nullptr || p->value[0] == 0) return false;
  switch (p->value_kind) {
    case DB_XPVAL_NUMBER:
      if (op_sql(p->op) == nullptr) return false;
      *out = u"x.double_tag " + U16(op_sql(p->op)) + u" " + number_text(p->value);
      return true;
    case DB_XPVAL_TEXT: {
      // Words are searched, not compared: a text tag answers CONTAINS and its negation only.
      if (p->op != DB_XP_CONTAINS && p->op != DB_XP_NE) return false;
      U16 match = text_search(whole ? n.doc_table + u".xml_doc_val" : U16(u"x.text_tag"), p->value);
      *out = p->op == DB_XP_NE ? u"NOT (" + match + u")" : u"(" + match + u")";
      return true;
    }
    case DB_XPVAL_STRING: {
      U16 column = whole ? n.doc_table + u".xml_doc_val" : U16(u"x.string_tag");
      if (p->op == DB_XP_CONTAINS) {
        *out = u"UPPER(" + column + u") LIKE UPPER(" + db_sql_literal(u"%" + like_escaped(str(p->value)) + u"%") + u")";
        return true;
      }
      if (op_sql(p->op) == nullptr) return false;
      if (whole) *out = u"(" + column + u" " + op_sql(p->op) + u" " + db_sql_literal(str(p->value)) + u")";
      else *out = u"UPPER(" + column + u") " + op_sql(p->op) + u" UPPER(" + db_sql_literal(str(p->value)) + u")";
      return true;
    }
  }
  return false;
}

// The documents whose rows meet cond: from the document table for whole-document texts, else from the index.
U16 subquery(const _DB_XPathPred* p, bool whole, const U16& cond, const Names& n) {
  if (whole && p->value_kind != DB_XPVAL_NUMBER)
    return u" (select tze_xml_id from " + n.doc_table + u" WHERE " + cond + u")";
  U16 s = u" (select tze_xml_id from " + n.index_table + u" x, " + n.tags_table + u" t WHERE x.tag_id = t.tag_id AND ";
  if (!whole) s += tag_condition(p) + u" AND ";
  return s + cond + u" AND index_id = " + wide(std::to_string(n.index_id)) + u")";
}

// Terms joined by AND and OR: INTERSECT and UNION ALL, each AND run bracketed so that it binds first.
template <class T, class Emit>
int join_chain(T* first, U16* out, Emit emit) {
  int joined_by_and = 0;
  for (T* t = first; t != nullptr; t = t->next) {
    int connector = t->next != nullptr ? t->connector : 0;
    if (connector == DB_XP_AND && !joined_by_and) *out += u" ( ";
    int rc = emit(t);
    if (rc != 0) return rc;
    if (joined_by_and && connector != DB_XP_AND) *out += u" )";
    if (t->next != nullptr) *out += connector == DB_XP_AND ? u" INTERSECT " : u" UNION ALL ";
    joined_by_and = connector == DB_XP_AND;
  }
  return 0;
}

// One path term: its predicate chain as one combined subquery when every term tests the same tag, else
// term by term.
int term_sql(const _DB_XPathExpr* term, const Names& n, U16* out) {
  const _DB_XPathPred* first = term->predicate;
  if (first == nullptr) return TZE_XPATH_NOT_SUPPORTED;
  U16 context = str(first->context);
  bool whole = !context.empty() && context.back() == u'*';
  if (whole && context != u"//*") return TZE_XPATH_NOT_SUPPORTED;
  *out += u" (";
  // Combined: one tag, and for whole documents one source (the document table or the index).
  bool combined = true;
  U16 cond = u"(";
  for (const _DB_XPathPred* p = first; p != nullptr && combined; p = p->next) {
    U16 c;
    combined = str(p->tag) == str(first->tag) && p->attribute == first->attribute &&
               p->location_alias == first->location_alias &&
               (!whole || (p->value_kind == DB_XPVAL_NUMBER) == (first->value_kind == DB_XPVAL_NUMBER)) &&
               row_condition(p, whole, n, &c);
    cond += c;
    if (p->next != nullptr) cond += p->connector == DB_XP_AND ? u" AND " : u" OR ";
  }
  if (combined) {
    *out += subquery(first, whole, cond + u")", n) + u" )";
    return 0;
  }
  int rc = join_chain(first, out, [&](const _DB_XPathPred* p) {
    U16 c;
    if (!row_condition(p, whole, n, &c)) return int(TZE_FAILURE);
    *out += subquery(p, whole, c, n);
    return 0;
  });
  if (rc != 0) return rc;
  *out += u" )";
  return 0;
}

int expr_sql(const _DB_XPathExpr* expr, const Names& n, U16* out, int depth) {
  if (depth > DB_XPATH_MAX_DEPTH) return TZE_XPATH_NOT_SUPPORTED;
  *out += u" (";
  int rc = join_chain(expr, out, [&](const _DB_XPathExpr* t) {
    return t->group != nullptr ? expr_sql(t->group, n, out, depth + 1) : term_sql(t, n, out);
  });
  if (rc != 0) return rc;
  *out += u" )";
  return 0;
}

// The index table (of the column's owner), the index-tags table and the caller's table.
int make_names(_DB_InstanceRecord* conn, const _DB_XPathParser* parser, const char16_t* table, int index_id, Names* n) {
  char16_t name[DB_SQL_NAME_LEN];
  const char16_t* owner = parser != nullptr && parser->column != nullptr ? parser->column->owner : nullptr;
  int rc = db_make_xmlidx_table_name(parser != nullptr ? parser->index_table : 0, nullptr, owner, name);
  if (rc != 0) return rc;
  n->index_table = name;
  if ((rc = db_make_xmlindextags_table_name(conn, name)) != 0) return rc;
  n->tags_table = name;
  n->doc_table = table;
  n->index_id = index_id;
  return 0;
}

// ---- Log files ----

int combine(_DB_XPathParser* parser, char16_t* into, char16_t* next_name, int op) {
  // A term whose log file was never filled leaves nothing to combine: the result stays unfilled.
  if (into[0] == 0 || next_name[0] == 0) {
    into[0] = next_name[0] = 0;
    return 0;
  }
  int rc = DB_log_combine(parser->conn, into, next_name, into, op, parser->combine_count);
  if (rc == 0) rc = DB_log_delete(parser->conn, next_name);
  if (rc == 0) std::memcpy(next_name, into, sizeof(char16_t) * DB_XPATH_LOGNAME_LEN);
  return rc;
}

// AND neighbours first, then OR neighbours; each next term takes the combined name.
template <class T>
int compress_chain(_DB_XPathParser* parser, T* first, char16_t* result) {
  for (int op : {DB_XP_AND, DB_XP_OR}) {
    for (T* t = first; t != nullptr && t->next != nullptr; t = t->next) {
      if (t->connector != op) continue;
      int rc = combine(parser, t->log_file, t->next->log_file, op == DB_XP_AND ? 1 : 2);
      if (rc != 0) return rc;
    }
  }
  if (first != nullptr) std::memcpy(result, first->log_file, sizeof(char16_t) * DB_XPATH_LOGNAME_LEN);
  return 0;
}

}  // namespace

extern "C" {

int db_is_string_empty(const char16_t* text) {
  if (text == nullptr) return 1;
  while (*text == u' ' || *text == u'\n' || *text == u'\t') ++text;
  return *text == 0 ? 1 : 0;
}

int db_generate_xpath_expr_sql(_DB_InstanceRecord* conn, _DB_XPathParser* parser, _DB_XPathExpr* expr,
                               const char16_t* table, int index_id, _DB_SQLString* sql) {
  if (expr == nullptr || sql == nullptr || db_is_string_empty(table)) return TZE_INVALID_PARAM_VALUE;
  Names n;
  int rc = make_names(conn, parser, table, index_id, &n);
  U16 out;
  if (rc == 0) rc = expr_sql(expr, n, &out, 0);
  return rc != 0 ? rc : db_SQLstring_concatW(sql, out.c_str());
}

int S_generate_xpath_pred_sql(_DB_InstanceRecord* conn, _DB_XPathParser* parser, const _DB_XPathPred* pred,
                              const char16_t* table, int index_id, int text_column, _DB_SQLString* sql) {
  if (pred == nullptr || sql == nullptr || db_is_string_empty(table)) return TZE_INVALID_PARAM_VALUE;
  Names n;
  int rc = make_names(conn, parser, table, index_id, &n);
  if (rc != 0) return rc;
  U16 context = str(pred->context);
  bool whole = !context.empty() && context.back() == u'*';
  if (whole && context != u"//*") return TZE_XPATH_NOT_SUPPORTED;
  U16 out;
  if (whole && pred->value_kind != DB_XPVAL_NUMBER) {
    // The document table under the alias the conditions name.
    Names doc = n;
    doc.doc_table = u"x";
    U16 cond;
    if (!row_condition(pred, true, doc, &cond)) return TZE_FAILURE;
    out = u"SELECT  tze_xml_id FROM " + n.doc_table + u" x WHERE " + cond + u"\n";
  } else {
    U16 cond;
    if (!row_condition(pred, false, n, &cond)) return TZE_FAILURE;
    out = (text_column ? U16(u"select tze_xml_id,text_tag from ") : U16(u"select tze_xml_id from ")) + n.index_table +
          u" x INNER JOIN  " + n.tags_table + u" t on x.tag_id = t.tag_id WHERE " +
          (whole ? U16(u"1 = 1") : tag_condition(pred)) + u" AND " + cond + u" AND index_id = " +
          wide(std::to_string(n.index_id)) + u"\n";
  }
  return db_SQLstring_concatW(sql, out.c_str());
}

int db_generate_xpath_pred_logfile(_DB_XPathParser*, _DB_XPathPred*) { return 0; }

int db_xpath_pred_execute(_DB_XPathParser* parser, _DB_XPathPred* pred) {
  for (_DB_XPathPred* p = pred; p != nullptr; p = p->next) {
    int rc = 0;
    if (p->kind == 1) rc = p->group == nullptr ? int(TZE_XPATH_SYNTAX) : db_xpath_pred_execute(parser, p->group);
    else rc = db_generate_xpath_pred_logfile(parser, p);
    if (rc != 0) return rc;
  }
  return 0;
}

int db_xpath_expr_execute(_DB_XPathParser* parser, _DB_XPathExpr* expr) {
  for (_DB_XPathExpr* t = expr; t != nullptr; t = t->next) {
    int rc = 0;
    if (t->kind == 1) {
      rc = t->group == nullptr ? int(TZE_XPATH_SYNTAX) : db_xpath_expr_execute(parser, t->group);
    } else {
      if (t->predicate == nullptr) {
        // A bare path selects the documents that hold it: a predicate on the path alone.
        t->predicate = static_cast<_DB_XPathPred*>(std::calloc(1, sizeof(_DB_XPathPred)));
        if (t->predicate == nullptr) return TZE_OUT_OF_SVMEM;
        std::memcpy(t->predicate->context, t->path, sizeof t->path);
      }
      rc = db_xpath_pred_execute(parser, t->predicate);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int db_xpath_pred_compress_logfiles(_DB_XPathParser* parser, _DB_XPathPred* pred, char16_t* result) {
  for (_DB_XPathPred* p = pred; p != nullptr; p = p->next) {
    if (p->kind != 1 || p->group == nullptr) continue;
    int rc = db_xpath_pred_compress_logfiles(parser, p->group, p->log_file);
    if (rc != 0) return rc;
  }
  return compress_chain(parser, pred, result);
}

int db_xpath_expr_compress_logfiles(_DB_XPathParser* parser, _DB_XPathExpr* expr, char16_t* result) {
  for (_DB_XPathExpr* t = expr; t != nullptr; t = t->next) {
    int rc = t->kind == 1 && t->group != nullptr ? db_xpath_expr_compress_logfiles(parser, t->group, t->log_file)
                                                 : db_xpath_pred_compress_logfiles(parser, t->predicate, t->log_file);
    if (rc != 0) return rc;
  }
  return compress_chain(parser, expr, result);
}

int db_generate_xpath_expr_logfile(_DB_XPathParser* parser, _DB_XPathExpr* expr) {
  int rc = db_xpath_expr_execute(parser, expr);
  if (rc == 0) rc = db_xpath_expr_compress_logfiles(parser, expr, expr->log_file);
  return rc;
}

int db_generate_xpath_logfile(_DB_StreamRecord* stream, _DB_InstanceRecord* conn,
                              const _DB_XmlColumnCacheEntry* column, int index_table, int index_id,
                              const char16_t* xpath, char16_t* logfile_name, int* logfile_data_id,
                              const char16_t* table, _DB_SQLString** sql) {
  if (logfile_name == nullptr || logfile_data_id == nullptr || sql == nullptr) return TZE_INVALID_PARAM_VALUE;
  auto* parser = static_cast<_DB_XPathParser*>(std::calloc(1, sizeof(_DB_XPathParser)));
  if (parser == nullptr) return TZE_OUT_OF_SVMEM;
  int combined = 0;
  parser->conn = conn;
  parser->column = column;
  parser->index_table = index_table;
  parser->index_id = index_id;
  parser->error_pending = 1;
  parser->any_element = 1;
  parser->combine_count = &combined;
  const _TZ_XmlIndexInfo* saved = conn->xml_index_in_use;
  conn->xml_index_in_use = column != nullptr ? &column->index_info : nullptr;
  int rc = db_xpath_parse(parser, xpath);
  conn->xml_index_in_use = saved;
  auto done = [&](int code) {
    db_xpath_freeExpr(&parser->root);
    std::free(parser->token);
    std::free(parser);
    return code;
  };
  if (rc != 0) {
    if (stream != nullptr) DB_stream_set_xerr(stream, &parser->error);
    return done(rc);
  }
  if (parser->root == nullptr) return done(TZE_INVALID_PARAM_VALUE);  // an empty XPath selects nothing
  if (*sql == nullptr) {
    *sql = static_cast<_DB_SQLString*>(std::calloc(1, sizeof(_DB_SQLString)));
    if (*sql == nullptr) return done(TZE_OUT_OF_SVMEM);
    db_SQLstring_init(*sql);
  }
  auto empty = [&]() {
    (*sql)->used = 0;
    if ((*sql)->text != nullptr && (*sql)->capacity > 0) (*sql)->text[0] = 0;
  };
  empty();
  bool use_sql = parser->any_element || std::getenv("USEXPATHLOGFILE") == nullptr;
  if (use_sql) {
    U16 head = u" " + str(table) + u".TZE_XML_ID IN ";
    rc = db_SQLstring_concatW(*sql, head.c_str());
    if (rc == 0) rc = db_generate_xpath_expr_sql(conn, parser, parser->root, table, index_id, *sql);
    if (rc == 0) return done(0);
    if (rc != TZE_FAILURE && rc != TZE_XPATH_NOT_SUPPORTED) return done(rc);
  }
  // Log files: for forms SQL cannot express, or when the environment asks for them.
  empty();
  rc = db_generate_xpath_expr_logfile(parser, parser->root);
  if (rc == 0 && parser->root->log_file[0] == 0) {
    // No predicate's log file can be filled while XML documents are not stored here.
    std::memset(&conn->xerr, 0, sizeof conn->xerr);
    conn->xerr.code = rc = TZE_NOT_IMPLEMENTED;
  }
  _TZ_LogInfo info{};
  if (rc == 0) rc = DB_log_get_by_name(conn, parser->root->log_file, &info);
  if (rc != 0) {
    if (stream != nullptr) db_copy_dberrno_to_stream(conn, stream);
    return done(rc);
  }
  std::memcpy(logfile_name, parser->root->log_file, sizeof parser->root->log_file);
  *logfile_data_id = info.logfile_data_id;
  return done(0);
}

}  // extern "C"

// expr_eval.cpp: the evaluator class ExprEval and the set-up both it and "ProcessInput" entries share: the plug-in
// functions of "RD.Func" properties bound as function variables.
#include "tableacg/expr_eval.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "placecore/le_packages.h"
#include "placecore/le_properties.h"

namespace {

// A list-valued property: cut at ';' (the rest is a comment), trailing line ends removed, then at most three
// comma-separated fields (a run of commas is one separator; missing fields are empty).
void split_fields(const char* value, std::string fields[3]) {
  // Worked example: "Zone,,,Builtin,,ZoneSX" gives "Zone", "Builtin" and "ZoneSX". Blanks around a
  // field are kept here.
  std::string text(value);
  size_t semicolon = text.find(';');
  if (semicolon != std::string::npos) text.erase(semicolon);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    while (pos < text.size() && text[pos] == ',') ++pos;
    // When the text has run out, pos equals its size, and substr then gives an empty field instead
    // of throwing: "SX,Builtin" leaves fields[2] empty. Text after a third field is ignored.
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    fields[i] = text.substr(pos, end - pos);
    pos = end;
  }
}

}  // namespace

extern "C" int _ExprEval_read_properties(ExprEvalBase* base, int count, LE_PROPERTY** properties) {
  int n = 0;
  char** values = nullptr;
  // A lookup that answers non-zero counts as no functions, not as a failure: the evaluator then
  // still handles literal text.
  if (_LE_property_get_property_values(count, properties, "RD.Func", &n, &values) != 0 || n == 0) return 0;
  int rc = 0;
  for (int i = 0; rc == 0 && i < n; ++i) {
    std::string fields[3];
    split_fields(values[i], fields);
    CfgVar* v = nullptr;
    // The property's order is name, library, symbol, but the variable takes the symbol as its
    // value, ahead of the library: "Rev,Builtin,RSX" makes a variable Rev with value RSX.
    rc = CfgVar_create(fields[0].c_str(), fields[2].c_str(), fields[1].c_str(), "", CFG_VARTYPE_FUNCTION, &v);
    if (rc != 0) {
      LE_FAIL_CALL(rc, "CfgVar_create(name, symbol, library, \"\", CFG_VARTYPE_FUNCTION, &var)");
      break;
    }
    rc = func_var_set_variable_values(v);
    if (rc != 0) {
      CfgVar_free(v);
      LE_FAIL_CALL(rc, "func_var_set_variable_values(var)");
      break;
    }
    // The list owns the variable once it is added; until then each failing step has to free it
    // here.
    if (ListAdd(base->vars, v) != 0) {
      CfgVar_free(v);
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(vars, var)");
    }
  }
  // Failures inside the loop break rather than return, so that the values are released here too.
  _LE_property_free_property_values(n, values);
  return rc;
}

extern "C" int _ExprEvalBase_init(ExprEvalBase* base, int count, LE_PROPERTY** properties) {
  if (base == nullptr) return LE_FAIL(LE_INVALID_VALUE, "base != NULL");
  // A repeated init starts afresh. Both pointers must therefore be null or valid lists before the
  // first call. After a failure, what was built stays in base until the next init or
  // _ExprEvalBase_done.
  _ExprEvalBase_done(base);
  base->expr = NewWhereExprList();
  base->vars = NewVarList();
  if (base->expr == nullptr || base->vars == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "expr, vars");
  int rc = _ExprEval_read_properties(base, count, properties);
  if (rc != 0) return LE_FAIL_CALL(rc, "_ExprEval_read_properties(base, count, properties)");
  return 0;
}

extern "C" void _ExprEvalBase_done(ExprEvalBase* base) {
  if (base == nullptr) return;
  // The expression's entries point at the variables: they go first.
  ListDelete(base->expr);
  ListDelete(base->vars);
  // Cleared so that a second call does not free the lists again, and so that evaluate can tell
  // that there is no expression.
  base->expr = nullptr;
  base->vars = nullptr;
}

// ---- ExprEval ----


int ExprEval::done(void* object) {
  ExprEval* e = static_cast<ExprEval*>(object);
  _ExprEvalBase_done(&e->base);
  return 0;
}

namespace {

ExprEval* self_of(IExprEval* p) { return addrfind::object_of<ExprEval, 0>(p); }

int init(IExprEval* p, int count, LE_PROPERTY** properties) {
  return addrfind::guarded("ExprEval init", [&] { return _ExprEvalBase_init(&self_of(p)->base, count, properties); });
}

// The value of a numeric result column in the form its type says (the entries hold its text).
int typed_value(ExprEval* self, TZ_COLUMN_DEF* def, void** value) {
  // Works from the text and redirects *value into self->typed: "@ISX(ROBERT)" arrives as "18163"
  // with type 2 and leaves as a pointer to the int32_t 18163.
  const char* text = static_cast<const char*>(*value);
  switch (def->tze_type) {
    case 1:
      self->typed.i16 = static_cast<int16_t>(std::strtol(text, nullptr, 10));
      *value = &self->typed.i16;
      return 0;
    case 2:
      self->typed.i32 = static_cast<int32_t>(std::strtol(text, nullptr, 10));
      *value = &self->typed.i32;
      return 0;
    case 3:
      self->typed.f = std::strtof(text, nullptr);
      *value = &self->typed.f;
      return 0;
    case 4:
      self->typed.d = std::strtod(text, nullptr);
      *value = &self->typed.d;
      return 0;
    case 11:
      self->typed.i64 = std::strtoll(text, nullptr, 10);
      *value = &self->typed.i64;
      return 0;
    default:
      // Any other result is handed over as the text it was converted to.
      def->tze_type = 5;
      // The length of this result replaces the declared size: Concat declares 256, but a result
      // "AB,CD" reports 5.
      def->size = static_cast<int32_t>(std::strlen(text));
      return 0;
  }
}

int evaluate(IExprEval* p, const char* expression, TZ_COLUMN_DEF* definition, void** value) {
  return addrfind::guarded("ExprEval evaluate", [&]() -> int {
    ExprEval* self = self_of(p);
    if (definition == nullptr || value == nullptr) return LE_FAIL(LE_INVALID_POINTER, "definition, value != NULL");
    if (expression == nullptr) return LE_FAIL(LE_INVALID_VALUE, "expression != NULL");
    if (self->base.expr == nullptr) return LE_FAIL(LE_FAILURE, "evaluator initialised");
    // Parsing appends, and a failed parse leaves its entries behind, so the list is emptied first.
    // This ends the life of the value handed out by the previous call.
    ListRemoveAll(self->base.expr);
    int rc = Expr_init_from_string(self->base.expr, self->base.vars, nullptr, expression);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_init_from_string(expr, vars, NULL, expression)");
    // Must precede Expr_get_value, which would answer for the last entry alone: "A@SX(B)" has two
    // entries and stops here with -1. It also sets the type that typed_value switches on.
    rc = Expr_get_column_def(self->base.expr, nullptr, definition);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_column_def(expr, NULL, definition)");
    rc = Expr_get_value(self->base.expr, nullptr, value);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_value(expr, NULL, value)");
    return typed_value(self, definition, value);
  });
}

const IExprEvalVtbl kIExprEval = {AF_FORWARDERS(ExprEval, IExprEval, 0), init, evaluate};

}  // namespace

// The interface id and its method table share position 0, the index passed to object_of,
// AF_FORWARDERS and the class macros below.
const addrfind::ClassInterfaces<1> kInterfaces = {{&IID_IExprEval}, {&kIExprEval}};
AF_CLASS_INTERFACES(ExprEval, kInterfaces)

extern "C" {
AF_CLASS_MAKE(ExprEval)
AF_CLASS_QUICK_CREATE(ExprEval, IExprEval, 0)
AF_CLASS_FROM(ExprEval, IExprEval, 0)
}  // extern "C"

AF_CLASS_CREATE(ExprEval)

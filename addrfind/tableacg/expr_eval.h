// expr_eval.h: expressions without reference tables: the evaluator class ExprEval (IExprEval: one expression at a
// time, its result column and value) and what both it and a locator's "ProcessInput" entries share: the plug-in
// functions of the locator's "RD.Func" properties bound as function variables, and the parsed expression. Their
// expressions are literal text, function calls and match-key fields: no table or column variables exist here.
//
// Results: 0, -12, -533 (a template that does not parse, a variable named), -539 / -554 (a function that cannot be
// bound), -1 (an expression of more than one entry asked for its column, an entry without text). One object
// belongs to one thread's engine instance.
#pragma once

#include "library/af_class_tables.h"
#include "tableacg/expr.h"

extern "C" {

typedef struct ExprEvalBase {
  List* vars;  // one bound function variable per "RD.Func" property
  Expr* expr;
} ExprEvalBase;

// Makes the two lists and binds the functions of the properties. -12, a binding's code.
int _ExprEvalBase_init(ExprEvalBase* base, int count, LE_PROPERTY** properties);
// One bound function variable appended to base->vars per "RD.Func" property (name, library, symbol).
int _ExprEval_read_properties(ExprEvalBase* base, int count, LE_PROPERTY** properties);
void _ExprEvalBase_done(ExprEvalBase* base);

}  // extern "C"

struct ExprEval {
  CO_OBJECT_HEADER header;
  const IExprEvalVtbl* iexpr_eval;
  ExprEvalBase base;
  // A numeric function result in its column's type: the value of the last evaluate.
  union {
    int16_t i16;
    int32_t i32;
    float f;
    double d;
    int64_t i64;
  } typed;

  AF_CLASS_MEMBERS(ExprEval, 1);
};

extern "C" {
ExprEval* ExprEval_Make(void);
int QuickCreate_ExprEval_as_IExprEval(IExprEval** out);
int ExprEval_from_IExprEval(IExprEval* in, ExprEval** out);
}  // extern "C"

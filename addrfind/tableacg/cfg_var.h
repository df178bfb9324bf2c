// cfg_var.h: configuration variables of a table locator: the names by which its templates refer to reference
// tables, derived index tables, their columns and plug-in functions, the list that holds them, the look-up by
// name, and the binding of a function variable to code (a built-in of this library, or an allowed plug-in
// library's symbol).
//
// Results: 0, -65 (a null out pointer), -12 (memory), -539 (a library that cannot be loaded: only "Builtin" or a
// plug-in library the administrator allowed loads, by a plain name, never one of the engine's own libraries), -554
// (a symbol that is not found: for "Builtin" only the functions of builtin_functions.h, for a plug-in only what
// the plug-in itself defines), or the function's own answer when it is asked for its result column. Every failure is recorded on the calling thread's engine instance.
//
// A variable list belongs to one locator configuration and one thread at a time.
#pragma once

#include <stdint.h>

#include "placecore/le_text.h"
#include "tze/tze_location.h"

extern "C" {

enum CfgVarKind {
  CFG_VARTYPE_TABLE = 1,     // Name: table variable; Value: table name; ExData1: description
  CFG_VARTYPE_IDXTABLE = 2,  // Name: index-table variable; Value: derived table name; ExData1: description
  CFG_VARTYPE_COLUMN = 3,    // Name: table.column; Value: qualified column; ExData1: required flag; ExData2: index flags
  CFG_VARTYPE_IDXCOLUMN = 4,  // as a column; ExData1: the expression computing it
  CFG_VARTYPE_FUNCTION = 5,   // Name: template name; Value: symbol; ExData1: library ("Builtin" or a plug-in)
};

enum { CFG_VAR_NAME_SIZE = 32, CFG_VAR_TEXT_SIZE = 128 };

// A template function: count 0 asks for its result column, written as a TZ_COLUMN_DEF into buffer; otherwise args
// holds count texts (a null text is a missing value) and the typed result is written into buffer of size bytes.
// prox is the address of a pointer to the configuration's proximity limit (null pointer when there is none).
// 0 success, -1 a wrong argument count or a missing required text.
typedef int (*CFG_FUNC)(int count, char** args, void* buffer, int size, int32_t** prox);

// The binding of a function variable.
typedef struct FuncInfo {
  void* ModuleHandle;  // a loaded plug-in library; null for a built-in
  CFG_FUNC Func;
  TZ_COLUMN_DEF ColumnDef;  // the function's result column
  void* Buffer;             // BufferSize zero bytes: the function's typed result
  int32_t BufferSize;
} FuncInfo;

typedef struct CfgVar {
  char Name[CFG_VAR_NAME_SIZE];
  char Value[CFG_VAR_TEXT_SIZE];
  char ExData1[CFG_VAR_TEXT_SIZE];
  char ExData2[CFG_VAR_TEXT_SIZE];
  int32_t Kind;        // CfgVarKind
  int32_t IsRequired;  // a column whose ExData1 is "1" or "TRUE" (any case)
  int32_t IsUnset;     // an optional column without a value (set by the configuration)
  FuncInfo* FuncInfo;  // a bound function variable's binding, else null
  List* Attached;      // index tables and index columns: the list the configuration attaches (freed with the variable)
} CfgVar;

// A new variable: the four texts cut to their sizes and trimmed. -65, -12.
int CfgVar_create(const char* name, const char* value, const char* ex_data1, const char* ex_data2, int kind,
                  CfgVar** variable);
// Frees a variable: its attached list, a function's binding (the plug-in library unloaded), the record.
void CfgVar_free(CfgVar* variable);

// A list of variables that owns them (CfgVar_free); compares names without regard to case. Null without memory.
List* NewVarList(void);
// The first variable of that name (letter case ignored); with a non-zero kind, null when that first variable is of
// another kind (a later variable of the name is not looked at).
CfgVar* VarList_find_variable(const List* list, const char* name, int kind);
// The first record of the list whose leading field, a name, equals name (letter case ignored), else null.
void* _FindObjByName(const List* list, const char* name);

// Binds a function variable (kind 5): the library of ExData1, the symbol Value, the result column learnt by a call
// with count 0, a zero-filled result buffer (column size + 1 for a string, (size + 1) x 2 for a wide string, else
// 16 bytes). On failure the variable stays unbound.
int func_var_set_variable_values(CfgVar* variable);

}  // extern "C"

// cfg_var.cpp: configuration variables, their list, look-up by name and the binding of function variables.
#include "tableacg/cfg_var.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "placecore/le_com.h"
#include "tableacg/builtin_functions.h"

namespace {

// Copies src cut to size - 1 characters, then trims white space at both ends.
void copy_trimmed(char* dst, const char* src, int size) {
  estrncpy(dst, src != nullptr ? src : "", size);
  char* start = dst;
  while (*start != '\0' && ISSPACE(static_cast<unsigned char>(*start))) ++start;
  size_t n = std::strlen(start);
  while (n > 0 && ISSPACE(static_cast<unsigned char>(start[n - 1]))) --n;
  std::memmove(dst, start, n);
  dst[n] = '\0';
}

void func_info_free(FuncInfo* info) {
  if (info == nullptr) return;
  if (info->ModuleHandle != nullptr) _dyn_library_unload(info->ModuleHandle);
  std::free(info->Buffer);
  std::free(info);
}

// The engine's own libraries load as components, never as plug-ins of template functions: their exports are no
// template functions, and calling one in that form would run it with arguments it does not take.
bool engine_library(const char* name) {
  char* portable = nullptr;
  if (_LE_portable_lib_name_make(name, &portable) != 0) return true;
  std::string file = portable;
  std::free(portable);
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  for (const char* own : {"libplacecore.so", "libaddrfind.so", "libtze.so", "libvialib.so"})
    if (file == own) return true;
  return false;
}

// Whether symbol lies in the library of handle itself: a look-up by handle also finds the symbols of the libraries
// it depends on (the C library among them), which are no functions of the plug-in.
bool defined_in(void* handle, void* symbol) {
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr || map->l_name == nullptr) return false;
  return std::strcmp(info.dli_fname, map->l_name) == 0;
}

void var_list_free_item(void* element, int) { CfgVar_free(static_cast<CfgVar*>(element)); }

// Elements and keys are both read as the text at their address: a CfgVar begins with its name.
int var_list_compare(const void* a, const void* b) {
  return STRICMP(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

}  // namespace

extern "C" int CfgVar_create(const char* name, const char* value, const char* ex_data1, const char* ex_data2, int kind,
                             CfgVar** variable) {
  if (variable == nullptr) return LE_FAIL(LE_INVALID_POINTER, "variable != NULL");
  *variable = nullptr;
  CfgVar* v = static_cast<CfgVar*>(std::calloc(1, sizeof(CfgVar)));
  if (v == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "CfgVar");
  copy_trimmed(v->Name, name, sizeof v->Name);
  copy_trimmed(v->Value, value, sizeof v->Value);
  copy_trimmed(v->ExData1, ex_data1, sizeof v->ExData1);
  copy_trimmed(v->ExData2, ex_data2, sizeof v->ExData2);
  v->Kind = kind;
  if (kind == CFG_VARTYPE_COLUMN)
    v->IsRequired = std::strcmp(v->ExData1, "1") == 0 || STRICMP(v->ExData1, "TRUE") == 0;
  *variable = v;
  return 0;
}

namespace {

// A function variable's binding let go: its module unloaded, its result buffer and binding freed.
void func_var_shut_down(CfgVar* variable) {
  func_info_free(variable->FuncInfo);
  variable->FuncInfo = nullptr;
}

}  // namespace

extern "C" void CfgVar_free(CfgVar* variable) {
  if (variable == nullptr) return;
  ListDelete(variable->Attached);
  func_var_shut_down(variable);
  std::free(variable);
}

extern "C" List* NewVarList(void) { return ListBasicNew(var_list_free_item, var_list_compare); }

extern "C" void* _FindObjByName(const List* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < ListGetCount(list); ++i) {
    const char* element = static_cast<const char*>(ListGet(list, i));
    if (element != nullptr && STRICMP(element, name) == 0) return ListGet(list, i);
  }
  return nullptr;
}

extern "C" CfgVar* VarList_find_variable(const List* list, const char* name, int kind) {
  CfgVar* v = static_cast<CfgVar*>(_FindObjByName(list, name));
  if (v != nullptr && kind != 0 && v->Kind != kind) return nullptr;
  return v;
}

extern "C" int func_var_set_variable_values(CfgVar* variable) {
  if (variable == nullptr) return LE_FAIL(LE_INVALID_VALUE, "variable != NULL");
  FuncInfo* info = static_cast<FuncInfo*>(std::calloc(1, sizeof(FuncInfo)));
  if (info == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "FuncInfo");
  // "Builtin" binds only this library's table of template functions, never any other symbol of the process; a
  // plug-in library loads only by a plain name the administrator allowed, from the library folder.
  if (STRICMP(variable->ExData1, "Builtin") == 0) {
    info->Func = builtin_function_find(variable->Value);
  } else {
    if (!engine_library(variable->ExData1)) info->ModuleHandle = LE_portable_lib_load(variable->ExData1);
    if (info->ModuleHandle == nullptr) {
      func_info_free(info);
      return LE_FAIL_INFO(LE_TZEACG_INVALID_LIBRARY, "LE_portable_lib_load(library)", variable->ExData1);
    }
    void* symbol = _dyn_library_get_func(info->ModuleHandle, variable->Value);
    if (symbol != nullptr && defined_in(info->ModuleHandle, symbol)) info->Func = reinterpret_cast<CFG_FUNC>(symbol);
  }
  if (info->Func == nullptr) {
    func_info_free(info);
    return LE_FAIL_INFO(LE_TZEACG_INVALID_LIBRARY_FUNC, "function symbol", variable->Value);
  }
  int rc = info->Func(0, nullptr, &info->ColumnDef, static_cast<int>(sizeof(TZ_COLUMN_DEF)), nullptr);
  if (rc != 0) {
    func_info_free(info);
    return LE_FAIL_INFO(rc, "Func(0, NULL, &ColumnDef)", variable->Value);
  }
  int32_t size = info->ColumnDef.size;
  // A result text must fit the 16-bit result buffers of the template entries that call the function.
  if ((info->ColumnDef.tze_type == 5 || info->ColumnDef.tze_type == 14) && (size < 0 || size > 16000)) {
    func_info_free(info);
    return LE_FAIL_INFO(LE_FAILURE, "result column size 0..16000", variable->Value);
  }
  if (info->ColumnDef.tze_type == 5)
    info->BufferSize = size + 1;
  else if (info->ColumnDef.tze_type == 14)
    info->BufferSize = (size + 1) * 2;
  else
    info->BufferSize = 16;
  info->Buffer = std::calloc(1, static_cast<size_t>(info->BufferSize));
  if (info->Buffer == nullptr) {
    func_info_free(info);
    return LE_FAIL(LE_OUT_OF_MEMORY, "function result buffer");
  }
  func_var_shut_down(variable);
  variable->FuncInfo = info;
  return 0;
}

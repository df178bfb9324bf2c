// cfg_properties.cpp: the properties of a table candidate generator as its readers take them (names, values, keys
// and tokens), its variables looked up by name, and templates expanded over them.
#include "tableacg/cfg_properties.h"

#include <cstring>
#include <vector>

#include "placecore/le_properties.h"

namespace {

constexpr int kMaxTokens = 4;

// Whether a property's name is key: names of properties hold at most LE_MAX_PROP_NAME characters, so a longer key
// is compared as the property set holds it.
bool is_key(const std::string& name, const std::string& key) {
  return STRICMP(name.c_str(), key.substr(0, LE_MAX_PROP_NAME).c_str()) == 0;
}

}  // namespace

std::string cfg_property_name(LE_PROPERTY* p) {
  char name[LE_MAX_PROP_VALUE + 1] = "";
  LE_property_get_property(p, name);
  return name;
}

std::string cfg_property_value(LE_PROPERTY* p) {
  char value[LE_MAX_PROP_VALUE + 1] = "";
  LE_property_get_value(p, value);
  return value;
}

int TableACGCfg_each_property(TableACGCfg* cfg, const char* key, const std::function<int(int, char**)>& op) {
  for (int i = 0; i < cfg->NumProperties; ++i) {
    if (!is_key(cfg_property_name(cfg->Properties[i]), key)) continue;
    const std::string value = cfg_property_value(cfg->Properties[i]);
    std::vector<char> buffer(value.size() + 1);
    char* tokens[kMaxTokens];
    int n = 0;
    TableACGCfg_tokenize(value.c_str(), buffer.data(), static_cast<int>(buffer.size()), tokens, &n);
    int rc = op(n, tokens);
    if (rc != 0) return rc;
  }
  return 0;
}

extern "C" {

int TableACGCfg_tokenize(const char* value, char* buffer, int size, char** tokens, int* count) {
  *count = 0;
  estrncpy(buffer, value, size);
  if (char* semi = std::strchr(buffer, ';')) *semi = '\0';
  size_t n = std::strlen(buffer);
  while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n')) buffer[--n] = '\0';
  char* p = buffer;
  for (int t = 0; t < kMaxTokens - 1; ++t) {
    while (*p == ',') ++p;  // a run of commas is one separator
    if (*p == '\0') break;
    tokens[(*count)++] = p;
    char* comma = std::strchr(p, ',');
    if (comma == nullptr) {
      p += std::strlen(p);
      break;
    }
    *comma = '\0';
    p = comma + 1;
  }
  if (*count == kMaxTokens - 1) {
    while (*p == ',') ++p;
    if (*p != '\0') tokens[(*count)++] = p;  // the rest, commas included
  }
  for (int t = *count; t < kMaxTokens; ++t) tokens[t] = buffer + std::strlen(buffer);  // missing tokens are empty
  return 0;
}

int TableACGCfg_read_property(TableACGCfg* cfg, const char* key, CFG_READ_FUNC function, Request* request,
                              CFG_REQUEST_READ_FUNC request_function) {
  return TableACGCfg_each_property(cfg, key, [&](int n, char** tokens) {
    return request != nullptr ? request_function(request, cfg->NumProperties, cfg->Properties, n, tokens)
                              : function(cfg, n, tokens);
  });
}

CfgVar* TableACGCfg_find_variable(TableACGCfg* cfg, const char* name, int32_t kind) {
  return VarList_find_variable(cfg->Vars, name, kind);
}

int TableACGCfg_expand_string(TableACGCfg* cfg, const char* text, List* tables, char* output, int size) {
  Expr* e = NewWhereExprList();
  if (e == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "template");
  int rc = Expr_init_from_string(e, cfg->Vars, &cfg->ExprCfg, text);
  if (rc == 0) rc = Expr_get_string_value_buf(e, output, size);
  if (rc == 0 && tables != nullptr) rc = Expr_get_tables(e, &cfg->ExprCfg, tables);
  ListDelete(e);
  return rc;
}

}  // extern "C"

// cfg_properties.h: what every reader of a table candidate generator's properties shares (the configuration, its
// requests and queries, the locator-index parts): a property's name and value as texts, and every property named
// like a key with its value cut into tokens. TableACGCfg_read_property, TableACGCfg_tokenize,
// TableACGCfg_find_variable and TableACGCfg_expand_string (declared in table_acg.h) are made here too, below all of
// those readers, so that their calls go one way.
#pragma once

#include <functional>
#include <string>

#include "tableacg/table_acg.h"

std::string cfg_property_name(LE_PROPERTY* property);
std::string cfg_property_value(LE_PROPERTY* property);

// op(count, tokens) for every property of the configuration whose name is key (names longer than a property name
// holds compared cut to that length), in the set's order, its value tokenised as TableACGCfg_tokenize does (four
// tokens, missing ones empty). The first failure stops and is answered.
int TableACGCfg_each_property(TableACGCfg* cfg, const char* key, const std::function<int(int, char**)>& op);

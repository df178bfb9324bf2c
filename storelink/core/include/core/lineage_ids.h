// lineage_ids.h: the ids of an encoded lineage list (a varLONG byte count, then varINT64 ids), for every folder
// that reads the lineages of state records.
#pragma once

#include <cstdint>
#include <vector>

// The ids of a lineage list, in order (empty for null).
std::vector<int64_t> db_lineage_ids(const unsigned char* lineage);

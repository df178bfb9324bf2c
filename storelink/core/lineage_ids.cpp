// lineage_ids.cpp: decoding of an encoded lineage list into its ids.
#include "core/lineage_ids.h"

#include "tze/tze_varint.h"

std::vector<int64_t> db_lineage_ids(const unsigned char* lineage) {
  std::vector<int64_t> ids;
  if (lineage == nullptr) return ids;
  int32_t body = 0;
  const unsigned char* pos = TZS_decode_varLONG(lineage, &body);
  const unsigned char* end = pos + body;
  while (pos < end) {
    int64_t v = 0;
    pos = TZS_decode_varINT64(pos, &v);
    ids.push_back(v);
  }
  return ids;
}

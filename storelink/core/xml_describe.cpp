// xml_describe.cpp: XML columns typed among described columns, from the connection's XML-column cache.
#include "core/xml_describe.h"

#include <cstdlib>

#include "core/name_compare.h"
#include "core/xml_column_cache.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"

int db_type_xml_columns(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int n, _DB_ColumnDefinition* defs,
                        const _DB_XmlColumnCacheEntry** entries) {
  if (conn == nullptr || (n > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  for (int i = 0; entries != nullptr && i < n; ++i) entries[i] = nullptr;
  if (reg == nullptr || (reg->object_flags & TZ_REG_XML) == 0 || n <= 0) return 0;
  int count = 0;
  _DB_XmlColumnCacheEntry** found = nullptr;
  int status = db_construct_xml_cache_for(conn, reg, u"*", &count, &found);
  if (status != 0) return status;
  for (int i = 0; i < n; ++i) {
    // The document id is an integer; a column of another type with the same name is not the XML column.
    if (defs[i].type != 2 && defs[i].type != 10) continue;
    for (int k = 0; k < count; ++k) {
      if (db_compare_names(conn, found[k]->column, defs[i].name) != 0) continue;
      defs[i].type = 10;
      defs[i].size = 0;
      defs[i].digits = 0;
      if (entries != nullptr) entries[i] = found[k];
      break;
    }
  }
  std::free(found);
  return 0;
}

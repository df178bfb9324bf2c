// idx_table_builder.h: IdxTableBuilder, the filler of one derived index table: every row of one reference table
// is read through a query engine, each destination column's expression is evaluated on it, and the results are
// inserted through a second engine (buffered; written when the build closes it). Calling order of a build: init,
// collect_columns, prepare_src, prepare_input_stream, create_output_table, prepare_output_stream, build.
//
// Results: 0, -1 (no destination columns; a created column of another type than asked, a text column made wide
// excepted), -12, -533 (expressions reading two reference tables), -534 (no such reference table), -551 (a build
// the caller's cancel tracker stopped), -523 (update mode: the engines only insert), and the codes of the
// environment, the engines and the expressions. Nothing is rolled back here: the caller builds inside a
// transaction. A builder belongs to one thread.
#pragma once

#include "placecore/le_interfaces.h"
#include "tableacg/table_acg.h"
#include "tableacg/index_columns.h"

extern "C" {


typedef struct IdxTableBuilder {
  CfgVar* SrcTable;      // the reference table the expressions read (borrowed)
  CfgVar* DstTable;      // the index-table variable (borrowed)
  List* SrcColumnRefs;   // SrcColumnRef*
  List* DstColumns;      // DstColumn*, in output column order
  IQueryEngine* SrcQE;   // one reference
  IQueryEngine* DstQE;   // one reference
  TableACGCfg* Cfg;      // borrowed
  int16_t OIDColumnInd;  // key column of the update mode
  int32_t* ConvertToUnicode;  // per destination column: 8-bit text written into a UTF-16 column
  uint16_t* UnicodeBuf;
  int32_t UnicodeBufUnits;
} IdxTableBuilder;

int IdxTableBuilder_init(IdxTableBuilder* builder, TableACGCfg* cfg, CfgVar* dst_table);
void IdxTableBuilderFree(IdxTableBuilder* builder);
int IdxTableBuilder_collect_columns(IdxTableBuilder* builder, TableACGCfg* cfg);
int IdxTableBuilder_prepare_src(IdxTableBuilder* builder);
// where: null or empty reads every row.
int IdxTableBuilder_prepare_input_stream(IdxTableBuilder* builder, LE_INSTANCE* instance, int count,
                                         LE_PROPERTY** properties, const char* where);
int IdxTableBuilder_create_output_table(IdxTableBuilder* builder, LE_INSTANCE* instance);
int IdxTableBuilder_prepare_output_stream(IdxTableBuilder* builder, LE_INSTANCE* instance, int count,
                                          LE_PROPERTY** properties, int insert);
int IdxTableBuilder_build(IdxTableBuilder* builder, LE_INSTANCE* instance, int insert);
int IdxTableBuilder_convert_column(IdxTableBuilder* builder);
int IdxTableBuilder_delete_table(IdxTableBuilder* builder);

}  // extern "C"

// raster_bridges.cpp: the C entry points of the raster insert (see raster_bridges.h).
#include "raster/raster_bridges.h"

#include <new>

#include "raster/raster_pipeline.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// The stream's raster pool buffer, which the exchange receives the client's loads into.
int take_raster_buffer(_SV_StreamRecord* s) {
  if (s->raster_buffer != nullptr) return 0;
  return stream_pool_buffer_get(s->owner, SV_POOL_RASTER, s->owner->stream_spec, &s->raster_buffer);
}

}  // namespace

extern "C" {

int RasterInsert_row_has_raster(_SV_StreamRecord* s) {
  for (int i = 0; i < s->column_count; ++i)
    if (s->columns[i].type == 9 && s->indicators[i] == TZ_IND_VALUE) return 1;
  return 0;
}

int RasterInsert_run(_SV_StreamRecord* stream, RasterOperation** op) {
  *op = nullptr;
  if (int rc = take_raster_buffer(stream)) {
    RasterInsert_refuse(stream, rc);
    return rc;
  }
  auto* insert = new (std::nothrow) RasterInsert(stream, true);
  if (insert == nullptr) {
    RasterInsert_refuse(stream, TZE_OUT_OF_SVMEM);
    return TZE_OUT_OF_SVMEM;
  }
  if (insert->isRasterValueNull()) {
    delete insert;
    return 0;
  }
  *op = insert;
  try {
    insert->run();
  } catch (int code) {
    insert->close(code);
    return code;
  }
  return 0;
}

void RasterInsert_commit(RasterOperation* op) { delete op; }

void RasterInsert_rollback(RasterOperation* op) {
  if (op == nullptr) return;
  try {
    op->rollback();
  } catch (int code) {
    // The raster stays behind (an orphan the column's maintenance removes): said in the session's log.
    TZS_print_tzeerr(&op->stream->owner->errlog, 1, "RasterInsert_rollback: the new raster was not deleted (%d)\n",
                     code);
  }
  delete op;
}

void RasterInsert_refuse(_SV_StreamRecord* stream, int code) {
  RasterOperation reader(stream, false);
  try {
    reader.readRasterAttr();
  } catch (int read_code) {
    if (read_code == TZE_NET_FAILURE) return;
  }
  reader.close(code);
}
}

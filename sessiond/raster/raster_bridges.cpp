// raster_bridges.cpp: the C entry points of the raster insert and update (see raster_bridges.h).
#include "raster/raster_bridges.h"

#include <new>

#include "raster/raster_pipeline.h"
#include "raster/raster_update.h"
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

// Reads the raster's attribute record past and answers code on the exchange. An update's pyramid work has no
// exchange to answer: its code goes with the request's reply alone.
void refuse_exchange(_SV_StreamRecord* stream, int code, bool update) {
  RasterOperation reader(stream, false);
  try {
    reader.readRasterAttr();
  } catch (int read_code) {
    if (read_code == TZE_NET_FAILURE) return;
  }
  const _TZ_RasterAttrRecord& a = reader.attr;
  if (update && a.pyramid_request != 0 && a.raster_width + a.raster_height == 0)
    reader.channelState = RasterChannelState::Idle;
  reader.close(code);
}

// Runs the operation that make() creates for the stream's row: none (*op null, 0) when its raster column has no
// value. A failure before the operation exists is answered on the exchange by refuse; one of its run by its close.
template <typename Make>
int run_for_row(_SV_StreamRecord* stream, RasterOperation** op, void (*refuse)(_SV_StreamRecord*, int), Make make) {
  *op = nullptr;
  if (int rc = take_raster_buffer(stream)) {
    refuse(stream, rc);
    return rc;
  }
  RasterOperation* made = make();
  if (made == nullptr) {
    refuse(stream, TZE_OUT_OF_SVMEM);
    return TZE_OUT_OF_SVMEM;
  }
  if (made->isRasterValueNull()) {
    delete made;
    return 0;
  }
  *op = made;
  try {
    made->run();
  } catch (int code) {
    made->sayRefusedTile(code);
    made->close(code);
    return code;
  }
  return 0;
}

int update_run(_SV_StreamRecord* stream, RasterOperation** op, int* pyramid_only, bool row_update) {
  RasterUpdate* update = nullptr;
  int rc = run_for_row(stream, op, RasterUpdate_refuse, [&] {
    return update = new (std::nothrow) RasterUpdate(stream, row_update);
  });
  if (rc == 0 && *op != nullptr) *pyramid_only = update->pyramidOnly ? 1 : 0;
  return rc;
}

// Commit or rollback of an update: a failure is said in the session's log and returned; the operation goes
// either way.
int update_end(RasterOperation* op, bool commit) {
  if (op == nullptr) return 0;
  int rc = 0;
  try {
    if (commit)
      op->commit();
    else
      op->rollback();
  } catch (int code) {
    rc = code;
    TZS_print_tzeerr(&op->stream->owner->errlog, 1, "RasterUpdate_%s: the raster's update was not %s (%d)\n",
                     commit ? "commit" : "rollback", commit ? "finished" : "undone", code);
  }
  delete op;
  return rc;
}

}  // namespace

extern "C" {

int RasterUpdateRow_run(_SV_StreamRecord* stream, RasterOperation** op, int* pyramid_only) {
  return update_run(stream, op, pyramid_only, true);
}

int RasterUpdateTable_run(_SV_StreamRecord* stream, RasterOperation** op, int* pyramid_only) {
  return update_run(stream, op, pyramid_only, false);
}

int RasterUpdate_commit(RasterOperation* op) { return update_end(op, true); }

int RasterUpdate_rollback(RasterOperation* op) { return update_end(op, false); }

int RasterInsert_row_has_raster(_SV_StreamRecord* s) {
  // Raster id 0 names no raster: a client gives it to send the raster itself. Any other id is written as it is.
  for (int i = 0; i < s->column_count; ++i)
    if (s->columns[i].type == 9 && s->indicators[i] == TZ_IND_VALUE && s->values[i] != nullptr &&
        *static_cast<const int32_t*>(s->values[i]) == 0)
      return 1;
  return 0;
}

int RasterInsert_run(_SV_StreamRecord* stream, RasterOperation** op) {
  return run_for_row(stream, op, RasterInsert_refuse, [&]() -> RasterOperation* {
    return new (std::nothrow) RasterInsert(stream, true);
  });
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

void RasterInsert_refuse(_SV_StreamRecord* stream, int code) { refuse_exchange(stream, code, false); }

void RasterUpdate_refuse(_SV_StreamRecord* stream, int code) { refuse_exchange(stream, code, true); }
}

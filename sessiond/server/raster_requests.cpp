// raster_requests.cpp: the raster catalogue request handlers (see raster_requests.h). Objects of a band travel as
// a length and a block; both are read whole before the length is judged, so a refusal leaves the channel in step.
#include "server/raster_requests.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/raster_column_ops.h"
#include "raster/raster_workers.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"

namespace {

// Break values of one statistics request: a histogram has at most this many bins.
constexpr int32_t kMaxBins = 65536;

// A band object: a length, then a block. The block is refused (-66) when it is not that length; one the
// session cannot hold is read past and refused with -12.
struct BandObject {
  void* data = nullptr;
  int32_t len = 0;
  ~BandObject() { CH_free(data); }
  void read(SvArgs& args) {
    if (args.failed) return;
    int32_t announced = 0;
    args.long_value(&announced);
    if (args.failed) return;
    int got = 0;
    int rc = CH_read_block_alloc(args.server->channel, &data, &got, 0);
    if (rc == TZE_NET_FAILURE) {
      args.failed = true;
      return;
    }
    if (rc != 0) {
      args.refuse(rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc);
      return;
    }
    if (got != announced) args.refuse(TZE_INVALID_PARAM_VALUE);
    len = got;
  }
};

// Two or three longs, the arguments of most band and raster requests.
struct Ids {
  int32_t v[3] = {0, 0, 0};
  explicit Ids(SvArgs& args, int n) {
    for (int i = 0; i < n; ++i) args.long_value(&v[i]);
  }
};

}  // namespace

extern "C" {

// 129, 130, 131: the workers read the record or the names and answer the operation's code.
int SV_rastercolumn_alter(srvr_info* server) { return sv_answer(server, RasterColumn_alter(server)); }
int SV_rastercolumn_create(srvr_info* server) { return sv_answer(server, RasterColumn_create(server)); }
int SV_rastercolumn_delete(srvr_info* server) { return sv_answer(server, RasterColumn_remove(server)); }

// 132: raster column id. Reply: code; on 0 the raster column.
int SV_rastercolumn_get_by_id(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _TZ_RasterColumnRecord column{};
  int rc = rastercolumn_get_by_id(server, id, &column);
  rc = sv_reply(server, rc, [&] { return CH_write_rastercolumn(server->channel, &column); });
  CH_free_rastercolumn(&column);
  return rc;
}

// 133: table, raster column. Reply: code; on 0 the raster column.
int SV_rastercolumn_get_by_name(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn names(args);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  _TZ_RasterColumnRecord column{};
  rc = rastercolumn_get_by_name(server, names.table, names.column, &column);
  rc = sv_reply(server, rc, [&] { return CH_write_rastercolumn(server->channel, &column); });
  CH_free_rastercolumn(&column);
  return rc;
}

// 134: nothing. Reply: code; on 0 the count and the raster columns.
int SV_rastercolumn_get_list(srvr_info* server) {
  _TZ_RasterColumnRecord* list = nullptr;
  int count = 0;
  int rc = rastercolumn_get_list(server, &list, &count);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_rastercolumn_list(server->channel, list, count); });
  rastercolumn_free_list(list, count);
  return rc;
}

// 135: table, raster column, privileges, grant option, user. Reply: code.
int SV_rastercolumn_grant_access(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn names(args);
  int32_t privileges = 0, grant_option = 0;
  args.long_value(&privileges);
  args.long_value(&grant_option);
  char16_t user[SV_NAME_ARG_LEN];
  args.name(user);
  int rc = args.refusal();
  if (rc == 0) rc = rastercolumn_grant_access(server, names.table, names.column, privileges, grant_option, user);
  return sv_answer(server, rc);
}

// 136: table, raster column, privileges, user. Reply: code.
int SV_rastercolumn_revoke_access(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn names(args);
  int32_t privileges = 0;
  args.long_value(&privileges);
  char16_t user[SV_NAME_ARG_LEN];
  args.name(user);
  int rc = args.refusal();
  if (rc == 0) rc = rastercolumn_revoke_access(server, names.table, names.column, privileges, user);
  return sv_answer(server, rc);
}

// 137: band record, alter mask, then the objects the mask and the band's flags call for: 2 a colormap, 1 a
// statistics request (bin function, bin count, and for function 5 count - 1 inner break values), 4 (without 1) a
// statistics object, 8 a transform list, 0x10 metadata. Reply: code.
int SV_rasterband_alter(srvr_info* server) {
  SvArgs args(server);
  _TZ_RasterBandRecord band;
  args.record(CH_read_rasterband(server->channel, &band));
  int32_t mask = 0;
  args.long_value(&mask);
  const int32_t flags = band.band_flags;
  BandObject colormap, statistics, transform, metadata;
  TZ_RASTERBAND_STATS options{};
  bool compute = false;
  std::vector<double> breaks;
  if (mask & 0x2) {
    if (flags & RASTER_FLAG_COLORMAP)
      colormap.read(args);
    else
      colormap.len = -1;
  }
  if (mask & 0x1) {
    if (flags & RASTER_FLAG_STATISTICS) {
      compute = true;
      args.long_value(&options.histogram_kind);
      args.long_value(&options.bins);
      if (!args.failed && options.histogram_kind == 5 && options.bins > 1) {
        // More break values than a histogram can have cannot be read past safely.
        if (options.bins > kMaxBins) {
          CH_break_input(server->channel);
          args.failed = true;
        } else {
          // The outer limits stay open (NaN): the band's minimum and maximum close them.
          breaks.assign(size_t(options.bins) + 1, NAN);
          if (CH_read_lfloat_array(server->channel, breaks.data() + 1, options.bins - 1) != 0) args.failed = true;
        }
      } else if (options.histogram_kind == 5 && options.bins == 1) {
        breaks.assign(2, NAN);
      }
    } else {
      statistics.len = -1;
    }
  } else if ((mask & 0x4) && (flags & RASTER_FLAG_STATISTICS)) {
    statistics.read(args);
  }
  if ((mask & 0x8) && (flags & RASTER_FLAG_TRANSFORM)) transform.read(args);
  if ((mask & 0x10) && (flags & RASTER_FLAG_METADATA)) metadata.read(args);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  if (compute) {
    options.breaks = breaks.empty() ? nullptr : breaks.data();
    band.references[0] = &options;
  }
  return sv_answer(server, rasterband_alter(server, &band, colormap.data, colormap.len, statistics.data,
                                            statistics.len, transform.data, transform.len, metadata.data,
                                            metadata.len));
}

// 138: band record; with band flag 0x2000 the colormap. Reply: code; on 0 the new band id.
int SV_rasterband_create(srvr_info* server) {
  SvArgs args(server);
  _TZ_RasterBandRecord band;
  args.record(CH_read_rasterband(server->channel, &band));
  BandObject colormap;
  if (!args.failed && (band.band_flags & RASTER_FLAG_COLORMAP)) colormap.read(args);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  rc = rasterband_create(server, &band, nullptr, colormap.data, colormap.len);
  return sv_reply(server, rc, [&] { return CH_write_long(server->channel, band.rasterband_id); });
}

// 139: raster column id, band id. Reply: code.
int SV_rasterband_delete(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 2);
  int rc = args.refusal();
  if (rc == 0) rc = rasterband_delete(server, ids.v[0], ids.v[1]);
  return sv_answer(server, rc);
}

// 140: raster column id, band id. Reply: code; on 0 the band.
int SV_rasterband_get_by_id(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 2);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  _TZ_RasterBandRecord band{};
  rc = rasterband_get_by_id(server, ids.v[0], ids.v[1], &band);
  return sv_reply(server, rc, [&] { return CH_write_rasterband(server->channel, &band); });
}

// 141: raster column id, raster id. Reply: code; on 0 the count and the bands.
int SV_rasterband_get_list(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 2);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  _TZ_RasterBandRecord* list = nullptr;
  int count = 0;
  rc = rasterband_get_list(server, ids.v[0], ids.v[1], &list, &count);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_rasterband_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// 142: raster record. Reply: code; on 0 the new raster id.
int SV_raster_create(srvr_info* server) {
  SvArgs args(server);
  _TZ_RasterRecord raster;
  args.record(CH_read_raster(server->channel, &raster));
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  rc = raster_create(server, &raster, nullptr);
  return sv_reply(server, rc, [&] { return CH_write_long(server->channel, raster.raster_id); });
}

// 143: raster column id, raster id. Reply: code.
int SV_raster_delete(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 2);
  int rc = args.refusal();
  if (rc == 0) rc = raster_delete(server, ids.v[0], ids.v[1]);
  return sv_answer(server, rc);
}

// 144: raster column id, raster id. Reply: code; on 0 the raster.
int SV_raster_get_by_id(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 2);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  _TZ_RasterRecord raster{};
  rc = raster_get_by_id(server, ids.v[0], ids.v[1], &raster);
  return sv_reply(server, rc, [&] { return CH_write_raster(server->channel, &raster); });
}

// 145: raster column id, band id, raster id. Reply: code.
int SV_raster_add_band(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 3);
  int rc = args.refusal();
  if (rc == 0) rc = raster_add_band(server, ids.v[0], ids.v[1], ids.v[2], nullptr);
  return sv_answer(server, rc);
}

// 146: raster column id, band id, raster id. Reply: code.
int SV_raster_drop_band(srvr_info* server) {
  SvArgs args(server);
  Ids ids(args, 3);
  int rc = args.refusal();
  if (rc == 0) rc = raster_drop_band(server, ids.v[0], ids.v[1], ids.v[2]);
  return sv_answer(server, rc);
}

int SV_rasterband_get_stats(srvr_info*) { return TZE_FAILURE; }
int SV_rasterband_get_colormap(srvr_info*) { return TZE_FAILURE; }

// 249: the worker reads the four longs and answers.
int SV_rasterband_get_object(srvr_info* server) { return rasterband_get_object(server); }
}

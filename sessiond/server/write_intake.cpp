// write_intake.cpp: rows a client writes, as the write streams receive them: the column set of a set-up, rows out
// of band or from a buffer with their large objects, shapes checked, statement parameters, and the release.
#include "server/write_intake.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/describe_stream.h"
#include "core/layer_record.h"
#include "instance/instance_checks.h"
#include "server/clob_text.h"
#include "server/plugin_host.h"
#include "server/query_setup.h"
#include "services/registered_columns.h"
#include "svrsys/tempfile.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_streambuf.h"

namespace {

constexpr int kQueryInfoRelease = 89000;

bool is_lob(int32_t type) { return type == 6 || type == 13 || type == 15; }
bool is_shape(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

_TZ_RowPointers row_of(_SV_StreamRecord* s) {
  return _TZ_RowPointers{s->column_count, s->columns, s->values, s->indicators};
}

int memory(int rc) { return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc; }

_TZ_LargeObject* lob_at(_SV_StreamRecord* s, int i) { return static_cast<_TZ_LargeObject*>(s->values[i]); }

const HxCoordRef* column_coordref(_SV_StreamRecord* s, int i) {
  _DB_LayerRecord* layer = s->column_layers != nullptr ? s->column_layers[i] : nullptr;
  return layer != nullptr ? static_cast<const HxCoordRef*>(layer->coordref) : nullptr;
}

// Notes the kinds of value the row holds and prepares what `prepare` (SV_ROW_* bits) asks for the database layer.
int scan_row(_SV_StreamRecord* s, int prepare, int* lobs, int* xml, int* raster) {
  for (int i = 0; i < s->column_count; ++i) {
    if (s->indicators[i] != TZ_IND_VALUE) continue;
    const int32_t type = s->columns[i].type;
    if (is_shape(type) && (prepare & SV_ROW_SHAPES) != 0) {
      if (int rc = S_unpack_server_feature(static_cast<HxShape*>(s->values[i]), column_coordref(s, i))) return rc;
    } else if (is_lob(type)) {
      *lobs = 1;
      if (type == 13 && (prepare & SV_ROW_TEXTS) != 0) {
        if (int rc = S_convertclob(s, lob_at(s, i))) return rc;
      }
    } else if (type == 10) {
      *xml = 1;
    } else if (type == 9 && raster != nullptr) {
      *raster = 1;
    }
  }
  return 0;
}

// Gathers the chunks of the buffer into the row's large objects that did not come inside the row. Stops at the
// marker that sends the rest to the channel (*channel_from := that column) or when every value is whole.
int take_chunks(_SV_StreamRecord* s, int* channel_from) {
  *channel_from = -1;
  SB_BUFFER* sb = s->transfer_buffer->buffer;
  for (;;) {
    int pending = -1;
    for (int i = 0; i < s->column_count && pending < 0; ++i) {
      if (is_lob(s->columns[i].type) && s->indicators[i] == TZ_IND_VALUE && lob_at(s, i)->length < 0) pending = i;
    }
    if (pending < 0) return 0;
    int column = 0, len = 0, mark = 0;
    const void* data = nullptr;
    int rc = SB_get_blob(sb, &column, &data, &len, &mark);
    if (rc == SB_BLOBS_ON_CHANNEL) {
      *channel_from = pending;
      return 0;
    }
    if (rc != 0 || column != pending) return TZE_NET_FAILURE;  // the chunks do not follow the row
    // Chunks of one value arrive in order; the value's length counts them up until its last chunk.
    _TZ_LargeObject* lob = lob_at(s, column);
    const int32_t have = -lob->length - 1;  // bytes gathered so far (length -1 - n while incomplete)
    auto* p = static_cast<unsigned char*>(std::realloc(lob->data, size_t(have) + size_t(len) + 1));
    if (p == nullptr) return TZE_OUT_OF_SVMEM;
    std::memcpy(p + have, data, size_t(len));
    lob->data = p;
    lob->capacity = have + len + 1;
    lob->length = mark == SB_MARK_LAST ? have + len : -(have + len) - 1;
  }
}

// BLOBMEM when the configuration gives none.
constexpr int32_t kDefaultBlobMem = 1000000;

// A large object of the row spooled through a temporary file; the file is closed and removed with the record.
struct Spooled {
  int column;
  int32_t length;
  int fd;
  char* path;
  Spooled(int c, int32_t l, int f, char* p) : column(c), length(l), fd(f), path(p) {}
  Spooled(Spooled&& o) noexcept : column(o.column), length(o.length), fd(o.fd), path(o.path) {
    o.fd = -1;
    o.path = nullptr;
  }
  Spooled(const Spooled&) = delete;
  ~Spooled() {
    if (fd >= 0 || path != nullptr) cleanup_temporary_file(path, fd);
  }
};

// Reads the whole file back from its start.
bool read_back(int fd, unsigned char* data, int32_t length) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  for (int32_t done = 0; done < length;) {
    ssize_t n = read(fd, data + done, size_t(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than what was written to it
      return false;
    }
    done += int32_t(n);
  }
  return true;
}

// A failed read of the row's large objects: they are released, and the code answered.
int release_row(_SV_StreamRecord* s, int code) {
  S_free_long_columns(0, s);
  return code;
}

}  // namespace

extern "C" {

int S_init_insert_update(_SV_StreamRecord* s, const char16_t* table, int16_t count, char16_t** names, int rowid_last) {
  sv_ssa_end_for_setup(s, 1);
  stream_release_setup(s);
  sv_release_write_setup(s);
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  _DB_ColumnDefinition* defs = nullptr;
  _DB_LayerRecord** layers = nullptr;
  int rc = DB_table_get_column_defs(s->owner->conn, s->db_stream, table, reg.registration_id != 0 ? &reg : nullptr,
                                    count, names, &defs, &layers);
  if (rc != 0) {
    std::free(defs);
    std::free(layers);
    if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
    DB_stream_get_xerr(s->db_stream, &s->xerr);
    return rc;
  }
  // The registry's types hold where the server described a registered column by its storage (a UUID kept as
  // text), as they do when every named column is registered.
  if (reg.registration_id != 0 && s->owner->registry != nullptr &&
      (rc = registered_columns_fix_describe_simple(s->owner->registry, table, count, defs)) != 0) {
    std::free(defs);
    std::free(layers);
    if (rc == TZE_DBMS_ERROR) {
      s->xerr = DB_instance_get_xerr(s->owner->conn);
      s->xerr.code = rc;
    }
    return rc;
  }
  if (rowid_last && count > 0) defs[count - 1].type = 2;
  s->columns = defs;
  s->column_layers = layers;
  s->column_count = count;
  if ((rc = stream_get_buffers(s, SV_BUFFERS_RECEIVE)) != 0) return rc;
  _TZ_RowPointers row = row_of(s);
  if ((rc = TZS_allocate_row_pointers(&row, 0)) != 0) return memory(rc);
  s->values = row.values;
  s->indicators = row.indicators;
  s->shape_flags = static_cast<int32_t*>(std::calloc(size_t(count > 0 ? count : 1), sizeof(int32_t)));
  if (s->shape_flags == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = 0; i < count; ++i) {
    if (layers != nullptr && layers[i] != nullptr) s->shape_flags[i] = layers[i]->eflags;
  }
  return stream_annotation_records(s);
}

void sv_release_write_setup(_SV_StreamRecord* s) {
  std::free(s->shape_flags);
  s->shape_flags = nullptr;
  s->first_execute_done = 0;
  std::free(s->ordered_ids);
  s->ordered_ids = nullptr;
  s->ordered_count = s->ordered_next = 0;
}

int S_execute_insert_update(TZ_CHANNEL* ch, _SV_StreamRecord* s, int* lobs, int* xml, int* raster) {
  *lobs = *xml = 0;
  if (raster != nullptr) *raster = 0;
  if (s->values == nullptr) return TZE_OUT_OF_CONTEXT;
  _TZ_RowPointers row = row_of(s);
  int16_t filters = 0;
  int32_t pending = 0;
  // The one reply of the request is its handler's: a failed read is answered there.
  int rc = TZS_read_out_of_band_row(ch, &row, nullptr, 0, &filters, &pending);
  if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : TZE_NET_FAILURE;
  if (pending > 0 && (rc = S_read_out_of_band_blobs(ch, s, 0)) != 0) return rc;
  rc = scan_row(s, SV_ROW_SHAPES | SV_ROW_TEXTS, lobs, xml, raster);
  if (rc != 0) S_free_long_columns(0, s);
  return rc;
}

int sv_take_buffered_row(TZ_CHANNEL* ch, _SV_StreamRecord* s, int prepare, int* lobs, int* xml) {
  *lobs = *xml = 0;
  if (s->values == nullptr || s->transfer_buffer == nullptr) return TZE_OUT_OF_CONTEXT;
  const void* bytes = nullptr;
  int len = 0;
  int rc = SB_get_row(s->transfer_buffer->buffer, &bytes, &len);
  if (rc != 0) return rc;
  _TZ_RowPointers row = row_of(s);
  int16_t filters = 0;
  int32_t pending = 0;
  rc = TZS_decode_row(bytes, len, &row, nullptr, 0, &filters, &pending);
  if (rc != 0) return memory(rc);
  if (pending > 0) {
    int from = -1;
    if ((rc = take_chunks(s, &from)) == 0 && from >= 0) rc = S_read_out_of_band_blobs(ch, s, from);
    if (rc != 0) {
      S_free_long_columns(0, s);
      return rc;
    }
  }
  rc = scan_row(s, prepare, lobs, xml, nullptr);
  if (rc != 0) S_free_long_columns(0, s);
  return rc;
}

int sv_unpack_row_shapes(_SV_StreamRecord* s) {
  int lobs = 0, xml = 0;
  return scan_row(s, SV_ROW_SHAPES, &lobs, &xml, nullptr);
}

int S_read_out_of_band_blobs(TZ_CHANNEL* ch, _SV_StreamRecord* s, int first) {
  srvr_info* server = s->owner;
  const int32_t limit = server->max_blob_size > 0 ? server->max_blob_size : CH_MAX_VALUE_BYTES;
  const int32_t in_memory = server->blob_mem > 0 ? server->blob_mem : kDefaultBlobMem;
  std::vector<Spooled> files;
  int remembered = 0;  // the first failure met while the bytes are still read, so the channel stays in step
  for (int i = first; i < s->column_count; ++i) {
    if (!is_lob(s->columns[i].type) || s->indicators[i] != TZ_IND_VALUE) continue;
    int32_t len = 0;
    if (CH_read_long(ch, &len) != 0) return release_row(s, TZE_NET_FAILURE);
    _TZ_LargeObject* lob = lob_at(s, i);
    int fd = -1;
    char* path = nullptr;
    // A value above BLOBMEM passes through a transfer area into a temporary file and is loaded after the row.
    const bool spool = len > in_memory && len <= limit;
    if (spool && remembered == 0) {
      if (int rc = open_temporary_file(&path, &fd)) remembered = rc;
    }
    const int32_t area = spool ? TZ_LOB_SEGMENT : (len > 0 && len <= limit ? len : 1);
    std::free(lob->data);
    lob->data = static_cast<unsigned char*>(std::calloc(size_t(area), 1));
    lob->capacity = lob->data != nullptr ? area : 0;
    lob->length = 0;
    if (fd >= 0) files.push_back(Spooled{i, len, fd, path});
    if (lob->data == nullptr && remembered == 0) remembered = TZE_OUT_OF_SVMEM;
    int rc = TZS_read_direct_blob(ch, len, limit, remembered != 0, fd, lob);
    if (rc == TZE_FILE_IO_ERROR) {
      remembered = rc;
    } else if (rc != 0) {
      return release_row(s, rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc);
    }
  }
  if (remembered != 0) return release_row(s, remembered);
  for (Spooled& f : files) {
    _TZ_LargeObject* lob = lob_at(s, f.column);
    auto* whole = static_cast<unsigned char*>(std::realloc(lob->data, size_t(f.length > 0 ? f.length : 1)));
    if (whole == nullptr) return release_row(s, TZE_OUT_OF_SVMEM);
    lob->data = whole;
    lob->capacity = f.length > 0 ? f.length : 1;
    if (!read_back(f.fd, whole, f.length)) {
      // The stream's code says what went wrong; the system error number is its DBMS code.
      const int error_number = errno;
      std::memset(&s->xerr, 0, sizeof s->xerr);
      s->xerr.code = TZE_FILE_IO_ERROR;
      s->xerr.native_code = error_number;
      return release_row(s, TZE_FILE_IO_ERROR);
    }
    lob->length = f.length;
  }
  return 0;
}

int S_convertclob(_SV_StreamRecord* s, _TZ_LargeObject* lob) {
  // The database layer takes type-13 text as UTF-8: clients from release 89103 on (and UTF-8 clients) send it so.
  if (!sv_clob_in_code_page(s->owner) || lob->length <= 0) return 0;
  std::string text;
  int rc = sv_clob_to_utf8(s->owner, lob->data, lob->length, &text);
  if (rc != 0) return rc;
  if (text.size() > size_t(lob->capacity)) {
    auto* p = static_cast<unsigned char*>(std::realloc(lob->data, text.size()));
    if (p == nullptr) return TZE_OUT_OF_SVMEM;
    lob->data = p;
    lob->capacity = int32_t(text.size());
  }
  std::memcpy(lob->data, text.data(), text.size());
  lob->length = int32_t(text.size());
  return 0;
}

int S_unpack_server_feature(HxShape* shape, const HxCoordRef* coordref) {
  if (shape == nullptr) return 0;
  // The database layer writes the compressed body as it came; what the channel does not carry (the point count,
  // the kind) comes from the body. Only a shape the client did not verify is read, checked and written again
  // without the mark.
  if ((shape->flags & HX_SHAPE_UNVERIFIED) == 0) {
    TZS_ShapeSummary sum;
    int rc = TZS_feature_summary(shape, &sum);
    if (rc != 0) return memory(rc);
    shape->numofpts = sum.num_points;
    if (shape->entity == 0) shape->entity = int16_t(sum.entity);
    return 0;
  }
  int rc = TZS_feature_uncompress(1, shape, coordref);
  if (rc == 0) {
    int verified = HxsShapeVerify(shape);
    if (verified != 0) return TZS_map_shape_error_to_tze(verified);
    shape->flags &= ~HX_SHAPE_UNVERIFIED;
    rc = TZS_feature_compress(shape, 0);
  }
  return memory(rc);
}

int receive_parameter_info(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->owner->client_release < kQueryInfoRelease) return 0;
  if (!s->params_read) {
    int16_t count = 0;
    _TZ_ParamInfo* params = nullptr;
    int rc = CH_read_input_desc(ch, &count, &params);
    if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : TZE_NET_FAILURE;
    _TZ_QueryInfo q{};
    q.param_count = count;
    q.params = params;
    rc = count > 0 ? stream_set_parameters(s, &q) : 0;
    CH_free(params);
    if (rc != 0) return rc;
    s->params_read = 1;
  }
  if (s->param_count <= 0) return 0;
  std::vector<_TZ_ParamInfo> params;
  for (int i = 0; i < s->param_count; ++i) params.push_back({s->param_descriptions[i].type, s->param_descriptions[i].size});
  int rc = TZS_read_parameter_data(ch, int16_t(s->param_count), params.data(), s->param_values);
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
}

void S_read_unrequired_blobs(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->transfer_buffer == nullptr) return;
  int lobs = 0, xml = 0;
  // Each row is decoded to learn which of its values follow it; the values themselves are dropped.
  while (sv_take_buffered_row(ch, s, 0, &lobs, &xml) == 0) S_free_long_columns(1, s);
}

void S_free_long_columns(int with_xml, _SV_StreamRecord* s) {
  (void)with_xml;  // XML documents arrive as texts of their column's area, released with the column set
  for (int i = 0; i < s->column_count && s->values != nullptr; ++i) {
    if (!is_lob(s->columns[i].type)) continue;
    _TZ_LargeObject* lob = lob_at(s, i);
    std::free(lob->data);
    lob->data = nullptr;
    lob->length = 0;
    lob->capacity = 0;
  }
}

}  // extern "C"

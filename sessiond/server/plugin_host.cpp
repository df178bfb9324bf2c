// plugin_host.cpp: loading, binding and calling server-side-function plug-ins for a stream. Libraries come
// only from the home path's ssa/ folder, by a plain file name that is checked before the loader sees it.
#include "server/plugin_host.h"
#include "server/warm_session.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/layer_record.h"
#include "features/row_locks.h"
#include "hx/hx.h"
#include "server/plugin_loopback.h"
#include "server/query_setup.h"
#include "server/session_end.h"
#include "server/streams.h"
#include "tze/tze_channel.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

extern "C" const char SSA_FUNC_NAMES[SSA_FUNC_COUNT][32] = {
    "SSA_init", "SSA_describe", "SSA_exec", "SSA_fetch", "SSA_close", "SSA_free_description", "SSA_get_last_error"};

namespace {

constexpr int kNameBytes = 513;
constexpr int kLoadError = TZE_SSA_LOAD_ERROR;
constexpr int kExecError = TZE_SSA_EXEC_ERROR;

void set_message(_DB_ExtendedError* e, const std::string& text) { TZS_utf8_to_wstr(e->message, 512, text.c_str()); }

// The session whose plug-in entry runs on this thread, for SSA_host_log and SSA_host_client_gone, and the stream
// whose entry it is, for SSA_host_progress.
thread_local srvr_info* t_calling_session = nullptr;
thread_local _SV_StreamRecord* t_calling_stream = nullptr;

}  // namespace

// A plug-in library the session has used, kept until the session ends: the library itself (the location engine in
// it keeps its thread's instance and cached locators between calls), its connection back into the session (which
// what the plug-in keeps between calls was made on), and one handle of it left open (parked), so that the plug-in's
// per-thread state outlives the streams that used it. The session's end closes the parked handle finally.
struct SV_PluginKeep {
  SV_PluginKeep* next;
  char name[513];
  void* library;  // the session's own reference
  SSA_FuncTable functions;
  SV_LoopBackSlot loopback;
  void* parked;
};

namespace {

SV_LoopBackSlot* slot_of(_SV_StreamRecord* s) { return s->ssa_keep != nullptr ? &s->ssa_keep->loopback : nullptr; }

// The owner's transaction lent to the library's loop-back for one plug-in entry.
struct LentTransaction {
  SV_LoopBackSlot* slot;
  srvr_info* owner;
  LentTransaction(SV_LoopBackSlot* loopback, srvr_info* server) : slot(loopback), owner(server) {
    if (slot != nullptr && owner != nullptr) sv_ssa_loopback_lend_transaction(slot, owner);
  }
  explicit LentTransaction(_SV_StreamRecord* s) : LentTransaction(slot_of(s), s->owner) {}
  ~LentTransaction() {
    if (slot == nullptr || owner == nullptr) return;
    sv_ssa_loopback_settle(slot);
    sv_ssa_loopback_take_transaction(slot, owner);
  }
  LentTransaction(const LentTransaction&) = delete;
  LentTransaction& operator=(const LentTransaction&) = delete;
};

struct CallingSession {
  srvr_info* saved;
  _SV_StreamRecord* saved_stream;
  explicit CallingSession(srvr_info* server, _SV_StreamRecord* stream = nullptr)
      : saved(t_calling_session), saved_stream(t_calling_stream) {
    t_calling_session = server;
    t_calling_stream = stream;
  }
  ~CallingSession() {
    t_calling_session = saved;
    t_calling_stream = saved_stream;
  }
  CallingSession(const CallingSession&) = delete;
  CallingSession& operator=(const CallingSession&) = delete;
};

// A plug-in name the loader may see: letters, digits, '_', '-' and '.', not starting with '.', no "..".
bool plain_file_name(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string home_of(const _SV_StreamRecord* s) {
  char home[4 * 256 + 1] = {0};
  if (s->owner != nullptr) TZS_wstr_to_utf8(home, sizeof home, s->owner->home_path);
  std::string h = home;
  if (!h.empty() && h.back() != '/') h += '/';
  return h;
}

// The library's real path when it lies inside the real ssa/ folder, else "".
std::string confined_path(const std::string& home, const std::string& file) {
  char folder[PATH_MAX], target[PATH_MAX];
  if (realpath((home + "ssa").c_str(), folder) == nullptr) return "";
  if (realpath((home + "ssa/" + file).c_str(), target) == nullptr) return "";
  std::string f = std::string(folder) + "/";
  return std::strncmp(target, f.c_str(), f.size()) == 0 ? std::string(target) : "";
}

// The plug-in's code and text into the stream's error, headed by `what` when given; -188.
int plugin_failure(_SV_StreamRecord* s, int code, const char* what) {
  s->xerr.code = kExecError;
  s->xerr.native_code = code;
  if (what != nullptr) {
    std::string m = std::string("Error while calling ") + what + "() function in " + s->ssa_name + ".";
    set_message(&s->xerr, m);
  }
  // The plug-in's text may be longer than the stream's texts: it is cut to fit.
  char16_t text[SSA_MESSAGE_UNITS] = {0};
  if (s->ssa_functions != nullptr && s->ssa_functions->get_last_error != nullptr)
    s->ssa_functions->get_last_error(text);
  text[SSA_MESSAGE_UNITS - 1] = 0;
  char16_t* into = what != nullptr ? s->xerr.detail : s->xerr.message;
  const size_t cap = what != nullptr ? sizeof s->xerr.detail / sizeof(char16_t) : sizeof s->xerr.message / sizeof(char16_t);
  size_t n = 0;
  while (n + 1 < cap && text[n] != 0) {
    into[n] = text[n];
    ++n;
  }
  into[n] = 0;
  return kExecError;
}

// Progress messages to a client that follows an execute go at most this often (plus the last one).
constexpr int64_t kProgressGapNs = 250'000'000;

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// While a followed execute runs its client may send only a cancel of that stream: one that is there whole is read
// without waiting (a part of one waits for the next poll, or for the request loop after the answer, so a client
// that stalls mid-message never holds the run). Anything else cannot be read in step (the client broke the
// exchange): the input is broken, so the session ends after this request's answer, and the work is told to stop.
void take_cancel(srvr_info* server, _SV_StreamRecord* s) {
  TZ_CHANNEL* ch = server->channel;
  while (!s->ssa_cancelled && !CH_input_broken(ch) && CH_bytes_waiting(ch, 4)) {
    int32_t code = 0, id = 0;
    // The code is looked at before it is taken: a cancel is taken only once its stream id is there too.
    if (CH_peek_long(ch, &code) == 0 && code == CH_MSG_CANCEL && !CH_bytes_waiting(ch, 8)) return;
    if (CH_read_long(ch, &code) == 0 && code != CH_MSG_CANCEL) {
      TZS_print_tzeerr(&server->errlog, 1, "Message %d came while request %d ran: the session ends after it.\n",
                       code, server->command);
      CH_break_input(ch);
    }
    // A failed read (the client went) broke the input as well.
    if (CH_input_broken(ch) || CH_read_long(ch, &id) != 0) {
      s->ssa_cancelled = 1;
      return;
    }
    if (id == s->stream_id) s->ssa_cancelled = 1;
  }
}

SV_SSAStreamInfo stream_info(_SV_StreamRecord* s) {
  stream_default_state_ready(s);
  SV_SSAStreamInfo info{};
  if (s->owner != nullptr) std::memcpy(info.stream_spec, s->owner->stream_spec, sizeof info.stream_spec);
  info.auto_log_file = s->auto_log_file;
  info.auto_log_mode = s->auto_log_mode;
  int locking = 0;
  if (s->db_stream != nullptr) DB_stream_get_rowlocking(s->db_stream, &locking);
  info.row_locking = locking;
  info.filters = s->filters;
  info.filter_count = s->filter_count;
  info.write_mode = s->write_mode;
  info.state_id = s->filter_state.in_use ? s->filter_state.state_id : 0;
  info.second_state_id = s->second_state.in_use ? s->second_state.state_id : 0;
  info.difference_type = s->difference_type;
  return info;
}

// The plug-in's columns become the stream's column set, with row areas; its array goes back to it at once.
int take_description(_SV_StreamRecord* s) {
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int rc = 0;
  {
    LentTransaction lent(s);
    rc = s->ssa_functions->describe(s->ssa_handle, s->ssa_connection, &n, &defs);
  }
  if (rc != 0) return plugin_failure(s, rc, "SSA_describe");
  int result = 0;
  if (n <= 0 || defs == nullptr) {
    s->xerr.code = kExecError;
    set_message(&s->xerr, std::string("SSA_describe() of ") + s->ssa_name + " gave no columns.");
    result = kExecError;
  } else {
    stream_release_columns(s);
    s->columns = static_cast<_DB_ColumnDefinition*>(std::calloc(size_t(n), sizeof(_DB_ColumnDefinition)));
    if (s->columns == nullptr) {
      result = TZE_OUT_OF_SVMEM;
    } else {
      std::memcpy(s->columns, defs, size_t(n) * sizeof(_DB_ColumnDefinition));
      for (int i = 0; i < n; ++i) s->columns[i].name[31] = 0;
      s->column_count = n;
    }
  }
  s->ssa_functions->free_description(defs);
  if (result != 0) return result;
  _TZ_RowPointers row{s->column_count, s->columns, nullptr, nullptr};
  rc = TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT);
  if (rc != 0) {
    // A column type the session does not know is the plug-in's fault.
    if (rc == TZE_INVALID_PARAM_VALUE) {
      s->xerr.code = kExecError;
      set_message(&s->xerr, std::string("SSA_describe() of ") + s->ssa_name + " gave a column the session cannot hold.");
      return kExecError;
    }
    return TZE_OUT_OF_SVMEM;
  }
  s->values = row.values;
  s->indicators = row.indicators;
  s->ssa_described = 1;
  return 0;
}

// The shapes of the plug-in's row, compressed for sending with the parts they hold. The stream's shape-flag word
// tells which extension blocks the row's shapes carry, and 0x10000000 when a shape came on another reference than
// the stream's, which then becomes the stream's.
int compress_shapes(_SV_StreamRecord* s) {
  s->ssa_shape_flags = 0;
  for (int i = 0; i < s->column_count; ++i) {
    if (!sv_is_shape_type(s->columns[i].type) || s->indicators[i] != TZ_IND_VALUE) continue;
    auto* shape = static_cast<HxShape*>(s->values[i]);
    // A shape the database gave (a filtered query's) keeps the body it came with.
    if (shape->numofpts == 0 && shape->entity != 0 && shape->comp.size > 0) continue;
    int32_t options = 0;
    if (shape->z != nullptr) options |= TZS_OPTION_Z;
    if (shape->m != nullptr) options |= TZS_OPTION_M;
    if (shape->annotation != nullptr) options |= TZS_OPTION_ANNOTATION;
    if (shape->second_block != nullptr && shape->second_block_size > 0) options |= TZS_OPTION_SECOND_BLOCK;
    int rc = TZS_allocate_for_compression(shape, options);
    if (rc == 0) rc = TZS_feature_compress(shape, options);
    if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
    if (rc != 0) {
      s->xerr.code = kExecError;
      s->xerr.native_code = rc;
      set_message(&s->xerr, std::string("SSA_fetch() of ") + s->ssa_name + " gave a shape that cannot be sent.");
      return kExecError;
    }
    s->ssa_shape_flags |= options & (TZS_OPTION_ANNOTATION | TZS_OPTION_SECOND_BLOCK);
    if (shape->coordref != nullptr && s->ssa_coordref != nullptr && !HxCoordRefIsEqual(shape->coordref, s->ssa_coordref)) {
      s->ssa_shape_flags |= SV_SSA_OWN_REFERENCE;
      if (HxCoordRefDuplicate(shape->coordref, s->ssa_coordref) != 0) return TZE_OUT_OF_SVMEM;
    }
  }
  return 0;
}

// The session's keep of the stream's library (made at its first use: the session takes a reference of its own and
// the entries). 0, -12, -183.
int keep_library(srvr_info* server, _SV_StreamRecord* s) {
  for (SV_PluginKeep* k = server->plugin_keep; k != nullptr; k = k->next) {
    if (std::strcmp(k->name, s->ssa_name) == 0) {
      s->ssa_keep = k;
      return 0;
    }
  }
  char file[kNameBytes + 8];
  std::strcpy(file, s->ssa_name);
  const std::string path = S_make_lib_name(file, sizeof file) == 0 ? confined_path(home_of(s), file) : "";
  void* library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return kLoadError;
  sv_warm_note_plugin();
  auto* k = new (std::nothrow) SV_PluginKeep{};
  if (k == nullptr) {
    dlclose(library);
    return TZE_OUT_OF_SVMEM;
  }
  std::strcpy(k->name, s->ssa_name);
  k->library = library;
  k->functions = *s->ssa_functions;
  k->next = server->plugin_keep;
  server->plugin_keep = k;
  s->ssa_keep = k;
  return 0;
}

// The stream's plug-in handle goes: the first one of its library the session lets go is parked (kept open until the
// session ends), any other is closed finally.
void let_handle_go(_SV_StreamRecord* s) {
  void* handle = s->ssa_handle;
  s->ssa_handle = nullptr;
  if (handle == nullptr || s->ssa_functions == nullptr) return;
  if (s->ssa_keep != nullptr && s->ssa_keep->parked == nullptr) {
    s->ssa_keep->parked = handle;
    return;
  }
  LentTransaction lent(s);
  s->ssa_functions->close(handle, s->ssa_connection, 1);
}

}  // namespace

extern "C" {

int S_make_lib_name(char* path, int cap) {
  std::string p = path;
  std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  std::string dir = p.substr(0, p.size() - base.size());
  if (base.compare(0, 3, "lib") != 0) base = "lib" + base;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = base.substr(dot);
    std::string lower = ext;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, 4, ".dll") == 0 || ext.compare(0, 3, ".so") == 0 || ext.compare(0, 3, ".sl") == 0)
      base.erase(dot);
  }
  std::string out = dir + base + ".so";
  if (int(out.size()) + 1 > cap) return TZE_INVALID_PARAM_VALUE;
  std::memcpy(path, out.c_str(), out.size() + 1);
  return 0;
}

int TZS_load_ssa(_SV_StreamRecord* s, const char16_t* name) {
  char narrow[kNameBytes] = {0};
  int rc = TZS_wstr_to_utf8(narrow, sizeof narrow, name);
  if (rc != 0) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  s->ssa_active = 0;
  // A client names a plug-in, never a place: anything but a plain file name is refused before any lookup.
  if (!plain_file_name(narrow)) {
    s->xerr.code = kLoadError;
    set_message(&s->xerr, std::string("Plug-in name ") + narrow + " is not a plain file name.");
    return kLoadError;
  }
  char file[kNameBytes + 8];
  std::strcpy(file, narrow);
  if (S_make_lib_name(file, sizeof file) != 0) {
    s->xerr.code = kLoadError;
    set_message(&s->xerr, "Plug-in name too long.");
    return kLoadError;
  }
  const std::string path = confined_path(home_of(s), file);
  void* lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib != nullptr) sv_warm_note_plugin();
  if (lib == nullptr) {
    const char* why = path.empty() ? nullptr : dlerror();
    s->xerr.code = kLoadError;
    set_message(&s->xerr, why != nullptr ? why : std::string(file) + ": no such plug-in in the plug-in folder");
    return kLoadError;
  }
  s->ssa_library = lib;
  s->ssa_active = 1;
  std::strcpy(s->ssa_name, narrow);
  if (HxCoordRefCreate(&s->ssa_coordref) != 0) {
    TZS_unload_ssa(s);
    return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

int TZS_unload_ssa(_SV_StreamRecord* s) {
  if (s->ssa_library == nullptr) return 0;
  s->ssa_active = 0;
  HxCoordRefFree(s->ssa_coordref);
  s->ssa_coordref = nullptr;
  std::free(s->ssa_functions);
  s->ssa_functions = nullptr;
  // The library's loop-back stays with the session's keep of it.
  s->ssa_keep = nullptr;
  s->ssa_connection = nullptr;
  s->ssa_name[0] = 0;
  int rc = 0;
  if (dlclose(s->ssa_library) != 0) {
    const char* why = dlerror();
    if (why != nullptr) TZS_utf8_to_wstr(s->xerr.detail, 4096, why);
    rc = TZE_FAILURE;
  }
  s->ssa_library = nullptr;
  s->ssa_handle = nullptr;
  return rc;
}

int TZS_get_ssa_func_ptr(void* library, const char* name, void** address) {
  *address = library != nullptr ? dlsym(library, name) : nullptr;
  return *address != nullptr ? 0 : TZE_FAILURE;
}

int locate_ssa_functions(_SV_StreamRecord* s, int count, const char (*names)[32]) {
  auto* table = static_cast<SSA_FuncTable*>(std::calloc(1, sizeof(SSA_FuncTable)));
  if (table == nullptr) return TZE_OUT_OF_SVMEM;
  void** slots = reinterpret_cast<void**>(table);
  for (int i = 0; i < count && i < SSA_FUNC_COUNT; ++i) {
    if (TZS_get_ssa_func_ptr(s->ssa_library, names[i], &slots[i]) != 0) {
      if (s->owner != nullptr)
        TZS_print_tzeerr(&s->owner->errlog, 1, "Error loading %s function in %s\n", names[i], s->ssa_name);
      std::free(table);
      return kLoadError;
    }
  }
  std::free(s->ssa_functions);
  s->ssa_functions = table;
  return 0;
}

int TZS_set_ssa_stream_error(int code) { return code; }

int init_SSA(srvr_info* server, _SV_StreamRecord* s, const _TZ_ParamInfo* inputs, void** values,
             const char16_t* name, int16_t count, HxCoordRef* coordref) {
  CallingSession calling(server);
  // Each shape's reference follows the request; each is answered before anything else can fail.
  for (int i = 0; i < count; ++i) {
    if (inputs[i].type != 8) continue;
    auto* shape = static_cast<HxShape*>(values[i]);
    if (shape->coordref == nullptr && HxCoordRefCreate(&shape->coordref) != 0) {
      CH_break_input(server->channel);
      return TZE_NET_FAILURE;
    }
    int rc = CH_read_coordref(server->channel, shape->coordref);
    if (rc != 0 && rc != TZE_INVALID_PARAM_VALUE) return TZE_NET_FAILURE;
    if (rc == 0) rc = TZS_rebuild_transmitted_coordsys(shape->coordref);
    if (rc == 0) rc = TZS_feature_uncompress(0, shape, nullptr);
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    clntret(server->channel, rc);
    if (rc != 0) return rc;
  }
  char wanted[kNameBytes] = {0};
  if (TZS_wstr_to_utf8(wanted, sizeof wanted, name) != 0) return TZE_OUT_OF_SVMEM;
  if (s->ssa_library != nullptr && std::strcmp(wanted, s->ssa_name) != 0) {
    // Another library: the plug-in of the first one ends before its library goes.
    sv_ssa_release(s);
  }
  int rc = 0;
  if (s->ssa_library == nullptr) {
    rc = TZS_load_ssa(s, name);
    if (rc == 0 && (rc = locate_ssa_functions(s, SSA_FUNC_COUNT, SSA_FUNC_NAMES)) != 0) TZS_unload_ssa(s);
    if (rc != 0) return rc;
  } else {
    s->ssa_active = 1;
    // A second plug-in of the same library on the stream: the first one's handle goes before the new one starts.
    let_handle_go(s);
  }
  // The library is the session's until it ends, with its connection back into this session.
  rc = keep_library(server, s);
  if (rc == 0) rc = sv_ssa_loopback_start(server, &s->ssa_keep->loopback);
  if (rc != 0) {
    s->xerr.code = rc;
    TZS_unload_ssa(s);
    return rc;
  }
  s->ssa_connection = s->ssa_keep->loopback.connection;
  SV_SSAStreamInfo info = stream_info(s);
  void* handle = nullptr;
  {
    LentTransaction lent(s);
    rc = s->ssa_functions->init(&handle, s->ssa_connection, count, inputs, values, s->column_count, s->columns,
                                &info, coordref);
    }
  if (rc != 0) {
    plugin_failure(s, rc, "SSA_init");
    TZS_unload_ssa(s);
    return kExecError;
  }
  s->ssa_handle = handle;
  if (s->column_count == 0 || s->ssa_described) {
    rc = take_description(s);
    if (rc != 0) {
      {
        LentTransaction lent(s);
        s->ssa_functions->close(s->ssa_handle, s->ssa_connection, 1);
      }
      s->ssa_handle = nullptr;
      TZS_unload_ssa(s);
      return rc;
    }
  }
  return 0;
}

void SSA_host_log(const char* text) {
  TZS_print_tzeerr(t_calling_session != nullptr ? &t_calling_session->errlog : nullptr, 1, "%s\n",
                   text != nullptr ? text : "");
}

int SSA_host_client_gone(void) {
  return t_calling_session != nullptr && t_calling_session->channel != nullptr &&
                 CH_peer_gone(t_calling_session->channel) != 0
             ? 1
             : 0;
}

int SSA_host_progress(int64_t done, int64_t selected, int last) {
  _SV_StreamRecord* s = t_calling_stream;
  srvr_info* server = t_calling_session;
  // Only the execute the client asked to follow (request 128) carries these messages ahead of its answer.
  if (s == nullptr || !s->ssa_progress || server == nullptr || server->channel == nullptr || server->command != 128)
    return 0;
  TZ_CHANNEL* ch = server->channel;
  const int64_t now = monotonic_ns();
  if (last || s->ssa_progress_sent_ns == 0 || now - s->ssa_progress_sent_ns >= kProgressGapNs) {
    if (CH_write_long(ch, CH_MSG_PROGRESS) != 0 || CH_write_int64(ch, done) != 0 ||
        CH_write_int64(ch, selected) != 0 || CH_flush(ch) != 0)
      return 1;  // the client is gone: the answer's write ends the session
    s->ssa_progress_sent_ns = now;
  }
  if (!last) take_cancel(server, s);
  return s->ssa_cancelled;
}

int SSA_stream_execute(_SV_StreamRecord* s, int end) {
  if (!s->ssa_active || s->ssa_functions == nullptr) return TZE_OUT_OF_CONTEXT;
  CallingSession calling(s->owner, s);
  const bool write_setup = s->operation_mode == 1 || s->operation_mode == 2;
  if (!end && (write_setup || s->ssa_direction == 2)) {
    // Rows from a client come with compressed shapes: the plug-in gets them whole, in the column's reference (a
    // shape a buffer left packed does not carry it yet; without a layer the shape's own serves).
    for (int i = 0; i < s->column_count; ++i) {
      if (!sv_is_shape_type(s->columns[i].type) || s->indicators[i] == TZ_IND_NULL) continue;
      auto* shape = static_cast<HxShape*>(s->values[i]);
      const _DB_LayerRecord* layer = s->column_layers != nullptr ? s->column_layers[i] : nullptr;
      const auto* column_ref = layer != nullptr ? static_cast<const HxCoordRef*>(layer->coordref) : nullptr;
      int rc = TZS_feature_uncompress(1, shape, column_ref);
      if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
      if (rc != 0) return rc;
      HxsShapeSetActive(shape);
    }
  }
  int rc = 0;
  {
    LentTransaction lent(s);
    rc = end ? s->ssa_functions->exec(s->ssa_handle, s->ssa_connection, nullptr, nullptr)
             : s->ssa_functions->exec(s->ssa_handle, s->ssa_connection, s->values, s->indicators);
    }
  if (rc == 0 || rc == TZE_FINISHED) return rc;
  return plugin_failure(s, rc, nullptr);
}

int SSA_stream_fetch(_SV_StreamRecord* s) {
  if (!s->ssa_active || s->ssa_functions == nullptr) return TZE_OUT_OF_CONTEXT;
  CallingSession calling(s->owner, s);
  int rc = 0;
  {
    LentTransaction lent(s);
    rc = s->ssa_functions->fetch(s->ssa_handle, s->ssa_connection, s->values, s->indicators);
    }
  if (rc == TZE_FINISHED) return rc;
  if (rc != 0) return plugin_failure(s, rc, nullptr);
  for (int i = 0; i < s->column_count; ++i) {
    if (s->indicators[i] != TZ_IND_NULL && s->indicators[i] != TZ_IND_VALUE) {
      s->xerr.code = kExecError;
      set_message(&s->xerr, std::string("SSA_fetch() of ") + s->ssa_name + " gave a row with a bad indicator.");
      return kExecError;
    }
  }
  return compress_shapes(s);
}

int SSA_stream_write_rows(_SV_StreamRecord* s, int once, int (*write)(_SV_StreamRecord*, void*), void* ctx) {
  int rc = SSA_stream_execute(s, 0);
  while (rc == 0) {
    rc = SSA_stream_fetch(s);
    if (rc == 0) rc = write(s, ctx);
    if (once && rc == 0) return 0;
  }
  return rc == TZE_FINISHED ? 0 : rc;
}

void sv_ssa_release(_SV_StreamRecord* s) {
  if (s->ssa_library == nullptr) return;
  if (s->ssa_active) let_handle_go(s);
  s->ssa_handle = nullptr;
  // The column set the plug-in described is the stream's own copy: it goes with the stream's set-up.
  TZS_unload_ssa(s);
  s->ssa_direction = 0;
}

void sv_ssa_end_for_setup(_SV_StreamRecord* s, int write_setup) {
  if (s == nullptr || s->ssa_library == nullptr) return;
  if (write_setup && s->ssa_active && s->ssa_direction == 2) return;
  sv_ssa_release(s);
  s->ssa_described = 0;
}

void sv_ssa_release_kept(srvr_info* server) {
  while (server->plugin_keep != nullptr) {
    SV_PluginKeep* k = server->plugin_keep;
    server->plugin_keep = k->next;
    if (k->parked != nullptr) {
      CallingSession calling(server);
      LentTransaction lent(&k->loopback, server);
      k->functions.close(k->parked, k->loopback.connection, 1);
    }
    sv_ssa_loopback_stop(&k->loopback);
    dlclose(k->library);
    delete k;
  }
}

}  // extern "C"

namespace {
// The stream records release plug-ins through these; they sit below this file, so it hands them over at load.
[[maybe_unused]] const bool stream_hooks_set =
    (sv_stream_plugin_hooks.release = sv_ssa_release, sv_stream_plugin_hooks.release_kept = sv_ssa_release_kept, true);
}  // namespace

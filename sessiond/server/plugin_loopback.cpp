// plugin_loopback.cpp: the loop-back connection of a plug-in and the thread that serves it.
#include "server/plugin_loopback.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/db_services.h"
#include "schema/process_info.h"
#include "server/command_loop.h"
#include "server/session_end.h"
#include "server/session_start.h"
#include "svrsys/tempfile.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

// What the stream and its loop-back thread share. The thread owns the record and the channel while it runs; the
// stream frees the rest once the thread says it is done.
struct SV_LoopBack {
  srvr_info record;
  std::mutex mu;
  std::condition_variable cv;
  bool done;
};

namespace {

void finish(SV_LoopBack* loop) {
  std::lock_guard<std::mutex> lock(loop->mu);
  loop->done = true;
  loop->cv.notify_all();
}

// The request loop of the loop-back record. Every way out ends this thread only: the owner's session goes on.
void serve(srvr_info* rec) {
  int rc = DB_initialize_new_thread(rec->conn);
  if (rc != 0) {
    TZS_print_tzeerr(&rec->errlog, 1, "Failed to initialize new SSA thread (%d).\n", rc);
    return;
  }
  for (;;) {
    int code = 0;
    if (CH_read_command(rec->channel, &code) != 0) return;
    rec->command = code;
    if (code < 0 || code >= SV_COMMAND_COUNT || com_func[code] == nullptr) {
      TZS_print_tzeerr(&rec->errlog, 1, "Unrecognized command code %d!  Probable client-server mismatch.\n", code);
      return;
    }
    if (rec->pinfo != nullptr) {
      rec->pinfo->opcount++;
      if (rec->shared != nullptr) SM_pinfo_update(rec->shared, rec->pinfo);
    }
    if (code == 23) return;
    com_func[code](rec);
    CH_flush(rec->channel);
    std::fflush(stderr);
    std::fflush(stdout);
    // What follows a request read out of step cannot be read as requests.
    if (CH_input_broken(rec->channel)) return;
  }
}

// Waits until the slot's thread is done, then frees its part.
void wait_done(SV_LoopBackSlot* slot) {
  SV_LoopBack* loop = slot->loop;
  slot->loop = nullptr;
  if (loop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(loop->mu);
    loop->cv.wait(lock, [loop] { return loop->done; });
  }
  delete loop;
}

// A connection that serves no more is kept until the slot stops (what the plug-in kept of it answers a code); its
// thread is done.
void retire(SV_LoopBackSlot* slot) {
  wait_done(slot);
  if (slot->connection == nullptr) return;
  auto** grown = static_cast<TZ_CONNECTION**>(
      std::realloc(slot->ended, sizeof(TZ_CONNECTION*) * size_t(slot->ended_count + 1)));
  if (grown == nullptr) {
    TZ_connection_free(slot->connection);  // without room it goes now
  } else {
    slot->ended = grown;
    slot->ended[slot->ended_count++] = slot->connection;
  }
  slot->connection = nullptr;
}

}  // namespace

extern "C" {

void sv_loopback_record(const srvr_info* o, srvr_info* r, TZ_CHANNEL* channel) {
  r->tze_id = o->tze_id;
  r->param5 = o->param5;
  r->socket = o->socket;
  std::memcpy(r->argument2, o->argument2, sizeof r->argument2);
  std::memcpy(r->instance_name, o->instance_name, sizeof r->instance_name);
  std::memcpy(r->user_name, o->user_name, sizeof r->user_name);
  r->io_mode = o->io_mode;
  r->channel_type = 0;
  r->layer_slots = o->layer_slots;
  r->accept_timeout = o->accept_timeout;
  r->max_blob_size = o->max_blob_size;
  r->blob_mem = o->blob_mem;
  r->autocommit_interval = o->autocommit_interval;
  r->max_distinct = o->max_distinct;
  std::memcpy(r->home_path, o->home_path, sizeof r->home_path);
  std::memcpy(r->logs_text, o->logs_text, sizeof r->logs_text);
  std::memcpy(r->temp_path, o->temp_path, sizeof r->temp_path);
  std::memcpy(r->locale_id, o->locale_id, sizeof r->locale_id);
  r->converter = o->converter;
  r->release = o->release;
  std::memcpy(r->stream_spec, o->stream_spec, sizeof r->stream_spec);
  std::memcpy(r->stream_limits, o->stream_limits, sizeof r->stream_limits);
  r->max_array_bytes = o->max_array_bytes;
  r->shared = o->shared;
  r->pinfo = o->pinfo;
  r->pinfo_id = o->pinfo_id;
  r->registry = o->registry;
  r->state_caching = o->state_caching;
  r->threaded = o->threaded;
  r->own_process = o->own_process;
  r->messages = o->messages;
  r->user_trans_open = o->user_trans_open;
  r->instance_open = o->instance_open;
  r->conn = o->conn;
  r->config_record = o->config_record;
  r->read_only = o->read_only;
  r->read_only_code = o->read_only_code;
  r->default_precision = o->default_precision;
  r->tlm_interval = o->tlm_interval;
  // The owner's log, whose writes its own mutex serialises: lines of the plug-in's requests are not lost.
  r->errlog = o->errlog;
  r->errlog_mode = o->errlog_mode;
  r->utf8_client = 1;
  r->channel = channel;
  r->loopback = 1;
  r->open_streams = 0;
  r->next_stream_id = 1;
  r->streams = nullptr;
  r->client_release = o->release.release;
  r->mv_modified_state_id = -1;
  r->mv_modified_stamp = -1;
}

void* S_nodax_command_thread_function(void* arg) {
  auto* loop = static_cast<SV_LoopBack*>(arg);
  srvr_info* rec = &loop->record;
  sv_set_current_server(rec);
  // The temporary folder is kept per thread: the plug-in's writes spool where the owner's do.
  initialize_temporary_files(rec->temp_path, &rec->xerr.code);
  serve(rec);
  // The plug-in's streams go with its connection; the owner waits for this before it uses the database again.
  destroy_server_streams(rec);
  CH_destroy(rec->channel);
  rec->channel = nullptr;
  sv_set_current_server(nullptr);
  finish(loop);
  return nullptr;
}

int S_create_nodax_command_thread(SV_LoopBack* loop) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return TZE_FAILURE;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, S_nodax_command_thread_function, loop);
  pthread_attr_destroy(&attr);
  return rc == 0 ? 0 : TZE_FAILURE;
}

int sv_ssa_loopback_start(srvr_info* owner, SV_LoopBackSlot* slot) {
  // A connection whose thread still serves is kept; one the plug-in ended (request 23) is made anew.
  if (slot->connection != nullptr && slot->loop != nullptr) {
    std::lock_guard<std::mutex> lock(slot->loop->mu);
    if (!slot->loop->done) return 0;
  }
  retire(slot);
  TZ_CONNECTION* conn = nullptr;
  _TZ_ReleaseInfo release = owner->release;
  int rc = TZS_ssa_connection_create(&conn, nullptr, &release, owner->max_blob_size);
  if (rc != 0) return rc;
  TZ_CMEM_SYSTEM* sys = TZS_connection_get_chanlsys(conn);
  TZ_CHANNEL* ch = sys != nullptr ? CH_create(CH_KIND_CMEM, 0, nullptr, nullptr) : nullptr;
  auto* loop = ch != nullptr ? new (std::nothrow) SV_LoopBack{} : nullptr;
  if (loop == nullptr) {
    CH_destroy(ch);
    TZ_connection_free(conn);
    return TZE_OUT_OF_SVMEM;
  }
  CH_set_release(ch, owner->release.release);
  CH_set_client_or_server(ch, CH_SERVER);
  sv_channel_set_converter(ch);
  rc = CH_CMEM_readjust_chanlsys(ch, sys);
  if (rc == 0) {
    sv_loopback_record(owner, &loop->record, ch);
    rc = S_create_nodax_command_thread(loop);
  }
  if (rc != 0) {
    CH_destroy(ch);
    TZ_connection_free(conn);
    delete loop;
    return rc == TZE_FAILURE ? rc : TZE_OUT_OF_SVMEM;
  }
  slot->connection = conn;
  slot->loop = loop;
  return 0;
}

void sv_ssa_loopback_settle(SV_LoopBackSlot* slot) {
  SV_LoopBack* loop = slot->loop;
  if (loop == nullptr || !TZS_ssa_connection_closed(slot->connection)) return;
  // The thread ends on its own (it may still be serving the plug-in's last request, or freeing the plug-in's
  // streams): the database connection is the owner's again only once it is done. The connection object stays
  // for the plug-in, whose further calls answer a code; a next start makes a new one.
  std::unique_lock<std::mutex> lock(loop->mu);
  loop->cv.wait(lock, [loop] { return loop->done; });
}

void sv_ssa_loopback_lend_transaction(SV_LoopBackSlot* slot, srvr_info* owner) {
  if (slot->loop != nullptr) slot->loop->record.user_trans_open = owner->user_trans_open;
}

void sv_ssa_loopback_take_transaction(SV_LoopBackSlot* slot, srvr_info* owner) {
  if (slot->loop != nullptr) owner->user_trans_open = slot->loop->record.user_trans_open;
}

void sv_ssa_loopback_stop(SV_LoopBackSlot* slot) {
  // Ending the connection ends the thread's loop (request 23, or the end of its channel).
  TZ_connection_free(slot->connection);
  slot->connection = nullptr;
  wait_done(slot);
  for (int i = 0; i < slot->ended_count; ++i) TZ_connection_free(slot->ended[i]);
  std::free(slot->ended);
  slot->ended = nullptr;
  slot->ended_count = 0;
}

}  // extern "C"

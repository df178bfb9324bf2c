// plugin_loopback.cpp: the loop-back connection of a plug-in and the request loop that serves it, a task that takes
// turns with the plug-in on its caller's thread.
#include "server/plugin_loopback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/db_services.h"
#include "schema/process_info.h"
#include "server/command_loop.h"
#include "server/fiber.h"
#include "server/session_end.h"
#include "server/session_start.h"
#include "svrsys/tempfile.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

// The loop-back's request loop, its record and the task it runs in. The loop runs only inside a turn the
// plug-in's end gives it (it waits to read a request, or for room for its answer), on the thread that gave it.
struct SV_LoopBack {
  srvr_info record;
  SV_Fiber* fiber;
  bool done;  // the loop has ended and let go of the plug-in's streams and its channel
  // The giving thread's own session record and temporary-file state, put back when the turn ends.
  srvr_info* caller_server;
  TemporaryFilesState caller_files;
};

namespace {

// A stack as large as a thread's: the request handlers are the session's own.
constexpr size_t kLoopStackBytes = 8u << 20;

// The request loop of the loop-back record. Every way out ends this loop only: the owner's session goes on.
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
    SV_dispatch(rec, code);
    CH_flush(rec->channel);
    std::fflush(stderr);
    std::fflush(stdout);
    // What follows a request read out of step cannot be read as requests.
    if (CH_input_broken(rec->channel)) return;
  }
}

// A turn of the loop on the giving thread: the loop-back's record is the thread's session record meanwhile, and
// its temporary files and their errors are the loop-back's.
void run_server(void* arg) {
  auto* loop = static_cast<SV_LoopBack*>(arg);
  if (loop->done) return;
  loop->caller_server = sv_current_server();
  save_temporary_files(&loop->caller_files);
  sv_set_current_server(&loop->record);
  initialize_temporary_files(loop->record.temp_path, &loop->record.xerr.code);
  sv_fiber_resume(loop->fiber);
  restore_temporary_files(&loop->caller_files);
  sv_set_current_server(loop->caller_server);
}

void yield_to_client(void* arg) { sv_fiber_yield(static_cast<SV_LoopBack*>(arg)->fiber); }

// Runs the loop until it has ended: its channel is closed, so its next read (or write) ends it within a turn or
// two. False when it has not ended even so (its task could not start): what it holds is then left as it is.
bool run_to_end(SV_LoopBack* loop) {
  for (int turn = 0; turn < 16 && !loop->done; ++turn) run_server(loop);
  if (!loop->done)
    TZS_print_tzeerr(&loop->record.errlog, 1, "The request loop of a plug-in's connection did not end.\n");
  return loop->done;
}

// Ends the slot's loop (its connection closed) and frees it. The connection, kept for the plug-in, waits on its own
// from then on: its channel is closed, so nothing does.
void finish(SV_LoopBackSlot* slot) {
  SV_LoopBack* loop = slot->loop;
  slot->loop = nullptr;
  if (loop == nullptr || !run_to_end(loop)) return;
  if (slot->connection != nullptr) CH_CMEM_set_turns(TZS_connection_get_chanlsys(slot->connection), nullptr);
  sv_fiber_free(loop->fiber);
  delete loop;
}

// A connection that serves no more is kept until the slot stops (what the plug-in kept of it answers a code); its
// loop has ended.
void retire(SV_LoopBackSlot* slot) {
  finish(slot);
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
  serve(rec);
  // The plug-in's streams go with its connection, before the owner uses the database again.
  destroy_server_streams(rec);
  CH_destroy(rec->channel);
  rec->channel = nullptr;
  loop->done = true;
  return nullptr;
}

int S_create_nodax_command_thread(SV_LoopBack* loop) {
  loop->fiber = sv_fiber_create([](void* arg) { S_nodax_command_thread_function(arg); }, loop, kLoopStackBytes);
  return loop->fiber != nullptr ? 0 : TZE_FAILURE;
}

int sv_ssa_loopback_start(srvr_info* owner, SV_LoopBackSlot* slot) {
  // A connection whose loop still serves is kept; one the plug-in ended (request 23) is made anew.
  if (slot->connection != nullptr && slot->loop != nullptr && !slot->loop->done) return 0;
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
  // The plug-in's end runs the loop whenever it waits for it.
  const CH_CMEM_Turns turns{run_server, yield_to_client, loop};
  if (rc == 0) rc = CH_CMEM_set_turns(sys, &turns);
  if (rc != 0) {
    CH_destroy(ch);
    TZ_connection_free(conn);
    sv_fiber_free(loop->fiber);
    delete loop;
    return rc == TZE_FAILURE ? rc : TZE_OUT_OF_SVMEM;
  }
  slot->connection = conn;
  slot->loop = loop;
  return 0;
}

void sv_ssa_loopback_settle(SV_LoopBackSlot* slot) {
  SV_LoopBack* loop = slot->loop;
  if (loop == nullptr || loop->done) return;
  // What the plug-in sent and never waited for (a message without an answer, its connection's end) is served
  // now, before the owner uses the database again. A connection it ended or broke ends the loop: the database
  // connection is the owner's alone from here. The connection object stays for the plug-in, whose further calls
  // answer a code; a next start makes a new one.
  if (TZS_ssa_connection_closed(slot->connection)) {
    run_to_end(loop);
  } else if (CH_data_waiting(loop->record.channel)) {
    run_server(loop);
  }
}

void sv_ssa_loopback_lend_transaction(SV_LoopBackSlot* slot, srvr_info* owner) {
  if (slot->loop != nullptr) slot->loop->record.user_trans_open = owner->user_trans_open;
}

void sv_ssa_loopback_take_transaction(SV_LoopBackSlot* slot, srvr_info* owner) {
  if (slot->loop != nullptr) owner->user_trans_open = slot->loop->record.user_trans_open;
}

void sv_ssa_loopback_stop(SV_LoopBackSlot* slot) {
  // Ending the connection ends the loop (request 23, or the end of its channel), which frees its streams.
  TZ_connection_free(slot->connection);
  slot->connection = nullptr;
  finish(slot);
  for (int i = 0; i < slot->ended_count; ++i) TZ_connection_free(slot->ended[i]);
  std::free(slot->ended);
  slot->ended = nullptr;
  slot->ended_count = 0;
}

}  // extern "C"

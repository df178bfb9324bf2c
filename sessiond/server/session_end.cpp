// session_end.cpp: the reply code (clntret), the session's exit routine and the release of everything
// a connection holds. Every way out of a session passes through SV_exit.
#include "server/session_end.h"
#include "server/db_gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "catalog/transactions.h"
#include "core/connect.h"
#include "features/logfile_interface.h"
#include "instance/instance.h"
#include "schema/shared_state.h"
#include "server/connection_list.h"
#include "server/streams.h"
#include "server/warm_session.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "svrsys/codepage.h"
#include "svrsys/message_file.h"
#include "svrsys/subprograms.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_local.h"

namespace {

thread_local srvr_info* Current_Server = nullptr;

// The record S_nodax_main made on this client's thread, and that record once its session ended here. An ended
// record is freed once the thread has ended: the thread's end unwinds the frames of the request being served,
// whose clean-ups may still read it.
struct ThreadRecord {
  srvr_info* started = nullptr;
  srvr_info* ended = nullptr;
  ~ThreadRecord() { sv_free_record(ended); }
};
thread_local ThreadRecord Thread_Record;

bool client_went_away(int err) {
  return err == ECONNRESET || err == ECONNABORTED || err == ENETRESET || err == EPIPE;
}

// The return code as clntret writes it; `flush`: sent at once, else left in the channel's buffer behind which the
// handler writes its records (the command loop flushes the whole reply after the handler).
void write_return_code(TZ_CHANNEL* channel, int code, bool flush) {
  srvr_info* serving = sv_current_server();
  if (serving != nullptr && serving->channel != channel) serving = nullptr;
  if (code != TZE_NET_FAILURE && serving != nullptr && serving->database_lost_answer) code = TZE_DBMS_CONNECTION_LOST;
  if (serving != nullptr && !serving->request_answered) {
    serving->request_answered = 1;
    serving->request_answer = code;
  }
  // -10 tells the client that its request could not be read in step (or that the link failed): what follows
  // on the channel cannot be told from the next requests, so the command loop ends the session after it.
  if (code == TZE_NET_FAILURE) CH_break_input(channel);
  int rc = CH_write_long(channel, code);
  if (rc == 0 && (flush || code == TZE_NET_FAILURE)) rc = CH_flush(channel);
  if (rc == 0) return;
  if (client_went_away(errno)) {
    srvr_info* server = sv_current_server();
    if (server != nullptr && server->loopback) {
      // A plug-in's connection went away: its thread ends after this request, without touching what it shares
      // with the session (connection, transaction, socket, shared state), which goes on serving its client.
      CH_break_input(channel);
      return;
    }
    // The transaction and the locks must not outlive the client: roll back and release everything
    // before the session ends, whichever mode it runs in.
    sv_rollback_open_transaction(server);
    SV_exit(server, SV_EXIT_LISTENER);
  }
  std::fprintf(stderr, "Error writing return code to client\n");
}

}  // namespace

extern "C" {

srvr_info* sv_current_server(void) { return Current_Server; }
void sv_thread_owns_record(srvr_info* server) { Thread_Record.started = server; }
void sv_set_current_server(srvr_info* server) { Current_Server = server; }

void sv_rollback_open_transaction(srvr_info* server) {
  if (server == nullptr || !server->instance_open || server->conn == nullptr) return;
  if (server->user_trans_open) {
    DB_trans_user_rollback(server->conn);
    server->user_trans_open = 0;
  } else {
    DB_trans_updt_rollback(server->conn);
  }
}

void clntret(TZ_CHANNEL* channel, int code) { write_return_code(channel, code, true); }

void clntret_lead(TZ_CHANNEL* channel, int code) { write_return_code(channel, code, false); }

int SV_stop_engine(srvr_info* server) {
  // The client ends the session: the rows its streams still gather are stored as a flush would store them.
  if (server != nullptr && server->instance_open && server->conn != nullptr) write_gathered_rows(server);
  // A warm session ends as any other, but keeps its database connections, reset, for the next client of its
  // login; the command loop then returns, and the process offers itself to the listener again.
  if (sv_warm_eligible(server) && end_engine(server, sv_kept_connections()) == 0 && sv_warm_kept()) return 0;
  SV_exit(server, SV_EXIT_OK);
}

int sv_database_gone(srvr_info* server) {
  return server != nullptr && server->instance_open && server->conn != nullptr && db_connection_lost(server->conn);
}

void sv_end_database_gone(srvr_info* server, int answer) {
  TZS_print_tzeerr(&server->errlog, 1, "The connection to the database is lost (%d): the session ends.\n",
                   TZE_DBMS_CONNECTION_LOST);
  if (answer && server->channel != nullptr) clntret(server->channel, TZE_DBMS_CONNECTION_LOST);
  sv_rollback_open_transaction(server);
  SV_exit(server, SV_EXIT_DATABASE_LOST);
}

int stop_engine(srvr_info* server) { return end_engine(server, nullptr); }

int end_engine(srvr_info* server, DB_KeptConnections* kept) {
  // Raster query loaders end first: after them the record's thread is the connection's only user.
  if (server->streams != nullptr || server->pool != nullptr || server->plugin_keep != nullptr)
    destroy_server_streams(server);
  // A session that never opened its secondary connection ends its log files and process row on the primary
  // rather than open one now; what the client's transaction holds is committed first, as the close would.
  if (server->instance_open && server->conn != nullptr) db_secondary_on_primary(server->conn, 1);
  if (server->instance_open && server->conn != nullptr) DB_log_end(server->conn);
  if (server->socket != 0) {
    close(server->socket);
    server->socket = 0;
  }
  if (server->streams != nullptr || server->pool != nullptr || server->plugin_keep != nullptr)
    destroy_server_streams(server);
  if (server->shared != nullptr) {
    SM_server_close(server->shared);
    server->shared = nullptr;
    server->pinfo = nullptr;
  }
  int kept_status = 0;
  if (server->instance_open) {
    if (kept != nullptr) {
      kept_status = DB_instance_close_keeping(server->conn, kept);
      if (kept_status != 0)
        TZS_print_tzeerr(&server->errlog, 1, "The connections could not be reset for another client (%d): the "
                         "session ends.\n", kept_status);
    } else {
      DB_instance_close(server->conn);
    }
    server->conn = nullptr;
    server->instance_open = 0;
  }
  if (server->channel != nullptr) {
    CH_destroy(server->channel);
    server->channel = nullptr;
  }
  if (server->registry != nullptr) {
    registry_free(server->registry);
    server->registry = nullptr;
  }
  if (server->listener != nullptr) {
    LO_close(server->listener);
    server->listener = nullptr;
  }
  TZS_errlog_close(&server->errlog);
  if (server->db_gate != nullptr) {
    if (server->db_gate->heldByMe()) server->db_gate->unlock();
    delete server->db_gate;
    server->db_gate = nullptr;
  }
  if (server->converter != nullptr) {
    TZS_svr_ucnvClose(server->converter);
    server->converter = nullptr;
  }
  std::free(server->mv_modified_bitmap);
  server->mv_modified_bitmap = nullptr;
  server->mv_modified_words = 0;
  state_cache_release(server);
  std::free(server->transaction_items);
  server->transaction_items = nullptr;
  server->transaction_item_count = server->transaction_item_capacity = 0;
  std::free(server->application_ids);
  server->application_ids = nullptr;
  server->application_id_count = 0;
  while (server->id_blocks != nullptr) {
    sv_id_block* b = server->id_blocks;
    server->id_blocks = b->next;
    std::free(b);
  }
  return kept_status;
}

void sv_free_record(srvr_info* server) {
  if (server == nullptr) return;
  if (server->messages != nullptr) {
    svr_free_message_table(server->messages);
    std::free(server->messages);
  }
  std::free(server);
}

void sv_list_take_all_and_free(void) {
  for (srvr_info* s = sv_list_take_all(); s != nullptr;) {
    srvr_info* next = s->next;
    sv_free_record(s);
    s = next;
  }
}

void SV_exit(srvr_info* server, int status) {
  if (server != nullptr) stop_engine(server);
  std::fflush(stderr);
  std::fflush(stdout);
  srvr_info* head = sv_list_head();
  if (head != nullptr && !head->own_process) {
    // A session on a client's thread: its record leaves the list and goes with the thread (a client process
    // may open and end many sessions); only this thread ends, the client's process and its other sessions go on.
    if (server != nullptr && server == Thread_Record.started) {
      sv_list_remove(server);
      Thread_Record.started = nullptr;
      Thread_Record.ended = server;
    }
    SubPrograms_ThreadExit(status);
  }
  sv_list_take_all_and_free();
  // A process of its own ends here: its connections are closed, its row removed and its log closed (stop_engine),
  // and the standard streams are flushed. The libraries' clean-up at exit would only free what the process is
  // about to lose, and in a spare forked from the template every page it writes is copied first: ending through
  // exit cost about a sixth of a start-up's processor time.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

int nodax_cleanup_and_exit(void) {
  // Only async-signal-safe calls: the list is read without its mutex and nothing is freed.
  for (srvr_info* s = Server_Connection_List_Head; s != nullptr; s = s->next) {
    if (s->socket != 0) {
      shutdown(s->socket, SHUT_RDWR);
      close(s->socket);
    }
  }
  return 0;
}

}  // extern "C"

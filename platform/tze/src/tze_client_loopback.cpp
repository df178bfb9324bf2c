// tze_client_loopback.cpp: the client connection a session gives a plug-in back into itself, over an in-process
// channel system whose server end the session serves.
#include <new>

#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"

extern "C" {

int TZS_ssa_connection_create(TZ_CONNECTION** conn, _DB_ExtendedError* xerr, const _TZ_ReleaseInfo* release,
                              int32_t max_blob_size) {
  if (conn == nullptr || release == nullptr) return TZE_INVALID_POINTER;
  *conn = nullptr;
  auto* c = new (std::nothrow) TZ_CONNECTION();
  TZ_CMEM_SYSTEM* sys = c != nullptr ? CH_CMEM_system_create() : nullptr;
  TZ_CHANNEL* ch = sys != nullptr ? CH_CMEM_create_client(sys, nullptr) : nullptr;
  if (ch == nullptr) {
    CH_CMEM_system_release(sys);
    delete c;
    if (xerr != nullptr) xerr->code = TZE_OUT_OF_SVMEM;
    return TZE_OUT_OF_SVMEM;
  }
  // Both ends are the session's own: the client side speaks its release from the start.
  CH_set_release(ch, release->release);
  c->channel = ch;
  c->chanlsys = sys;
  c->release = *release;
  c->max_blob_size = max_blob_size;
  *conn = c;
  return 0;
}

TZ_CMEM_SYSTEM* TZS_connection_get_chanlsys(TZ_CONNECTION* conn) { return conn != nullptr ? conn->chanlsys : nullptr; }

int TZS_ssa_connection_closed(TZ_CONNECTION* conn) {
  if (conn == nullptr || (!conn->ended && !conn->broken)) return 0;
  CH_shutdown(conn->channel);
  return 1;
}

}  // extern "C"

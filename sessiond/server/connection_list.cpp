// connection_list.cpp: the process-wide list of session records (see connection_list.h).
#include "server/connection_list.h"

#include <mutex>

extern "C" {
// Links records through their own next field, newest first, so listing allocates nothing; each
// function holds the mutex for its own call only.
srvr_info* Server_Connection_List_Head = nullptr;
}

namespace {

std::mutex List_Mutex;

}  // namespace

extern "C" {

void sv_list_push(srvr_info* server) {
  std::lock_guard<std::mutex> lock(List_Mutex);
  server->next = Server_Connection_List_Head;
  Server_Connection_List_Head = server;
}

void sv_list_remove(srvr_info* server) {
  std::lock_guard<std::mutex> lock(List_Mutex);
  // p is the link that leads to a record, so head and middle unlink alike: removing B from A, B, C
  // stores C in A's next.
  for (srvr_info** p = &Server_Connection_List_Head; *p != nullptr; p = &(*p)->next) {
    if (*p == server) {
      *p = server->next;
      server->next = nullptr;
      return;
    }
  }
}

srvr_info* sv_list_head(void) {
  std::lock_guard<std::mutex> lock(List_Mutex);
  return Server_Connection_List_Head;
}

srvr_info* sv_list_take_all(void) {
  std::lock_guard<std::mutex> lock(List_Mutex);
  srvr_info* head = Server_Connection_List_Head;
  // A later sv_list_remove of a taken record finds no match and leaves its next intact.
  Server_Connection_List_Head = nullptr;
  return head;
}

}  // extern "C"

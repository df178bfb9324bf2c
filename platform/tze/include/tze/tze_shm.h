// tze_shm.h: the shared-memory link (I/O mode 4): a POSIX shared-memory object that a client on the session's
// host creates, holding slots of two byte rings (one per direction), and the channel ends over a slot.
//
// Rules for every call below:
// - Results: 0 = success or a negative TZ_ERROR_CODES value: -66 a name or an object of the wrong form, -25 an
//   object not owned by this user alone (mode 0600, owner the effective user), -10 an object that cannot be
//   created, opened or mapped, -999 no memory.
// - Names: "<slot>_<id>", the slot a decimal index below SHM_MAX_SLOTS without leading zeros, the id 16 to 64
//   letters and digits. The object itself is "/tzeshm.<name>", so a name can reach no other object.
// - The object's name exists only until the session attaches: SHM_server_init removes it once it is mapped, so
//   whichever end goes first, nothing stays behind. The memory goes with the last mapping.
// - Binding: anyone on the host can list the names, so a name proves nothing. The client puts a random secret
//   inside the object (which only its user can read) and gives it, with the name, to its listener alone; a
//   session attaches only when the secret it was handed is the one inside, and an object it refuses keeps its
//   name for the session of its own client.
// - Each ring has one writer and one reader; waits are futexes in the object, timed, so an end notices its
//   peer's death (its process id) as well as its orderly close.
#pragma once

#include <stddef.h>

struct TZ_ERRLOG;
struct TZ_CHANNEL;

extern "C" {

struct TZ_SHM;  // opaque: one mapping of a channel object; SHM_free

enum {
  SHM_MAX_SLOTS = 16,
  SHM_NAME_MAX = 80,  // bytes of a name with its terminator
  SHM_SECRET_BYTES = 32,
  SHM_SECRET_HEX = 64,  // lower-case hex digits of a secret's text, terminator not counted
};

// 1 when name has the form of a channel name, else 0 (also for null).
int SHM_name_valid(const char* name);

// 1 when text has the form of a secret's text (SHM_SECRET_HEX lower-case hex digits, nothing more), else 0.
int SHM_secret_valid(const char* text);

// The slot index a channel name carries (the number before its last "_"), -1 for a name of the wrong form.
int SHM_name_slot(const char* name);

// Client end: creates a new object of `slots` slots (1..SHM_MAX_SLOTS) with mode 0600 under a random name for
// slot index `slot` (exclusive create: an existing object is never reused), maps it, writes a fresh random secret
// into its header and the caller's process id into every slot. name receives the name (name_cap >=
// SHM_NAME_MAX), secret the secret's text (secret_cap > SHM_SECRET_HEX), which the client gives only to its
// listener. *shm owns the mapping and the name: SHM_free removes the name when the session has not. 0, -66, -10,
// -999.
int SHM_client_create(int slots, int slot, char* name, size_t name_cap, char* secret, size_t secret_cap,
                      TZ_SHM** shm);

// Session end: checks the name's and the secret's form, opens the object without creating it, checks that it is a
// regular object of this effective user with mode 0600 and the size its header gives, maps it, checks that the
// secret inside is `secret` (in the same time wherever they differ) and only then removes its name. *shm
// receives the mapping (null on failure; a refused object keeps its name). 0, -66, -25 (also another secret),
// -10, -999.
int SHM_server_init(TZ_SHM** shm, const char* name, const char* secret, TZ_ERRLOG* errlog);

// Drops the caller's hold on the mapping (channels over it keep theirs); a client's handle also removes the
// name when it is still there. Null is allowed.
void SHM_free(TZ_SHM* shm);

// Attaches a channel made by CH_create(CH_KIND_SHM, ...) to slot `number` as its session end, recording this
// process as the slot's session. 0; -14 a channel of another kind or already attached; -66 no such slot, a slot
// another session took, or a slot without a client.
int CH_reset_shared_chanl_io(TZ_SHM* shm, TZ_CHANNEL* ch, int number);

// The client end of slot `slot` (release CH_CLIENT). peer_pid is the session's process id (0: taken from the
// slot once the session has attached). Null on no memory, a slot out of range or a slot whose client end is
// taken.
TZ_CHANNEL* CH_SHM_create_client(TZ_SHM* shm, int slot, int peer_pid, TZ_ERRLOG* errlog);

// Bounds each wait of a shared-memory end for data or room to ms milliseconds (0: wait as long as the peer
// lives), as a socket's receive time-out does; a wait that runs out fails the read or write (-10, ETIMEDOUT).
// 0; -66 for a channel that is not an attached shared-memory end or a negative ms.
int CH_SHM_set_timeout(TZ_CHANNEL* ch, int ms);

}  // extern "C"

// subprograms.h: the child-process manager the listener uses to start, watch and stop session processes.
// Exported by libstorelink; the session server itself uses only SubPrograms_OnStop and SubPrograms_ThreadExit.
//
// Shared rules of this header:
// - One manager per process. State is process-wide; SubPrograms_Initialize must run before any start.
// - SIGCHLD and SIGUSR1 belong to the manager: they stay blocked in every thread (the initialising thread and
//   the threads it creates later; other threads call SubPrograms_SaveDeathHandling) and are taken by the
//   manager's death thread, which reaps ended children and reports them to the death handler.
// - The FIFO folder is private to the listener's user: it is made with mode 0700 when missing, and an existing
//   one must be a real folder owned by the caller's effective user without any group or other rights.
//   The FIFOs in it are made with mode 0600.
// - FIFO names: folder + "tze_client_to_server_FIFO_<instance>_<pair>" and
//   folder + "tze_server_to_client_FIFO_<instance>_<pair>", pair 0 or 1 (0 to pairs - 1 after
//   SubPrograms_InitializePairs). A pair serves one start-up at a time.
#pragma once

// The most pairs one manager makes.
#define SUBPROGRAMS_MAX_PAIRS 256

#include <string>

extern "C" {

// Called by the death thread with the process id and the wait status of each ended child.
// Runs with the manager's command mutex held: it must not call SubPrograms_DeathHandling.
typedef void (*SubPrograms_DeathHandler)(int pid, int status);
// Called before the process exits on SIGTERM (or SIGINT) once SubPrograms_OnStop installed it. It runs in
// the signal handler, so it may do only async-signal-safe work (close, shutdown); the process then _exits.
typedef void (*SubPrograms_StopFunction)(void);

// Builds the four FIFOs of the two pairs in directory for instance, stores death_handler, blocks SIGCHLD and
// SIGUSR1 in the calling thread and starts the death thread with death handling on.
// Returns 0, or -1 when the folder is not private, a name does not fit 512 bytes, a FIFO cannot be made or the
// thread cannot be started (nothing is left behind then). A manager that is already running is ended first.
int SubPrograms_Initialize(const char* directory, const char* instance, SubPrograms_DeathHandler death_handler);

// As SubPrograms_Initialize with pairs FIFO pairs (2 to SUBPROGRAMS_MAX_PAIRS; -1 otherwise), for a starter that
// runs more start-ups side by side than two: each holds a pair from the start until its session has taken the
// last word on it, so two pairs would make the others wait for the whole of a session's database open.
int SubPrograms_InitializePairs(const char* directory, const char* instance, SubPrograms_DeathHandler death_handler,
                                int pairs);

// Opens the FIFOs of pair (0 or 1, or below the pairs made) and starts program (searched in PATH) with the
// arguments: program, then argc strings of argv in order (an entry that is the very same pointer as the entry
// stored just before it is dropped and not counted, so argv must hold argc entries after such repeats; a null
// entry ends the list early), then this process's id in decimal, the client-to-server and the server-to-client FIFO name.
// *read_fd: the client-to-server FIFO, *write_fd: the server-to-client FIFO; both close-on-exec, owned by
// the caller. unused1 and unused2 are accepted and disregarded.
// Returns the child's process id; -1 when not initialised, pair is out of range, a FIFO cannot be opened or
// the fork fails; -12 when the argument vector cannot be allocated. A failure leaves no descriptor open.
// The child starts with an empty signal mask; when the program cannot be executed it prints "execvp" with
// the system error and ends with status 1.
int SubPrograms_StartProgram(void* unused1, int pair, const char* program, int* read_fd, int* write_fd,
                             void* unused2, int argc, char** argv);

// As SubPrograms_StartProgram, with envp (null-terminated "NAME=value" texts, built by the caller) as the
// child's whole environment instead of this process's; the program is still searched in this process's
// PATH. -1 also for a null envp.
int SubPrograms_StartProgramWithEnvironment(int pair, const char* program, int* read_fd, int* write_fd, int argc,
                                            char** argv, char* const* envp);

// As SubPrograms_StartProgram for the session program home + "/bin/sessiond", run as user (UTF-16 name):
// the child takes the user's supplementary groups, group id and user id (each checked), sets
// "LD_LIBRARY_PATH=<home>/lib:/usr/lib", keeps the rest of this process's environment except libpq's
// PG* variables, and executes the program. A user that cannot be looked up, or a change of identity that
// fails, ends the child with status 1 without a message.
// Requires: the process runs as the super-user (or may become it) for the change of identity to succeed.
int SubPrograms_StartProgramAsUser(void* unused1, int pair, const char* home, int* read_fd, int* write_fd,
                                   const char16_t* user, void* unused2, void* unused3, int argc, char** argv);

// A user other sessions may run as, gathered before any fork (after it the child makes only async-signal-safe
// calls): its user and group ids and every group it belongs to, as initgroups would set them.
typedef struct SubPrograms_User {
  unsigned int uid;
  unsigned int gid;
  int group_count;
  unsigned int* groups;  // malloc'ed (never null after a lookup); SubPrograms_FreeUser frees it
} SubPrograms_User;

// Looks up the operating-system user `name` (8-bit). 0, or -1 when there is no such user or the lookup fails
// (*out then holds nothing to free).
int SubPrograms_LookUpUser(const char* name, SubPrograms_User* out);
// Frees what a lookup filled; null does nothing.
void SubPrograms_FreeUser(SubPrograms_User* who);

// Starts program as user `who` on two local channels of its own instead of a FIFO pair, so that a session of
// another user needs no access to the listener's private FIFOs and holds nothing another start-up uses. The
// arguments are those of SubPrograms_StartProgram except the last two, "fd:<n>" (the channel to this process)
// and "fd:<m>" (the channel from it). The child inherits those two channels and the descriptors of `keep`
// (keep_count entries, -1 entries skipped: a client socket, say); every other descriptor is closed on exec. Its
// standard input and output read and write /dev/null, and its standard error is stderr_fd (a pipe whose reader
// is this process, say; above 2) or /dev/null for -1: nothing of this process's standard streams reaches it. It
// takes who's groups, group id and user id, checks that it cannot become root again, and executes program (found as
// SubPrograms_StartProgram finds it) with envp as its whole environment.
// *read_fd: this side of the channel from the child, *write_fd: this side of the channel to it; both
// close-on-exec, owned by the caller. Returns the child's process id; -1 when the manager does not run, who is
// the super-user (uid 0), stderr_fd is 0, 1 or 2, a channel cannot be made or the fork fails (nothing is left open
// then); -12 when the
// argument vector cannot be allocated. A child whose change of identity fails ends with status 1 without a
// message; one whose program cannot be executed prints "execvp" with the system error and ends with status 1.
// Requires: the process runs as the super-user.
int SubPrograms_StartProgramAsUserOnChannels(const SubPrograms_User* who, const char* program, int argc, char** argv,
                                             char* const* envp, const int* keep, int keep_count, int stderr_fd,
                                             int* read_fd, int* write_fd);

// Spare programs: a program started ahead of need, exec'd and loaded, that waits for the start it will serve.
// It is started as `program SUBPROGRAMS_SPARE_OPTION <n>`, n being its end of a socket pair private to the two
// processes; SubPrograms_HandOver later sends it the very argument vector SubPrograms_StartProgram would have
// given it (and, in I/O mode 1, the client's socket), and the program's main takes them with
// SubPrograms_TakeHandOver before it goes on as if started with them.
#define SUBPROGRAMS_SPARE_OPTION "--spare"

// Starts program as a spare with envp (null-terminated "NAME=value" texts) as its whole environment. *channel:
// this process's end of the pair (close-on-exec, so no other child inherits it), owned by the caller; the child
// gets the other end as its only added descriptor.
// Returns the child's process id; -1 when not initialised, envp is null, the pair cannot be made or the fork
// fails (nothing is left open then). The child is reaped and reported like any other.
// Requires: no other thread of this process lets a descriptor lose close-on-exec while this runs (the child
// would keep it).
int SubPrograms_StartSpare(const char* program, char* const* envp, int* channel);

// Hands the spare pid, reached through channel, the start of program as SubPrograms_StartProgram would run it:
// opens the FIFOs of pair, sends the same argument vector (program, argc entries of argv with repeats dropped,
// this process's id, the two FIFO names) and socket as a passed descriptor (none when socket < 0), then waits at
// most wait_ms for the spare's receipt. *read_fd, *write_fd: as SubPrograms_StartProgram. *child_socket: the
// number the socket has in the spare, -1 when none was passed. channel stays the caller's to close.
// Returns 0; -1 when not initialised, pair is out of range, a FIFO cannot be opened, the vector is too long for
// one message, or the spare is gone, answers with another process id or does not answer in time (no
// descriptor is left open then); -12 when the argument vector cannot be allocated.
int SubPrograms_HandOver(int channel, int pid, int pair, const char* program, int* read_fd, int* write_fd, int argc,
                         char** argv, int socket, int wait_ms, int* child_socket);

// For a program's main. When *argc and *argv are a spare's (SUBPROGRAMS_SPARE_OPTION and the channel's
// descriptor number), waits for the hand-over, answers the receipt, closes the channel and replaces *argc and
// *argv with the arguments handed over (kept for the life of the process); a passed socket stays open, its
// number told to the starter. Otherwise changes nothing.
// Returns 0 when the program goes on; -1 when it should end: the starter closed the channel (it stopped, or
// ended the spare) or sent what is not a hand-over from the parent process.
int SubPrograms_TakeHandOver(int* argc, char*** argv);
// As SubPrograms_TakeHandOver, but the channel stays open for SubPrograms_OfferAgain: *channel receives it (-1
// when there was no hand-over or it failed). The program owns it from there.
int SubPrograms_TakeHandOverKeeping(int* argc, char*** argv, int* channel);
// A program whose client ended offers, on the channel its hand-over came by, to serve another (a packet naming
// `database`, under 256 bytes, that the starter reads with SubPrograms_ReadOffer), then waits there for the next
// hand-over as a spare does. Returns 0 with *argc and *argv replaced by the new arguments; -1 when the starter
// closed the channel (it does not want the program again) or sent another thing. The channel stays open.
int SubPrograms_OfferAgain(int channel, const char* database, int* argc, char*** argv);
// The starter's read of an offer on a kept channel of pid, without waiting: 1 for an offer (its database in
// *database), 0 when nothing waits, -1 when the channel ended or carried another thing.
int SubPrograms_ReadOffer(int channel, int pid, std::string* database);

// Templates: a program started once, exec'd and loaded like a spare, that makes each spare by forking itself
// instead of the spare loading the program anew. It is started as `program SUBPROGRAMS_TEMPLATE_OPTION <n>`, n
// being its end of a socket pair private to the two processes. The spares it makes are the starter's children
// (reaped and reported like any other, signalled by their process ids) and take their hand-over as any spare.
// Requires: the starter is a child subreaper (prctl PR_SET_CHILD_SUBREAPER), so that it adopts them.
#define SUBPROGRAMS_TEMPLATE_OPTION "--template"

// As SubPrograms_StartSpare, for a template.
int SubPrograms_StartTemplate(const char* program, char* const* envp, int* channel);

// Asks the template reached through template_channel for a spare and waits at most wait_ms for its answer.
// Returns the spare's process id with *channel, this process's end of the spare's pair (close-on-exec, owned by
// the caller, used as SubPrograms_StartSpare's); -1 when the request cannot be sent, the template is gone, does
// not answer in time or could not make one (nothing is left open then). After -1 a late answer may still come:
// the template is to be ended, not asked again.
int SubPrograms_SpareFromTemplate(int template_channel, int wait_ms, int* channel);

// For a program's main, before SubPrograms_TakeHandOver. When *argc and *argv are a template's
// (SUBPROGRAMS_TEMPLATE_OPTION and the channel's descriptor number), serves the starter's requests until it
// closes the channel and returns -1 then (the program ends); in each spare it makes, returns 0 with *argc and
// *argv replaced by a spare's (its channel's number), so that SubPrograms_TakeHandOver goes on as in a spare.
// The template runs nothing but this loop: whatever the program did before the call is what every spare
// shares, so it must open nothing that belongs to a client. Otherwise changes nothing and returns 0.
int SubPrograms_ServeTemplate(int* argc, char*** argv);

// Sends SIGTERM to pid. Returns 0, or -3 when the signal cannot be sent.
int SubPrograms_StopProgram(int pid);
// Sends SIGKILL to pid. Returns 0, or -3 when the signal cannot be sent.
int SubPrograms_TerminateProgram(int pid);
// Returns 1 when signal 0 reaches pid, else 0 (an ended and reaped child answers 0).
int SubPrograms_ProgramAlive(int pid);

// flag non-zero: children that ended while handling was off are reaped and reported now, then handling is on;
// flag zero: handling is off (ended children wait unreaped). Returns 0.
// Requires: not called from within the death handler.
int SubPrograms_DeathHandling(int flag);

// Blocks SIGCHLD and SIGUSR1 in the calling thread (its previous mask is saved by the manager) and, when the
// manager runs, wakes the death thread. Every listener thread that was not created by the initialising thread
// calls this. Returns 0.
int SubPrograms_SaveDeathHandling(void);

// Removes the four FIFOs, ends the death thread and keeps SIGCHLD and SIGUSR1 blocked in the calling thread.
// Returns 0 (also when the manager does not run, touching nothing). May be called from the death handler.
int SubPrograms_End(void);

// Stores stop and routes SIGTERM, and SIGINT unless it is ignored, to a routine that calls stop (when not
// null) and exits the process with status 0. Returns 0.
int SubPrograms_OnStop(SubPrograms_StopFunction stop);

// flag zero blocks SIGTERM in the calling thread, non-zero unblocks it. Returns flag.
int SubPrograms_StopHandling(int flag);

// Ends the calling thread with value (direct-connect mode). Does not return.
void SubPrograms_ThreadExit(int value);
}

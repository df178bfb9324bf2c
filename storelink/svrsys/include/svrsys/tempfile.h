// tempfile.h: the session's temporary folder and the uniquely named files it spools large values into.
// The folder and the error cell are kept per thread (a session's thread), set at its start; a thread that set none
// spools into the system's temporary folder. A task that takes a turn on another's thread (a plug-in's loop-back)
// sets its own for the turn and puts the thread's back after it.
#pragma once

extern "C" {

// A thread's temporary folder and error cell, as saved for a turn of another task.
struct TemporaryFilesState {
  char folder[1024];
  int* ecode;
};
void save_temporary_files(TemporaryFilesState* state);
void restore_temporary_files(const TemporaryFilesState* state);

// Stores folder (UTF-16, converted to UTF-8, at most 1023 bytes) as the calling thread's temporary folder and
// ecode as the cell that receives the system error number of a failed create (may be null).
// Returns 0, or -59 when folder is null or does not fit (the folder is then left unset).
int initialize_temporary_files(const char16_t* folder, int* ecode);

// Creates a new file "tze" + six random characters in the temporary folder, exclusively (an existing name,
// a symbolic link included, is never opened), mode 0600, opened read-write and close-on-exec.
// *path: malloc'ed path, owned by the caller until cleanup_temporary_file; *fd: the open descriptor.
// Returns 0, or -59 with the system error number in the cell; then *path is null, *fd is -1 and no file is left.
int open_temporary_file(char** path, int* fd);

// Closes fd (when >= 0); with a path, also removes the file and frees path. Returns 0.
int cleanup_temporary_file(char* path, int fd);
}

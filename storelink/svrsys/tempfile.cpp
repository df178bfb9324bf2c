// tempfile.cpp: exclusive creation of the session's temporary spool files in its temporary folder.
// mkstemp replaces a guessed free name plus a truncating open, which a planted link could redirect.

#include "svrsys/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Per thread: sessions of a direct-connect process run on threads of one process, each with its own folder and
// its own record for the error number.
thread_local char Tmppath[sizeof(TemporaryFilesState::folder)];
thread_local int* Ext_ecode = nullptr;

void set_ecode(int err) {
  if (Ext_ecode) *Ext_ecode = err;
}

}  // namespace

extern "C" {

int initialize_temporary_files(const char16_t* folder, int* ecode) {
  Ext_ecode = ecode;
  if (!folder || TZS_wstr_to_utf8(Tmppath, sizeof Tmppath, folder) != 0) {
    Tmppath[0] = '\0';
    return TZE_TEMP_IO_ERROR;
  }
  return 0;
}

void save_temporary_files(TemporaryFilesState* state) {
  std::memcpy(state->folder, Tmppath, sizeof state->folder);
  state->ecode = Ext_ecode;
}

void restore_temporary_files(const TemporaryFilesState* state) {
  std::memcpy(Tmppath, state->folder, sizeof Tmppath);
  Ext_ecode = state->ecode;
}

int open_temporary_file(char** path, int* fd) {
  if (!path || !fd) return TZE_TEMP_IO_ERROR;
  *path = nullptr;
  *fd = -1;
  // Without a folder the system's temporary folder is used, as the system's name routine would.
  const char* folder = Tmppath[0] ? Tmppath : P_tmpdir;
  size_t size = strlen(folder) + sizeof "/tzeXXXXXX";
  char* name = static_cast<char*>(malloc(size));
  if (!name) {
    set_ecode(ENOMEM);
    return TZE_TEMP_IO_ERROR;
  }
  if (TZS_pathcat(name, size, folder, "tzeXXXXXX") != 0) {
    free(name);
    set_ecode(ENAMETOOLONG);
    return TZE_TEMP_IO_ERROR;
  }
  int opened = mkostemp(name, O_CLOEXEC);
  if (opened < 0) {
    int err = errno;
    set_ecode(err);
    perror("OPEN");
    free(name);
    return TZE_TEMP_IO_ERROR;
  }
  *path = name;
  *fd = opened;
  return 0;
}

int cleanup_temporary_file(char* path, int fd) {
  if (fd >= 0) close(fd);
  if (path) {
    unlink(path);
    free(path);
  }
  return 0;
}
}

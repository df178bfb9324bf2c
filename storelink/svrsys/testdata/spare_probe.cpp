// spare_probe.cpp: a spare program for the child-process manager's tests. It takes the hand-over as the session
// program does, sends the arguments it was handed back over the client-to-server FIFO (one a line, then "."),
// reads "<socket> <status>" from the server-to-client FIFO, writes "hello" on that socket (unless it is -1) and
// ends with that status. A refused hand-over ends it with status 9. Started as a template, it forks such spares.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "svrsys/subprograms.h"

int main(int argc, char** argv) {
  if (SubPrograms_ServeTemplate(&argc, &argv) != 0) return 0;
  if (SubPrograms_TakeHandOver(&argc, &argv) != 0) return 9;
  if (argc < 3) return 8;
  FILE* to_starter = fopen(argv[argc - 2], "w");
  FILE* from_starter = fopen(argv[argc - 1], "r");
  if (!to_starter || !from_starter) return 7;
  for (int i = 0; i < argc; ++i) fprintf(to_starter, "%s\n", argv[i]);
  fprintf(to_starter, ".\n");
  fflush(to_starter);
  int socket = -1, status = 6;
  if (fscanf(from_starter, "%d %d", &socket, &status) != 2) return 6;
  if (socket >= 0 && write(socket, "hello", 5) != 5) return 5;
  return status;
}

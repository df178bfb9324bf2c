// reference_settings.h: the server settings a benchmark's libpq reference runs under, each printed beside the
// other: the server's defaults, and the settings of the engine's own session connections (no JIT compilation, no
// parallel workers) made explicit.
#pragma once

#include <libpq-fe.h>

#include <cstdio>

namespace bench_settings {

struct Setting {
  const char* name;  // as printed
  const char* sql;   // what puts it in force on a connection
};

inline constexpr Setting kSettings[] = {
    {"server defaults", "RESET jit; RESET max_parallel_workers_per_gather"},
    {"jit=off, max_parallel_workers_per_gather=0", "SET jit = off; SET max_parallel_workers_per_gather = 0"},
};
inline constexpr int kCount = int(sizeof kSettings / sizeof kSettings[0]);

// Puts setting `which` in force on pg; false (with the server's message on stderr) when it could not.
inline bool apply(PGconn* pg, int which) {
  PGresult* r = PQexec(pg, kSettings[which].sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "reference settings (%s): %s", kSettings[which].name, PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

}  // namespace bench_settings

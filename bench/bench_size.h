// bench_size.h: the sizes of a benchmark's inputs. `scripts/bench --tiny` (which CI runs as a test) sets
// PELMAR_BENCH_TINY=1: every benchmark then runs once on inputs small enough for a sanitizer build, so that one
// that can no longer run fails there rather than in a later reader's hands. Its figures then mean nothing.
#pragma once

#include <cstdlib>
#include <cstring>

namespace bench_size {

// True when the run is the tiny one.
inline bool tiny() {
  const char* v = std::getenv("PELMAR_BENCH_TINY");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

// `full` in a measuring run, `small` in the tiny one.
inline int pick(int full, int small) { return tiny() ? small : full; }

}  // namespace bench_size

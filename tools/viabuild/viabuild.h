// viabuild.h: writes a street-network data file (vialib's format) from a table of street segments in PostgreSQL:
// one line per part of each row's line geometry, in the coordinates of EPSG:4326.
#pragma once

#include <string>

namespace viabuild {

// Runs the program with its command line (argv[0] the program's name); messages and progress go to err.
// 0 done, 1 the work failed (what and where printed), 2 a command line it cannot read.
int run(int argc, char** argv, std::string* err);

}  // namespace viabuild

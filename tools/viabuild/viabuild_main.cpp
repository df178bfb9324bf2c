// viabuild: writes a street-network data file from a table of street segments (see viabuild --help).
#include <cstdio>
#include <string>

#include "viabuild.h"

int main(int argc, char** argv) {
  std::string err;
  int rc = viabuild::run(argc, argv, &err);
  std::fputs(err.c_str(), stderr);
  return rc;
}

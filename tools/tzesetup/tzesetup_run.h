// tzesetup_run.h: runs the tzesetup program for the tests with arguments and environment settings of their
// own, and gives back its exit status and everything it wrote.
#pragma once

#include <string>
#include <vector>

#include "build_paths.h"
#include "test_program.h"

using TzesetupResult = pelmar::testing::ProgramRun;

// env: settings applied in the child before exec ("NAME=value", or "NAME=" alone to remove NAME).
inline TzesetupResult run_tzesetup(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return pelmar::testing::run_program(TZESETUP_PROGRAM, args, env);
}

// Runs a Python tool of the tests (an oracle, or a module of the emulators in testing/) once over
// a list of input lines and gives its output lines: one process for many questions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

// args follow /usr/bin/python3 on a shell line (a script's path, or "-m package.module"); the
// modules of testing/ are importable.
inline std::vector<std::string> RunPython(const std::string& args, const std::vector<std::string>& lines) {
  test_support::TempDir dir("rux-py");
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
  }
  const std::string cmd =
      std::string("PYTHONPATH=") + TESTING_DIR + " /usr/bin/python3 " + args + " < " + in + " > " + out;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) answers.push_back(line);
  return answers;
}

// What the tests' drivers share: their records, one line each on standard output, whole from any
// thread, the runtime's log among them as "log <level letter> <tag>: <text>", and a loop over
// commands of words, one a line on standard input.
#pragma once

#include <stdio.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/rux_log.h"

inline void Print(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard<std::mutex> guard(out_mutex);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// Routes the runtime's log to the records. With one_line, a line break in a text is written "\n",
// so that a text that holds one stays one record.
inline void PrintRuntimeLog(bool one_line = false) {
  if (!one_line) {
    rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
      Print(std::string("log ") + rux::log::LevelLetter(level) + " " + tag + ": " + text);
    });
    return;
  }
  rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
    std::string escaped;
    for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    Print(std::string("log ") + rux::log::LevelLetter(level) + " " + tag + ": " + escaped);
  });
}

// Runs each command line, split into words, through run and prints its answer (a JSON value),
// until "quit" or the end of the input; blank lines are passed over.
template <class Run>
void ServeCommandLines(Run run) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    Print(run(words).dump());
  }
}

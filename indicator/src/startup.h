// Start-up helpers of the program entry: the command line, daemon mode and the pid-file lock.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>

struct options {
    bool daemon = false;
    bool debug = false;
    bool silent = false;
    std::string problem;  // what was wrong with a command line that gave PARSE_USAGE
};

enum parse_result { PARSE_OK, PARSE_HELP, PARSE_USAGE, PARSE_VERSION };

parse_result parse_options(int argc, char **argv, options &out);
// The usage text; -h prints it on standard output, a wrong option on standard error.
void print_usage(const char *program, FILE *out);

enum pid_lock_result { PID_LOCK_TAKEN = 0, PID_LOCK_HELD_ELSEWHERE = 1, PID_LOCK_FAILED = 2 };

// Takes a non-blocking write lock on the whole pid file and writes the process id (decimal,
// one NUL byte) into it; the descriptor stays open for the life of the process. The file is
// opened without following a symbolic link and refused unless it is a regular file, so nothing
// planted at the path is truncated or written. When another process holds the lock, *holder is
// its process id (0 when the system cannot tell).
pid_lock_result take_pid_lock(const std::string &path, pid_t *holder = nullptr);

// Forks twice into a new session, closes every descriptor above 2, points 0 to 2 at /dev/null,
// changes to dir and clears the file-creation mask. Only the grandchild returns.
void become_daemon(const std::string &dir);

// The directory and base name of the running program ("/proc/self/exe" cut at the last "/").
std::string self_directory();
std::string base_name(const char *path);

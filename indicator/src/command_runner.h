// The one way the controller runs another program: an argument vector, never a shell line.
#pragma once

#include <string>
#include <vector>

class command_runner {
public:
    virtual ~command_runner() = default;
    // wait: run to its end and return its exit status (-1 when it could not run). Without wait the
    // program is started in the background and left alone (it never becomes a zombie); returns 0
    // when it was started.
    virtual int run(const std::vector<std::string> &argv, bool wait) = 0;
};

// fork and exec (the program is looked up on PATH when it has no slash).
command_runner &process_runner();

// A recording "pkill" first on PATH: every call appends its arguments as one line to a file, and
// nothing is killed. Test programs also run in a PID namespace of their own (nsrun --pid).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace brivel_test {

inline const std::string &KillRecord()
{
    static const std::string record = [] {
        const std::string dir = "/tmp/brivel-stub-bin";
        mkdir(dir.c_str(), 0755);
        const std::string path = dir + "/pkill";
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << dir << "/calls\n";
        chmod(path.c_str(), 0755);
        std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (dir + ":" + old).c_str(), 1);
        return dir + "/calls";
    }();
    return record;
}

// The recorded calls, one line each.
inline std::string KillCalls()
{
    std::ifstream in(KillRecord());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void ClearKillCalls() { std::ofstream(KillRecord(), std::ios::trunc); }

}  // namespace brivel_test

#include "command_runner.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logger.h"

namespace {

class fork_runner : public command_runner {
public:
    int run(const std::vector<std::string> &argv, bool wait) override
    {
        if (argv.empty()) return -1;
        // Built before the fork: the child of a threaded process must not allocate.
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            log(LOG_ERROR, "can't start %s: %s", argv[0].c_str(), strerror(errno));
            return -1;
        }
        if (pid == 0) {
            if (!wait) {
                // A grandchild runs the program; this child ends at once, so the program is
                // adopted by init and never left as a zombie of the controller.
                setsid();
                pid_t grandchild = fork();
                if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        if (!wait) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

command_runner &process_runner()
{
    static fork_runner the;
    return the;
}

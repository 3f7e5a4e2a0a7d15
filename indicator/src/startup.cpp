/*
 * Turns the command line into flags, detaches the process from its terminal, keeps a second
 * instance out and finds the program's own directory. The functions share no state, but their
 * order matters. become_daemon() closes the descriptors above 2 and carries on in a new process,
 * while the lock from take_pid_lock() belongs to the process that took it and ends when its
 * descriptor is closed. The lock therefore has to be taken after the forks, which also puts the
 * lasting process id into the file.
 */
#include "startup.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "logger.h"

parse_result parse_options(int argc, char **argv, options &out)
{
    static const struct option longs[] = {
        {"help", no_argument, nullptr, 'h'},
        {"daemon", no_argument, nullptr, 'b'},
        {"debug", no_argument, nullptr, 'd'},
        {"silent", no_argument, nullptr, 's'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in a global, so it is set back for a repeated call; opterr 0
    // leaves the reporting to out.problem.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "bdhsV", longs, nullptr)) != -1) {
        switch (c) {
        case 'b': out.daemon = true; break;
        case 'd': out.debug = true; break;
        case 's': out.silent = true; break;
        // Help and version end the scan at once: "-d -h -x" sets out.debug, returns PARSE_HELP and
        // does not get as far as -x.
        case 'h': return PARSE_HELP;
        case 'V': return PARSE_VERSION;
        default:
            // a short option is named by optopt; an unknown long one is the word just read
            out.problem = optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                                 : std::string("unknown option '") + argv[optind - 1] + "'";
            return PARSE_USAGE;
        }
    }
    if (optind < argc) {  // no option takes a value
        out.problem = std::string("unexpected argument '") + argv[optind] + "'";
        return PARSE_USAGE;
    }
    return PARSE_OK;
}

void print_usage(const char *program, FILE *out)
{
    fprintf(out, "Usage: %s\n", program);
    fprintf(out, "  Arguments:\n");
    fprintf(out, "    -h --help           print this help.\n");
    fprintf(out, "    -b --daemon\t\t\trun as daemon.\n");
    fprintf(out, "    -d --debug          debug mode.\n");
    fprintf(out, "    -s --silent         silent mode.\n");
    fprintf(out, "    -V --version        print the version.\n");
    fflush(out);
}

pid_lock_result take_pid_lock(const std::string &path, pid_t *holder)
{
    // O_TRUNC is left out on purpose: until the lock is won, the file may hold the id of a running
    // process, which the loser must not wipe.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        log(LOG_ERROR, "can't open pid file %s: %s", path.c_str(), strerror(errno));
        return PID_LOCK_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        log(LOG_ERROR, "pid file %s is not a regular file", path.c_str());
        close(fd);
        return PID_LOCK_FAILED;
    }
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lk) < 0) {
        // close() and log() may change errno, so the cause is saved before either runs.
        int err = errno;
        if (err == EAGAIN || err == EACCES) {
            struct flock who = {};
            who.l_type = F_WRLCK;
            who.l_whence = SEEK_SET;
            // The holder may let go between the two fcntl calls; F_GETLK then answers F_UNLCK and
            // *holder becomes 0.
            if (holder) *holder = fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK ? who.l_pid : 0;
            close(fd);
            return PID_LOCK_HELD_ELSEWHERE;
        }
        close(fd);
        log(LOG_ERROR, "can't lock pid file %s: %s", path.c_str(), strerror(err));
        return PID_LOCK_FAILED;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // The NUL is counted: id 1234 gives n = 4 and must write 5 bytes, and a short write is a
    // failure. Truncating first drops the tail of a longer old id.
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, static_cast<size_t>(n) + 1, 0) != n + 1) {
        log(LOG_ERROR, "can't write pid file %s: %s", path.c_str(), strerror(errno));
        close(fd);
        return PID_LOCK_FAILED;
    }
    return PID_LOCK_TAKEN;  // the descriptor stays open: it holds the lock
}

void become_daemon(const std::string &dir)
{
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) exit(0);
    // setsid() needs a caller that leads no process group, which the first fork provides. The
    // second fork leaves a process that does not lead the session, so opening a terminal cannot
    // make it the controlling one.
    setsid();
    pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) exit(0);
    if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < max && fd < 65536; fd++) close(static_cast<int>(fd));
    }
    // 0 to 2 stay taken (by /dev/null), so no later open can land on them.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
        // If one of 0 to 2 was closed on entry, null may itself be that number and has to stay
        // open.
        if (null > 2) close(null);
    } else {
        for (int fd = 0; fd <= 2; fd++) close(fd);
    }
    if (chdir(dir.c_str()) < 0) {
        // stays in the current directory; nothing relies on the working directory
    }
    umask(0);
}

std::string self_directory()
{
    char path[PATH_MAX];
    // readlink() adds no NUL, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "/";
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash) return "/";
    // A program directly under the root, "/prog", gives "/" instead of an empty string;
    // "/opt/app/prog" gives "/opt/app".
    if (slash == path) return "/";
    *slash = '\0';
    return path;
}

std::string base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

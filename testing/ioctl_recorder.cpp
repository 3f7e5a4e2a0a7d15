// ioctl_recorder RECORD_FILE PROGRAM [ARGS...]
//
// Runs PROGRAM under a seccomp user-notification filter that matches only ioctl calls with the
// board's LED and buzzer request numbers (0x1510-0x1513, 0x1600). A supervisor process answers
// each such call with success, without it reaching the kernel, after reading the argument from the
// caller's memory; it appends one line per call to RECORD_FILE:
//   <CLOCK_MONOTONIC ns> <device path> 0x<request> <value>
// with the value in decimal for the LED requests (32-bit switch, 16-bit channels) and as
// "0x<w0>,0x<w1>,0x<w2>" for the buzzer's three words. Every other system call runs natively.
//
// PROGRAM keeps this process's id (the supervisor is a forked child), so signals and the exit
// status reach the program as if it had been started directly. The supervisor ends when the
// program (and everything it started) has gone.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const uint32_t REQUESTS[] = {0x1510, 0x1511, 0x1512, 0x1513, 0x1600};

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "ioctl_recorder: %s: %s\n", what, strerror(errno));
    _exit(127);
}

int install_filter()
{
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The request is the low word of the second argument (the kernel takes it as 32 bits).
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
    const size_t n = sizeof REQUESTS / sizeof REQUESTS[0];
    for (size_t i = 0; i < n; i++)
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, REQUESTS[i], static_cast<uint8_t>(n - i), 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) die("no_new_privs");
    long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (fd < 0) die("seccomp");
    return static_cast<int>(fd);
}

void send_fd(int sock, int fd)
{
    char byte = 'f';
    iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, 0) != 1) die("sendmsg");
}

int recv_fd(int sock)
{
    char byte;
    iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, 0) != 1) die("recvmsg");
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) die("no descriptor");
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

std::string device_of(pid_t pid, uint64_t fd)
{
    char link[64], path[256];
    snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid), static_cast<unsigned long long>(fd));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return "?";
    path[n] = '\0';
    return path;
}

bool read_memory(pid_t pid, uint64_t address, void *out, size_t length)
{
    iovec local = {out, length};
    iovec remote = {reinterpret_cast<void *>(address), length};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

std::string value_of(pid_t pid, uint32_t request, uint64_t address)
{
    char text[64];
    if (request == 0x1600) {
        uint32_t w[3];
        if (!read_memory(pid, address, w, sizeof w)) return "?";
        snprintf(text, sizeof text, "0x%x,0x%x,0x%x", w[0], w[1], w[2]);
    } else if (request == 0x1510) {
        int32_t v;
        if (!read_memory(pid, address, &v, sizeof v)) return "?";
        snprintf(text, sizeof text, "%d", v);
    } else {
        uint16_t v;
        if (!read_memory(pid, address, &v, sizeof v)) return "?";
        snprintf(text, sizeof text, "%u", v);
    }
    return text;
}

[[noreturn]] void supervise(int listener, int record)
{
    seccomp_notif_sizes sizes = {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) < 0) die("notif sizes");
    std::vector<char> req_buf(sizes.seccomp_notif > sizeof(seccomp_notif) ? sizes.seccomp_notif : sizeof(seccomp_notif));
    std::vector<char> resp_buf(sizes.seccomp_notif_resp > sizeof(seccomp_notif_resp) ? sizes.seccomp_notif_resp
                                                                                     : sizeof(seccomp_notif_resp));
    for (;;) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (p.revents & POLLIN) {
            auto *req = reinterpret_cast<seccomp_notif *>(req_buf.data());
            memset(req_buf.data(), 0, req_buf.size());
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) < 0) {
                if (errno == EINTR || errno == ENOENT) continue;  // the caller went away
                die("notif recv");
            }
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint32_t request = static_cast<uint32_t>(req->data.args[1]);
            std::string device = device_of(static_cast<pid_t>(req->pid), req->data.args[0]);
            std::string value = value_of(static_cast<pid_t>(req->pid), request, req->data.args[2]);
            // Only what was read while the call was still pending counts.
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) == 0) {
                char line[512];
                int n = snprintf(line, sizeof line, "%lld %s 0x%x %s\n",
                                 static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, device.c_str(),
                                 request, value.c_str());
                if (write(record, line, static_cast<size_t>(n)) != n) die("record write");
                auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_buf.data());
                memset(resp_buf.data(), 0, resp_buf.size());
                resp->id = req->id;
                resp->val = 0;
                resp->error = 0;
                resp->flags = 0;
                if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) < 0 && errno != ENOENT) die("notif send");
            }
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: ioctl_recorder RECORD_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    int record = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) die(argv[1]);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) die("socketpair");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        // The supervisor: it must not hold the program's output open, nor take its signals.
        close(sv[0]);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        int listener = recv_fd(sv[1]);
        char ready = 'r';
        if (write(sv[1], &ready, 1) != 1) die("ready");
        close(sv[1]);
        supervise(listener, record);
    }
    close(sv[1]);
    close(record);
    int listener = install_filter();
    send_fd(sv[0], listener);
    close(listener);
    char ready;
    if (read(sv[0], &ready, 1) != 1) die("supervisor did not start");
    close(sv[0]);
    execvp(argv[2], argv + 2);
    die(argv[2]);
}

/*
 * Serves command-line requests on an abstract unix datagram socket watched by the default libev
 * loop. A readable socket leads through ioThunk to onIOEvent, which peeks at the size of the next
 * datagram, takes it with the kernel's credentials, checks the sender's uid and passes the bytes
 * to the request handler. The answer goes back as one datagram. When the name is already taken,
 * the constructor searches /proc for the holder so that the error can give its pid.
 */
#include "cli/server.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "guard.h"

namespace cli {

// The length of an abstract name is part of the name, so the closing zero byte counts: 1 + 20 + 1
// = 22. A client that leaves it out addresses a different socket.
static_assert(Server::SOCKET_NAME_SIZE == 22, "the address has 22 path bytes");

namespace {

// The pid of a process holding the command socket's abstract name (another engine), or 0: the
// socket's inode from /proc/net/unix, then the process with that socket among its open files.
long holder_of_socket_name()
{
    // /proc/net/unix prints the zero bytes of an abstract name as '@'. The string stops before the
    // closing zero byte, so the comparison below matches a prefix.
    const std::string name = "@" + std::string(Server::SOCKET_NAME + 1);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::string inode;
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::vector<std::string> fields;
        size_t at = 0;
        while (fields.size() < 8) {
            size_t start = line.find_first_not_of(' ', at);
            if (start == std::string::npos) break;
            // The eighth field runs to the end of the line because a path may contain spaces. A
            // socket without a name yields seven fields and is passed over.
            size_t end = fields.size() == 7 ? line.size() : line.find(' ', start);
            fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
            at = end;
        }
        if (fields.size() == 8 && fields[7].compare(0, name.size(), name) == 0) {
            inode = fields[6];
            break;
        }
    }
    if (inode.empty()) return 0;
    const std::string wanted = "socket:[" + inode + "]";
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (struct dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // "self" parses to 0 and a name with trailing letters leaves *end set, so what remains are
        // pid directories other than the engine's own.
        if (pid <= 0 || *end || pid == long(getpid())) continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR *dir = opendir(fds.c_str());
        // A process that has ended, or whose descriptors may not be listed, is passed over; if it
        // was the holder, the result is 0.
        if (!dir) continue;
        while (struct dirent *fd = readdir(dir)) {
            char target[64];
            // readlink writes no terminating zero, so n gives the length of the text.
            ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == wanted) {
                found = pid;
                break;
            }
        }
        closedir(dir);
        if (found) break;
    }
    closedir(proc);
    return found;
}

// "bind: <reason> (another copy is running, pid N)".
class NameTaken : public std::system_error {
public:
    NameTaken(int err, long holder)
        : std::system_error(err, std::system_category(), "bind"),
          text_(std::string(std::system_error::what()) + " (another copy is running, pid " + std::to_string(holder) +
                ")")
    {
    }
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace

Server::Server(hovo::Agent &agent, DeviceRegistry *devices) : handler_(agent, devices)
{
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, SOCKET_NAME, SOCKET_NAME_SIZE);
    // Family and name only, 2 + 22 = 24 bytes. Passing sizeof(addr) would make the zero padding
    // part of the name.
    socklen_t len = socklen_t(sizeof(addr.sun_family) + SOCKET_NAME_SIZE);
    int one = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials. onIOEvent drops datagrams
    // without them, so the server does not start if this fails.
    if (::bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
        // Saved first, since close() and the /proc search can overwrite errno. The destructor does
        // not run when a constructor throws, so the descriptor is closed here.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        // A second engine: say which process holds the name.
        long holder = err == EADDRINUSE ? holder_of_socket_name() : 0;
        if (holder) throw NameTaken(err, holder);
        throw std::system_error(err, std::system_category(), "bind");
    }
    ev_io_init(&io_, ioThunk, fd_, EV_READ);
    io_.data = this;
    ev_io_start(EV_DEFAULT_ &io_);
}

Server::~Server()
{
    // libev needs the watcher stopped before its descriptor is closed.
    ev_io_stop(EV_DEFAULT_ &io_);
    if (fd_ >= 0) ::close(fd_);
}

void Server::ioThunk(struct ev_loop *, ev_io *w, int)
{
    auto *self = static_cast<Server *>(w->data);
    guarded(self->logger_, "cli", [self] { self->onIOEvent(); });
}

void Server::onIOEvent()
{
    struct sockaddr_un from;
    socklen_t from_len = sizeof(from);
    // The whole length of the next datagram, without taking it.
    ssize_t size = ::recvfrom(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (size < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            logger_.warn(std::system_error(errno, std::system_category(), "recvfrom"));
        }
        return;
    }

    // A datagram above the limit is taken whole into a one-byte buffer (the rest is discarded).
    size_t want = size_t(size) > RequestHandler::REQUEST_MAX ? 1 : size_t(size);
    // An empty datagram still gets one byte of buffer. A request of 262144 bytes gets its full
    // size; one of 300000 gets a single byte.
    std::vector<uint8_t> buffer(want ? want : 1);
    struct iovec iov = {buffer.data(), buffer.size()};
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    from_len = sizeof(from);
    msg.msg_name = &from;
    msg.msg_namelen = from_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    // MSG_TRUNC returns the datagram's real length even when the buffer is shorter, which is how
    // the size check below recognises an oversized request: 300000 > 1.
    ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            logger_.warn(std::system_error(errno, std::system_category(), "recvmsg"));
        }
        return;
    }
    if (got == 0) return;

    const struct ucred *cred = nullptr;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            cred = reinterpret_cast<const struct ucred *>(CMSG_DATA(c));
        }
    }
    // Comes before the size check, so an oversized datagram from another uid leaves no log line.
    if (!cred || (cred->uid != 0 && cred->uid != geteuid())) return;

    std::string reply;
    if (size_t(got) > buffer.size()) {
        logger_.warn("request of " + std::to_string(got) + " bytes dropped (limit " +
                     std::to_string(RequestHandler::REQUEST_MAX) + ")");
        return;
    }
    if (handler_.serve(buffer.data(), size_t(got), reply) != ServeResult::Answer) return;
    // A sender without an address cannot be answered.
    if (msg.msg_namelen <= sizeof(from.sun_family)) return;
    // Never blocks the loop on a requester that does not read its answers.
    ::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
             msg.msg_namelen);
}

}  // namespace cli

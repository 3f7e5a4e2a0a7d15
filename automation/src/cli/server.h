// cli::Server: the engine's command-line socket, an abstract unix datagram socket. Each datagram is
// one request, served on its own and answered with one datagram to the sender's address. Only
// senders of uid 0 or the engine's own uid are served (the kernel's credentials of each datagram);
// others are dropped without a word.
#pragma once

#include <ev.h>
#include <sys/socket.h>

#include <string>

#include "cli/request_handler.h"
#include "logger.h"

namespace cli {

class Server {
public:
    // The 22 path bytes of the address: a zero byte, the name and a closing zero byte.
    static constexpr char SOCKET_NAME[] = "\0nubra-automation-cli";
    static constexpr size_t SOCKET_NAME_SIZE = sizeof(SOCKET_NAME);

    // Creates, binds and watches the socket; throws std::system_error "socket" or "bind".
    Server(hovo::Agent &agent, DeviceRegistry *devices);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void setPool(RulePool *pool) { handler_.setPool(pool); }
    // Serves one datagram, if one is waiting.
    void onIOEvent();

private:
    static void ioThunk(struct ev_loop *, ev_io *w, int);

    Logger logger_{"cli"};
    RequestHandler handler_;
    int fd_ = -1;
    ev_io io_;
};

}  // namespace cli

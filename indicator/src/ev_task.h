// A socket task: a receive and a send buffer over the buffered connection the port gives it
// while it is attached. Subclasses say how a frame is found and where it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers.h"
#include "ev_buf.h"

struct bufferevent;
class ev_port;

class ev_task : public node {
public:
    explicit ev_task(ev_port &port);
    ~ev_task() override;

    // The port's routing of the buffered connection.
    virtual void on_read();
    virtual void on_write();
    virtual void on_event(short what);

    virtual int socket_descriptor() const = 0;
    // Length of the first complete frame at the start of data, 0 when incomplete, -1 when the
    // data is not a frame.
    virtual int frame_length(const uint8_t *data, size_t length) = 0;
    virtual void deliver(const uint8_t *data, size_t length) = 0;
    // What is done with receive data that is not a frame: by default it is dropped with a log line.
    virtual void on_bad_frame();

    // Queues data; without defer it goes out at once when nothing was waiting before it.
    // Data written while no connection is attached is discarded.
    virtual void write(const void *data, size_t length, bool defer = false);
    virtual void flush();
    // Buffered (hand to the buffered connection) or direct (one send call per write).
    virtual void set_write_mode(bool buffered) { buffered_ = buffered; }

    bool attached() const { return bev_ != nullptr; }
    ev_port &port() { return port_; }

protected:
    virtual void on_attached() {}
    virtual void on_detached() {}

    ev_buf rx_;
    ev_buf tx_;

private:
    friend class ev_port;
    ev_port &port_;
    bufferevent *bev_ = nullptr;
    bool buffered_ = true;
};

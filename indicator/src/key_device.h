// The key device of the board access layer, and the button: the keyer fed by a reader thread
// that only reads the device and hands each key level to the loop thread.
#pragma once

#include <linux/input.h>

#include <memory>
#include <thread>

#include "keyer.h"

#define KEY_DEVICE "/dev/input/event0"

struct AalKeyHandle {
    int fd;
    int key_id;
};

enum key_read_result { KEY_LEVEL_DOWN = 0, KEY_LEVEL_UP = 1, KEY_LEVEL_OTHER = 2 };

// Opens the key device read-only (non-blocking: the reader waits for input itself). Only one
// handle at a time: "Error:key dev is busy!!!" / "Error:key dev open error!" and no handle.
AalKeyHandle *AalKey_Open(int key_id);
// Reads one input event: KEY_LEVEL_DOWN for a key event (type 1) with value 0 (the press), KEY_LEVEL_UP for
// one with value 1, KEY_LEVEL_OTHER for anything else (other events, short or failed reads, no handle).
int AalKey_Read(AalKeyHandle *handle);
// As AalKey_Read, with the byte count of the read (0 at end of file, -1 on error).
int AalKey_ReadEvent(AalKeyHandle *handle, ssize_t *got);
int AalKey_Close(AalKeyHandle *handle);

// Decodes one event record of the machine's own layout (struct input_event).
int decode_key_event(const void *data, size_t length);

class ev_port;

class button : public keyer {
public:
    button(ev_port &port, keyer_event *listener);
    // Wakes the reader and waits for it, then stops the hold ticker.
    ~button() override;

    // Opens the key device here, on the caller's thread, so an open error is reported during
    // start-up in order with the other lines; only a device that opened gets a reader thread.
    void start_reader();

private:
    void read_loop(AalKeyHandle *h);
    bool wait_stop(int ms);

    ev_port &port_;
    std::thread reader_;
    bool started_ = false;
    int stop_fd_ = -1;
    // Levels already handed to the loop are dropped once the button is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

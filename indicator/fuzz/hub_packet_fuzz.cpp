// One packet from the hub: framed into objects, each handled as the controller handles hub
// messages (JSON parse, method table, status words into the scene machine, replies). The board,
// the scripts and the clock are inert stand-ins; files go to a private temporary directory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <errno.h>

#include <string>

#include "board_device.h"
#include "command_runner.h"
#include "framing.h"
#include "hub_message.h"
#include "logger.h"
#include "virtual_timers.h"

namespace {

struct inert_device : board_device {
    int open(const char *, int) override { return 3; }
    int ioctl(int, unsigned long, void *) override { return 0; }
    ssize_t read(int, void *, size_t) override
    {
        errno = EAGAIN;
        return -1;
    }
    int close(int) override { return 0; }
};

struct inert_runner : command_runner {
    int run(const std::vector<std::string> &, bool) override { return 0; }
};

struct inert_sink : message_sink {
    void send(const std::string &text) override
    {
        if (text.empty() || text[0] != '{') __builtin_trap();
    }
};

struct rig {
    rig()
    {
        logger::instance().set_level(0);
        use_board_device(&device);
        char tmpl[] = "/tmp/plovix-fuzz-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        msg_settings s;
        s.bind_dir = dir + "/plovix";
        s.wifi_conf = dir + "/wifi.conf";
        s.wpa_conf = dir + "/wpa.conf";
        s.factory_marker = dir + "/start_fac";
        s.gpio_root = dir + "/gpio";
        service = new ticker_service(clock);
        msg = new hovo_msg(*service, sink, runner, s);
    }
    inert_device device;
    inert_runner runner;
    inert_sink sink;
    virtual_timers clock;
    ticker_service *service;
    hovo_msg *msg;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rig *r = new rig();
    frame_packet(data, size, [](const uint8_t *d, size_t n) { r->msg->handle(reinterpret_cast<const char *>(d), n); });
    r->clock.advance(1000);
    return 0;
}

// The control interface and clock that ssid_wait runs with: wpa_supplicant's own client library
// (it binds a client socket under /tmp, gives up on a request after 10 seconds and drops
// unsolicited event lines that arrive while it waits for a reply) and a plain sleep.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <wpa_ctrl.h>

#include "ssid_wait.h"

static void *link_open(const char *path)
{
    return wpa_ctrl_open(path);
}

static int link_request(void *link, const char *cmd, char *reply, size_t *reply_len)
{
    return wpa_ctrl_request(static_cast<wpa_ctrl *>(link), cmd, strlen(cmd), reply, reply_len, nullptr);
}

static void link_close(void *link)
{
    wpa_ctrl_close(static_cast<wpa_ctrl *>(link));
}

const ctrl_link_ops wpa_ctrl_link_ops = {link_open, link_request, link_close};

static void sleep_ms(void *, unsigned ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const wait_clock system_wait_clock = {sleep_ms, nullptr};

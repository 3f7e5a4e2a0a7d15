/*
 * Drives the LED through the replaceable board device and keeps a record of the values the device
 * accepted. Opening creates the single handle and resets the record, switching and channel changes
 * update it, and closing frees the handle. Reading the on/off value asks the record, not the
 * device.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>

#include "aal.h"
#include "board_device.h"

namespace {
AalLedHandle *open_handle = nullptr;
AalLedState state;

bool valid(AalLedHandle *h)
{
    // The pointer comparison comes before the descriptor is read, so a pointer that isn't the open
    // handle is never dereferenced.
    return h && h == open_handle && h->fd >= 0;
}
}  // namespace

AalLedHandle *AalLed_Open(int user)
{
    if (open_handle) {
        printf("%s led dev is busy!!!\n", "AalLed_Open");
        fflush(stdout);
        return nullptr;
    }
    int fd = board().open(LED_DEVICE, O_RDWR);
    if (fd < 0) {
        printf("%s led dev open error!!!! %s: %s\n", "AalLed_Open", LED_DEVICE, strerror(errno));
        fflush(stdout);
        return nullptr;
    }
    open_handle = new AalLedHandle{fd, user};
    state = AalLedState{user, 0, {0, 0, 0}};
    return open_handle;
}

int AalLed_SetChannel(AalLedHandle *handle, int channel, uint16_t value)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    if (channel < 0 || channel > 2) return AAL_REQUEST_FAILED;
    uint16_t v = value;
    // The channel requests are consecutive, so channel 2 gives 0x1511 + 2 = 0x1513; the range
    // check above keeps the sum within those three.
    if (board().ioctl(handle->fd, LED_REQ_CHANNEL0 + static_cast<unsigned>(channel), &v) < 0)
        return AAL_REQUEST_FAILED;
    // Recorded only after the request succeeded, so a failed one leaves the previous value in
    // place.
    state.channel[channel] = v;
    return AAL_OK;
}

int AalLed_Switch(AalLedHandle *handle, int32_t on)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    int32_t v = on;
    if (board().ioctl(handle->fd, LED_REQ_SWITCH, &v) < 0) return AAL_REQUEST_FAILED;
    state.on = v;
    return AAL_OK;
}

int AalLed_IsOn(AalLedHandle *handle)
{
    if (!valid(handle)) return AAL_NOT_OPEN;
    return state.on;
}

int AalLed_Close(AalLedHandle *handle)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    board().close(handle->fd);
    delete handle;
    open_handle = nullptr;
    return AAL_OK;
}

const AalLedState *AalLed_State()
{
    // The record keeps its old contents after a close, so the handle decides whether it may be
    // seen.
    return open_handle ? &state : nullptr;
}

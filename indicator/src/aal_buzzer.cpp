/*
 * Drives the buzzer through the replaceable board device, with at most one open handle and a flag
 * for whether a tone was last requested. Opening fills the file-wide handle, and closing silences
 * the buzzer before it releases the descriptor. Calls that take a handle first compare it with the
 * open one, so another pointer is turned away before it is dereferenced.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>

#include "aal.h"
#include "board_device.h"

namespace {
AalBuzzerHandle *open_handle = nullptr;
bool buzzer_on = false;

bool valid(AalBuzzerHandle *h)
{
    return h && h == open_handle && h->fd >= 0;
}
}  // namespace

AalBuzzerHandle *AalBuzzer_Open()
{
    if (open_handle) {
        printf("buzzer dev is busy!!!!\n");
        fflush(stdout);
        return nullptr;
    }
    int fd = board().open(BUZZER_DEVICE, O_RDWR);
    if (fd < 0) {
        printf("buzzer dev open error!!!! %s: %s\n", BUZZER_DEVICE, strerror(errno));
        fflush(stdout);
        return nullptr;
    }
    open_handle = new AalBuzzerHandle{fd};
    buzzer_on = false;
    return open_handle;
}

int AalBuzzer_Set(AalBuzzerHandle *handle, uint32_t tone)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    uint32_t words[3] = {tone, 0, 0};
    int r = board().ioctl(handle->fd, BUZZER_REQ_TONE, words);
    buzzer_on = words[0] != 0;
    return r < 0 ? AAL_REQUEST_FAILED : AAL_OK;
}

int AalBuzzer_Stop(AalBuzzerHandle *handle)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    // A buzzer already marked silent gets no device request, so repeated stops cost nothing.
    if (!buzzer_on) return AAL_OK;
    uint32_t words[3] = {0, 0, 0};
    int r = board().ioctl(handle->fd, BUZZER_REQ_TONE, words);
    buzzer_on = false;
    return r < 0 ? AAL_REQUEST_FAILED : AAL_OK;
}

int AalBuzzer_Close(AalBuzzerHandle *handle)
{
    if (!valid(handle)) return AAL_NO_HANDLE;
    // Must precede the close, because stopping needs the handle still valid and its descriptor
    // open.
    AalBuzzer_Stop(handle);
    board().close(handle->fd);
    delete handle;
    open_handle = nullptr;
    return AAL_OK;
}

bool AalBuzzer_IsOn()
{
    return buzzer_on;
}

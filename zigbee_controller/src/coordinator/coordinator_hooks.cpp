// The coordinator's common-property hooks (see coordinator_hooks.h).
#include "coordinator/coordinator_hooks.h"

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_report.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "zlog.h"

namespace {

// Id of the northbound read waiting for the chip's temperature (0: none; a newer read replaces it).
uint32_t s_u32TemperatureRead;

// Drops the send result, because the hook's signature has no way to return it.
void temperature_hook(uint32_t u32PacketId)
{
    ZCDEV_iCoorTemperatureRead(u32PacketId);
}

void reset_hook(void)
{
    ZCDEV_vCoorResetReq();
}

}  // namespace

void ZCDEV_vCommonHooksInstall(void)
{
    ZSDEV_vSetCoordinatorHooks(ZCDEV_iCoorAutoTest, reset_hook, temperature_hook);
}

int ZCDEV_iCoorTemperatureRead(uint32_t u32PacketId)
{
    // Kept before the request is sent, so the id is already in place when the chip answers.
    s_u32TemperatureRead = u32PacketId;
    return ZCDEV_vGetCoorTemperatureReq();
}

int ZCDEV_iCoorTemperatureAnswer(int32_t i32Temperature)
{
    // Returning here keeps the waiting id, so a later valid temperature can still answer that
    // read.
    if (i32Temperature < 0) {
        ZLOG_INFO("error temp:%d", i32Temperature);
        return -1;
    }
    // Taken and cleared before answering, so one read id is used for one answer; a further reading
    // without a new read goes out with id 0.
    uint32_t u32Id = s_u32TemperatureRead;
    s_u32TemperatureRead = 0;
    return ZCDEV_iAnswerRead(ZCDEV_PPTID_CHIP_TEMPERATURE, 0x2B, &i32Temperature, u32Id);
}

int ZCDEV_iCoorAutoTest(const char *pcJson)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    // Links without an auto-test function leave this pointer null.
    if (!psLink->pfnAutoTest) {
        ZLOG_INFO("auto test data needs an NXP coordinator: dropped");
        return -1;
    }
    return psLink->pfnAutoTest(pcJson);
}

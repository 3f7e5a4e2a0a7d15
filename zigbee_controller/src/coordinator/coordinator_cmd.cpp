// Coordinator commands and the request scheduler (see coordinator_cmd.h).
#include "coordinator/coordinator_cmd.h"

#include <string.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_hooks.h"
#include "coordinator/coordinator_tasks.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "tool/utility.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Pending ZCDEV_REQ_* bits. The scheduler serves one per run.
uint16_t s_u16Requests;
// Id of the pending scheduler timer, 0 when none is armed.
uint16_t s_u16Timer;
uint32_t s_u32Interval;
// The configured pair is both what the scheduler sends and what the chip's echo is compared with.
uint16_t s_u16IllReportTime;
uint16_t s_u16IllThreshold;
ZCDEV_tpfnLocalTime s_pfnLocalTime;
// The install code the next permit join carries, and the device it is for.
uint8_t s_au8InstallCode[32];
uint8_t s_u8InstallCodeLen;
uint64_t s_u64InstallCodeMac;

void forget_install_code(void)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing. The whole
    // buffer is cleared, so no tail of a longer code remains behind a shorter one.
    volatile uint8_t *p = s_au8InstallCode;
    for (size_t i = 0; i < sizeof(s_au8InstallCode); i++) {
        p[i] = 0;
    }
    s_u8InstallCodeLen = 0;
    s_u64InstallCodeMac = 0;
}


uint32_t local_time(void)
{
    return s_pfnLocalTime ? s_pfnLocalTime() : UTLT_u32GetLocalTimes(ZCDEV_pcGetTimeZone());
}

// The address record lives on this function's stack, so psAddress is valid just until the send
// returns; the command must not be reused afterwards without a new address.
int send(ZDO_tsZdoCmd *psCmd, ZCL_tsAddress sAddr)
{
    ZDO_tsZdoAddr sZdoAddr = {0, 0, sAddr};
    psCmd->psAddress = &sZdoAddr;
    return ZDO_iSendMessage(psCmd);
}

constexpr ZCL_tsAddress kCoordinator = {ZCL_ADDR_MODE_SHORT, 0x0000};

ZCL_tsAddress coordinator_ieee(void)
{
    // The MAC is looked up on each call, so a changed coordinator address takes effect with the
    // next command.
    return {ZCL_ADDR_MODE_IEEE, ZCDEV_u64GetCoordinatorMac()};
}

ZDO_tsZdoCmd cmd(uint16_t u16Code)
{
    ZDO_tsZdoCmd c;
    // Clears the payload union as well, so a field the caller leaves unset goes out as zero rather
    // than as stack contents.
    memset(&c, 0, sizeof(c));
    c.u16Code = u16Code;
    return c;
}


void timer_cb(uint16_t, uintptr_t)
{
    ZCDEV_vSchedulerTask();
}

// Keeps a single scheduler timer: a pending one is removed before the new one is created. A new
// request can therefore cut a half-hour idle wait down to 500 ms.
void arm(uint32_t u32Ms)
{
    if (s_u16Timer) {
        ZTIMER_vRemove(s_u16Timer);
    }
    s_u32Interval = u32Ms;
    s_u16Timer = ZTIMER_vCreat(u32Ms, 1, 0, timer_cb, 0);
}

// Shared by the ordinary and the cloud install-code paths. The record borrows the code pointer,
// and a length of 0 turns it into NULL.
int permit_join(uint32_t u32Mode, uint8_t u8Duration, const uint8_t *pu8Code, uint8_t u8Len, uint64_t u64Mac)
{
    ZDO_tsZdoCmd c = cmd(ZDO_MGMT_PERMIT_JOIN_REQ);
    auto &p = c.uPayload.sPermitJoin;
    p.u32JoinMode = u32Mode;
    p.u8Duration = u8Duration;
    p.u8TcSignificance = 1;
    p.u8InstallCodeLen = u8Len;
    p.pu8InstallCode = u8Len ? pu8Code : NULL;
    p.u64JoinMac = u64Mac;
    return send(&c, {ZCL_ADDR_MODE_SHORT, 0xFFFC});
}

}  // namespace

int ZCDEV_iCreatNetwork(void)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] CREATE NETWORK!");
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_FORM_NETWORK);
    return send(&c, kCoordinator);
}

int ZCDEV_iDeleteNetwork(void)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] DELETE NETWORK!");
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_DELETE_NETWORK);
    return send(&c, kCoordinator);
}

// The request is limited to 11..25 before it is logged to file and sent: 0 becomes 11, and 26 or
// 255 becomes 25. The scheduler then asks the chip for its channel.
int ZCDEV_iSetChangeChannel(uint8_t u8Channel)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SET CHANNEL! CHANNEL:%d", u8Channel);
    // The controller never asks for channel 26.
    if (u8Channel < 11) {
        u8Channel = 11;
    } else if (u8Channel >= 26) {
        u8Channel = 25;
    }
    // The channel read has the highest priority in the scheduler, so it is the next request
    // served, 500 ms from now. Other pending bits stay set and follow it.
    s_u16Requests |= ZCDEV_REQ_CHANNEL_READ;
    arm(ZCDEV_SCHED_BUSY_MS);
    char acText[96];
    snprintf(acText, sizeof(acText), "update time:%s zigbee channel=%d ", UTLT_pcGetTimeString(), u8Channel);
    char acPath[ZFLS_PATH_SIZE];
    // The file note is optional: if no path can be built, the channel command is still sent.
    if (ZFLS_iBuildPath("updateChannel.log", acPath, sizeof(acPath)) == 0) {
        ZFLS_iWrite(acPath, (const uint8_t *)acText, (int)strlen(acText));
    }
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_SET_CHANNEL);
    c.uPayload.sChannel.u8Channel = u8Channel;
    return send(&c, kCoordinator);
}

int ZCDEV_iGetChangeChannel(void)
{
    ZLOGGER(ZLOG_LEVEL_DEBUG, "[COOR] GET CHANNEL!");  // the network check's, once a minute
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_GET_CHANNEL);
    return send(&c, kCoordinator);
}

int ZCDEV_iSetCoordinatorTime(uint32_t u32LocalTime)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_SET_TIME);
    c.uPayload.sTime.u32Time = u32LocalTime;
    return send(&c, kCoordinator);
}

int ZCDEV_iSetCoordinatorIllCfg(uint16_t u16ReportTime, uint16_t u16Threshold)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] COORDINATOR ILL CONFIG SET! REPORT TIME:%d CHANGETHRE:%d", u16ReportTime,
            u16Threshold);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_ILL_CFG);
    c.uPayload.sIllCfg.u16ReportTime = u16ReportTime;
    c.uPayload.sIllCfg.u16Threshold = u16Threshold;
    return send(&c, kCoordinator);
}

// The channel goes out as given, without the limits of ZCDEV_iSetChangeChannel(), and no read-back
// is scheduled.
int ZCDEV_iCreatNetworkParams(uint8_t u8Channel, uint16_t u16PanId)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] CREATE NETWORK! CHANNEL:%d PANID:%04x", u8Channel, u16PanId);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_FORM_NETWORK_PARAMS);
    c.uPayload.sNwkCreate.u8Channel = u8Channel;
    c.uPayload.sNwkCreate.u16PanId = u16PanId;
    return send(&c, kCoordinator);
}

int ZCDEV_iSetTxPower(uint8_t u8Power)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[OTA] COORDINATOR SET TX POWER:%d", u8Power);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_TX_POWER);
    c.uPayload.sTxPower.u8Power = u8Power;
    return send(&c, kCoordinator);
}

int ZCDEV_iCoorUpgrade(const char *pcVersion, const char *pcPath)
{
    if (!pcVersion || !pcPath) {
        return -1;
    }
    ZLOGGER(ZLOG_LEVEL_INFO, "[OTA] COORDINATOR UPGRADE START! VERSION:%s FILE:%s", pcVersion, pcPath);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_UPGRADE);
    // Just the pointers are stored in the record; the texts remain the caller's.
    c.uPayload.sUpgrade.pcVersion = pcVersion;
    c.uPayload.sUpgrade.pcPath = pcPath;
    send(&c, coordinator_ieee());
    return 0;
}

// Builds the record for both factory joins: sub-mode 5 carries no install code and no target MAC,
// sub-mode 6 carries both.
static int factory_permit_join(uint8_t u8SubMode, uint8_t u8Duration, uint8_t u8Lqi, uint64_t u64Mac,
                               const uint8_t *pu8Code, uint8_t u8Len)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_FACTORY_PERMIT_JOIN);
    auto &p = c.uPayload.sFactoryPermitJoin;
    p.u8SubMode = u8SubMode;
    p.u8Duration = u8Duration;
    p.u8LqiThreshold = u8Lqi;
    p.u8Flag = 1;
    p.u8InstallCodeLen = u8Len;
    p.pu8InstallCode = u8Len ? pu8Code : NULL;
    p.u64JoinMac = u64Mac;
    return send(&c, kCoordinator);
}

int ZCDEV_iFactoryPermitJoin(uint8_t u8Duration, uint8_t u8LqiThreshold)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] FACTORY PERMIT JOIN! DURATION:%d LQI:%d", u8Duration, u8LqiThreshold);
    return factory_permit_join(5, u8Duration, u8LqiThreshold, 0, NULL, 0);
}

int ZCDEV_iFactoryInstallCodePermitJoin(uint8_t u8Duration, uint8_t u8LqiThreshold, uint64_t u64Mac,
                                        const uint8_t *pu8Code, uint8_t u8Len)
{
    // The mask is printed in place of the code, while its length and the target MAC are logged as
    // they are.
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] FACTORY INSTALLCODE PERMIT JOIN! DURATION:%d LQI:%d MAC:%llx INSTALLCODE:%s LEN:%d",
            u8Duration, u8LqiThreshold, (unsigned long long)u64Mac, ZLOG_SECRET_MASK, u8Len);
    // A length of 0 is accepted, with or without a pointer; a nonzero length needs one.
    if (u8Len > 32 || (u8Len && !pu8Code)) {
        return -1;
    }
    factory_permit_join(6, u8Duration, u8LqiThreshold, u64Mac, pu8Code, u8Len);
    return 0;
}

int ZCDEV_iFactoryTestLqi(uint8_t u8Channel)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] FACTORY LQI TEST! CHANNEL:%d", u8Channel);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_FACTORY_LQI_TEST);
    c.uPayload.sChannel.u8Channel = u8Channel;
    send(&c, kCoordinator);
    return 0;
}

int ZCDEV_iSetCoorNwkInfo(uint8_t u8Enable)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] COOR SET SCAN CHANNEL! ENABLE:%d", u8Enable);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_NWK_INFO_SET);
    c.uPayload.sScanChannel.u8Enable = u8Enable;
    return send(&c, kCoordinator);
}

int ZCDEV_iQueryLQIReq(uint16_t u16ShortId, uint8_t u8StartIndex)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] QUERY LQI REQUEST! SHORTID:%04x INDEX:%d", u16ShortId, u8StartIndex);
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_LQI_QUERY);
    c.uPayload.sLqiQuery.u8StartIndex = u8StartIndex;
    c.uPayload.sLqiQuery.u16ShortAddr = u16ShortId;
    // The request is addressed to the node whose table is wanted, not to the coordinator, and the
    // payload repeats its short address.
    send(&c, {ZCL_ADDR_MODE_SHORT, u16ShortId});
    return 0;
}

int ZCDEV_vCoorResetReq(void)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_RESET);
    return send(&c, kCoordinator);
}

// Sends the question alone; the value arrives later and is handled by
// ZCDEV_iCoorTemperatureAnswer().
int ZCDEV_vGetCoorTemperatureReq(void)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_TEMPERATURE);
    return send(&c, coordinator_ieee());
}

int ZCDEV_vGetCoordinatorVoltageReq(void)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_VOLTAGE);
    return send(&c, kCoordinator);
}

int ZCDEV_vCoordinatorPAReq(uint8_t u8Value, uint8_t u8Operation)
{
    ZDO_tsZdoCmd c = cmd(ZDO_COOR_PA_STATUS);
    c.uPayload.sPaStatus.u8Value = u8Value;
    c.uPayload.sPaStatus.u8Operation = u8Operation;
    return send(&c, kCoordinator);
}

// Stores the pair without sending it. ZCDEV_iCoordinatorInit() raises the request, so set the
// values before that call; a report time of 0 raises none.
void ZCDEV_vSetIllCfg(uint16_t u16ReportTime, uint16_t u16Threshold)
{
    s_u16IllReportTime = u16ReportTime;
    s_u16IllThreshold = u16Threshold;
}

void ZCDEV_vSetIllCfgRsp(uint16_t u16ReportTime, uint16_t u16Threshold)
{
    // Both values must match. An echo of an older configuration leaves the bit set, and the
    // scheduler goes on sending the current pair.
    if (u16ReportTime == s_u16IllReportTime && u16Threshold == s_u16IllThreshold) {
        s_u16Requests &= (uint16_t)~ZCDEV_REQ_ILL_CFG;
    }
}

int ZCDEV_iCoordinatorInit(void)
{
    ZCDEV_vCommonHooksInstall();
    // Cleared before the restore and the requests below, so that bits raised from here on are
    // kept.
    s_u16Requests = 0;
    ZCDEV_iCoorInfoFlashRestore();
    s_u16Requests |= ZCDEV_REQ_TIME_SET;
    if (s_u16IllReportTime != 0) {
        s_u16Requests |= ZCDEV_REQ_ILL_CFG;
    }
    // The first run comes after the record is restored, so the time it sends can use the restored
    // time zone.
    arm(200);
    ZCDEV_vSetRouteUpdateEnable(ZCDEV_ROUTE_FIRST_MS);
    ZCDEV_vDelayReportNwkInfo(ZCDEV_NWK_REPORT_DELAY_MS);
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    // The version request is optional; a link without it leaves the pointer null.
    if (psLink->pfnVersionReq) {
        psLink->pfnVersionReq();
    }
    return 0;
}

// Serves one request per run, in the order channel read, time, light-level configuration. After a
// start with both later bits set (0x0006), the first run handles the time and leaves 0x0004; the
// configuration then goes out every 500 ms until echoed. Once nothing is pending, the time request
// is raised again and the timer set to the idle wait, so the clock is refreshed every half hour.
void ZCDEV_vSchedulerTask(void)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d: 0x%04x", __func__, __LINE__, __func__, __LINE__, s_u16Requests);
    // This timer has already fired. Clearing its id keeps arm() from removing a timer that is
    // gone.
    s_u16Timer = 0;
    s_u32Interval = 0;
    uint32_t u32Now = local_time();
    // Without a valid clock the idle wait is one minute instead of thirty, so the chip gets the
    // time soon after the clock is set.
    uint32_t u32Idle = u32Now < ZCDEV_CLOCK_VALID_FROM ? ZCDEV_SCHED_NO_CLOCK_MS : ZCDEV_SCHED_IDLE_MS;
    // Reached when the echo cleared the last bit between two runs.
    if (s_u16Requests == 0) {
        s_u16Requests |= ZCDEV_REQ_TIME_SET;
        arm(u32Idle);
        return;
    }
    if (s_u16Requests & ZCDEV_REQ_CHANNEL_READ) {
        ZCDEV_iGetChangeChannel();
        // Cleared after one question, whatever the send returned; the read is not repeated.
        s_u16Requests &= (uint16_t)~ZCDEV_REQ_CHANNEL_READ;
    } else if (s_u16Requests & ZCDEV_REQ_TIME_SET) {
        if (u32Now >= ZCDEV_CLOCK_VALID_FROM) {
            ZCDEV_iSetCoordinatorTime(u32Now);
        }
        // Cleared even when the clock is not set and nothing was sent. Left set, it would keep the
        // scheduler on the 500 ms cycle and hold back the light-level request below it.
        s_u16Requests &= (uint16_t)~ZCDEV_REQ_TIME_SET;
    } else if (s_u16Requests & ZCDEV_REQ_ILL_CFG) {
        ZCDEV_iSetCoordinatorIllCfg(s_u16IllReportTime, s_u16IllThreshold);  // stays until echoed
    }
    // Raising the time bit here makes the next idle run send the time instead of finding nothing
    // to do.
    if (s_u16Requests == 0) {
        s_u16Requests |= ZCDEV_REQ_TIME_SET;
        arm(u32Idle);
    } else {
        arm(ZCDEV_SCHED_BUSY_MS);
    }
}

uint16_t ZCDEV_u16GetRequests(void)
{
    return s_u16Requests;
}

uint32_t ZCDEV_u32SchedulerInterval(void)
{
    return s_u32Interval;
}

// Passing NULL goes back to the wall clock with the record's time zone.
void ZCDEV_vSetLocalTimeSource(ZCDEV_tpfnLocalTime pfn)
{
    s_pfnLocalTime = pfn;
}

uint32_t ZCDEV_u32LocalTime(void)
{
    return local_time();
}

int ZCDEV_iSetJoinInstallCode(uint64_t u64Mac, const uint8_t *pu8Code, uint8_t u8Len)
{
    // Checked before anything is erased, so a refused code leaves the earlier one in place.
    if (u8Len > sizeof(s_au8InstallCode) || (u8Len && !pu8Code)) {
        ZLOG_ERROR("install code of %d bytes refused", u8Len);
        return -1;
    }
    // Wipes the stored buffer before the copy, so pu8Code must not be the pointer returned by
    // ZCDEV_psGetJoinInstallCode().
    forget_install_code();
    if (u8Len) {
        memcpy(s_au8InstallCode, pu8Code, u8Len);
    }
    // A length of 0 is valid: it stores the MAC alone and means that no code is held.
    s_u8InstallCodeLen = u8Len;
    s_u64InstallCodeMac = u64Mac;
    return 0;
}

const uint8_t *ZCDEV_psGetJoinInstallCode(uint8_t *pu8Len)
{
    if (pu8Len) {
        *pu8Len = s_u8InstallCodeLen;
    }
    // Points at the module's own buffer, whose contents change with the next code set or the next
    // close.
    return s_u8InstallCodeLen ? s_au8InstallCode : NULL;
}

uint64_t ZCDEV_u64GetJoinInstallCodeMac(void)
{
    return s_u64InstallCodeMac;
}

int ZCDEV_iPermitJoin(uint8_t u8Duration, uint8_t u8Mode)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] PERMIT JOIN! TIME:%d MODE:%d", u8Duration, u8Mode);
    // Forgetting comes before the mode is chosen, so a close with mode 1 stays mode 1 and carries
    // neither code nor MAC.
    if (u8Duration == 0) {
        forget_install_code();
    }
    uint32_t u32Mode = u8Mode;
    // Just mode 1 is switched to 2; the other modes are passed on unchanged.
    if (u32Mode == 1 && s_u8InstallCodeLen) {
        u32Mode = 2;
    }
    return permit_join(u32Mode, u8Duration, s_au8InstallCode, s_u8InstallCodeLen, s_u64InstallCodeMac);
}

int ZCDEV_iSetCloudInstallCode(uint64_t u64Mac, const uint8_t *pu8Code, uint8_t u8Len)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[COOR] SET CLOUD INSTALL CODE! MAC:%llx INSTALLCODE:%s LEN:%d",
            (unsigned long long)u64Mac, ZLOG_SECRET_MASK, u8Len);
    if (u8Len > 32 || (u8Len && !pu8Code)) {
        return -1;
    }
    // Sends mode 4 with a duration of 1 straight from the caller's buffer. The code stored for the
    // next ordinary permit join is neither used nor changed.
    return permit_join(4, 1, pu8Code, u8Len, u64Mac);
}

// Defaults of the ZCL core's calls into its neighbours (see zcl_port.h).
#include "zcl/zcl_port.h"

#include <string.h>

#include "zcl/zcl_link.h"

// Routes the ZCL core's outgoing calls through one replaceable table. Each wrapper looks at this
// table when it is called and, if the entry is NULL, uses ZCL_sPortDefaults, does nothing, or
// reports that the link lacks the operation. Static storage starts zeroed, so the defaults apply
// even before ZCL_vSetPort is first called.
static ZCL_tsPort s_sZclPort;

// Copies the structure, so the caller's table may go away afterwards, but the link that psLink
// points to must live on. The whole table is replaced, not merged: to change one entry, start from
// a copy of ZCL_psGetPort.
void ZCL_vSetPort(const ZCL_tsPort *psPort)
{
    if (psPort) {
        s_sZclPort = *psPort;
    } else {
        memset(&s_sZclPort, 0, sizeof(s_sZclPort));
    }
}

// Gives the table as installed; a NULL entry there means its default applies.
const ZCL_tsPort *ZCL_psGetPort(void)
{
    return &s_sZclPort;
}

// Looked up on every call, so a newly installed link takes effect at once. The callers dereference
// the result without a check, so pfnLink must not return NULL.
static const ZLINK_tsOps *link(void)
{
    return s_sZclPort.psLink ? s_sZclPort.psLink : ZCL_sPortDefaults.pfnLink();
}

int ZCL_iPortSendGeneral(const ZCL_tsGeneralCmd *psCmd)
{
    const ZLINK_tsOps *l = link();
    return l->pfnSendGeneral ? l->pfnSendGeneral(psCmd) : -1;
}

int ZCL_iPortSendCluster(ZCL_tsClusterCmd *psCmd)
{
    const ZLINK_tsOps *l = link();
    return l->pfnSendCluster ? l->pfnSendCluster(psCmd) : -1;
}

// A link without pfnResends allows every command to be sent again. A refused command gives -1, the
// same as a link without a sender.
int ZCL_iPortResendCluster(ZCL_tsClusterCmd *psCmd)
{
    const ZLINK_tsOps *l = link();
    if (!l->pfnSendCluster || (l->pfnResends && !l->pfnResends(psCmd))) {
        return -1;
    }
    return l->pfnSendCluster(psCmd);
}

int ZCL_iPortSendZdo(const ZDO_tsZdoCmd *psCmd)
{
    const ZLINK_tsOps *l = link();
    return l->pfnSendZdo ? l->pfnSendZdo(psCmd) : -1;
}

bool ZCL_bPortHoldBack(void)
{
    return link()->bHoldBack;
}

int ZCL_iPortQueuedCount(void)
{
    const ZLINK_tsOps *l = link();
    return l->pfnQueuedCount ? l->pfnQueuedCount() : 0;
}

void ZCL_vPortDeviceStatusUpdate(ZCL_tsAddress sAddr)
{
    if (s_sZclPort.pfnDeviceStatusUpdate) {
        s_sZclPort.pfnDeviceStatusUpdate(sAddr);
    } else {
        ZCL_sPortDefaults.pfnDeviceStatusUpdate(sAddr);
    }
}

int ZCL_iPortNwkAddrQuery(uint16_t u16ShortId)
{
    return s_sZclPort.pfnNwkAddrQuery ? s_sZclPort.pfnNwkAddrQuery(u16ShortId)
                                   : ZCL_sPortDefaults.pfnNwkAddrQuery(u16ShortId);
}

int ZCL_iPortDeviceJoining(uint16_t u16ShortId)
{
    if (s_sZclPort.pfnDeviceJoining) {
        return s_sZclPort.pfnDeviceJoining(u16ShortId);
    }
    return ZCL_sPortDefaults.pfnDeviceJoining(u16ShortId);
}

// No default exists for this entry, so an unset one drops the event.
void ZCL_vPortConfigureReportRsp(ZCL_tsAddress sAddr, uint16_t u16ClusterId)
{
    if (s_sZclPort.pfnConfigureReportRsp) {
        s_sZclPort.pfnConfigureReportRsp(sAddr, u16ClusterId);
    }
}

void ZCL_vPortReportIgnorePacket(const ZCL_tsClusterCmd *psCmd)
{
    if (s_sZclPort.pfnReportIgnorePacket) {
        s_sZclPort.pfnReportIgnorePacket(psCmd);
    }
}

void ZCL_vPortGroupSeq(uint16_t u16ShortId, uint8_t u8Seq)
{
    if (s_sZclPort.pfnGroupSeq) {
        s_sZclPort.pfnGroupSeq(u16ShortId, u8Seq);
    }
}

void ZCL_vPortSceneSeq(uint16_t u16ShortId, uint8_t u8Seq)
{
    if (s_sZclPort.pfnSceneSeq) {
        s_sZclPort.pfnSceneSeq(u16ShortId, u8Seq);
    }
}

void ZCL_vPortTovrakCommandTask(uint32_t u32WindowMs)
{
    if (s_sZclPort.pfnTovrakCommandTask) {
        s_sZclPort.pfnTovrakCommandTask(u32WindowMs);
    }
}

void ZCL_vPortVelkTransportTimeout(uint32_t u32WindowMs)
{
    if (s_sZclPort.pfnVelkTransportTimeout) {
        s_sZclPort.pfnVelkTransportTimeout(u32WindowMs);
    }
}

void ZCL_vPortTovrakRecordTask(uint32_t u32WindowMs)
{
    if (s_sZclPort.pfnTovrakRecordTask) {
        s_sZclPort.pfnTovrakRecordTask(u32WindowMs);
    }
}

void ZCL_vPortVelkTransportV2Task(void)
{
    if (s_sZclPort.pfnVelkTransportV2Task) {
        s_sZclPort.pfnVelkTransportV2Task();
    }
}

// Unlike the four periodic tasks above, this one still runs its default when no entry is
// installed.
void ZCL_vPortLqiTimeCheckTimeout(void)
{
    if (s_sZclPort.pfnLqiTimeCheckTimeout) {
        s_sZclPort.pfnLqiTimeCheckTimeout();
    } else {
        ZCL_sPortDefaults.pfnLqiTimeCheckTimeout();
    }
}

// This lookup and the two below go straight to ZCL_sPortDefaults, so ZCL_vSetPort cannot replace
// them.
int ZCL_iPortShortIdByAddr(ZCL_tsAddress sAddr)
{
    return ZCL_sPortDefaults.pfnShortIdByAddr(sAddr);
}

bool ZCL_bPortDeviceOffline(ZCL_tsAddress sAddr)
{
    return ZCL_sPortDefaults.pfnDeviceOffline(sAddr);
}

bool ZCL_bPortMacByShortId(uint16_t u16ShortId, uint64_t *pu64Mac)
{
    return ZCL_sPortDefaults.pfnMacByShortId(u16ShortId, pu64Mac);
}

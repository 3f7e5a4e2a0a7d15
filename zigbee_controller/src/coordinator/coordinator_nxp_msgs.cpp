// The coordinator module's NXP messages (see coordinator_nxp_msgs.h).
#include "coordinator/coordinator_nxp_msgs.h"

#include <stdio.h>

#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_channel.h"
#include "coordinator/coordinator_tasks.h"
#include "devices/device_join.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "tool/utility.h"
#include "zlog.h"

namespace {

// These wrappers give the handlers one common signature so that s_asRows can hold them. The row's
// minimum length is checked before a wrapper runs, so the ones that read p[0] need no check of
// their own.
void child_table_rsp(const uint8_t *p, uint16_t n) { ZCDEV_vGetChildTableResp(p, n); }
void restore_start_rsp(const uint8_t *p, uint16_t n) { ZCDEV_vStartChildTableRestoreResp(p, n); }
void start_up_info(const uint8_t *p, uint16_t n) { ZCDEV_vStartUpCoorInfoReport(p, n); }
void info_byte(const uint8_t *p, uint16_t) { ZCDEV_vReportCoordinatorInfoByte(p[0]); }
void to_host(const uint8_t *p, uint16_t n) { ZCDEV_vChildTableTransToHost(p, n); }
void to_coor(const uint8_t *p, uint16_t n) { ZCDEV_vChildTableTransToCoor(p, n); }
void restore_rsp(const uint8_t *p, uint16_t n) { ZCDEV_vNetworkRestoreRsp(p, n); }
void stack_state(const uint8_t *p, uint16_t n) { ZCDEV_vCoorStackStateReport(p, n); }
void energy(const uint8_t *p, uint16_t n) { ZCDEV_iEnergy_detection_indication(0x9F84, p, n); }
// Shares its handler with energy_result; the type passed first tells the two apart, and the
// handler takes the length before the pointer.
void neighbours(const uint8_t *p, uint16_t n) { ZCDEV_iCoorHandle_zigbee_info(0x9F8C, n, p); }
void energy_result(const uint8_t *p, uint16_t n) { ZCDEV_iCoorHandle_zigbee_info(0x9F97, n, p); }

void pdm_error(const uint8_t *p, uint16_t)
{
    if (p[0] == 1) {
        ZLOG_STDOUT(ZLOG_LEVEL_ERROR, "PDM error, reset network \n");
        ZCDEV_vStartUpCoorNetWorkInfoReport();
    }
}

void association(const uint8_t *p, uint16_t)
{
    // The 8-byte minimum in the table covers this read. The stored MAC is the one
    // write_cloud_install_code falls back to when a request names none.
    uint64_t u64Ieee = UTLT_u64ReadBigEndian(p);
    ZNWKS_vSetJoinMac(u64Ieee);
    ZCDEV_vReportAssociationMac(u64Ieee);
}

struct Row {
    uint16_t u16Type;
    uint16_t u16MinLen;
    void (*pfn)(const uint8_t *pu8Payload, uint16_t u16Len);
};

const Row s_asRows[] = {
    {0x0C15, 10, child_table_rsp},   {0x0C17, 10, restore_start_rsp}, {0x0C18, 52, start_up_info},
    {0x0C19, 1, info_byte},          {0x0D01, 14, to_host},           {0x0D04, 12, to_coor},
    {0x0D05, 2, restore_rsp},        {0x0D06, 1, pdm_error},          {0x9A04, 1, stack_state},
    {0x9F84, 0, energy},             {0x9F8C, 7, neighbours},         {0x9F97, 16, energy_result},
    {0x9FF2, 8, association},
};

void (*s_pfnNext)(uint16_t, const uint8_t *, uint16_t);

void data_parse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    if (!ZCDEV_iNxpMessageHandle(u16MsgType, pu8Payload, u16Len) && s_pfnNext) {
        s_pfnNext(u16MsgType, pu8Payload, u16Len);
    }
}

}  // namespace

int ZCDEV_iNxpMessageHandle(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    // A null payload becomes an empty one with a valid pointer: 0x9F84, whose minimum is 0, still
    // runs, while types with a minimum of 1 or more are dropped below.
    static const uint8_t kNone[1] = {0};
    if (!pu8Payload) {
        pu8Payload = kNone;
        u16Len = 0;
    }
    for (const Row &row : s_asRows) {
        if (row.u16Type != u16MsgType) {
            continue;
        }
        // A short message of a known type returns 1 like a handled one, so data_parse does not
        // pass it on to the next parser.
        if (u16Len < row.u16MinLen) {
            ZLOG_ERROR("coordinator message 0x%04x of %u bytes, needs %u: dropped", u16MsgType, u16Len,
                       row.u16MinLen);
            return 1;
        }
        row.pfn(pu8Payload, u16Len);
        return 1;
    }
    return 0;
}

void ZCDEV_vNxpMessagesInstall(void)
{
    ZNXP_tsPort sPort = *ZNXP_psGetPort();
    // On a second install the port already holds data_parse; storing that in s_pfnNext would make
    // it call itself without end for a type not in the table.
    if (sPort.pfnDataParse != data_parse) {
        s_pfnNext = sPort.pfnDataParse;
    }
    sPort.pfnDataParse = data_parse;
    sPort.pfnRestartNetworkCheck = ZCDEV_vCheckNetworkTimerStart;
    ZNXP_vSetPort(&sPort);
}

// Device firmware upgrade requests from devices, answered on the link (see zigbee_nxp_recv.h).
#include "links/nxp/zigbee_nxp.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "links/nxp/zigbee_nxp_recv.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

// The block answer carries 24 bytes beside the data in an 8-bit message length.
#define OTA_BLOCK_DATA_MAX (255 - 24)

// sequence (1), device endpoint (1), 2 bytes, request byte (1) at 4, short (2) at 5, 8 bytes,
// file offset (4) at 15, file version (4) at 19, image type (2) at 23, manufacturer code (2) at
// 25, 2 bytes, maximum data size (1) at 29.
void ZNXP_vRecvOtaBlockReq(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint8_t u8Ep = r.u8();
    r.seek(4);
    uint8_t u8Request = r.u8();
    uint16_t u16Short = r.be16();
    r.seek(15);
    uint32_t u32Offset = r.be32();
    uint32_t u32Version = r.be32();
    uint16_t u16ImageType = r.be16();
    uint16_t u16Manu = r.be16();
    r.seek(29);
    uint8_t u8Max = r.u8();
    ZCL_vPortDeviceStatusUpdate({ZCL_ADDR_MODE_SHORT, u16Short});
    if (!ZWLH_vOtaBlockReqPacketUnique(u16Short, u8Ep, u32Offset, u32Version, u16ImageType, u16Manu)) {
        return;
    }
    int iRet = ZNXP_iPortOtaRequestBlock(u16Short, u32Offset, u8Max);
    if (iRet == -2) {
        ZBUF_tsOwnedWriter<7> w;
        w.u8(7);
        w.be16(u16Short);
        w.u8(u8Ep);
        w.u8(1);
        w.u8(u8Seq);
        w.u8(0x98);  // no image available
        ZNXP_iUartSend(ZNXP_MSG_OTA_BLOCK_RSP_ABORT, (uint16_t)w.len, w.au8Buf, u8Request);
        return;
    }
    if (iRet < 0) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %d device block request error!  ", "ZNXP_iOTARequestBlock", __LINE__,
                   iRet);
        return;
    }
    uint8_t au8Data[OTA_BLOCK_DATA_MAX];
    uint8_t u8Want = u8Max < OTA_BLOCK_DATA_MAX ? u8Max : OTA_BLOCK_DATA_MAX;
    int n = ZNXP_iPortOtaReadBlock(u16Short, u32Offset, au8Data, u8Want);
    if (n <= 0) {
        return;
    }
    if (n > u8Want) {
        n = u8Want;
    }
    ZBUF_tsOwnedWriter<255> w;
    w.u8(7);
    w.be16(u16Short);
    w.u8(u8Ep);
    w.u8(1);
    w.u8(u8Seq);
    w.u8(0);
    w.be32(u32Offset);
    w.be32(u32Version);
    w.be16(u16ImageType);
    w.be16(u16Manu);
    w.u8((uint8_t)n);
    w.bytes(au8Data, (size_t)n);
    w.be32(crc32_compute(0, au8Data, (size_t)n));
    ZNXP_iUartSend(ZNXP_MSG_OTA_BLOCK_RSP, (uint16_t)w.len, w.au8Buf, u8Request);
}

// sequence (1), device endpoint (1), 2 bytes, address mode (1) at 4, short (2) at 5, file version
// (4) at 7, image type (2) at 11, manufacturer code (2) at 13, status (1) at 15.
void ZNXP_vRecvOtaEndReq(ZBUF_tsReader &r)
{
    uint8_t u8Seq = r.u8();
    uint8_t u8Ep = r.u8();
    r.seek(4);
    uint8_t u8Mode = r.u8();
    uint16_t u16Short = r.be16();
    uint32_t u32Version = r.be32();
    uint16_t u16ImageType = r.be16();
    uint16_t u16Manu = r.be16();
    uint8_t u8Status = r.u8();
    ZBUF_tsOwnedWriter<22> w;
    w.u8(u8Mode);
    w.be16(u16Short);
    w.u8(1);
    w.u8(u8Ep);
    w.u8(u8Seq);
    w.be32(5);  // upgrade time
    w.be32(0);  // current time
    w.be32(u32Version);
    w.be16(u16ImageType);
    w.be16(u16Manu);
    ZNXP_iUartSend(ZNXP_MSG_OTA_END_RSP, (uint16_t)w.len, w.au8Buf, u16Short);
    if (u8Status != 0) {
        ZNXP_vPortOtaEnd(u16Short, 5);
        return;
    }
    ZNXP_vPortOtaEnd(u16Short, 0);
    if (((u32Version >> 8) & 0xFF) == 0) {
        ZNXP_vPortAppVersionReport(u16Short, (uint8_t)u32Version);
    }
}

// short (2), file version (4), sequence number (1): the device asks for its next image.
void ZNXP_vRecvOtaNextImageReq(ZBUF_tsReader &r)
{
    uint16_t u16Short = r.be16();
    uint32_t u32Version = r.be32();
    uint8_t u8Seq = r.u8();
    ZLINK_sUp.pfnOtaNextImageReq(u16Short, u32Version, u8Seq);
}

// Sources may be compiled in batches: this file's macros end here.
#undef OTA_BLOCK_DATA_MAX

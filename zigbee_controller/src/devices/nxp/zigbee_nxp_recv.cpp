// Dispatch of accepted frames: the messages that drive the link itself (status answers, the
// command-received report, the coordinator start and its reset requests). Every other type goes
// to the received-message handler installed in the port table.
#include "devices/nxp/zigbee_nxp.h"
#include "devices/nxp/zigbee_nxp_port.h"
#include "zlog.h"
#include "zuart.h"

static uint16_t get_u16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// Frames shorter than the fields a row reads are logged and dropped.
static int long_enough(uint16_t u16MsgType, uint16_t u16Len, uint16_t u16Need)
{
    if (u16Len >= u16Need) {
        return 1;
    }
    log_output(ZLOG_LEVEL_ERROR, "[%s]: %d frame 0x%04x dropped: %u bytes, needs %u", "ZNXP_iDataParse", __LINE__,
               u16MsgType, u16Len, u16Need);
    return 0;
}

int ZNXP_iDataParse(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    switch (u16MsgType) {
    case ZNXP_MSG_STATUS: {
        // status, one unused byte, the answered message type, the ZCL sequence number given to it
        if (!long_enough(u16MsgType, u16Len, 5)) {
            return -1;
        }
        uint8_t u8Status = pu8Payload[0];
        uint16_t u16Answered = get_u16(pu8Payload + 2);
        ZNXP_vUartMessageBufResponse(pu8Payload[4], pu8Payload[1], u16Answered);
        if (u16Answered == ZNXP_MSG_PERMIT_JOIN && u8Status == 0x80) {
            // The coordinator has no network yet: start it.
            ZNXP_iUartSend(ZNXP_MSG_START_NETWORK, 0, NULL, 0);
        }
        break;
    }
    case ZNXP_MSG_CMD_RECEIVED: {
        if (!long_enough(u16MsgType, u16Len, 5)) {
            return -1;
        }
        uint16_t u16Answered = get_u16(pu8Payload + 2);
        ZLOG_DEBUG("E_SL_MSG_UART_COMMAND_REV_RSP Type[0x%04x],Seq[%d],ApsCnt[%d]", u16Answered, pu8Payload[4],
                   pu8Payload[1]);
        ZNXP_vUartMessageBufResponse(pu8Payload[4], pu8Payload[1], u16Answered);
        break;
    }
    case 0x6FF2:  // coordinator started
        ZNXP_iUartSend(ZNXP_MSG_START_ACK, 0, NULL, 0);
        ZNXP_vCoorReset();
        break;
    case 0x0C13:
    case 0x8012:
    case 0x9F80:  // coordinator asks to be reset
        ZNXP_vCoorReset();
        break;
    case 0x9F81:  // reset through the reset line, without a report
        GPIO_vCoorReset();
        break;
    default:
        ZNXP_vPortDataParse(u16MsgType, pu8Payload, u16Len);
        break;
    }
    return 0;
}

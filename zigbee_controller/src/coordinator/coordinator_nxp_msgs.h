// The NXP coordinator's messages that belong to the coordinator module (child-table transfers,
// restore results, start-up information, stack state, energy detection, channel energy and
// neighbour-table data, associating devices, the information byte), registered in one table and
// installed into the NXP link's received-message call. Types not in the table go on to the call
// that was installed before.
#pragma once

#include <stdint.h>

void ZCDEV_vNxpMessagesInstall(void);
// 1 when the type is one of this module's (and was handled), else 0.
int ZCDEV_iNxpMessageHandle(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len);

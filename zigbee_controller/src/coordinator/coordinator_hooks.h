// The coordinator's part of the common device properties: the chip temperature read (answered
// under the read's id once the chip replies), the coordinator reset write and the NXP auto-test
// text. Installed into the common-property hooks; event-loop thread only.
#pragma once

#include <stdint.h>

#define ZCDEV_PPTID_CHIP_TEMPERATURE 0x8006

// Sets the three hooks (safe to call again; a later whole-table set of the hooks keeps them).
void ZCDEV_vCommonHooksInstall(void);

// A northbound read of the chip temperature: its id is kept and the chip is asked (0xFF0F).
// The result of the send (0, or -1 when nothing was sent and no answer will come).
int ZCDEV_iCoorTemperatureRead(uint32_t u32PacketId);
// The chip's answer: a negative temperature is logged and dropped; any other is the read answer
// of property 0x8006 (int32) under the kept id, which is then forgotten. 0, -1 when dropped.
int ZCDEV_iCoorTemperatureAnswer(int32_t i32Temperature);
// The NXP auto-test text (-1 on any other chip, or as the link refuses it).
int ZCDEV_iCoorAutoTest(const char *pcJson);

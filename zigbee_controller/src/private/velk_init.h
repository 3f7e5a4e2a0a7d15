// Start-up of the private cluster's services: the transport's periodic step and its receivers
// (history transfer, automation reports), the give-up hook, the linkage action hook and the
// automation agent's power-on timer.
#pragma once

void ZclVelk_vInit(void);

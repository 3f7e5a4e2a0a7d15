// The coordinator's answers through the ZDO layer: each vendor response goes to the coordinator
// module that asked for it (network check, backup, sensors, version, power amplifier). Apart from
// the coordinator's record (coordinator.h) so the record's module includes none of them.
#pragma once

#include "zdo/zdo.h"

// The coordinator's answers through the ZDO layer (network information 0xFF16, version 0xFF17):
// the link has stored their values already with the coordinator's setters.
void ZCDEV_vZdoResponse(const ZDO_tsZdoCmd *psCmd);

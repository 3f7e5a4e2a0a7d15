// The ZDO port's defaults (zdo/zdo.h) that reach above the ZDO layer: the coordinator's answers
// to its vendor requests and the heartbeat of a device that announces itself.
#include "coordinator/coordinator_answers.h"
#include "handlers/heartbeat.h"
#include "zdo/zdo.h"

const ZDO_tsPortDefaults ZDO_sPortDefaults = {
    ZCDEV_vZdoResponse,
    ZdevHeartBeat_vDevHeartbeatReport,
};

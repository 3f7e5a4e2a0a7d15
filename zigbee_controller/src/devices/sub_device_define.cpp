// Sub-device define table: which device handler serves a Zigbee device id. Each device module adds
// its row here (in the table's fixed order) when it is built; until then no device id has one.
#include <stddef.h>

#include "protocol/bacnet/zapi.h"

static const ZSDEV_tsSubDevDefine s_asSubDevDefine[] = {
    {0, NULL},  // terminator: never returned
};

static const size_t s_uSubDevDefineRows = sizeof(s_asSubDevDefine) / sizeof(s_asSubDevDefine[0]) - 1;

const ZSDEV_tsSubDevDefine *ZSDEV_psSubDevDefineFind(uint16_t u16DeviceID)
{
    if (s_uSubDevDefineRows == 0) {
        return NULL;
    }
    if (u16DeviceID == 0) {
        return &s_asSubDevDefine[0];
    }
    for (size_t i = 1; i < s_uSubDevDefineRows; ++i) {
        if ((uint16_t)s_asSubDevDefine[i].u16DeviceID == u16DeviceID) {
            return &s_asSubDevDefine[i];
        }
    }
    return NULL;
}

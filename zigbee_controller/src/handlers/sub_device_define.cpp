// Sub-device define table: which device handler serves a Zigbee device id. The rows stand in
// their fixed order; a row whose module is not part of this build has no handler and is never
// returned, so its devices are served by nobody (reads unanswered, writes answered -1).
#include <stddef.h>

#include "handlers/air_conditioner.h"
#include "handlers/curtain.h"
#include "handlers/handlers.h"
#include "handlers/light.h"
#include "handlers/lock.h"
#include "handlers/scene_panel.h"
#include "handlers/security_sensor.h"
#include "handlers/switch.h"
#include "handlers/tovrak.h"
#include "protocol/bacnet/zapi.h"

static const ZSDEV_tsSubDevDefine s_asSubDevDefine[] = {
    {0x0000, &ZdevSwitch_sDevHandler},  // On/Off Switch: switch and cube
    {0x0051, &ZdevPlug_sDevHandler},  // Smart Plug
    {0x0203, &ZdevCurtain_sDevHandler},  // Window Covering Controller: curtain
    {0x0103, &ZdevSwitch_sDevHandler},  // On/Off Light Switch: switch and cube
    {0x0402, &ZdevIas_sDevHandler},   // IAS Zone: security sensor
    {0x0107, &ZdevLight_sDevHandler},  // Occupancy Sensor: light
    {0x0302, &ZdevHvac_sDevHandler},  // Temperature Sensor: air conditioning
    {0x0301, &ZdevHvac_sDevHandler},  // Thermostat: air conditioning
    {0x0100, &ZdevLight_sDevHandler},  // On/Off Light: light
    {0x0102, &ZdevLight_sDevHandler},  // Color Dimmable Light: light
    {0x0106, &ZdevLight_sDevHandler},  // Light Sensor: light
    {0x000A, &ZdevLock_sDevHandler},  // Door Lock: lock
    {0xFFF1, &ZdevScenePanel_sDevHandler},  // maker-specific: scene panel
    {0xFFF0, &ZdevTovrak_sDevHandler},  // maker-specific: encrypted device
};

static const size_t s_uSubDevDefineRows = sizeof(s_asSubDevDefine) / sizeof(s_asSubDevDefine[0]);

const ZSDEV_tsSubDevDefine *ZSDEV_psSubDevDefineFind(uint16_t u16DeviceID)
{
    const ZSDEV_tsSubDevDefine *ps = NULL;
    if (u16DeviceID == 0) {
        ps = &s_asSubDevDefine[0];
    } else {
        for (size_t i = 1; i < s_uSubDevDefineRows && ps == NULL; ++i) {
            if ((uint16_t)s_asSubDevDefine[i].u16DeviceID == u16DeviceID) {
                ps = &s_asSubDevDefine[i];
            }
        }
    }
    return (ps != NULL && ps->psDevHandler != NULL) ? ps : NULL;
}

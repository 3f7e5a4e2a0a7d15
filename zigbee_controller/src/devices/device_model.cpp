// The model table: every device model the controller knows, with its key, device class and ZCL
// device id.
//
// Adding a model: append a row before the last one. A model that behaves as one already here names
// that model's key in its last column and needs nothing else: a plug like the v2 plug is
//     {501, "velk.plug.eu3", 1, 0x0051, 11},
// and takes the plug rows and resource match rows of key 11. Rules the lookups rely on:
// - row 0 is the gateway itself (key 0) and the last row is the unknown model (key 0xFFFFFFFF);
// - lookups by id compare over the length of the given text and take the first row that begins
//   with it, so an id that is the beginning of another id must stand before that other id;
// - a key may stand in two rows (an older and a newer id of one model): the first row is the one
//   a lookup by key gives;
// - keys 82 to 88 are lights of other manufacturers and keys above 300 the newer models (both use
//   the manufacturer code that the device itself announces);
// - the device id chooses the device handler (handlers/sub_device_define.cpp): 0x0000/0x0103 switches,
//   0x0051 plugs, 0x0203 curtains, 0x0402 IAS zone sensors, 0x0107 occupancy sensors, 0x0106 light
//   sensors, 0x0100/0x0102 lights, 0x0301/0x0302 climate, 0x000A locks, 0xFFF1 scene panels.
// Classes: 0 sleepy end device (long offline threshold), 1 mains-powered router, 2 battery device
// that reports often.
#include "devices/device.h"

const ZDEV_tsModelInfo ZDEV_asModelInfo[] = {
    {0, "velk.gateway.tqn07", 1, 0x0050},

    // First generation.
    {1, "velk.sensor_switch", 0, 0x0000},
    {2, "velk.sensor_motion", 0, 0x0107},
    {3, "velk.sensor_magnet", 0, 0x0402},
    {7, "velk.ctrl_neutral2", 1, 0x0103},
    {8, "velk.sensor_cube", 0, 0x0000},
    {9, "velk.ctrl_neutral1", 1, 0x0103},
    {10, "velk.sensor_ht", 0, 0x0302},
    {11, "velk.plug", 1, 0x0051},
    {13, "velk.curtain", 1, 0x0203},
    {15, "velk.sensor_smoke", 0, 0x0402},
    {17, "velk.ctrl_86plug", 1, 0x0051},
    {18, "velk.sensor_natgas", 1, 0x0402},
    {19, "velk.weather", 0, 0x0302},
    {20, "velk.ctrl_ln1", 1, 0x0103},
    {21, "velk.ctrl_ln2", 1, 0x0103},
    {25, "velk.plug.v2", 1, 0x0051, 11},
    {11, "velk.plug.v1", 1, 0x0051},  // older id of key 11
    {27, "velk.sensor_switch.aq2", 0, 0x0000},
    {28, "velk.sensor_motion.aq2", 0, 0x0107},
    {29, "velk.sensor_magnet.aq2", 0, 0x0402},
    {34, "velk.sensor_wleak.aq1", 0, 0x0402},
    {38, "velk.airrtc.cmp01", 1, 0x0301},  // air-conditioner companion
    {45, "velk.curtain.aq2", 1, 0x0203},
    {52, "velk.sensor_motion.lux1", 0, 0x0107},
    {59, "velk.lock.pv1", 2, 0x000A},
    {66, "velk.light.ctbulb", 1, 0x0102},
    {70, "velk.lock.qx12", 2, 0x000A},
    {72, "velk.curtain.hagl04", 0, 0x0203},
    {81, "velk.lock.v1", 2, 0x000A},

    // Lights of other manufacturers.
    {82, "velk.light.oem_ct1", 1, 0x0102},
    {83, "velk.light.oem_ct2", 1, 0x0102},
    {84, "velk.light.oem_ct3", 1, 0x0102},
    {85, "velk.light.oem_ct4", 1, 0x0102},
    {86, "velk.light.oem_dim1", 1, 0x0100},
    {87, "velk.light.oem_dim2", 1, 0x0100},
    {88, "velk.light.oem_dim3", 1, 0x0100},

    {90, "velk.plug.maeu01", 1, 0x0051},
    {106, "velk.plug.mmeu01", 1, 0x0051},
    {133, "velk.remote.b1acn01", 0, 0x0000},
    {135, "velk.remote.w2acn01", 0, 0x0000},
    {163, "velk.lock.qx13", 2, 0x000A},
    {200, "velk.airrtc.vrfegl01", 1, 0x0301},
    {219, "velk.switch.m3aeu1", 1, 0x0103},
    {220, "velk.switch.r3acn1", 1, 0x0103},
    {225, "velk.switch.m3acn1", 1, 0x0103},

    // Newer models.
    {350, "velk.flood.agl02", 0, 0x0402},
    {351, "velk.magnet.agl02", 0, 0x0402},
    {352, "velk.motion.agl02", 0, 0x0107},
    {355, "velk.switch.l1aeu1", 1, 0x0103},
    {366, "velk.sensor_lux.agl01", 0, 0x0106},
    {369, "velk.plug.sacn02", 1, 0x0051},
    {373, "velk.remote.b686opcn01", 0, 0x0000},
    {374, "velk.remote.b486opcn01", 0, 0x0000},
    {379, "velk.lock.qx14", 2, 0x000A},
    {390, "velk.cube.acgl01", 0, 0x0000},
    {391, "velk.light.cwopcn02", 1, 0x0102},
    {412, "velk.switch.atm01", 1, 0x0103},  // runs linkage rules itself
    {439, "velk.smoke.acn02", 0, 0x0402},
    {444, "velk.curtain.acn002", 0, 0x0203},
    {445, "velk.window.acn001", 1, 0x0203},
    {450, "velk.magnet.iaz01", 0, 0x0402},
    {1048, "velk.airrtc.pcacn2", 1, 0x0301},
    {1050, "velk.scene.acn001", 1, 0xFFF1},

    // Always last: the key of every model that is not in the table.
    {ZDEV_MODEL_KEY_UNKNOWN, "velk.unknown", 0, 0x0000},
};

const uint16_t ZDEV_u16ModelInfoNum = sizeof(ZDEV_asModelInfo) / sizeof(ZDEV_asModelInfo[0]);

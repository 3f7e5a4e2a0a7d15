// The cluster handler table (28 rows, searched in order): which module reads a cluster's
// attributes, handles its reports and commands and initialises it when a device joins. It lists
// the standard clusters of clusters/ and the group, scene, upgrade and private clusters above them, so
// it is composed here, above all of them; the ZCL core reaches it through zcl.h.
#include "clusters/zcl_attribute_handle.h"
#include "clusters/zcl_basic.h"
#include "clusters/zcl_cluster_init.h"
#include "clusters/zcl_default_rsp.h"
#include "clusters/zcl_doorlock.h"
#include "clusters/zcl_onoff.h"
#include "group/group_cluster.h"
#include "ota/ota_cluster.h"
#include "private/velk_attr_table.h"
#include "private/velk_cluster.h"
#include "scene/scene_cluster.h"
#include "zcl/zcl.h"
#include "zcl/zcl_data_info.h"

namespace {

#define STD_ROW(id, word) {id, Zcl##word##_psAttributeDataInfoFind, ZclCommon_vAttribteHandle, NULL, NULL}
// A standard cluster that is bound (and for some read) when a device joins with it.
#define INIT_ROW(id, word) \
    {id, Zcl##word##_psAttributeDataInfoFind, ZclCommon_vAttribteHandle, NULL, ZclStd_vClusterInit}

const ZCL_tsClusterHandler s_asClusterTable[ZCL_CLUSTER_TABLE_ROWS] = {
    {0x0000, ZclBasic_psAttributeDataInfoFind, ZclBasic_vAttribteHandle, NULL, NULL},
    INIT_ROW(0x0001, PowerCfg),
    {0x0006, ZclOnOff_psAttributeDataInfoFind, ZclOnOff_vAttribteHandle, ZclOnOff_vClusterCmd, ZclStd_vClusterInit},
    {0x0008, ZclLevelCtrl_psAttributeDataInfoFind, ZclCommon_vAttribteHandle, ZclLevelCtrl_vClusterCmd,
     ZclStd_vClusterInit},
    STD_ROW(0x000A, Time),
    INIT_ROW(0x000C, AnalogInput),
    INIT_ROW(0x000D, AnalogOutput),
    INIT_ROW(0x000F, BinaryInput),
    INIT_ROW(0x0010, BinaryOutput),
    INIT_ROW(0x0013, MultistateOutput),
    INIT_ROW(0x0012, MultistateInput),
    {0x0019, ZclOTA_psAttributeDataInfoFind, NULL, ZclOTA_vClusterCmd, NULL},
    {0x0300, ZclColCtrl_psAttributeDataInfoFind, ZclCommon_vAttribteHandle, ZclColCtrl_vClusterCmd,
     ZclStd_vClusterInit},
    INIT_ROW(0x0400, IllMeas),
    INIT_ROW(0x0402, TempMeas),
    INIT_ROW(0x0403, PresMeas),
    INIT_ROW(0x0405, ReHumiMeas),
    INIT_ROW(0x0406, OccpSens),
    INIT_ROW(0x0B04, ElectMeas),
    {0x0500, ZclIasZone_psAttributeDataInfoFind, ZclIasZone_vAttribteHandle, ZclIasZone_vClusterCmd, NULL},
    {0x0101, ZclDoorLock_psAttributeDataInfoFind, ZclDoorLock_vAttribteHandle, NULL, NULL},
    INIT_ROW(0x0702, MeterSE),
    {0xFCC0, ZclVelk_psAttributeDataInfoFind, ZclVelk_vAttribteHandle, ZclVelk_vClusterCmd, NULL},
    STD_ROW(0x0003, Identify),
    INIT_ROW(0x0002, TempConfig),
    STD_ROW(0x0B05, Diagnostics),
    {0x0004, ZclGroup_psAttributeDataInfoFind, NULL, ZclGroup_vClusterCmd, NULL},
    {0x0005, ZclScene_psAttributeDataInfoFind, NULL, ZclScene_vClusterCmd, NULL},
};

}  // namespace

const ZCL_tsClusterHandler *ZCL_psClusterHandlerTable(void)
{
    return s_asClusterTable;
}

const ZCL_tsClusterHandler *ZCL_psClusterHandlerFind(uint16_t u16ClusterId)
{
    for (const ZCL_tsClusterHandler &r : s_asClusterTable) {
        if (r.u16ClusterId == u16ClusterId) {
            return &r;
        }
    }
    return NULL;
}

// Sources may be compiled in batches: this file's macros end here.
#undef STD_ROW
#undef INIT_ROW

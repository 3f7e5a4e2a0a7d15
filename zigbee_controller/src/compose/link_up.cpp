// What the coordinator links hand up (links/link.h), filled from the modules above them: the
// coordinator record and its reports, the device upgrade server and the broker.
#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_property.h"
#include "coordinator/coordinator_tasks.h"
#include "links/link.h"
#include "ota/ota_report.h"
#include "ota/ota_server.h"
#include "protocol/bacnet/zapi.h"
#include "zmqtt.h"

namespace {

// Fills the table through which the coordinator links read and set the coordinator record, pass on
// network and version answers, serve device upgrades and reach the broker. The manufacturer code
// is the one entry that needs an adapter, as it is read from the coordinator's device object.
uint16_t coordinator_manu_code(void)
{
    // The entry's object pointer is set by the coordinator's reset or restore, so one of them must
    // have run first.
    return ZCDEV_psGetCoordinator()->psDevObject->u16ManufacturerCode;
}

}  // namespace

// Filled by position: the host version and host directory setters stand side by side with the same
// signature, so swapping them would still compile.
const ZLINK_tsUp ZLINK_sUp = {
    ZCDEV_psLink,
    ZCDEV_u64GetCoordinatorMac,
    ZCDEV_u8GetCoordinatorChannel,
    ZCDEV_u16GetCoordinatorPanId,
    coordinator_manu_code,
    ZCDEV_pcGetTimeZone,
    ZCDEV_pcGetSiliconHostDir,
    ZCDEV_iSetCoordintorChannel,
    ZCDEV_iSetCoordintorPanId,
    ZCDEV_iSetCoordintorMacAddr,
    ZCDEV_iSetCoordintorVersion,
    ZCDEV_iSetCoordinatorTxPower,
    ZCDEV_iSetSiliconHostVersion,
    ZCDEV_iSetSiliconHostDir,
    ZCDEV_iSetCoordinatorTime,
    ZCDEV_iCoordinatorInit,
    ZCDEV_vCoorNetFormedReport,
    ZCDEV_iCoordinatorManuCodeReport,
    ZCDEV_iReportCoordinatorVersion,
    ZCDEV_iReportCoordinatorNwkInfo,
    ZCDEV_vReportAssociationMac,
    ZCDEV_vReportChipVersion,
    ZCDEV_vLqiTimeCheckOnRead,
    ZdevOta_iZigbeeOtaNextImageReq,
    ZdevOta_iZigbeeRequestBlockProcess,
    ZdevOta_iZigbeeOtaBlockReset,
    ZdevOta_vDevUpgradeStatusReport,
    ZdevOta_vDevUpgradeProgressReport,
    ZMQTT_iSubscribe,
    ZMQTT_iClinetPubMessage,
    BACNET_iMqttPublish,
    BACNET_u32GetPacketId,
};

// The OTA Upgrade cluster's commands from devices, as the ZCL core hands them to the cluster table
// (the Silicon Labs link delivers a device's own OTA commands this way; the NXP link calls the
// upgrade server directly): a Query Next Image Request shows the transfer has begun, a successful
// Upgrade End Request ends the upgrade and reports the device's new version.
#pragma once

#include "zcl/zcl.h"

void ZclOTA_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);

// The private cluster's attribute rows: generated from tools/velk_attr_rows.md by
// tools/velk_attr_table_gen.py (rerun it after changing the description).
#pragma once

#include <stddef.h>

#include "zcl/zcl_attribute.h"

extern const ZCL_tsAttributeDataInfo ZclVelk_asAttributeDataInfo[];
extern const size_t ZclVelk_uAttributeRows;

// Row 0 for attribute 0x0000, else the first later row with the attribute; none when unlisted.
const ZCL_tsAttributeDataInfo *ZclVelk_psAttributeDataInfoFind(uint16_t u16AttributeId);

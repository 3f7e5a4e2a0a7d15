// Attribute description tables of the standard clusters (attribute id, ZCL data type, size in
// bytes, flag) and their finders. Each cluster's finder answers exactly the attributes of its
// table; the cluster handler table points at them.
#include <stddef.h>

#include "zcl/zcl_data_info.h"

namespace {

// Resolves an attribute id to its type, size and flag by a linear search.
// ZCL_psAttributeDataInfoFind picks the finder of a cluster, and that finder hands its own table
// and row count to find_row. The matching row comes back by address, or NULL when the cluster does
// not list the id. The rows are constant data of the program, so a result stays valid for the
// whole run and must not be freed. No state changes here, so the finders can be called in any
// order.
const ZCL_tsAttributeDataInfo *find_row(const ZCL_tsAttributeDataInfo *psRows, size_t n, uint16_t u16AttributeId)
{
    // Scans from the front because the tables are not sorted: s_asBasic has 0xFF10 ahead of
    // 0xFF0D, so a binary search could miss rows.
    for (size_t i = 0; i < n; i++) {
        // The first match wins; a second row with the same id in one table would never be reached.
        if (psRows[i].u16AttributeId == u16AttributeId) {
            return &psRows[i];
        }
    }
    // An unlisted id, or n of 0, ends here, so callers must test for NULL before they read a type
    // or size.
    return NULL;
}

// For fixed-length types the size column agrees with fixed_length in zcl_data_type.cpp, such as 2
// for type 0x21 and 4 for 0x23. That function gives 0 for types 0x41, 0x42 and 0x4C, whose length
// depends on the value, so their sizes (16 to 64 here) cannot be derived from the type and have to
// be chosen per row.
const ZCL_tsAttributeDataInfo s_asBasic[] = {
    {0x0001, 0x20, 1, 0},
    {0x0005, 0x42, 32, 0},
    {0x0007, 0x30, 1, 0},
    {0x0401, 0x41, 16, 0},
    {0x0404, 0x20, 1, 0},
    {0xFF01, 0x41, 64, 0},
    {0xFF02, 0x4C, 32, 0},
    {0xFF03, 0x21, 2, 0},
    {0xFF08, 0x21, 2, 0},
    {0xFF10, 0x20, 1, 0},
    {0xFF0D, 0x20, 1, 0},
    {0xFF0F, 0x20, 1, 0},
    {0xFFF0, 0x41, 64, 0},
    {0xFF22, 0x20, 1, 0},
    {0xFF23, 0x20, 1, 0},
    {0xFF24, 0x20, 1, 0},
    {0xFF27, 0x10, 1, 0},
    {0xFF28, 0x10, 1, 0},
    {0xFF29, 0x10, 1, 0},
    {0xFF2A, 0x20, 1, 0},
    {0xF000, 0x23, 4, 0},
    {0x0000, 0x20, 1, 0},
    {0x0003, 0x20, 1, 0},
    {0x0004, 0x42, 64, 0},
    {0x0006, 0x42, 64, 0},
    {0x4000, 0x42, 64, 0},
    {0xFFFD, 0x21, 2, 0},
    {0xFF19, 0x10, 1, 0},
    {0xFF30, 0x27, 8, 0},
    {0xFF31, 0x27, 8, 0},
};

// Type 0x1B takes 4 bytes, so 0x003E is the one row here wider than a byte.
const ZCL_tsAttributeDataInfo s_asPowerCfg[] = {
    {0x0020, 0x20, 1, 0},
    {0x0021, 0x20, 1, 0},
    {0x0035, 0x18, 1, 0},
    {0x003E, 0x1B, 4, 0},
};

// The five rows share type 0x29 with 2 bytes; ids 0x0003 to 0x0010 are not listed and give NULL.
const ZCL_tsAttributeDataInfo s_asTempConfig[] = {
    {0x0000, 0x29, 2, 0},
    {0x0001, 0x29, 2, 0},
    {0x0002, 0x29, 2, 0},
    {0x0011, 0x29, 2, 0},
    {0x0012, 0x29, 2, 0},
};

// A single row with flag 1; the finder still goes through find_row, so adding a row needs no other
// change.
const ZCL_tsAttributeDataInfo s_asIdentify[] = {
    {0x0000, 0x21, 2, 1},
};

// Ids are only unique within a cluster: 0x0000 is type 0x10 here but 0x20 in s_asLevelCtrl. The
// 4-byte rows 0x00F5 and 0xF000 recur with the same type in many tables below, and each table
// needs its own copy because a finder searches no other table.
const ZCL_tsAttributeDataInfo s_asOnOff[] = {
    {0x0000, 0x10, 1, 0},
    {0x8000, 0x10, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// 0x0011 comes after 0xF000; row order has no effect on the result while ids stay unique.
const ZCL_tsAttributeDataInfo s_asLevelCtrl[] = {
    {0x0000, 0x20, 1, 0},
    {0x0012, 0x21, 2, 0},
    {0x0013, 0x21, 2, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
    {0x0011, 0x20, 1, 0},
};

// Type 0xE2 has a fixed length of 4 bytes, which the size repeats.
const ZCL_tsAttributeDataInfo s_asTime[] = {
    {0x0000, 0xE2, 4, 1},
};

// 0x0115 is a 1-byte type 0x20 here and a 2-byte type 0x21 in s_asDiagnostics, so a row must not
// be copied between clusters by id alone.
const ZCL_tsAttributeDataInfo s_asAnalogInput[] = {
    {0x0041, 0x39, 4, 0},
    {0x0055, 0x39, 4, 1},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
    {0xFF05, 0x21, 2, 0},
    {0x0115, 0x20, 1, 0},
    {0x010B, 0x21, 2, 0},
};

// 0x0055 has the same type, size and flag as in s_asAnalogInput, while 0xFF03 is a 64-byte type
// 0x41 here and a 2-byte type 0x21 in s_asBasic.
const ZCL_tsAttributeDataInfo s_asAnalogOutput[] = {
    {0x0055, 0x39, 4, 1},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
    {0xF001, 0x28, 1, 0},
    {0xFF03, 0x41, 64, 0},
};

// 0x0055 is a 1-byte type 0x10 here, against the 4-byte type 0x39 of the analog tables; the flag
// is 1 in both.
const ZCL_tsAttributeDataInfo s_asBinaryInput[] = {
    {0x0055, 0x10, 1, 1},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// Repeats the binary input rows and adds 0xFF06, so the two clusters cannot share one table
// without the input finder also answering 0xFF06.
const ZCL_tsAttributeDataInfo s_asBinaryOutput[] = {
    {0x0055, 0x10, 1, 1},
    {0xFF06, 0x10, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// Serves both the multistate input and the multistate output finder, so an edit here changes both
// clusters. Its 0x0055 row has flag 0, unlike the analog and binary tables.
const ZCL_tsAttributeDataInfo s_asMultistate[] = {
    {0x0055, 0x21, 2, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// The sizes of the 0x41 and 0x42 rows run from 4 (0xFFF8) to 64 (0xFF16) and differ from other
// clusters for the same id: 0xFF01 has 16 here and 64 in s_asBasic.
const ZCL_tsAttributeDataInfo s_asDoorLock[] = {
    {0x0055, 0x21, 2, 0},
    {0x0502, 0x21, 2, 0},
    {0x0503, 0x29, 2, 0},
    {0x0505, 0x23, 4, 0},
    {0x0508, 0x27, 8, 0},
    {0xFF01, 0x41, 16, 0},
    {0xFF02, 0x20, 1, 0},
    {0xFF10, 0x23, 4, 0},
    {0xFF11, 0x23, 4, 0},
    {0xFF12, 0x23, 4, 0},
    {0xFF13, 0x20, 1, 0},
    {0xFF14, 0x20, 1, 0},
    {0xFF15, 0x23, 4, 0},
    {0xFF16, 0x42, 64, 0},
    {0xFF17, 0x23, 4, 0},
    {0xFF20, 0x20, 1, 0},
    {0xFF21, 0x20, 1, 0},
    {0xFF22, 0x20, 1, 0},
    {0xFF30, 0x27, 8, 0},
    {0xFF31, 0x27, 8, 0},
    {0xFFA0, 0x23, 4, 0},
    {0xFFA1, 0x23, 4, 0},
    {0xFFA2, 0x23, 4, 0},
    {0xFFAA, 0x41, 8, 0},
    {0xFFAB, 0x42, 6, 0},
    {0xFFAE, 0x42, 6, 0},
    {0xFFF0, 0x20, 1, 0},
    {0xFFF1, 0x20, 1, 0},
    {0xFFF2, 0x20, 1, 0},
    {0xFFF3, 0x20, 1, 0},
    {0xFFF4, 0x10, 1, 0},
    {0xFFF5, 0x10, 1, 0},
    {0xFFF6, 0x21, 2, 0},
    {0xFFF7, 0x21, 2, 0},
    {0xFFF8, 0x42, 4, 0},
    {0xFFF9, 0x23, 4, 0},
    {0xFFFA, 0x41, 16, 0},
    {0xFFFB, 0x23, 4, 0},
    {0xFFFC, 0x23, 4, 0},
    {0xFFFD, 0x20, 1, 0},
    {0xFFFE, 0x20, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// 0x0008 is the only 1-byte row; the ids beside it, 0x0003, 0x0004 and 0x0007, take 2 bytes.
const ZCL_tsAttributeDataInfo s_asColCtrl[] = {
    {0x0003, 0x21, 2, 0},
    {0x0004, 0x21, 2, 0},
    {0x0007, 0x21, 2, 0},
    {0xFF00, 0x23, 4, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
    {0x0008, 0x20, 1, 0},
};

// Holds the same rows as s_asReHumiMeas but is a separate table, so a row added to one cluster
// does not appear in the other.
const ZCL_tsAttributeDataInfo s_asIllMeas[] = {
    {0x0000, 0x21, 2, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// Differs from s_asIllMeas only in the type of 0x0000, 0x29 instead of 0x21. The size is 2 in
// both, so the size alone does not tell the two types apart.
const ZCL_tsAttributeDataInfo s_asTempMeas[] = {
    {0x0000, 0x29, 2, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// 0x0014 is a 1-byte type 0x28, while 0x0000 and 0x0010 are 2-byte type 0x29.
const ZCL_tsAttributeDataInfo s_asPresMeas[] = {
    {0x0000, 0x29, 2, 0},
    {0x0010, 0x29, 2, 0},
    {0x0014, 0x28, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

const ZCL_tsAttributeDataInfo s_asReHumiMeas[] = {
    {0x0000, 0x21, 2, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// 0x0000 is a 1-byte type 0x18, narrower than the 2-byte 0x0000 of the measurement tables around
// it.
const ZCL_tsAttributeDataInfo s_asOccpSens[] = {
    {0x0000, 0x18, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// 0x0010 has type 0xF0 and 0xFFF0 type 0x27, both 8 bytes. In s_asDoorLock 0xFFF0 is a single
// byte, another id whose meaning depends on the cluster.
const ZCL_tsAttributeDataInfo s_asIasZone[] = {
    {0x0002, 0x19, 2, 0},
    {0x0010, 0xF0, 8, 0},
    {0xFFF0, 0x27, 8, 0},
    {0xFFF1, 0x23, 4, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
    {0x0000, 0x30, 1, 0},
    {0x0001, 0x31, 2, 0},
    {0x0011, 0x20, 1, 0},
    {0xFFFD, 0x21, 2, 0},
};

// Sizes are those of the data type, not of a widened field: 0x0000 has 6 and 0x0301 has 3, which
// ZCL_u8FieldWidth would turn into 8 and 4. Only 0x0301 and 0x0302 have flag 0.
const ZCL_tsAttributeDataInfo s_asMeterSE[] = {
    {0x0000, 0x25, 6, 1},
    {0x0200, 0x18, 1, 1},
    {0x0300, 0x18, 1, 1},
    {0x0301, 0x22, 3, 0},
    {0x0302, 0x22, 3, 0},
    {0x0303, 0x18, 1, 1},
    {0x0306, 0x18, 1, 1},
};

// 0xFF01 is a 4-byte type 0x39 here, whereas s_asBasic and s_asDoorLock list that id as type 0x41.
const ZCL_tsAttributeDataInfo s_asElectMeas[] = {
    {0x0000, 0x29, 2, 0},
    {0x050B, 0x29, 2, 0},
    {0x0604, 0x21, 2, 0},
    {0x0605, 0x21, 2, 0},
    {0x0800, 0x19, 2, 0},
    {0x0803, 0x29, 2, 0},
    {0xFF01, 0x39, 4, 0},
    {0xFF10, 0x20, 1, 0},
    {0x00F5, 0x23, 4, 0},
    {0xF000, 0x23, 4, 0},
};

// The ids run on from 0x0100 to 0x011D except for 0x0118, which has no row and so gives NULL. The
// last two rows take 1 byte instead of 2 or 4.
const ZCL_tsAttributeDataInfo s_asDiagnostics[] = {
    {0x0000, 0x21, 2, 0},
    {0x0001, 0x21, 2, 0},
    {0x0100, 0x23, 4, 0},
    {0x0101, 0x23, 4, 0},
    {0x0102, 0x23, 4, 0},
    {0x0103, 0x23, 4, 0},
    {0x0104, 0x21, 2, 0},
    {0x0105, 0x21, 2, 0},
    {0x0106, 0x21, 2, 0},
    {0x0107, 0x21, 2, 0},
    {0x0108, 0x21, 2, 0},
    {0x0109, 0x21, 2, 0},
    {0x010A, 0x21, 2, 0},
    {0x010B, 0x21, 2, 0},
    {0x010C, 0x21, 2, 0},
    {0x010D, 0x21, 2, 0},
    {0x010E, 0x21, 2, 0},
    {0x010F, 0x21, 2, 0},
    {0x0110, 0x21, 2, 0},
    {0x0111, 0x21, 2, 0},
    {0x0112, 0x21, 2, 0},
    {0x0113, 0x21, 2, 0},
    {0x0114, 0x21, 2, 0},
    {0x0115, 0x21, 2, 0},
    {0x0116, 0x21, 2, 0},
    {0x0117, 0x21, 2, 0},
    {0x0119, 0x21, 2, 0},
    {0x011A, 0x21, 2, 0},
    {0x011B, 0x21, 2, 0},
    {0x011C, 0x20, 1, 0},
    {0x011D, 0x28, 1, 0},
};

}  // namespace

const ZCL_tsAttributeDataInfo *ZclBasic_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // The row count comes from the array itself, so a new row is picked up without further edits.
    // This works only while the table is an array visible here; sizeof on a pointer would give a
    // wrong count.
    return find_row(s_asBasic, sizeof(s_asBasic) / sizeof(s_asBasic[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclPowerCfg_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asPowerCfg, sizeof(s_asPowerCfg) / sizeof(s_asPowerCfg[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclTempConfig_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asTempConfig, sizeof(s_asTempConfig) / sizeof(s_asTempConfig[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclIdentify_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asIdentify, sizeof(s_asIdentify) / sizeof(s_asIdentify[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclOnOff_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asOnOff, sizeof(s_asOnOff) / sizeof(s_asOnOff[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclLevelCtrl_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asLevelCtrl, sizeof(s_asLevelCtrl) / sizeof(s_asLevelCtrl[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclTime_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // With one row the count is 1, so every id but 0x0000 gives NULL.
    return find_row(s_asTime, sizeof(s_asTime) / sizeof(s_asTime[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclAnalogInput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asAnalogInput, sizeof(s_asAnalogInput) / sizeof(s_asAnalogInput[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclAnalogOutput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asAnalogOutput, sizeof(s_asAnalogOutput) / sizeof(s_asAnalogOutput[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclBinaryInput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asBinaryInput, sizeof(s_asBinaryInput) / sizeof(s_asBinaryInput[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclBinaryOutput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asBinaryOutput, sizeof(s_asBinaryOutput) / sizeof(s_asBinaryOutput[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclMultistateInput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // Searches the table shared with the multistate output finder below.
    return find_row(s_asMultistate, sizeof(s_asMultistate) / sizeof(s_asMultistate[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclMultistateOutput_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // The same table as for the input cluster; give this finder a table of its own before the two
    // clusters differ.
    return find_row(s_asMultistate, sizeof(s_asMultistate) / sizeof(s_asMultistate[0]), u16AttributeId);
}

// Has no rows to search, so each id gets the same NULL as an unlisted attribute of another
// cluster.
const ZCL_tsAttributeDataInfo *ZclOTA_psAttributeDataInfoFind(uint16_t)
{
    return NULL;
}

const ZCL_tsAttributeDataInfo *ZclDoorLock_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asDoorLock, sizeof(s_asDoorLock) / sizeof(s_asDoorLock[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclColCtrl_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asColCtrl, sizeof(s_asColCtrl) / sizeof(s_asColCtrl[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclIllMeas_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asIllMeas, sizeof(s_asIllMeas) / sizeof(s_asIllMeas[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclTempMeas_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asTempMeas, sizeof(s_asTempMeas) / sizeof(s_asTempMeas[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclPresMeas_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asPresMeas, sizeof(s_asPresMeas) / sizeof(s_asPresMeas[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclReHumiMeas_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asReHumiMeas, sizeof(s_asReHumiMeas) / sizeof(s_asReHumiMeas[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclOccpSens_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asOccpSens, sizeof(s_asOccpSens) / sizeof(s_asOccpSens[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclIasZone_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asIasZone, sizeof(s_asIasZone) / sizeof(s_asIasZone[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclMeterSE_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // For example, 0x0300 matches the third row and returns type 0x18, size 1, flag 1.
    return find_row(s_asMeterSE, sizeof(s_asMeterSE) / sizeof(s_asMeterSE[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclElectMeas_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    return find_row(s_asElectMeas, sizeof(s_asElectMeas) / sizeof(s_asElectMeas[0]), u16AttributeId);
}

const ZCL_tsAttributeDataInfo *ZclDiagnostics_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // For example, 0x0118 passes every row without a match and returns NULL.
    return find_row(s_asDiagnostics, sizeof(s_asDiagnostics) / sizeof(s_asDiagnostics[0]), u16AttributeId);
}

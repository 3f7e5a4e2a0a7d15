// Gateway properties (see coordinator_property.h).
#include "coordinator/coordinator_property.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_channel.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_report.h"
#include "coordinator/coordinator_report_netstatus.h"
#include "coordinator/coordinator_tasks.h"
#include "devices/device.h"
#include "devices/device_file.h"
#include "devices/device_join.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "file_store.h"
#include "links/silabs/silabs_link.h"
#include "spec/spec_template.h"
#include "tool/utility.h"
#include "zdo/zdo.h"
#include "zlog.h"

namespace {

constexpr size_t kDeviceFileMax = 131072;

// Reads waiting for the chip's answer: property id -> id of the northbound read.
std::map<uint16_t, uint32_t> s_mPendingRead;
// The last PA value written, kept because the confirmation in ZCDEV_iCoordinatorPARsp reports this
// value and not the one in the answer.
uint8_t s_u8PaWritten;
// Gate for ZCDEV_iReportCoordinatorVersion: 0 drops a version that arrives, 1 lets one through and
// falls back to 0, 2 lets each through and stays. read_version sets 1, write_cloud sets 2.
uint8_t s_u8VersionReport;
bool s_bRefused;  // the write was refused without an answer

ZDEV_tsDevObject *coordinator_object(void)
{
    return ZCDEV_psGetCoordinator()->psDevObject;
}

// Fetches and forgets the id, so one answer serves one read; 0 means no read was waiting. The map
// holds one id per property, so a newer read replaces an older one still waiting.
uint32_t take_pending(uint16_t u16Property)
{
    auto it = s_mPendingRead.find(u16Property);
    if (it == s_mPendingRead.end()) {
        return 0;
    }
    uint32_t u32Id = it->second;
    s_mPendingRead.erase(it);
    return u32Id;
}

double number_of(const ZAPI_tsPropertyItem *psItem)
{
    switch (psItem->u8ValueClass) {
    case ZAPI_VALUE_DOUBLE:
        return psItem->uValue.dValue;
    case ZAPI_VALUE_U32:
        return psItem->uValue.u32Value;
    default:
        return 0;
    }
}

// A number truncated toward zero and kept within 0..max.
uint32_t whole(const ZAPI_tsPropertyItem *psItem, uint32_t u32Max)
{
    double d = number_of(psItem);
    // Written as a negation so that NaN, for which the comparison is false, also ends as 0.
    if (!(d > 0)) {
        return 0;
    }
    // Compared before the cast, because converting a double too large for uint32_t is undefined.
    // With a maximum of 255, 300 gives 255 and 12.9 gives 12.
    return d >= (double)u32Max ? u32Max : (uint32_t)d;
}

const char *property_text_of(const ZAPI_tsPropertyItem *psItem)
{
    return psItem->u8ValueClass == ZAPI_VALUE_TEXT && psItem->uValue.pcText ? psItem->uValue.pcText : nullptr;
}

cJSON *json_of(const ZAPI_tsPropertyItem *psItem)
{
    return psItem->u8ValueClass == ZAPI_VALUE_JSON ? psItem->uValue.psJson : nullptr;
}

void respond(const ZAPI_tsPropertyItem *psRequest, uint8_t u8Type, const void *pvRaw, int iCode)
{
    ZAPI_tsPropertyItem *psItem = nullptr;
    // pvRaw must match u8Type: a double for 0x3A, a character string for 0x42, a cJSON tree or
    // null for JSON. When no item can be created, no answer goes out.
    if (ZAPI_iPropertyItemCreat(&psItem, u8Type, 0, 0, 0, psRequest->u16DevPropertyId, pvRaw) != 0) {
        return;
    }
    psItem->u32PacketId = psRequest->u32PacketId;
    psItem->sResource = psRequest->sResource;
    ZAPI_iWriteResponse(coordinator_object(), psItem, iCode);
    ZAPI_vPropertyItemFree(psItem);
}

// The written number echoed (double).
void answer_number(const ZAPI_tsPropertyItem *psRequest, int iCode)
{
    // The number echoed is the one received, not the limited one the handler used: a written
    // channel of 300 is passed on as 255 but answered as 300.
    double d = number_of(psRequest);
    respond(psRequest, 0x3A, &d, iCode);
}

void answer_text(const ZAPI_tsPropertyItem *psRequest, int iCode)
{
    const char *pc = property_text_of(psRequest);
    respond(psRequest, 0x42, pc ? pc : "", iCode);
}

void answer_json(const ZAPI_tsPropertyItem *psRequest, int iCode)
{
    respond(psRequest, ZAPI_DATA_TYPE_JSON, json_of(psRequest), iCode);
}

void answer_empty(const ZAPI_tsPropertyItem *psRequest, int iCode)
{
    respond(psRequest, ZAPI_DATA_TYPE_JSON, nullptr, iCode);
}

// The version comes with the Silicon Labs host's gateway information, or the NXP version answer.
void ask_version(void)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    // A link may lack either call: the version request is preferred, the information request is
    // the fallback, and with neither nothing is sent.
    if (psLink->pfnVersionReq) {
        psLink->pfnVersionReq();
    } else if (psLink->pfnCoordinatorInfoReq) {
        psLink->pfnCoordinatorInfoReq();
    }
}

void property_write_data_file(const char *pcName, const char *pcText)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, acPath, sizeof(acPath)) >= 0) {
        ZFLS_iWrite(acPath, (const uint8_t *)pcText, (int)strlen(pcText));
    }
}

// CRC-16 of an install code (polynomial 0x1021 reflected, initial and final value 0xFFFF).
uint16_t install_code_crc(const uint8_t *pu8, size_t len)
{
    // 0x8408 is 0x1021 with its bits reversed, which suits the shift to the right, lowest bit
    // first. The ASCII text 123456789 gives 0x906E; no bytes at all give 0.
    uint16_t u16Crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        u16Crc ^= pu8[i];
        for (int b = 0; b < 8; b++) {
            u16Crc = (u16Crc & 1) ? (uint16_t)((u16Crc >> 1) ^ 0x8408) : (uint16_t)(u16Crc >> 1);
        }
    }
    return (uint16_t)~u16Crc;
}

// Hex text to bytes: -1 for anything but an even count of hex digits that fits the room.
int hex_bytes(const char *pcHex, size_t len, uint8_t *pu8Out, size_t room)
{
    // The length and all digits are checked before the first conversion, so pu8Out is untouched on
    // -1. "1aF0" gives 0x1A, 0xF0 and returns 2; empty text returns 0, which is not an error.
    if (len % 2 != 0 || len / 2 > room) {
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        if (UTLT_iHexDigitValue(pcHex[i]) < 0) {
            return -1;
        }
    }
    for (size_t i = 0; i < len / 2; i++) {
        pu8Out[i] = (uint8_t)(UTLT_iHexDigitValue(pcHex[2 * i]) << 4 | UTLT_iHexDigitValue(pcHex[2 * i + 1]));
    }
    return (int)(len / 2);
}

// ---------------------------------------------------------------------------------------------
// Reads

void read_channel(ZAPI_tsPropertyItem *psItem)
{
    uint8_t u8 = ZCDEV_u8GetCoordinatorChannel();
    ZCDEV_iAnswerRead(psItem->u16DevPropertyId, 0x20, &u8, psItem->u32PacketId);
}

void read_tx_power(ZAPI_tsPropertyItem *psItem)
{
    float f = ZCDEV_psGetCoordinatorInfo()->fTxPower;
    ZCDEV_iAnswerRead(psItem->u16DevPropertyId, 0x39, &f, psItem->u32PacketId);
}

void read_version(ZAPI_tsPropertyItem *psItem)
{
    // State 1 and the pending id are set before the request, so that the answer, however soon it
    // comes, passes ZCDEV_iReportCoordinatorVersion and finds its id. A state of 2 left by
    // write_cloud is lowered here.
    s_u8VersionReport = 1;
    s_mPendingRead[ZCDEV_PPTID_VERSION] = psItem->u32PacketId;
    ask_version();
}

void read_pa(ZAPI_tsPropertyItem *psItem)
{
    // Operation 2 is the read, 1 the write (see write_pa). ZCDEV_iCoordinatorPARsp treats an
    // operation other than 1 as the answer to this read.
    s_mPendingRead[ZCDEV_PPTID_PA] = psItem->u32PacketId;
    ZCDEV_vCoordinatorPAReq(0, 2);
}

void read_voltage(ZAPI_tsPropertyItem *psItem)
{
    s_mPendingRead[ZCDEV_PPTID_VOLTAGE] = psItem->u32PacketId;
    ZCDEV_vGetCoordinatorVoltageReq();
}

void read_nwk_info(ZAPI_tsPropertyItem *)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    if (psLink->bVendorCommands) {
        ZCDEV_iGetChangeChannel();
    } else if (psLink->pfnCoordinatorInfoReq) {
        psLink->pfnCoordinatorInfoReq();  // answered through the host's "Info" summary
    }
}

void read_sub_device(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psAnswer = nullptr;
    const char *pcDid = property_text_of(psItem);
    // An unknown did, or a value that is not text, leaves o null, and the answer becomes an empty
    // object, not an error.
    const ZDEV_tsDevObject *o = pcDid ? ZDEV_psDeviceFindByDid(pcDid) : nullptr;
    if (o) {
        char acText[96];
        // The MAC, short id and manufacturer code go out as hex text. The longest result is 67
        // characters (16 digits for the MAC, 4 for each of the others), within the 96 bytes.
        snprintf(acText, sizeof(acText), "{\"mac\":\"0x%llx\",\"shortId\":\"0x%04x\",\"manuCode\":\"0x%04x\"}",
                 (unsigned long long)o->u64MacAddr, o->u16ShortId, o->u16ManufacturerCode);
        psAnswer = cJSON_Parse(acText);
    }
    if (!psAnswer) {
        psAnswer = cJSON_CreateObject();
    }
    if (o && psAnswer) {
        char acModel[ZDEV_MODEL_ID_SIZE + 1];
        char acDid[ZDEV_DID_SIZE + 1];
        snprintf(acModel, sizeof(acModel), "%.*s", (int)ZDEV_MODEL_ID_SIZE, o->au8ModelId);
        snprintf(acDid, sizeof(acDid), "%.*s", (int)ZDEV_DID_SIZE, o->au8DevDid);
        cJSON_AddStringToObject(psAnswer, "model", acModel);
        cJSON_AddStringToObject(psAnswer, "did", acDid);
        cJSON_AddNumberToObject(psAnswer, "devType", o->iStdFlag);
        cJSON_AddNumberToObject(psAnswer, "appVer", o->u8AppVer);
        cJSON_AddNumberToObject(psAnswer, "hardVer", o->u8HardVer);
        cJSON_AddNumberToObject(psAnswer, "devID", o->u16DeviceID);
        cJSON_AddNumberToObject(psAnswer, "status", o->u8DevStatus);
        cJSON_AddNumberToObject(psAnswer, "model_ver", o->u8ModelVersion);
    }
    ZCDEV_iAnswerRead(psItem->u16DevPropertyId, ZAPI_DATA_TYPE_JSON, psAnswer, psItem->u32PacketId);
    cJSON_Delete(psAnswer);
}

void read_sub_pre_leave(ZAPI_tsPropertyItem *psItem)
{
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "E_PPT_GATEWAY_PPTID_SUBDEVICE_PREVENT_LEAVE\n");
    cJSON *psRequest = json_of(psItem);
    // The value of the read itself lists the dids. Without an array the answer is a null JSON
    // value.
    if (!cJSON_IsArray(psRequest)) {
        ZCDEV_iAnswerRead(psItem->u16DevPropertyId, ZAPI_DATA_TYPE_JSON, nullptr, psItem->u32PacketId);
        return;
    }
    cJSON *psAnswer = cJSON_CreateArray();
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, psRequest)
    {
        // One number per requested element, in the request's order, so the caller can match by
        // position. Elements that are not strings and unknown dids give 0: a device of mode 2
        // followed by an unknown did gives [2,0].
        const ZDEV_tsDevObject *o =
            cJSON_IsString(e) && e->valuestring ? ZDEV_psDeviceFindByDid(e->valuestring) : nullptr;
        cJSON_AddItemToArray(psAnswer, cJSON_CreateNumber(o ? o->u8PreLeave : 0));
    }
    ZCDEV_iAnswerRead(psItem->u16DevPropertyId, ZAPI_DATA_TYPE_JSON, psAnswer, psItem->u32PacketId);
    cJSON_Delete(psAnswer);
}

// ---------------------------------------------------------------------------------------------
// Writes

void write_nwk_create(ZAPI_tsPropertyItem *psItem)
{
    answer_number(psItem, ZCDEV_iCreatNetwork());
}

void write_permit_join_code(ZAPI_tsPropertyItem *psItem)
{
    // Mode 1 regardless of a stored install code; write_permit_join picks the mode by whether one
    // is stored.
    answer_number(psItem, ZCDEV_iPermitJoin((uint8_t)whole(psItem, 255), 1));
}

void write_channel(ZAPI_tsPropertyItem *psItem)
{
    answer_number(psItem, ZCDEV_iSetChangeChannel((uint8_t)whole(psItem, 255)));
}

void write_device_remove(ZAPI_tsPropertyItem *psItem)
{
    const char *pcDid = property_text_of(psItem);
    ZLOGGER(ZLOG_LEVEL_INFO, "[OTA] DEVICE REMOTE:%s", pcDid ? pcDid : "");
    const ZDEV_tsDevObject *o = pcDid ? ZDEV_psDeviceFindByDid(pcDid) : nullptr;
    if (o) {
        ZDEV_iDeviceObjectRemove({ZCL_ADDR_MODE_IEEE, o->u64MacAddr});
    }
    answer_text(psItem, 0);
}

void write_remove_all(ZAPI_tsPropertyItem *psItem)
{
    ZDEV_iDeviceObjectClean();
    answer_text(psItem, 0);
}

void write_tx_power(ZAPI_tsPropertyItem *psItem)
{
    double d = number_of(psItem);
    // Rounds to the nearest whole number, where whole() truncates: 19.5 becomes 20 and 19.4
    // becomes 19. Values of 0 or less give 0, from 255 up 255.
    uint32_t u32 = d <= 0 ? 0 : d >= 255 ? 255 : (uint32_t)(d + 0.5);
    answer_number(psItem, ZCDEV_iSetTxPower((uint8_t)u32));
}

// "<install code hex>_<mac hex>": codes longer than the join store are refused, never cut.
void write_install_code(ZAPI_tsPropertyItem *psItem)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[AGENT] SET INSTALL CODE");
    const char *pcText = property_text_of(psItem);
    int iCode = -1;
    if (pcText) {
        const char *pcSep = strchr(pcText, '_');
        // Without a separator the whole text is the code and the MAC stays 0. For "1122_AB"
        // codeLen is 4 and the MAC is read from "AB".
        size_t codeLen = pcSep ? (size_t)(pcSep - pcText) : strlen(pcText);
        uint8_t au8Code[ZCDEV_INSTALL_CODE_MAX];
        // Refuses odd lengths, other characters and codes longer than the buffer; iCode then stays
        // -1, the same answer a value that is not text gets.
        int n = hex_bytes(pcText, codeLen, au8Code, sizeof(au8Code));
        if (n < 0) {
            ZLOG_ERROR("install code of %zu hex digits refused: at most %d bytes of hex", codeLen,
                       ZCDEV_INSTALL_CODE_MAX);
        } else {
            uint64_t u64Mac = pcSep ? UTLT_u64HexStringToU64(pcSep + 1) : 0;
            if (u64Mac == 0) {
                u64Mac = UINT64_MAX;  // any device
            }
            iCode = ZCDEV_iSetJoinInstallCode(u64Mac, au8Code, (uint8_t)n);
        }
        memset(au8Code, 0, sizeof(au8Code));
    }
    answer_text(psItem, iCode);
}

void write_factory_join(ZAPI_tsPropertyItem *psItem)
{
    // The written number goes where write_factory_code_join passes its lqi; 240 is the same fixed
    // first argument there.
    answer_number(psItem, ZCDEV_iFactoryPermitJoin(240, (uint8_t)whole(psItem, 255)));
}

void write_factory_lqi(ZAPI_tsPropertyItem *psItem)
{
    ZCDEV_iFactoryTestLqi((uint8_t)whole(psItem, 255));
    answer_number(psItem, 0);
}

void write_ill_cfg(ZAPI_tsPropertyItem *psItem)
{
    // One 32-bit number carries two 16-bit settings, the first in the upper half: 13107250 is
    // 0x00C80032 and is passed as 200 and 50.
    uint32_t u32 = whole(psItem, UINT32_MAX);
    ZCDEV_iSetCoordinatorIllCfg((uint16_t)(u32 >> 16), (uint16_t)u32);
    answer_number(psItem, 0);
}

void write_template(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psValue = json_of(psItem);
    if (!psValue) {
        answer_empty(psItem, 0);
        return;
    }
    const cJSON *psModel = cJSON_GetObjectItemCaseSensitive(psValue, "model");
    uint32_t u32Id = 0;
    UTLT_iJsonGetHexU32(psValue, "template_id", &u32Id);
    // Only a request with a model adds a template; a missing template_id leaves the id at 0. The
    // update over the device list must follow the add, or it would run without the new template.
    if (cJSON_IsString(psModel) && psModel->valuestring) {
        BACNET_iHovoTemplateAdd(u32Id, psModel->valuestring);
        BACNET_vHovoTemplateDevUpdata(ZDEV_psGetDeviceListHead());
    }
    answer_json(psItem, 0);
}

void write_permit_join(ZAPI_tsPropertyItem *psItem)
{
    uint8_t u8Len = 0;
    // Mode 1 carries the install code stored for the next join; without one the network opens plainly.
    ZCDEV_psGetJoinInstallCode(&u8Len);
    answer_number(psItem, ZCDEV_iPermitJoin((uint8_t)whole(psItem, 255), u8Len ? 1 : 3));
}

void write_cloud_install_code(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psValue = json_of(psItem);
    uint64_t u64Mac = 0;
    UTLT_iJsonGetHexU64(psValue, "mac", &u64Mac);
    const cJSON *psCode = cJSON_GetObjectItemCaseSensitive(psValue, "install_code");
    const char *pcCode = cJSON_IsString(psCode) && psCode->valuestring ? psCode->valuestring : "";
    const cJSON *psAllowed = cJSON_GetObjectItemCaseSensitive(psValue, "code");
    ZLOG_INFO("u64MacAddr:%llx pcInstallCode:%s", (unsigned long long)u64Mac, ZLOG_SECRET_MASK);
    // Only a numeric "code" equal to 0 lets the device in. A missing field, another type or a
    // request without JSON is refused with -1, before any code is decoded.
    if (!cJSON_IsNumber(psAllowed) || psAllowed->valuedouble != 0) {
        ZLOG_INFO("Devices are not allowed to join the network!");
        answer_json(psItem, -1);
        return;
    }
    // A request without a MAC is applied to the MAC stored for joining, which the NXP association
    // message sets.
    if (u64Mac == 0) {
        u64Mac = ZNWKS_u64GetJoinMac();
    }
    uint8_t au8Code[ZCDEV_INSTALL_CODE_MAX];
    int n;
    // An install_code that is missing, empty or not a string selects the default key; one that is
    // present but not readable as hex is refused and does not fall back to it.
    if (pcCode[0]) {
        n = hex_bytes(pcCode, strlen(pcCode), au8Code, sizeof(au8Code));
    } else {
        // The published default trust-centre link key and its CRC, as an install code.
        memcpy(au8Code, ZNXP_pu8DefaultLinkKey(), 16);
        // The CRC covers the 16 key bytes and follows them low byte first, so a CRC of 0x1234 is
        // stored as 0x34, 0x12. That makes 18 bytes, and ZCDEV_INSTALL_CODE_MAX must not be less.
        uint16_t u16Crc = install_code_crc(au8Code, 16);
        au8Code[16] = (uint8_t)u16Crc;
        au8Code[17] = (uint8_t)(u16Crc >> 8);
        n = 18;
    }
    int iCode = -1;
    if (n < 0) {
        ZLOG_ERROR("cloud install code refused: at most %d bytes of hex", ZCDEV_INSTALL_CODE_MAX);
    } else {
        ZLOG_INFO("u64MacAddr:%llx pcInstallCode:%s", (unsigned long long)u64Mac, ZLOG_SECRET_MASK);
        ZCDEV_iSetCloudInstallCode(u64Mac, au8Code, (uint8_t)n);
        iCode = 0;
    }
    memset(au8Code, 0, sizeof(au8Code));
    answer_json(psItem, iCode);
}

void write_nwk_delete(ZAPI_tsPropertyItem *psItem)
{
    // whole() truncates, so 1.5 would pass the first test as 1; the second test lets only exactly
    // 1 delete the network. Another value is just echoed with 0.
    if (whole(psItem, 255) == 1 && number_of(psItem) == 1) {
        ZCDEV_vSetCloudLink(0);
        // Both backups are removed before the network is deleted, so that a backup of the old
        // network does not outlive it.
        ZFLS_vNetworkBakRemove();
        ZFLS_vChildTableBakRemove();
        ZCDEV_iDeleteNetwork();
        char acText[96];
        snprintf(acText, sizeof(acText), "update time:%s delete zigbee network=%d ", UTLT_pcGetTimeString(), 1);
        property_write_data_file("updateNet.log", acText);
        ZNXP_vCoorInfoStringReport(acText);
    }
    answer_number(psItem, 0);
}

void write_manu_code(ZAPI_tsPropertyItem *psItem)
{
    // The written text does not choose the code; the configured second manufacturer code is used,
    // and the call refuses it with -1 when it is 0.
    answer_text(psItem, ZCDEV_iZdoSetCoordintorManuCode(ZCDEV_u16GetSecondManuCode()));
}

void write_factory_code_join(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psValue = json_of(psItem);
    const cJSON *psCode = cJSON_GetObjectItemCaseSensitive(psValue, "install_code");
    int iCode = 0;
    if (cJSON_IsString(psCode) && psCode->valuestring && psCode->valuestring[0]) {
        uint64_t u64Mac = 0;
        UTLT_iJsonGetHexU64(psValue, "mac", &u64Mac);
        const cJSON *psLqi = cJSON_GetObjectItemCaseSensitive(psValue, "lqi");
        // Limited before the cast to 8 bits: 300 gives 255, while a negative, missing or
        // non-numeric lqi gives 0.
        uint8_t u8Lqi = cJSON_IsNumber(psLqi) && psLqi->valuedouble > 0
                            ? (uint8_t)(psLqi->valuedouble > 255 ? 255 : psLqi->valuedouble)
                            : 0;
        uint8_t au8Code[ZCDEV_INSTALL_CODE_MAX];
        int n = hex_bytes(psCode->valuestring, strlen(psCode->valuestring), au8Code, sizeof(au8Code));
        if (n < 0) {
            ZLOG_ERROR("factory install code refused: at most %d bytes of hex", ZCDEV_INSTALL_CODE_MAX);
            iCode = -1;
        } else {
            ZCDEV_iFactoryInstallCodePermitJoin(240, u8Lqi, u64Mac, au8Code, (uint8_t)n);
        }
        memset(au8Code, 0, sizeof(au8Code));
    }
    answer_empty(psItem, iCode);
}

void write_pa(ZAPI_tsPropertyItem *psItem)
{
    // Stored before the request goes out, because the confirmation reports this variable. The
    // answer below does not wait for that confirmation.
    s_u8PaWritten = (uint8_t)whole(psItem, 255);
    ZCDEV_vCoordinatorPAReq(s_u8PaWritten, 1);
    answer_number(psItem, 0);
}

void write_sub_device(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psValue = json_of(psItem);
    if (!cJSON_IsObject(psValue)) {
        answer_empty(psItem, 0);
        return;
    }
    answer_json(psItem, ZCDEV_iSetSubDeviceInfo(psValue));
}

void write_pre_leave(ZAPI_tsPropertyItem *psItem)
{
    // The low two bits are the setting. The wide limit matters: 256 gives 0 here, but limited to
    // 255 first it would give 3.
    ZCDEV_vSetPreLeave((uint8_t)(whole(psItem, UINT32_MAX) & 0x03));
    ZCDEV_iCoorInfoFlashSave();
    answer_number(psItem, 0);
}

void write_sub_pre_leave(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psValue = json_of(psItem);
    if (!psValue) {
        ZLOG_STDOUT(ZLOG_LEVEL_ERROR, "8.0.2152 type error,not json\n");
        answer_empty(psItem, -1);
        return;
    }
    const cJSON *e = nullptr;
    // Each element gives a device's complete setting: a mode, siid or piid that is missing or not
    // a number is set to 0, not left as it was. Elements with an unknown did are skipped, and the
    // answer is still 0.
    cJSON_ArrayForEach(e, psValue)
    {
        const cJSON *psDid = cJSON_GetObjectItemCaseSensitive(e, "did");
        ZDEV_tsDevObject *o =
            cJSON_IsString(psDid) && psDid->valuestring ? ZDEV_psDeviceFindByDid(psDid->valuestring) : nullptr;
        if (!o) {
            continue;
        }
        const cJSON *psMode = cJSON_GetObjectItemCaseSensitive(e, "mode");
        const cJSON *psSpec = cJSON_GetObjectItemCaseSensitive(e, "zeb_spec");
        const cJSON *psSiid = cJSON_GetObjectItemCaseSensitive(psSpec, "siid");
        const cJSON *psPiid = cJSON_GetObjectItemCaseSensitive(psSpec, "piid");
        o->u8PreLeave = cJSON_IsNumber(psMode) ? (uint8_t)(psMode->valueint & 0x03) : 0;
        o->u8PreLevSiid = cJSON_IsNumber(psSiid) ? (uint8_t)psSiid->valueint : 0;
        o->u8PreLevPiid = cJSON_IsNumber(psPiid) ? (uint8_t)psPiid->valueint : 0;
        ZDEV_iDevInfoFlashDeviveUpdate(o);
    }
    answer_json(psItem, 0);
}

// Cloud link, time zone and the gateway's cloud id.
void write_cloud(ZAPI_tsPropertyItem *psItem)
{
    cJSON *psJson = json_of(psItem);
    const char *pcText = property_text_of(psItem);
    // Two forms are accepted. A JSON value can change only the cloud link; a text value is parsed
    // as JSON and can also bring the time zone and the gateway did. Both send the link state on
    // and save the settings.
    if (psJson) {
        const cJSON *psLink = cJSON_GetObjectItemCaseSensitive(psJson, "cloud_link");
        if (cJSON_IsNumber(psLink)) {
            ZCDEV_vSetCloudLink((uint8_t)psLink->valueint);
        }
        ZDEV_vGwWriteNetworkStatusToDev((uint8_t)ZCDEV_u32GetCloudLink());
        ZCDEV_iCoorInfoFlashSave();
        const ZLINK_tsOps *psCoorLink = ZCDEV_psLink();
        if (psCoorLink->pfnCoordinatorInfoReq) {
            psCoorLink->pfnCoordinatorInfoReq();
        }
        answer_json(psItem, 0);
    } else if (pcText) {
        cJSON *psDoc = cJSON_Parse(pcText);
        if (!psDoc) {
            ZLOG_DEBUG("%d parse json failed!", __LINE__);
        } else {
            const cJSON *psLink = cJSON_GetObjectItemCaseSensitive(psDoc, "cloud_link");
            if (cJSON_IsNumber(psLink)) {
                ZCDEV_vSetCloudLink((uint8_t)psLink->valueint);
            }
            const cJSON *psZone = cJSON_GetObjectItemCaseSensitive(psDoc, "tz_updated");
            // A zone of 3 characters or fewer is ignored. The zone must be set before
            // ZCDEV_u32LocalTime is called, or the coordinator would get a local time of the old
            // zone.
            if (cJSON_IsString(psZone) && psZone->valuestring && strlen(psZone->valuestring) > 3) {
                ZCDEV_vSetTimeZone(psZone->valuestring);
                uint32_t u32Local = ZCDEV_u32LocalTime();
                ZCDEV_iSetCoordinatorTime(u32Local);
                ZLOG_INFO("%d set timeZone:%s time to coordinator: local:%u utc:%u", __LINE__,
                          ZCDEV_pcGetTimeZone(), u32Local, (unsigned)(UTLT_u64GetTimeMs() / 1000));
            }
            // Tests the state now in force, so a text without cloud_link still sets the time when
            // the link was already up. A Wi-Fi frequency of 0 is not passed on.
            if (ZCDEV_u32GetCloudLink() != 0) {
                uint32_t u32Local = ZCDEV_u32LocalTime();
                ZCDEV_iSetCoordinatorTime(u32Local);
                uint16_t u16Freq = ZCDEV_u16GetWifiFrequency();
                if (u16Freq) {
                    ZCDEV_iset_current_wifi_channel(u16Freq);
                }
                ZLOG_INFO("%d set timeZone:%s time to coordinator: local:%u utc:%u", __LINE__,
                          ZCDEV_pcGetTimeZone(), u32Local, (unsigned)(UTLT_u64GetTimeMs() / 1000));
            }
            const cJSON *psGw = cJSON_GetObjectItemCaseSensitive(psDoc, "gw_did");
            if (cJSON_IsString(psGw) && psGw->valuestring && strlen(psGw->valuestring) > 10) {
                ZCDEV_vSetGwDid(psGw->valuestring);
                ZLOG_INFO("%d get gw_did:%s", __LINE__, ZCDEV_pcGetGwDid());
            }
            cJSON_Delete(psDoc);
        }
        // Reached after a parse error too: the unchanged state is sent and saved, and the text is
        // answered with 0.
        ZDEV_vGwWriteNetworkStatusToDev((uint8_t)ZCDEV_u32GetCloudLink());
        ZCDEV_iCoorInfoFlashSave();
        answer_text(psItem, 0);
    } else {
        answer_empty(psItem, 0);
    }
    // The first cloud write turns on lasting version reports and asks once; later writes find 2
    // and do not ask again. A read_version in between lowers the state, so the next cloud write
    // asks anew.
    if (s_u8VersionReport != 2) {
        s_u8VersionReport = 2;
        ask_version();
    }
}

void write_cloud_status(ZAPI_tsPropertyItem *psItem)
{
    uint32_t u32 = whole(psItem, UINT32_MAX);
    ZLOG_INFO("%d: cloud connect status:%u", __LINE__, u32);
    if (u32 != 0) {
        ZCDEV_iSetCoordinatorTime(ZCDEV_u32LocalTime());
    }
    answer_number(psItem, 0);
}

void write_scan_channel(ZAPI_tsPropertyItem *psItem)
{
    uint32_t u32 = whole(psItem, 255);
    ZLOG_INFO("%d: set coordinator scan channel, enable:%u", __LINE__, u32);
    // With devices in the list only 0 is passed on; another value is logged and dropped, yet
    // answered with 0 like an accepted one.
    if (u32 != 0 && ZDEV_u16GetDeviceNum() != 0) {
        ZLOG_INFO("Devices have been added to the gateway to disable switching zigbee channels !");
    } else {
        ZCDEV_iSetCoorNwkInfo((uint8_t)u32);
    }
    answer_number(psItem, 0);
}

void write_wifi_freq(ZAPI_tsPropertyItem *psItem)
{
    ZCDEV_iset_current_wifi_channel((uint16_t)whole(psItem, 0xFFFF));
    answer_number(psItem, 0);
}

void write_log_setting(ZAPI_tsPropertyItem *psItem)
{
    const char *pcText = property_text_of(psItem);
    // Only a setting the log module accepts is saved. The debug status is read back from that
    // module, so what is stored is what it made of the text.
    if (pcText && ZLOG_vLogSetting(pcText)) {
        ZCDEV_vSetDebugStatus(ZLOG_pcGetOfflineCtl()->u8DebugStatus);
        ZCDEV_iCoorInfoFlashSave();
    }
    answer_text(psItem, 0);
}

void write_nwk_info_req(ZAPI_tsPropertyItem *psItem)
{
    const ZLINK_tsOps *psLink = ZCDEV_psLink();
    if (psLink->pfnNetworkParamsReq) {
        psLink->pfnNetworkParamsReq();
    }
    answer_number(psItem, 0);
}

void write_nwk_restore(ZAPI_tsPropertyItem *psItem)
{
    // A restore whose raised frame counter could not be stored is refused, and answered so.
    answer_number(psItem, ZCDEV_iNetworkRestoreFromBackup());
}

// "<model>_<mac>" or a MAC alone.
void write_fast_join(ZAPI_tsPropertyItem *psItem)
{
    const char *pcText = property_text_of(psItem);
    char acModel[128] = "";
    char acMac[32] = "";
    if (pcText) {
        const char *pcSep = strchr(pcText, '_');
        // Exactly one underscore splits the text: "modelA_1F2E" gives the model "modelA" and the
        // MAC text "1F2E". With none, or with two or more, the whole text is taken as the MAC and
        // the model stays empty.
        if (pcSep && !strchr(pcSep + 1, '_')) {
            snprintf(acModel, sizeof(acModel), "%.*s", (int)(pcSep - pcText), pcText);
            snprintf(acMac, sizeof(acMac), "%s", pcSep + 1);
        } else {
            snprintf(acMac, sizeof(acMac), "%s", pcText);
        }
    }
    uint64_t u64Mac = UTLT_u64HexStringToU64(acMac);
    if (u64Mac == 0) {
        ZLOG_INFO("device mac is null");
        // No answer item is sent here; the flag makes ZCDEV_iCoorPropertyWrite return -1 instead.
        s_bRefused = true;
        return;
    }
    ZDEV_iDevFastJoinInfoFlashSave(u64Mac, acModel);
    ZCDEV_vReloadNetworkBackup();
    ZCDEV_vReportNetworkParams();
    answer_text(psItem, 0);
}

void write_delay_join(ZAPI_tsPropertyItem *psItem)
{
    const char *pcText = property_text_of(psItem);
    if (pcText) {
        ZCDEV_vDelayCfgJoining(ZCDEV_DELAY_JOIN_MS, pcText);
    }
    answer_text(psItem, 0);
}

void write_lqi_time(ZAPI_tsPropertyItem *psItem)
{
    const char *pcText = property_text_of(psItem);
    if (!pcText) {
        answer_empty(psItem, 0);
        return;
    }
    ZDEV_vReadDeviceLqiTime(pcText, psItem->u32PacketId);
    answer_text(psItem, 0);
}

void write_automation(ZAPI_tsPropertyItem *psItem)
{
    answer_text(psItem, 0);
}

typedef void (*tpfnHandler)(ZAPI_tsPropertyItem *psItem);

// One property and its two handlers. A null handler marks a direction the property does not have:
// such a read is only logged, such a write gets an empty answer with 0.
struct PropertyRow {
    uint16_t u16Id;
    tpfnHandler pfnRead;
    tpfnHandler pfnWrite;
};

// Searched from the top by row_of, so an id must appear once; a second row with the same id would
// not be reached.
const PropertyRow s_asPropertyRows[] = {
    {ZCDEV_PPTID_NWK_CREATE, nullptr, write_nwk_create},
    {ZCDEV_PPTID_PERMIT_JOIN_CODE, nullptr, write_permit_join_code},
    {ZCDEV_PPTID_CHANNEL, read_channel, write_channel},
    {ZCDEV_PPTID_DEVICE_REMOVE, nullptr, write_device_remove},
    {ZCDEV_PPTID_REMOVE_ALL, nullptr, write_remove_all},
    {ZCDEV_PPTID_VERSION, read_version, nullptr},
    {ZCDEV_PPTID_TX_POWER, read_tx_power, write_tx_power},
    {ZCDEV_PPTID_INSTALL_CODE, nullptr, write_install_code},
    {ZCDEV_PPTID_FACTORY_JOIN, nullptr, write_factory_join},
    {ZCDEV_PPTID_FACTORY_LQI, nullptr, write_factory_lqi},
    {ZCDEV_PPTID_ILL_CFG, nullptr, write_ill_cfg},
    {ZCDEV_PPTID_TEMPLATE, nullptr, write_template},
    {ZCDEV_PPTID_PERMIT_JOIN, nullptr, write_permit_join},
    {ZCDEV_PPTID_CLOUD_INSTALL_CODE, nullptr, write_cloud_install_code},
    {ZCDEV_PPTID_NWK_DELETE, nullptr, write_nwk_delete},
    {ZCDEV_PPTID_MANU_CODE, nullptr, write_manu_code},
    {ZCDEV_PPTID_FACTORY_CODE_JOIN, nullptr, write_factory_code_join},
    {ZCDEV_PPTID_PA, read_pa, write_pa},
    {ZCDEV_PPTID_SUB_DEVICE, read_sub_device, write_sub_device},
    {ZCDEV_PPTID_PRE_LEAVE, nullptr, write_pre_leave},
    {ZCDEV_PPTID_SUB_PRE_LEAVE, read_sub_pre_leave, write_sub_pre_leave},
    {ZCDEV_PPTID_CLOUD, nullptr, write_cloud},
    {ZCDEV_PPTID_VOLTAGE, read_voltage, nullptr},
    {ZCDEV_PPTID_CLOUD_STATUS, nullptr, write_cloud_status},
    {ZCDEV_PPTID_SCAN_CHANNEL, nullptr, write_scan_channel},
    {ZCDEV_PPTID_WIFI_FREQ, nullptr, write_wifi_freq},
    {ZCDEV_PPTID_NWK_INFO, read_nwk_info, nullptr},
    {ZCDEV_PPTID_LOG_SETTING, nullptr, write_log_setting},
    {ZCDEV_PPTID_NWK_INFO_REQ, nullptr, write_nwk_info_req},
    {ZCDEV_PPTID_NWK_RESTORE, nullptr, write_nwk_restore},
    {ZCDEV_PPTID_FAST_JOIN, nullptr, write_fast_join},
    {ZCDEV_PPTID_DELAY_JOIN, nullptr, write_delay_join},
    {ZCDEV_PPTID_LQI_TIME, nullptr, write_lqi_time},
    {ZCDEV_PPTID_AUTOMATION, nullptr, write_automation},
};

const PropertyRow *row_of(uint16_t u16Id)
{
    for (const PropertyRow &r : s_asPropertyRows) {
        if (r.u16Id == u16Id) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

void ZCDEV_vSetVersionReport(uint8_t u8State)
{
    s_u8VersionReport = u8State;
}

uint8_t ZCDEV_u8GetVersionReport(void)
{
    return s_u8VersionReport;
}

int ZCDEV_iCoorPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (!psDev || !psItem) {
        return -1;
    }
    ZLOG_DEBUG("%s.%d: 0x%04x", __func__, __LINE__, psItem->u16DevPropertyId);
    const PropertyRow *r = row_of(psItem->u16DevPropertyId);
    if (r && r->pfnRead) {
        r->pfnRead(psItem);
    } else {
        ZLOG_DEBUG("gateway property 0x%04x: no read", psItem->u16DevPropertyId);
    }
    return 0;
}

int ZCDEV_iCoorPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (!psDev) {
        return -1;
    }
    if (!psItem) {
        return -1;
    }
    ZLOG_DEBUG("%s.%d: 0x%04x", __func__, __LINE__, psItem->u16DevPropertyId);
    const PropertyRow *r = row_of(psItem->u16DevPropertyId);
    if (r && r->pfnWrite) {
        // Handlers return nothing, so a refusal comes back through this flag, which
        // write_fast_join sets. It is cleared before each handler, or one refused write would make
        // the following ones fail too.
        s_bRefused = false;
        r->pfnWrite(psItem);
        if (s_bRefused) {
            return -1;
        }
    } else {
        answer_empty(psItem, 0);
    }
    return 0;
}

int ZCDEV_iCoorIOControl(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (!psDev || !psItem) {
        return -1;
    }
    ZLOG_DEBUG("%s.%d: 0x%04x", __func__, __LINE__, psItem->u16DevPropertyId);
    // Breathing is mode 1 and blinking mode 2 for ZCDEV_vSetCoordinatorLight. Other ids are
    // ignored and return 0, with no answer.
    if (psItem->u16DevPropertyId == ZCDEV_PPTID_LED_BREATH || psItem->u16DevPropertyId == ZCDEV_PPTID_LED_BLINK) {
        ZCDEV_vSetCoordinatorLight(json_of(psItem), psItem->u32PacketId,
                                   psItem->u16DevPropertyId == ZCDEV_PPTID_LED_BREATH ? 1 : 2);
    }
    return 0;
}

void ZCDEV_vSetCoordinatorLight(const cJSON *psValue, uint32_t u32RequestId, uint8_t u8Mode)
{
    // Reads one field as a 16-bit number: missing, non-numeric, negative and NaN values give 0,
    // large ones 65535. A null psValue makes each field 0, since cJSON's lookup accepts null.
    auto num = [psValue](const char *pcName) -> uint16_t {
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(psValue, pcName);
        if (!cJSON_IsNumber(p) || !(p->valuedouble > 0)) {
            return 0;
        }
        return p->valuedouble >= 65535 ? 65535 : (uint16_t)p->valuedouble;
    };
    uint8_t u8Red = (uint8_t)(num("red") > 255 ? 255 : num("red"));
    uint8_t u8Green = (uint8_t)(num("green") > 255 ? 255 : num("green"));
    uint8_t u8Blue = (uint8_t)(num("blue") > 255 ? 255 : num("blue"));
    ZDO_tsZdoCmd c;
    memset(&c, 0, sizeof(c));
    c.u16Code = 0xFF0D;
    c.uPayload.sLight.u8Mode = u8Mode;
    uint16_t *v = c.uPayload.sLight.au16Values;
    // Red goes in the high byte: red 255 and green 128 give 0xFF80.
    v[0] = (uint16_t)(u8Red << 8 | u8Green);
    if (u8Mode == 1) {
        c.uPayload.sLight.u8Kind = 1;
        v[1] = (uint16_t)(u8Blue << 8);
        v[2] = num("breath");
    } else {
        const cJSON *psPersist = cJSON_GetObjectItemCaseSensitive(psValue, "persist");
        c.uPayload.sLight.u8Kind = 2;
        // Blue shares its word with the repeat count, which is limited to 255 so that it cannot
        // spill into blue: blue 16 and repeat 3 give 0x1003.
        v[1] = (uint16_t)(u8Blue << 8 | (num("repeat") > 255 ? 255 : num("repeat")));
        v[2] = cJSON_IsTrue(psPersist) ? 1 : 0;
        v[3] = num("on_period");
        v[4] = num("off_period");
        v[5] = num("pre_delay");
        v[6] = num("post_delay");
        v[7] = num("duration");
    }
    (void)u32RequestId;
    // Short address 0x0000 is the coordinator itself. Both the address and the command live on
    // this stack frame, so ZDO_iSendMessage must be done with them when it returns.
    ZDO_tsZdoAddr sAddr = {0, 0, {ZCL_ADDR_MODE_SHORT, 0x0000}};
    c.psAddress = &sAddr;
    // Stored before sending, so that ZCDEV_vCoorLightRsp finds the id. There is one slot for both
    // modes, so a second light request replaces the id of the first.
    s_mPendingRead[ZCDEV_PPTID_LED_RESULT] = u32RequestId;
    ZDO_iSendMessage(&c);
}

void ZCDEV_vCoorLightRsp(uint8_t u8Status, uint8_t u8Kind, uint16_t u16RequestId)
{
    if (u8Kind != 4) {
        return;
    }
    uint32_t u32Id = take_pending(ZCDEV_PPTID_LED_RESULT);
    ZAPI_tsPropertyItem *psItem = nullptr;
    if (ZAPI_iPropertyItemCreat(&psItem, 0x20, 0, 0, 0, ZCDEV_PPTID_LED_RESULT, &u8Status) != 0) {
        return;
    }
    // With no request pending, the id that came with the answer is used instead.
    psItem->u32PacketId = u32Id ? u32Id : u16RequestId;
    ZAPI_iIoctlResult(coordinator_object(), psItem);
    ZAPI_vPropertyItemFree(psItem);
}

// The device's entry in the device file, replaced by (or added as) the object given.
static int device_file_entry_set(uint64_t u64Mac, const cJSON *psObject)
{
    // Zeroed and one byte larger than the most that is read, so the text ends in a NUL even when
    // the file fills the limit.
    char *pcBuf = (char *)calloc(1, kDeviceFileMax + 1);
    if (!pcBuf) {
        return -1;
    }
    int n = ZFLS_iDevInfoRead((uint8_t *)pcBuf, (int)kDeviceFileMax);
    cJSON *psDoc = n > 0 ? cJSON_ParseWithLength(pcBuf, (size_t)n) : nullptr;
    free(pcBuf);
    if (n > 0 && !psDoc) {
        ZLOG_PRINT_AS("ZCDEV_iSetSubDeviceInfo", ZLOG_LEVEL_ERROR, "%s.%d: device info json destroy",
                      "ZCDEV_iSetSubDeviceInfo", __LINE__);
    }
    cJSON *psList = cJSON_GetObjectItemCaseSensitive(psDoc, "devInfo");
    if (!cJSON_IsArray(psList)) {
        cJSON_Delete(psDoc);
        psDoc = cJSON_CreateObject();
        psList = cJSON_AddArrayToObject(psDoc, "devInfo");
    }
    if (!psList) {
        cJSON_Delete(psDoc);
        return -1;
    }
    int i = 0;
    // The index runs beside the element because cJSON deletes by position. The loop must stop
    // right after the deletion, which frees e. Replacing B in A, B, C leaves A, C and the new B at
    // the end.
    for (const cJSON *e = psList->child; e; e = e->next, i++) {
        uint64_t u64 = 0;
        if (UTLT_iJsonGetHexU64(e, "mac", &u64) == 0 && u64 == u64Mac) {
            cJSON_DeleteItemFromArray(psList, i);
            break;
        }
    }
    // A copy is added because the request's tree belongs to the caller, and deleting psDoc below
    // would otherwise free it too.
    cJSON_AddItemToArray(psList, cJSON_Duplicate(psObject, 1));
    char *pcText = cJSON_PrintUnformatted(psDoc);
    cJSON_Delete(psDoc);
    if (!pcText) {
        return -1;
    }
    // Written once, never kept: the request is answered as failed and the device in memory stays
    // as it was, so the change must not land later on its own.
    char acPath[ZFLS_PATH_SIZE];
    const int iLen = (int)strlen(pcText);
    int iWritten = ZFLS_iBuildPath(ZFLS_FILE_DEVICE_INFO, acPath, sizeof(acPath)) == 0
                       ? ZFLS_iWriteNow(acPath, (const uint8_t *)pcText, iLen, ZFLS_MODE_PUBLIC)
                       : 0;
    cJSON_free(pcText);
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "end\n");
    // A path that could not be built (0 bytes) and a partly written file both count as failures,
    // so the count must equal the whole length.
    if (iWritten != iLen) {
        ZLOG_ERROR("sub device info of 0x%llx not stored: %s", (unsigned long long)u64Mac,
                   ZFLS_pcWriteErrorText(ZFLS_iLastWriteError()));
        return -1;
    }
    return 0;
}

// The written fields onto the device's object in memory.
static void device_object_set(ZDEV_tsDevObject *o, const cJSON *psObject)
{
    uint16_t u16 = 0;
    // A field that is missing or unreadable leaves the object's value as it is, here and for the
    // fields below.
    if (UTLT_iJsonGetHexU16(psObject, "shortId", &u16) == 0) {
        o->u16ShortId = u16;
    }
    if (UTLT_iJsonGetHexU16(psObject, "manuCode", &u16) == 0) {
        o->u16ManufacturerCode = u16;
    }
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(psObject, "model");
    if (cJSON_IsString(p) && p->valuestring) {
        snprintf(o->au8ModelId, sizeof(o->au8ModelId), "%s", p->valuestring);
        // The key is derived from the model id, so it must be looked up again whenever the id
        // changes; it uses the stored text, which may have been cut to the field's size.
        o->u32ModelKey = ZDEV_u32GetModelKeyById(o->au8ModelId);
    }
    p = cJSON_GetObjectItemCaseSensitive(psObject, "did");
    if (cJSON_IsString(p) && p->valuestring) {
        snprintf(o->au8DevDid, sizeof(o->au8DevDid), "%s", p->valuestring);
    }
    struct {
        const char *pcName;
        int iMax;
        void (*pfnSet)(ZDEV_tsDevObject *, int);
    } const kNumbers[] = {
        {"devType", 1, [](ZDEV_tsDevObject *d, int v) { d->iStdFlag = v & 1; }},
        {"appVer", 255, [](ZDEV_tsDevObject *d, int v) { d->u8AppVer = (uint8_t)v; }},
        {"hardVer", 255, [](ZDEV_tsDevObject *d, int v) { d->u8HardVer = (uint8_t)v; }},
        {"devID", 65535, [](ZDEV_tsDevObject *d, int v) { d->u16DeviceID = (uint16_t)v; }},
        {"status", 3, [](ZDEV_tsDevObject *d, int v) { d->u8DevStatus = v & 3; }},
        {"model_ver", 255, [](ZDEV_tsDevObject *d, int v) { d->u8ModelVersion = (uint8_t)v; }},
    };
    for (const auto &k : kNumbers) {
        p = cJSON_GetObjectItemCaseSensitive(psObject, k.pcName);
        // Out-of-range numbers are skipped, not limited: an appVer of 300 leaves the old version
        // in place. The range is tested on the double, before the cast to int. Fractions are cut
        // off, so 2.7 is set as 2.
        if (cJSON_IsNumber(p) && p->valuedouble >= 0 && p->valuedouble <= k.iMax) {
            k.pfnSet(o, (int)p->valuedouble);
        }
    }
}

int ZCDEV_iSetSubDeviceInfo(const cJSON *psObject)
{
    uint64_t u64Mac = 0;
    // The MAC identifies the device in the file and in memory, so an object without one, or with
    // 0, is refused before anything is touched.
    if (!psObject || UTLT_iJsonGetHexU64(psObject, "mac", &u64Mac) != 0 || u64Mac == 0) {
        return -1;
    }
    if (device_file_entry_set(u64Mac, psObject) != 0) return -1;
    // The object in memory takes the written fields; nothing else of it is reloaded from the file,
    // so state not yet saved stays as it is.
    ZDEV_tsDevObject *o = ZDEV_psDeviceFindByMac(u64Mac);
    if (!o) {
        ZLOG_INFO("device 0x%llx written to the device file; it is loaded at the next start",
                  (unsigned long long)u64Mac);
        return 0;
    }
    device_object_set(o, psObject);
    return 0;
}

int ZCDEV_iCoordinatorPARsp(uint8_t u8Value, uint8_t u8Operation)
{
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "----%d,%d\n", u8Value, u8Operation);
    // Operation 1 confirms a write and is reported as a new value, using the value kept by
    // write_pa. Another operation answers the waiting read with the value received here.
    if (u8Operation == 1) {
        return ZCDEV_iReportValue(nullptr, ZCDEV_PPTID_PA, 0x20, &s_u8PaWritten);
    }
    return ZCDEV_iAnswerRead(ZCDEV_PPTID_PA, 0x20, &u8Value, take_pending(ZCDEV_PPTID_PA));
}

int ZCDEV_iGetCoordinatorVoltageRsp(uint16_t u16Voltage)
{
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "ZCDEV_iGetCoordinatorVoltageRsp:%d\n", u16Voltage);
    // With no read waiting, take_pending gives 0 and the value goes out with id 0.
    return ZCDEV_iAnswerRead(ZCDEV_PPTID_VOLTAGE, 0x21, &u16Voltage, take_pending(ZCDEV_PPTID_VOLTAGE));
}

int ZCDEV_iGetCoorTemperatureRsp(int32_t i32Temperature)
{
    // Negative values are treated as an error: logged, not answered, and the pending map is left
    // alone.
    if (i32Temperature < 0) {
        ZLOG_INFO("error temp:%d\n", i32Temperature);
        return 0;
    }
    ZCDEV_iAnswerRead(ZCDEV_PPTID_TEMPERATURE, 0x2B, &i32Temperature, take_pending(ZCDEV_PPTID_TEMPERATURE));
    return 0;
}

int ZCDEV_iReportCoordinatorVersion(const char *pcVersion)
{
    // With state 0 nothing is reported and a pending id is left in the map.
    if (s_u8VersionReport == 0 || !pcVersion) {
        return -1;
    }
    // State 1 is used up by this version, even if creating the item fails afterwards; state 2
    // stays on for later ones.
    if (s_u8VersionReport == 1) {
        s_u8VersionReport = 0;
    }
    uint32_t u32Id = take_pending(ZCDEV_PPTID_VERSION);
    ZAPI_tsPropertyItem *psItem = nullptr;
    if (ZAPI_iPropertyItemCreat(&psItem, 0x42, 0, 0, 0, ZCDEV_PPTID_VERSION, pcVersion) != 0) {
        return -1;
    }
    psItem->u32PacketId = u32Id;
    int iRet = ZAPI_iReport(coordinator_object(), psItem, 0);
    ZAPI_vPropertyItemFree(psItem);
    return iRet;
}

void ZCDEV_vPropertyHandlersInstall(void)
{
    // Gateway reads and writes and the I/O controls are routed to this module by this call;
    // installing again sets the same handlers.
    ZAPI_vSetReadHandler(ZAPI_ROUTE_GATEWAY, ZCDEV_iCoorPropertyRead);
    ZAPI_vSetWriteHandler(ZAPI_ROUTE_GATEWAY, ZCDEV_iCoorPropertyWrite);
    ZAPI_vSetIOControlHandler(ZCDEV_iCoorIOControl);
}

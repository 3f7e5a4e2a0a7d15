// Spec reads, writes and actions from the gateway application, the spec entries of answers and
// reports, and the spec messages of the maker's private cluster. A spec property either maps to a
// ZCL attribute through the device's template (and then travels like any property item to the
// device's handler) or is carried by the private cluster as a compact payload.
#include "spec/spec_property.h"
#include "spec/spec_settings.h"
#include "zconfig.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_spec_hooks.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "spec/spec_publish.h"
#include "spec/spec_template.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zcl/zcl_cluster_senders.h"
#include "zlog.h"
#include "ztimer.h"

// The read and write commands below answer with BACNET_ERR_NO_DEVICE when this returns nullptr.
ZDEV_tsDevListItem *BACNET_psDeviceFindByCommandDid(const char *pcDid);

namespace {

// Room for 31 characters and the terminator; BACNET_vSetSpecFamilyPrefixes cuts longer prefixes.
#define FAMILY_PREFIX_SIZE 32
char s_acMotionPrefix[FAMILY_PREFIX_SIZE] = "velk.motion";
char s_acMagnetPrefix[FAMILY_PREFIX_SIZE] = "velk.magnet";
// An id of 0 means that the timer has not been created; BACNET_iSpecInit uses this together with
// ZTIMER_bIsLive to avoid a second one.
uint16_t s_u16RecordTimer = 0;
uint16_t s_u16TimeTimer = 0;

// These ids belong to the built-in templates in spec_convert.cpp: 0xC813 has an event but no
// property for occupancy, and 0xC80D is the one whose zone value is inverted below.
#define TPID_OCCUPANCY_EVENT 0xC813
#define TPID_INVERTED_MAGNET 0xC80D
#define MOTION_TIME_SERVICE 6
#define MAGNET_TIME_SERVICE 5
#define MODE_REPORT_PROPERTY 0x802D

// The device object's id field is copied by its fixed size, and the extra zeroed byte guarantees a
// terminator. A null object gives an empty string.
struct Did {
    char text[ZDEV_DID_SIZE + 1];
    explicit Did(const ZDEV_tsDevObject *o)
    {
        memset(text, 0, sizeof text);
        if (o != nullptr) memcpy(text, o->au8DevDid, ZDEV_DID_SIZE);
    }
};

// A model belongs to a family when its id starts with the prefix. An empty prefix matches nothing,
// so setting one switches the family's special handling off.
bool spec_family_of(const ZDEV_tsDevObject *o, const char *pcPrefix)
{
    size_t n = strlen(pcPrefix);
    return o != nullptr && n > 0 && strncmp(o->au8ModelId, pcPrefix, n) == 0;
}

// Text and unknown classes give 0. A 64-bit number above 2^53 loses low digits as a double, so
// text conversion takes the original integer from the item instead.
double spec_item_number(const ZAPI_tsPropertyItem *pi)
{
    switch (pi->u8ValueClass) {
    case ZAPI_VALUE_U32:
        return pi->uValue.u32Value;
    case ZAPI_VALUE_U64:
        return (double)pi->uValue.u64Value;
    case ZAPI_VALUE_DOUBLE:
        return pi->uValue.dValue;
    default:
        return 0;
    }
}

// Chooses the JSON type by value class, so booleans go out as true or false although the entry
// holds them as a double.
void add_spec_value(cJSON *psEntry, const ZSPEC_tsSpecEntry &e)
{
    if (e.u32ValueClass == ZSPEC_CLASS_TEXT) {
        cJSON_AddStringToObject(psEntry, "value", e.acText);
    } else if (e.u32ValueClass == ZSPEC_CLASS_BOOL) {
        cJSON_AddBoolToObject(psEntry, "value", (long long)e.dValue != 0);
    } else {
        cJSON_AddNumberToObject(psEntry, "value", e.dValue);
    }
}

// The JSON value of a payload value (bOutput: action outputs, where booleans are numbers).
void add_tlv_value(cJSON *psEntry, const ZSPEC_tsTlvValue &v, bool bOutput)
{
    // Numbers travel low byte first: 78 56 34 12 becomes 0x12345678. Building the word by shifts
    // makes the result independent of the host's byte order.
    uint32_t u = (uint32_t)v.au8Value[0] | (uint32_t)v.au8Value[1] << 8 | (uint32_t)v.au8Value[2] << 16 |
                 (uint32_t)v.au8Value[3] << 24;
    switch (v.u8Type) {
    case ZSPEC_TYPE_INT:
        cJSON_AddNumberToObject(psEntry, "value", (int32_t)u);
        break;
    case ZSPEC_TYPE_UINT:
        cJSON_AddNumberToObject(psEntry, "value", u);
        break;
    case ZSPEC_TYPE_FLOAT: {
        float f;
        memcpy(&f, &u, sizeof f);
        cJSON_AddNumberToObject(psEntry, "value", f);
        break;
    }
    case ZSPEC_TYPE_TEXT:
        cJSON_AddStringToObject(psEntry, "value", (const char *)v.au8Value);
        break;
    case ZSPEC_TYPE_BYTES: {
        // Two digits per byte plus the terminator. private_value takes the same hexadecimal form
        // for writes, so a reported byte string can be written back unchanged.
        char hex[2 * ZSPEC_VALUE_MAX + 1];
        UTLT_vArrayToHexString(v.au8Value, hex, v.u8Len);
        hex[2 * v.u8Len] = '\0';
        cJSON_AddStringToObject(psEntry, "value", hex);
        break;
    }
    default:
        if (bOutput) {
            cJSON_AddNumberToObject(psEntry, "value", v.au8Value[0] != 0);
        } else {
            cJSON_AddBoolToObject(psEntry, "value", v.au8Value[0] != 0);
        }
        break;
    }
}

// A missing or non-numeric member reads as 0. The write command relies on this to tell a property
// entry (piid not 0) from an action entry (aiid not 0).
int json_int(const cJSON *psObj, const char *pcName)
{
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(psObj, pcName);
    return cJSON_IsNumber(p) ? p->valueint : 0;
}

// Error answer of a spec command: the command's entries with "code" added (and "value" removed
// from write answers), or one entry holding only the code.
void spec_error(const char *pcCmd, const char *pcDid, uint32_t u32PacketId, const cJSON *psSpec, int iCode)
{
    // Works on a copy because the command's JSON still belongs to the caller, which may be
    // iterating over it.
    cJSON *arr = cJSON_IsArray(psSpec) ? UTLT_psJsonDuplicate(psSpec) : nullptr;
    if (arr == nullptr || cJSON_GetArraySize(arr) == 0) {
        cJSON_Delete(arr);
        arr = cJSON_CreateArray();
        cJSON *e = cJSON_CreateObject();
        if (arr != nullptr && e != nullptr) {
            cJSON_AddNumberToObject(e, "code", iCode);
            cJSON_AddItemToArray(arr, e);
        } else {
            cJSON_Delete(e);
        }
    } else {
        cJSON *e = nullptr;
        cJSON_ArrayForEach(e, arr)
        {
            if (!cJSON_IsObject(e)) continue;
            // An old "code" is removed first, since adding a member does not replace one of the
            // same name and the object would then hold two.
            cJSON_DeleteItemFromObjectCaseSensitive(e, "code");
            if (pcCmd[0] == 'w') cJSON_DeleteItemFromObjectCaseSensitive(e, "value");
            cJSON_AddNumberToObject(e, "code", iCode);
        }
    }
    // The command ends with this answer, so its packet record is dropped; a late answer from the
    // device must not be matched to it.
    BACNET_vSepcPacketRecordDel(u32PacketId);
    ZLOG_WARN("[SPEC] %s id:%u did:%s code:%d", pcCmd, u32PacketId, pcDid ? pcDid : "", iCode);
    // Publishing takes over arr, so it is not deleted here.
    BACNET_vSpecPublish(pcCmd, u32PacketId, pcDid ? pcDid : "", nullptr, BACNET_SPEC_NO_RSSI, arr,
                        BACNET_MSG_KIND_WRITE_RSP);
}

// Addresses the device by its current short id; the object must not be null.
ZCL_tsAddress spec_short_addr(const ZDEV_tsDevObject *o)
{
    ZCL_tsAddress a;
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = o->u16ShortId;
    return a;
}

// A device of unknown model is driven directly with the cluster commands of the value.
void drive_unknown(ZDEV_tsDevObject *o, const ZSPEC_tsZclEntry &z, uint32_t u32PacketId)
{
    ZLOG_INFO("BACNET_vHovoZclWriteValue");
    ZCL_tsRequestInfo req = {};
    req.u32PacketId = u32PacketId;
    ZCL_tsZclHeader h = {};
    h.sAddress = spec_short_addr(o);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = (uint8_t)z.u16EndPoint;
    h.u16ClusterId = z.u16Cluster;
    h.u32PacketId = u32PacketId;
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    if (z.u16Cluster == 0x0008) {
        p.sMoveToLevel.u32CmdId = 0x04;  // Move to Level (with On/Off)
        int lv = z.uValue.i32Value;
        // Clamped before the cast, because a plain cast would turn 256 into 0 and the light would
        // go dark instead of bright.
        p.sMoveToLevel.u8Level = (uint8_t)(lv < 0 ? 0 : lv > 255 ? 255 : lv);
        // ZCL counts transition times in tenths of a second, so 7 is 0.7 seconds.
        p.sMoveToLevel.u16TransitionTime = 7;
        ZCL_iInsertSendClusterCmd(&h, &p);
    } else if (z.u16Cluster == 0x0300 && z.u16Attribute == 0x0003) {
        // Move to Color in the ZCL Color Control cluster; x and y go out in one command.
        p.sMoveToColor.u32CmdId = 0x07;
        p.sMoveToColor.u16X = z.sColour.u16X;
        p.sMoveToColor.u16Y = z.sColour.u16Y;
        p.sMoveToColor.u16TransitionTime = 7;
        ZCL_iInsertSendClusterCmd(&h, &p);
    } else if (z.u16Cluster == 0x0300 && z.u16Attribute == 0x0007) {
        // Move to Color Temperature. The transition time stays 0 from the memset above.
        p.sMoveToColorTemp.u32CmdId = 0x0A;
        int m = z.uValue.i32Value;
        p.sMoveToColorTemp.u16Mireds = (uint16_t)(m < 0 ? 0 : m > 0xFFFF ? 0xFFFF : m);
        ZCL_iInsertSendClusterCmd(&h, &p);
    } else if (z.u16Cluster == 0x0006) {
        if (z.uValue.i32Value != 0) {
            ZclOnOff_vSendOnCmd(spec_short_addr(o), (uint8_t)z.u16EndPoint, &req);
        } else {
            ZclOnOff_vSendOffCmd(spec_short_addr(o), (uint8_t)z.u16EndPoint, &req);
        }
    }
}

// The payload value of a private property write. false when the value has no encoding.
bool private_value(const cJSON *psValue, ZSPEC_tsTlvValue *psOut)
{
    memset(psOut, 0, sizeof *psOut);
    if (cJSON_IsBool(psValue)) {
        psOut->u8Type = ZSPEC_TYPE_BOOL;
        psOut->au8Value[0] = cJSON_IsTrue(psValue) ? 1 : 0;
        psOut->u8Len = 1;
        return true;
    }
    if (cJSON_IsNumber(psValue)) {
        double d = psValue->valuedouble;
        if (d != floor(d)) {
            float f = (float)d;
            psOut->u8Type = ZSPEC_TYPE_FLOAT;
            memcpy(psOut->au8Value, &f, 4);
        } else {
            psOut->u8Type = d >= 0 ? ZSPEC_TYPE_UINT : ZSPEC_TYPE_INT;
            // Whole numbers outside the 32-bit range are clamped, as a direct cast from such a
            // double would be undefined.
            uint32_t u = d >= 0 ? (d > 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)d)
                                : (uint32_t)(d < -2147483648.0 ? INT32_MIN : (int32_t)d);
            for (int i = 0; i < 4; i++) psOut->au8Value[i] = (uint8_t)(u >> (8 * i));
        }
        psOut->u8Len = 4;
        return true;
    }
    if (cJSON_IsString(psValue) && psValue->valuestring != nullptr) {
        const char *s = psValue->valuestring;
        size_t n = strlen(s);
        // Text of even length made only of hexadecimal digits is a byte string.
        bool hex = n > 0 && n % 2 == 0 && n <= 2 * ZSPEC_VALUE_MAX && strspn(s, "0123456789abcdefABCDEF") == n;
        // The text "12" therefore goes out as the single byte 0x12, while "123" has an odd length
        // and stays text.
        if (hex) {
            psOut->u8Type = ZSPEC_TYPE_BYTES;
            psOut->u8Len = (uint8_t)(UTLT_iHexStringToArray(s, psOut->au8Value, (int)n));
            // The number of bytes converted must be half the digits, otherwise the value is
            // refused.
            return psOut->u8Len == n / 2;
        }
        // Empty text is refused here because ZSPEC_iTlvValueDecode likewise takes no text shorter
        // than one byte.
        if (n < 1 || n > ZSPEC_VALUE_MAX) return false;
        psOut->u8Type = ZSPEC_TYPE_TEXT;
        memcpy(psOut->au8Value, s, n);
        psOut->u8Len = (uint8_t)n;
        return true;
    }
    return false;
}

// The action payload from the "in" arguments; -1 when an argument has no encoding or the payload
// would not fit its buffer.
int action_payload(int iSiid, int iAiid, const cJSON *psIn, uint8_t *pu8Buf)
{
    size_t pos = 3;
    const cJSON *arg = nullptr;
    if (cJSON_IsArray(psIn)) {
        cJSON_ArrayForEach(arg, psIn)
        {
            const cJSON *value = cJSON_GetObjectItemCaseSensitive(arg, "value");
            ZSPEC_tsTlvValue v = {};
            // Unlike in property writes, text made of hexadecimal digits stays text in an action
            // argument. u8Len can stay 0 because the encoder measures text itself.
            if (cJSON_IsString(value) && value->valuestring != nullptr) {
                size_t n = strlen(value->valuestring);
                if (n > ZSPEC_VALUE_MAX) return -1;
                v.u8Type = ZSPEC_TYPE_TEXT;
                memcpy(v.au8Value, value->valuestring, n);
            } else if (cJSON_IsNumber(value)) {
                double d = value->valuedouble;
                if (d != floor(d)) {
                    float f = (float)d;
                    v.u8Type = ZSPEC_TYPE_FLOAT;
                    memcpy(v.au8Value, &f, 4);
                } else {
                    v.u8Type = d != 0 ? ZSPEC_TYPE_UINT : ZSPEC_TYPE_INT;
                    uint32_t u = (uint32_t)(int64_t)d;
                    for (int i = 0; i < 4; i++) v.au8Value[i] = (uint8_t)(u >> (8 * i));
                }
            } else if (cJSON_IsBool(value)) {
                v.u8Type = ZSPEC_TYPE_BOOL;
                v.au8Value[0] = cJSON_IsTrue(value) ? 1 : 0;
            } else {
                return -1;
            }
            uint8_t item[3 + ZSPEC_VALUE_MAX];
            int n = ZSPEC_iTlvValueEncode(&v, item + 1);
            // The room is checked before anything is copied, so a payload that is too long leaves
            // the buffer's end untouched.
            if (n < 0 || pos + 1 + (size_t)n > BACNET_SPEC_ACTION_PAYLOAD_MAX) return -1;
            pu8Buf[pos] = (uint8_t)json_int(arg, "piid");
            memcpy(pu8Buf + pos + 1, item + 1, (size_t)n);
            pos += 1 + (size_t)n;
        }
    }
    // The count leaves out byte 0 itself. One boolean argument adds 4 bytes to the 3 of the
    // header, so pos is 7 and the count 6.
    pu8Buf[0] = (uint8_t)(pos - 1);
    pu8Buf[1] = (uint8_t)iSiid;
    pu8Buf[2] = (uint8_t)iAiid;
    return (int)pos;
}

uint32_t tpid_lookup(const char *pcDid) { return BACNET_u32GetdevTpid(pcDid); }

// Tries the items in order and takes the packet id of the first one with a matching record.
// Returns 0 when found and -1 otherwise.
int packet_id_find(ZDEV_tsDevObject *o, const char *pcCmd, ZAPI_tsPropertyItem *psItems, uint32_t *pu32Id)
{
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        if (BACNET_iSepcPacketRecordFindByValue(o, pcCmd, pi, pu32Id) == 0) return 0;
    }
    return -1;
}

// Builds the "zeb_spec" array for answers and reports, one entry per item that converts. Items
// without a place in the device's template are skipped, and the caller owns the returned array.
cJSON *spec_array(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *psItems, uint32_t u32Kind, int iCode)
{
    if (o == nullptr) return nullptr;
    cJSON *arr = cJSON_CreateArray();
    if (arr == nullptr) return nullptr;
    for (ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        ZSPEC_tsSpecEntry e;
        if (BACNET_iZclToZebSpecOne(u32Kind, pi, o, &e) != 0) continue;
        cJSON *entry = cJSON_CreateObject();
        if (entry == nullptr) break;
        cJSON_AddNumberToObject(entry, "siid", e.u16Siid);
        // A write answer carries the given code and no value; the other kinds carry the converted
        // value or an event.
        if (u32Kind == ZSPEC_KIND_WRITE_RSP) {
            cJSON_AddNumberToObject(entry, "piid", e.u16Piid);
            cJSON_AddNumberToObject(entry, "code", iCode);
        } else if (e.u32Eiid != 0) {
            cJSON_AddNumberToObject(entry, "eiid", e.u32Eiid);
            cJSON *args = cJSON_AddArrayToObject(entry, "arguments");
            if (e.u16Piid != 0 && args != nullptr) {
                cJSON *a = cJSON_CreateObject();
                cJSON_AddNumberToObject(a, "piid", e.u16Piid);
                add_spec_value(a, e);
                cJSON_AddItemToArray(args, a);
            }
        } else {
            cJSON_AddNumberToObject(entry, "piid", e.u16Piid);
            add_spec_value(entry, e);
            if (u32Kind == ZSPEC_KIND_READ_RSP) cJSON_AddNumberToObject(entry, "code", 0);
        }
        cJSON_AddItemToArray(arr, entry);
    }
    // Returns nullptr instead of an empty array, so a caller can tell that there is nothing to
    // send in spec form.
    if (cJSON_GetArraySize(arr) == 0) {
        cJSON_Delete(arr);
        return nullptr;
    }
    return arr;
}

// Gives spec_array the argument list that the hook table in BACNET_iSpecInit expects for write
// answers.
cJSON *write_array(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *psItems, int iCode)
{
    return spec_array(o, psItems, ZSPEC_KIND_WRITE_RSP, iCode);
}

}  // namespace

// ---------------------------------------------------------------- start

void BACNET_vSetSpecFamilyPrefixes(const char *pcMotion, const char *pcMagnet)
{
    // A null argument keeps the current prefix, so one family can be changed without naming the
    // other.
    if (pcMotion != nullptr) snprintf(s_acMotionPrefix, sizeof s_acMotionPrefix, "%s", pcMotion);
    if (pcMagnet != nullptr) snprintf(s_acMagnetPrefix, sizeof s_acMagnetPrefix, "%s", pcMagnet);
}

// Installs the hooks and lookups, clears the lists, loads settings and templates and starts the
// two periodic tasks. Until the lookups are set no device has a template, and every property would
// be taken for a private one.
int BACNET_iSpecInit(void)
{
    // The table is filled by position, so its entries must follow the order of the struct's
    // fields. It is static because the hooks are passed by pointer and the table has to outlive
    // this call.
    static const BACNET_tsSpecHooks k_sHooks = {
        BACNET_vReadHovoSpec,           BACNET_vWriteHovoSpec, BACNET_psReportHovoSpecValue,
        BACNET_psReadResponeHovoSpecValue, write_array,        packet_id_find,
        BACNET_vHovoDevValueRemove,
    };
    BACNET_vSetSpecHooks(&k_sHooks);
    static const ZSPEC_tsLookups k_sLookups = {tpid_lookup, BACNET_psGetDevColorXy};
    ZSPEC_vSetLookups(&k_sLookups);
    BACNET_vSpecListsClear();
    BACNET_vSpecSettingsLoad(ZCFG_psGetSettings()->acConfigPath);
    BACNET_vHovoTemplateLoad(ZDEV_psGetDeviceListHead());
    // Repeating the initialisation keeps a live timer; without this test each call would add
    // another one running the same task.
    if (s_u16RecordTimer == 0 || !ZTIMER_bIsLive(s_u16RecordTimer)) {
        s_u16RecordTimer = ZTIMER_vCreat(BACNET_SPEC_TASK_MS, 0, ZTIMER_MODE_AUTO_RESET, BACNET_vSepcPacketRecordTask, 0);
    }
    if (s_u16TimeTimer == 0 || !ZTIMER_bIsLive(s_u16TimeTimer)) {
        s_u16TimeTimer = ZTIMER_vCreat(BACNET_SPEC_TASK_MS, 0, ZTIMER_MODE_AUTO_RESET, BACNET_vSpecTimeReportTask, 0);
    }
    return 0;
}

// Wraps the entries in the common message and publishes it. psSpec is taken over on every path: it
// is attached to the message or deleted, so the caller must not touch it afterwards.
int BACNET_vSpecPublish(const char *pcCmd, uint32_t u32PacketId, const char *pcDid, const char *pcDevSrc, int iRssi,
                        cJSON *psSpec, uint32_t u32Kind)
{
    cJSON *msg = cJSON_CreateObject();
    if (msg == nullptr) {
        cJSON_Delete(psSpec);
        return -1;
    }
    cJSON_AddStringToObject(msg, "cmd", pcCmd);
    cJSON_AddNumberToObject(msg, "id", u32PacketId);
    cJSON_AddStringToObject(msg, "did", pcDid != nullptr ? pcDid : "");
    if (pcDevSrc != nullptr) cJSON_AddStringToObject(msg, "dev_src", pcDevSrc);
    cJSON_AddNumberToObject(msg, "time", (double)UTLT_u64GetTimeMs());
    // An RSSI of -1000 or lower is taken as absent and the member is left out.
    if (iRssi > -1000) cJSON_AddNumberToObject(msg, "rssi", iRssi);
    if (psSpec != nullptr) cJSON_AddItemToObject(msg, "zeb_spec", psSpec);
    char *text = cJSON_PrintUnformatted(msg);
    cJSON_Delete(msg);
    if (text == nullptr) return -1;
    // The text is handed on as printed and freed here. The result of the publish call is not
    // passed on, so 0 tells the caller just that the message was built.
    BACNET_iMqttPublish(u32Kind, text, (int)strlen(text));
    free(text);
    return 0;
}

// ---------------------------------------------------------------- conversion of one property

int BACNET_iZebSpecToZclOne(ZDEV_tsDevObject *psDevObject, uint32_t u32Kind, int iSiid, int iPiid,
                            BACNET_teSpecJsonType eType, const void *pvValue, ZSPEC_tsZclEntry *psZcl,
                            ZSPEC_tsSpecEntry *psPrivate)
{
    if (psDevObject == nullptr || psZcl == nullptr || psPrivate == nullptr) return -1;
    // The ids are stored in 16 bits; without this test 65537 would turn into 1 and reach a
    // different service or property.
    if (iSiid < 0 || iSiid > 0xFFFF || iPiid < 0 || iPiid > 0xFFFF) return -1;
    ZSPEC_tsSpecRequest req;
    memset(&req, 0, sizeof req);
    req.u32Kind = u32Kind;
    req.iCount = 1;
    ZSPEC_tsSpecEntry &e = req.asEntries[0];
    Did did(psDevObject);
    snprintf(e.acDid, sizeof e.acDid, "%s", did.text);
    e.u16Siid = (uint16_t)iSiid;
    e.u16Piid = (uint16_t)iPiid;
    if (eType == BACNET_SPEC_JSON_TEXT && pvValue != nullptr) {
        snprintf(e.acText, sizeof e.acText, "%s", (const char *)pvValue);
    } else if (eType == BACNET_SPEC_JSON_NUMBER && pvValue != nullptr) {
        e.dValue = *(const double *)pvValue;
    }
    ZSPEC_tsSpecRequest priv;
    // The split runs first: what the template does not cover goes to the private cluster and never
    // reaches the ZCL conversion, where it would fail.
    if (ZSPEC_iPrivateSplit(&req, &priv) > 0) {
        *psPrivate = priv.asEntries[0];
        return 1;
    }
    ZSPEC_tsZclRequest z;
    if (ZSPEC_iSpecToZcl(&req, &z) != 0) return -1;
    *psZcl = z.asEntries[0];
    // The level computed from the RGB value is kept with the device, since later reports of x and
    // y bring no level and BACNET_iZclToZebSpecOne needs one to compute RGB again.
    if (psZcl->i32Result == 0 && psZcl->u32ValueClass == ZSPEC_CLASS_COLOUR) {
        BACNET_tsDevValue *c = BACNET_vHovoDevValueAdd(psDevObject->u64MacAddr);
        if (c != nullptr) c->u8Level = psZcl->sColour.u8Level;
    }
    return 0;
}

// Converts one property item into a spec entry. A return of -1 also covers values that should not
// go north yet, such as the first half of a colour. The function changes state: it records times
// for the motion and magnet families and collects colour halves.
int BACNET_iZclToZebSpecOne(uint32_t u32Kind, const ZAPI_tsPropertyItem *psItem, ZDEV_tsDevObject *psDevObject,
                            ZSPEC_tsSpecEntry *psSpec)
{
    if (psItem == nullptr || psDevObject == nullptr || psSpec == nullptr || psItem->u8EndPoint == 0) return -1;
    Did did(psDevObject);
    uint16_t cl = psItem->u16Cluster, at = psItem->u16Attribute;
    double value = spec_item_number(psItem);
    ZSPEC_tsZclRequest z;
    memset(&z, 0, sizeof z);
    z.iCount = 1;
    // An item made from a value travels as an event, whatever kind the caller asked for.
    z.u32Kind = psItem->u8Origin == ZAPI_ORIGIN_VALUE ? (uint32_t)ZSPEC_KIND_EVENT : u32Kind;
    ZSPEC_tsZclEntry &e = z.asEntries[0];
    snprintf(e.acDid, sizeof e.acDid, "%s", did.text);
    e.u16EndPoint = psItem->u8EndPoint;
    e.u16Cluster = cl;
    e.u16Attribute = at;
    e.u32ValueClass = ZSPEC_u32ValueClassGet(cl, at);
    if (cl == 0x0406 && at == 0x0000) {
        if (spec_family_of(psDevObject, s_acMotionPrefix)) {
            // Recorded before the test below, so the time is kept also for a value that is then
            // held back.
            BACNET_vSpecTimeRecordAdd(psDevObject, MOTION_TIME_SERVICE, value != 0 ? BACNET_SPEC_TIME_IDLE : 0);
        }
        // Template 0xC813 knows occupancy as an event alone, and the end of occupancy is no event,
        // so a 0 is not passed on.
        if (value == 0 && BACNET_u32GetdevTpid(did.text) == TPID_OCCUPANCY_EVENT) return -1;
    }
    if (cl == 0x0500 && at == 0x0000) {
        if (spec_family_of(psDevObject, s_acMagnetPrefix)) {
            BACNET_vSpecTimeRecordAdd(psDevObject, MAGNET_TIME_SERVICE, value == 0 ? BACNET_SPEC_TIME_IDLE : 0);
        }
        // The value is inverted after the time record above, which therefore works with the
        // device's own value.
        if (BACNET_u32GetdevTpid(did.text) == TPID_INVERTED_MAGNET) value = value == 0 ? 1 : 0;
        // Row kind 3 is the mark by which ZSPEC_iZclToSpec recognises this zone status and turns
        // it into a report of attribute 0x0002. The class is looked up under that attribute, since
        // 0x0000 has no row.
        if (psItem->u8Origin == ZAPI_ORIGIN_VALUE) {
            e.u32ValueClass = ZSPEC_u32ValueClassGet(0x0500, 0x0002);
            e.u16RowKind = 3;
        }
    }
    // The device reports x and y as separate attributes while the spec has one colour value. The
    // first half is kept in the device's value record and -1 returned; when the second arrives,
    // both are converted together under attribute 0x0003.
    if (cl == 0x0300 && (at == 0x0003 || at == 0x0004)) {
        BACNET_tsDevValue *c = BACNET_vHovoDevValueAdd(psDevObject->u64MacAddr);
        if (c == nullptr) return -1;
        uint16_t v = value <= 0 ? 0 : value >= 65535 ? 65535 : (uint16_t)value;
        if (at == 0x0003) {
            c->u16X = v;
        } else {
            c->u16Y = v;
        }
        // A half that is 0 counts as not received yet.
        if (c->u16X == 0 || c->u16Y == 0) return -1;
        e.u16Attribute = 0x0003;
        e.u32ValueClass = ZSPEC_CLASS_COLOUR;
        e.sColour.u16X = c->u16X;
        e.sColour.u16Y = c->u16Y;
        e.sColour.u8Level = c->u8Level;
        // Both halves are cleared so that the next colour waits for a fresh pair instead of mixing
        // a new x with an old y. The level stays.
        c->u16X = c->u16Y = 0;
    } else if (e.u32ValueClass == ZSPEC_CLASS_TEXT) {
        if (psItem->u8ValueClass == ZAPI_VALUE_TEXT && psItem->uValue.pcText != nullptr) {
            snprintf(e.uValue.acText, sizeof e.uValue.acText, "%s", psItem->uValue.pcText);
        } else if (psItem->u8ValueClass == ZAPI_VALUE_U64) {
            // A 64-bit id is shown as 16 hexadecimal digits with leading zeros, taken from the
            // integer and not from its rounded double.
            snprintf(e.uValue.acText, sizeof e.uValue.acText, "%016llx", (unsigned long long)psItem->uValue.u64Value);
        }
    } else if (e.u32ValueClass >= ZSPEC_CLASS_HUNDREDTHS) {
        e.uValue.dValue = value;
    } else {
        // Clamped for the same reason as in to_i32: a double outside the int32 range has no
        // defined conversion.
        e.uValue.i32Value = value >= 2147483647.0 ? 2147483647 : value <= -2147483648.0 ? INT32_MIN : (int32_t)value;
    }
    ZSPEC_tsSpecRequest s;
    if (ZSPEC_iZclToSpec(&z, &s) != 0) return -1;
    if (s.asEntries[0].i32Result != 0 && u32Kind != ZSPEC_KIND_READ_RSP && u32Kind != ZSPEC_KIND_WRITE_RSP) return -1;
    // ZSPEC_iZclToSpec clears the id of a failed entry, so this also catches answers whose
    // conversion failed and which the line above lets through.
    if (s.asEntries[0].acDid[0] == '\0') return -1;
    *psSpec = s.asEntries[0];
    return 0;
}

// ---------------------------------------------------------------- colour lookup

void BACNET_psGetDevColorXy(ZSPEC_tsColour *psColour, const char *pcDid)
{
    if (psColour == nullptr) return;
    psColour->u16X = psColour->u16Y = 0;
    ZDEV_tsDevListItem *p = pcDid != nullptr ? ZDEV_psDeviceListFindByDid(pcDid) : nullptr;
    if (p == nullptr) return;
    ZCL_tsDevAttribute *x = nullptr, *y = nullptr;
    for (ZCL_tsDevAttribute *a = p->psAttributeList; a != nullptr; a = a->psNext) {
        if (a->u16ClusterId != 0x0300) continue;
        // The first match is kept when an attribute is listed more than once, for instance for
        // several endpoints.
        if (a->u16AttributeId == 0x0003 && x == nullptr) x = a;
        if (a->u16AttributeId == 0x0004 && y == nullptr) y = a;
    }
    if (x != nullptr && y != nullptr) {
        psColour->u16X = (uint16_t)x->uValue.u32Value;
        psColour->u16Y = (uint16_t)y->uValue.u32Value;
    }
    ZLOG_DEBUG("get x:%d, y:%d", psColour->u16X, psColour->u16Y);
}

// ---------------------------------------------------------------- arrays of answers and reports

cJSON *BACNET_psReportHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems)
{
    return spec_array(psDevObject, psItems, ZSPEC_KIND_REPORT, 0);
}

cJSON *BACNET_psReadResponeHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems)
{
    return spec_array(psDevObject, psItems, ZSPEC_KIND_READ_RSP, 0);
}

cJSON *BACNET_psWriteResponeHovoSpecValue(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode)
{
    return spec_array(psDevObject, psItems, ZSPEC_KIND_WRITE_RSP, iCode);
}

// ---------------------------------------------------------------- private cluster

int ZclVelk_iPrivateHovoSpecValueToDevice(ZDEV_tsDevListItem *psDev, uint8_t u8CommandId, uint8_t u8Len,
                                          const uint8_t *pu8Payload, uint32_t u32PacketId, int iPiid, int iSiid,
                                          int iThird)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || (u8Len > 0 && pu8Payload == nullptr)) return -1;
    ZLOG_INFO("ZclVelk_iPrivateHovoSpecValueToDevice");
    ZCL_tsZclHeader h = {};
    h.sAddress = spec_short_addr(psDev->psDevObject);
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = ZCL_CLUSTER_PRIVATE;
    // The cluster is specific to the maker, so the frame carries the manufacturer code taken from
    // the device.
    h.u16ManufacturerCode = psDev->psDevObject->u16ManufacturerCode;
    h.u32PacketId = u32PacketId;
    // The key names the spec item so that a newer command for it replaces a pending older one; the
    // numbers are kept apart so that items such as (1, 12) and (11, 2) never share one.
    char key[40];
    snprintf(key, sizeof key, "%d.%d.%d", iPiid, iSiid, iThird);
    UTLT_iNameHashGet(key, h.acCommandKey);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.sPrivate.u8HasPayload = 1;
    p.sPrivate.u8CmdId = u8CommandId;
    p.sPrivate.u8Length = u8Len;
    p.sPrivate.pu8Data = pu8Payload;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

int ZAPI_iPrivateSpecValueToDevice(ZDEV_tsDevListItem *psDev, uint8_t u8CommandId, uint8_t u8Len,
                                   const uint8_t *pu8Payload, uint32_t u32PacketId, int iPiid, int iSiid, int iThird)
{
    return ZclVelk_iPrivateHovoSpecValueToDevice(psDev, u8CommandId, u8Len, pu8Payload, u32PacketId, iPiid, iSiid,
                                                 iThird);
}

// Answers a property write north without waiting for the device. spec_write_property calls it
// right after handing the command over, so code 0 means sent, not confirmed. The packet id comes
// from the record added for this siid and piid.
int BACNET_iPrivateSpecWriteResponse(ZDEV_tsDevObject *psDevObject, int iSiid, int iPiid, int iCode)
{
    if (psDevObject == nullptr) return -1;
    uint32_t id = BACNET_u32SepcPacketIdFindBySpec(psDevObject, "write", iSiid, iPiid, 0);
    cJSON *arr = cJSON_CreateArray();
    cJSON *e = cJSON_CreateObject();
    if (arr == nullptr || e == nullptr) {
        cJSON_Delete(arr);
        cJSON_Delete(e);
        return -1;
    }
    cJSON_AddNumberToObject(e, "siid", iSiid);
    cJSON_AddNumberToObject(e, "piid", iPiid);
    cJSON_AddNumberToObject(e, "code", iCode);
    cJSON_AddItemToArray(arr, e);
    Did did(psDevObject);
    return BACNET_vSpecPublish("write_rsp", id, did.text, nullptr, BACNET_SPEC_NO_RSSI, arr, BACNET_MSG_KIND_WRITE_RSP);
}

// The stack hands the received private-cluster payload record (its length and bytes).
int ZAPI_iPrivateSpecFromDevice(ZDEV_tsDevObject *psDevObject, uint8_t u8CommandId, const void *pvData)
{
    if (pvData == nullptr) return -1;
    const ZCL_tuClusterPayload *pu = (const ZCL_tuClusterPayload *)pvData;
    return BACNET_iPrivateHovoSpecFromDevice(psDevObject, u8CommandId, pu->sPrivateRecv.pu8Data,
                                             pu->sPrivateRecv.u16Length);
}

// Where a decoded private message goes north: its entries, packet id, command and message kind.
typedef struct {
    // Created by BACNET_iPrivateHovoSpecFromDevice, which also deletes it when decoding fails and
    // otherwise gives it to the publisher. The decoders below just add entries.
    cJSON *psArr;
    uint32_t u32Id;
    const char *pcCmd;
    uint32_t u32Kind;
} tsSpecNorth;

// The answer to a read: one entry, its value when the read succeeded.
static int spec_read_answer(ZDEV_tsDevObject *psDevObject, const uint8_t *pu8Data, size_t len, tsSpecNorth *n)
{
    ZSPEC_tsTlvValue v[ZSPEC_ITEMS_MAX];
    uint8_t siid = 0, second = 0;
    int r = ZSPEC_iReadAnswerDecode(pu8Data, len, &v[0], &siid, &second);
    // Other negative results are the device's own status and go north as the entry's code; a frame
    // that does not decode is dropped.
    if (r == ZSPEC_ERR_PAYLOAD) return r;
    cJSON *e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "siid", siid);
    cJSON_AddNumberToObject(e, "piid", second);
    if (r == 0) add_tlv_value(e, v[0], false);
    cJSON_AddNumberToObject(e, "code", r);
    cJSON_AddItemToArray(n->psArr, e);
    // Finds the id of the pending read by siid and piid, so the answer carries the id of the
    // command that asked.
    n->u32Id = BACNET_u32SepcPacketIdFindBySpec(psDevObject, "read", siid, second, 0);
    n->pcCmd = "read_rsp";
    n->u32Kind = BACNET_MSG_KIND_READ_RSP;
    return 0;
}

// The answer to a write or an action: its code and the output values.
static int spec_write_answer(ZDEV_tsDevObject *psDevObject, const uint8_t *pu8Data, size_t len, tsSpecNorth *n)
{
    // Bytes 1 to 4 are read directly below, so the frame must be complete and count at least 4
    // bytes.
    if (pu8Data == nullptr || len < 5 || (size_t)pu8Data[0] + 1 > len || pu8Data[0] < 4) return ZSPEC_ERR_PAYLOAD;
    ZSPEC_tsTlvValue v[ZSPEC_ITEMS_MAX];
    int count = 0;
    uint8_t siid = 0, second = 0;
    int code = (int16_t)(pu8Data[3] << 8 | pu8Data[4]);
    // The result is not needed here: the decoder sets count to 0 before it can fail on the status
    // or an item, and "out" is then an empty array.
    ZSPEC_iWriteAnswerDecode(pu8Data, len, v, &count, &siid, &second);
    cJSON *e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "code", code);
    cJSON *out = cJSON_AddArrayToObject(e, "out");
    for (int i = 0; i < count && out != nullptr; i++) {
        cJSON *a = cJSON_CreateObject();
        cJSON_AddNumberToObject(a, "piid", v[i].u8Piid);
        add_tlv_value(a, v[i], true);
        cJSON_AddItemToArray(out, a);
    }
    cJSON_AddItemToArray(n->psArr, e);
    // Searched with piid 0 and the second id as aiid, the same form in which BACNET_vWriteHovoSpec
    // records an action.
    n->u32Id = BACNET_u32SepcPacketIdFindBySpec(psDevObject, "write", pu8Data[1], 0, pu8Data[2]);
    n->pcCmd = "write_rsp";
    n->u32Kind = BACNET_MSG_KIND_WRITE_RSP;
    return 0;
}

// A device that left its mode is set back, and the gateway reports the device.
static void spec_mode_restore(ZDEV_tsDevObject *psDevObject, uint8_t siid, const ZSPEC_tsTlvValue &value,
                              const char *pcDid)
{
    // The copy keeps the type and length the device used, so the write goes back in the same form,
    // with its first byte set to 1 and the rest cleared.
    ZSPEC_tsTlvValue one = value;
    memset(one.au8Value, 0, sizeof one.au8Value);
    one.au8Value[0] = 1;
    // Three bytes of header, two for type and length, and the largest value: the most
    // ZSPEC_iWritePayloadEncode can write.
    uint8_t buf[3 + 2 + ZSPEC_VALUE_MAX];
    int n = ZSPEC_iWritePayloadEncode(siid, value.u8Piid, &one, buf);
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByMac(psDevObject->u64MacAddr);
    if (n > 0 && dev != nullptr) {
        ZclVelk_iPrivateHovoSpecValueToDevice(dev, BACNET_SPEC_PRIVATE_CMD_WRITE, (uint8_t)n, buf,
                                              BACNET_u32GetPacketId(), value.u8Piid, siid, 0);
    }
    ZDEV_tsDevListItem *coor = ZDEV_psGetCoordinatorEntry();
    ZAPI_tsPropertyItem *item = nullptr;
    if (coor != nullptr && coor->psDevObject != nullptr &&
        ZAPI_iPropertyItemCreat(&item, 0x42, 0, 0, 0, MODE_REPORT_PROPERTY, pcDid) == 0) {
        ZAPI_iReport(coor->psDevObject, item, 0);
        // The item was created here and is released here once the report call returns.
        ZAPI_vPropertyItemFree(item);
    }
}

// A report: one entry per value; the device's mode property, when reported, acts on the mode.
static int spec_report(ZDEV_tsDevObject *psDevObject, const uint8_t *pu8Data, size_t len, const char *pcDid,
                       tsSpecNorth *n)
{
    ZSPEC_tsTlvValue v[ZSPEC_ITEMS_MAX];
    int count = 0;
    uint8_t siid = 0;
    int r = ZSPEC_iReportDecode(pu8Data, len, v, &count, &siid);
    if (r != 0) return r;
    // No command is waiting for a report, so it gets a new packet id.
    n->u32Id = BACNET_u32GetPacketId();
    for (int i = 0; i < count; i++) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "siid", siid);
        cJSON_AddNumberToObject(e, "piid", v[i].u8Piid);
        add_tlv_value(e, v[i], false);
        cJSON_AddItemToArray(n->psArr, e);
        // A u8PreLevSiid of 0 means that the device has no mode property, and none of its values
        // is treated as one.
        bool mode = psDevObject->u8PreLevSiid != 0 && siid == psDevObject->u8PreLevSiid &&
                    v[i].u8Piid == psDevObject->u8PreLevPiid;
        if (!mode) continue;
        // A 0 means the device left its mode; it is set back only if ZSDEV_iDevModeCheck agrees. A
        // 1 adds event 1 of the same service behind the value's own entry. The plain report entry
        // is sent in both cases.
        if (v[i].au8Value[0] == 0 && ZSDEV_iDevModeCheck(psDevObject)) {
            spec_mode_restore(psDevObject, siid, v[i], pcDid);
        } else if (v[i].au8Value[0] == 1) {
            cJSON *ev = cJSON_CreateObject();
            cJSON_AddNumberToObject(ev, "siid", siid);
            cJSON_AddNumberToObject(ev, "eiid", 1);
            cJSON_AddArrayToObject(ev, "arguments");
            cJSON_AddItemToArray(n->psArr, ev);
        }
    }
    return 0;
}

// An event with its arguments; a motion family's motion also records the time and adds its own event.
static int spec_event(ZDEV_tsDevObject *psDevObject, const uint8_t *pu8Data, size_t len, tsSpecNorth *n)
{
    ZSPEC_tsTlvValue v[ZSPEC_ITEMS_MAX];
    int count = 0;
    uint8_t siid = 0, eiid = 0;
    int r = ZSPEC_iEventDecode(pu8Data, len, v, &count, &siid, &eiid);
    if (r != 0) return r;
    n->u32Id = BACNET_u32GetPacketId();
    if (eiid != 0) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "siid", siid);
        cJSON_AddNumberToObject(e, "eiid", eiid);
        cJSON *args = cJSON_AddArrayToObject(e, "arguments");
        for (int i = 0; i < count && args != nullptr; i++) {
            cJSON *a = cJSON_CreateObject();
            cJSON_AddNumberToObject(a, "piid", v[i].u8Piid);
            add_tlv_value(a, v[i], false);
            cJSON_AddItemToArray(args, a);
        }
        cJSON_AddItemToArray(n->psArr, e);
    }
    // Event 1 of service 4 from the motion family also goes north as event 1 of service 2, in the
    // same message, after the time is recorded.
    if (spec_family_of(psDevObject, s_acMotionPrefix) && siid == 4 && eiid == 1) {
        BACNET_vSpecTimeRecordAdd(psDevObject, MOTION_TIME_SERVICE, 0);
        cJSON *e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "siid", 2);
        cJSON_AddNumberToObject(e, "eiid", 1);
        cJSON_AddArrayToObject(e, "arguments");
        cJSON_AddItemToArray(n->psArr, e);
    }
    return 0;
}

// Entry point for received private messages: chooses the decoder by kind, then publishes what it
// collected. Kind 0 answers a read, 2 a write or action, 3 is a report and 4 an event; other kinds
// return -1. The entry array is deleted on each failing path.
int BACNET_iPrivateHovoSpecFromDevice(ZDEV_tsDevObject *psDevObject, uint8_t u8Kind, const uint8_t *pu8Data, size_t len)
{
    if (psDevObject == nullptr) return -1;
    Did did(psDevObject);
    // Reports and events keep these defaults and set just the id; the two answer decoders replace
    // command and kind.
    tsSpecNorth n = {cJSON_CreateArray(), 0, "report", BACNET_MSG_KIND_REPORT};
    if (n.psArr == nullptr) return -1;
    int r;
    switch (u8Kind) {
    case 0:
        r = spec_read_answer(psDevObject, pu8Data, len, &n);
        break;
    case 2:
        r = spec_write_answer(psDevObject, pu8Data, len, &n);
        break;
    case 3:
        r = spec_report(psDevObject, pu8Data, len, did.text, &n);
        break;
    case 4:
        r = spec_event(psDevObject, pu8Data, len, &n);
        break;
    default:
        cJSON_Delete(n.psArr);
        return -1;
    }
    if (r != 0) {
        ZLOG_WARN("[SPEC] message kind %u from %s does not decode (%d), dropped", u8Kind, did.text, r);
        cJSON_Delete(n.psArr);
        return -1;
    }
    // The pending command is answered now, so its record goes. The ids of reports and events are
    // new ones.
    BACNET_vSepcPacketRecordDel(n.u32Id);
    return BACNET_vSpecPublish(n.pcCmd, n.u32Id, did.text, "0", ZCL_iGetRecvRssi(), n.psArr, n.u32Kind);
}

// ---------------------------------------------------------------- northbound commands

void BACNET_vReadHovoSpec(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg)
{
    const cJSON *spec = cJSON_GetObjectItemCaseSensitive(psMsg, "zeb_spec");
    if (!cJSON_IsArray(spec) || cJSON_GetArraySize(spec) == 0) {
        spec_error("read_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
        return;
    }
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(pcDid);
    if (dev == nullptr) {
        spec_error("read_rsp", pcDid, u32PacketId, spec, BACNET_ERR_NO_DEVICE);
        return;
    }
    ZDEV_tsDevObject *o = dev->psDevObject;
    // Checked before anything is recorded or sent, so the application gets an error at once and
    // does not wait for an answer that cannot come.
    if (ZDEV_bIsOffline(o) || ZNXP_bLineDown()) {
        spec_error("read_rsp", pcDid, u32PacketId, spec, BACNET_ERR_OFFLINE);
        return;
    }
    Did did(o);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, spec)
    {
        if (!cJSON_IsObject(entry)) continue;
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(entry, "siid");
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(entry, "piid");
        // A missing id becomes -1, which BACNET_iZebSpecToZclOne refuses, so the command is
        // answered with BACNET_ERR_PARAM.
        int siid = cJSON_IsNumber(s) ? s->valueint : -1;
        int piid = cJSON_IsNumber(p) ? p->valueint : -1;
        // Recorded before sending, because the answer is matched to this packet id by device, siid
        // and piid.
        BACNET_iSepcPacketRecordAdd(u32PacketId, did.text, "read", siid, piid, 0);
        ZSPEC_tsZclEntry z;
        ZSPEC_tsSpecEntry priv;
        int r = BACNET_iZebSpecToZclOne(o, ZSPEC_KIND_READ, siid, piid, BACNET_SPEC_JSON_NONE, nullptr, &z, &priv);
        if (r == 1) {
            uint8_t buf[3];
            int n = ZSPEC_iReadPayloadEncode((uint8_t)siid, (uint8_t)piid, buf);
            if (n > 0) {
                ZclVelk_iPrivateHovoSpecValueToDevice(dev, BACNET_SPEC_PRIVATE_CMD_READ, (uint8_t)n, buf, u32PacketId,
                                                      piid, siid, 0);
            }
        } else if (r == 0 && z.i32Result == 0) {
            if (o->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
                ZLOG_INFO("BACNET_iHovoZclReadValue");
                ZCL_tsRequestInfo req = {};
                req.u32PacketId = u32PacketId;
                ZclGeneralCmd_iReadAttributeCmd(spec_short_addr(o), z.u16Cluster, z.u16Attribute, (uint8_t)z.u16EndPoint,
                                                0, &req);
                // The spec colour needs both halves, and BACNET_iZclToZebSpecOne holds back x
                // until y has arrived, so y (0x0004) is requested as well.
                if (z.u16Cluster == 0x0300 && z.u16Attribute == 0x0003) {
                    ZclGeneralCmd_iReadAttributeCmd(spec_short_addr(o), 0x0300, 0x0004, (uint8_t)z.u16EndPoint, 0, &req);
                }
            } else {
                ZAPI_tsPropertyItem *item = nullptr;
                if (ZAPI_iPropertyItemCreat(&item, 0, (uint8_t)z.u16EndPoint, z.u16Cluster, z.u16Attribute, 0,
                                            nullptr) == 0) {
                    item->u32PacketId = u32PacketId;
                    ZAPI_iPropertyRead(dev, item);
                    ZAPI_vPropertyItemFree(item);
                }
            }
        } else if (r != 0) {
            // The error answer covers all entries of the command and ends it; reads sent for
            // earlier entries are not called back.
            spec_error("read_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
            return;
        }
    }
}

// One property of a write: through the private cluster, or as a property item to the device's
// handler. False when the value does not fit (an error has gone north and the write stops there).
static bool spec_write_property(ZDEV_tsDevListItem *dev, const char *pcDid, const char *pcTextDid, uint32_t u32PacketId,
                                const cJSON *spec, int siid, int piid, const cJSON *value)
{
    ZDEV_tsDevObject *o = dev->psDevObject;
    double number = 0;
    BACNET_teSpecJsonType type = BACNET_SPEC_JSON_NONE;
    const void *pv = nullptr;
    if (cJSON_IsString(value) && value->valuestring != nullptr) {
        type = BACNET_SPEC_JSON_TEXT;
        pv = value->valuestring;
    } else if (cJSON_IsNumber(value) || cJSON_IsBool(value)) {
        // Booleans are passed on as 1.0 or 0.0, since the converters take just text or numbers.
        // The variable number must outlive the conversion call, which receives its address.
        number = cJSON_IsNumber(value) ? value->valuedouble : cJSON_IsTrue(value) ? 1.0 : 0.0;
        type = BACNET_SPEC_JSON_NUMBER;
        pv = &number;
    }
    // The record has to exist before the write goes out: BACNET_iPrivateSpecWriteResponse looks up
    // the packet id through it.
    BACNET_iSepcPacketRecordAdd(u32PacketId, pcTextDid, "write", siid, piid, 0);
    ZSPEC_tsZclEntry z;
    ZSPEC_tsSpecEntry priv;
    int r = BACNET_iZebSpecToZclOne(o, ZSPEC_KIND_WRITE, siid, piid, type, pv, &z, &priv);
    if (r == 1) {
        ZSPEC_tsTlvValue v;
        // Sized for the largest value, so the encoder cannot run past the end whatever
        // private_value accepted.
        uint8_t buf[3 + 2 + ZSPEC_VALUE_MAX];
        // The private payload is built from the JSON value itself and not from priv, because its
        // type is chosen from the JSON type.
        if (!private_value(value, &v)) {
            spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
            return false;
        }
        int n = ZSPEC_iWritePayloadEncode((uint8_t)siid, (uint8_t)piid, &v, buf);
        if (n > 0) {
            ZclVelk_iPrivateHovoSpecValueToDevice(dev, BACNET_SPEC_PRIVATE_CMD_WRITE, (uint8_t)n, buf, u32PacketId,
                                                  piid, siid, 0);
        }
        BACNET_iPrivateSpecWriteResponse(o, siid, piid, 0);
    } else if (r == 0 && z.i32Result == 0) {
        ZLOG_PRINT_AS("BACNET_vWriteHovoSpec", ZLOG_LEVEL_INFO, "BACNET_iSpecWriteValue");
        const ZDEV_tsDevAttributeDescribe *row =
            ZDEV_psGetDevAttributeDescribe(dev, (uint8_t)z.u16EndPoint, z.u16Cluster, z.u16Attribute);
        uint16_t pid = row != nullptr ? row->u16DevPropertyId : 0;
        // An unknown model has no handler for property items, so the cluster command is sent
        // directly and the success answer is given here at once.
        if (o->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
            drive_unknown(o, z, u32PacketId);
            BACNET_iPrivateSpecWriteResponse(o, siid, piid, 0);
            return true;
        }
        ZAPI_tsPropertyItem *item = nullptr;
        if (ZAPI_iPropertyItemCreat(&item, 0, (uint8_t)z.u16EndPoint, z.u16Cluster, z.u16Attribute, pid, nullptr) !=
            0) {
            return true;
        }
        if (type == BACNET_SPEC_JSON_TEXT) {
            item->u8ValueClass = ZAPI_VALUE_TEXT;
            item->uValue.pcText = value->valuestring;
        } else {
            // The item carries the number as the application gave it, in spec units; the converted
            // value in z is used just for unknown models.
            item->u8ValueClass = ZAPI_VALUE_DOUBLE;
            item->uValue.dValue = number;
        }
        item->u32PacketId = u32PacketId;
        ZAPI_iPropertyWrite(dev, item);
        ZAPI_vPropertyItemFree(item);
    } else if (r != 0) {
        spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
        return false;
    }
    return true;
}

// Checks the command, records it and then works through its entries in order. An entry with a piid
// is a property write, one without a piid but with an aiid an action, and one with neither is
// skipped. The first bad value ends the command; entries before it have already been sent.
void BACNET_vWriteHovoSpec(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg)
{
    const cJSON *spec = cJSON_GetObjectItemCaseSensitive(psMsg, "zeb_spec");
    if (!cJSON_IsArray(spec) || cJSON_GetArraySize(spec) == 0) {
        spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
        return;
    }
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(pcDid);
    if (dev == nullptr) {
        spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_NO_DEVICE);
        return;
    }
    ZDEV_tsDevObject *o = dev->psDevObject;
    if (ZDEV_bIsOffline(o) || ZNXP_bLineDown()) {
        spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_OFFLINE);
        return;
    }
    BACNET_vWriteRecordAdd(u32PacketId, pcDid, spec);
    Did did(o);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, spec)
    {
        if (!cJSON_IsObject(entry)) continue;
        // The piid is tested first, so an entry that has both ids is handled as a property write.
        int siid = json_int(entry, "siid"), piid = json_int(entry, "piid"), aiid = json_int(entry, "aiid");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "value");
        if (piid != 0) {
            // The error has already gone north when this returns false, so sending another one
            // here would answer the command twice.
            if (!spec_write_property(dev, pcDid, did.text, u32PacketId, spec, siid, piid, value)) return;
        } else if (aiid != 0) {
            uint8_t buf[BACNET_SPEC_ACTION_PAYLOAD_MAX];
            int n = action_payload(siid, aiid, cJSON_GetObjectItemCaseSensitive(entry, "in"), buf);
            if (n < 0) {
                // Arguments that have no encoding or do not fit the payload.
                spec_error("write_rsp", pcDid, u32PacketId, spec, BACNET_ERR_PARAM);
                return;
            }
            // Recorded with piid 0 and the aiid, which is how spec_write_answer searches when the
            // device replies. No answer goes north here; it follows with the device's code and
            // output values.
            BACNET_iSepcPacketRecordAdd(u32PacketId, did.text, "write", siid, 0, aiid);
            ZclVelk_iPrivateHovoSpecValueToDevice(dev, BACNET_SPEC_PRIVATE_CMD_ACTION, (uint8_t)n, buf, u32PacketId, 0,
                                                  siid, aiid);
        }
    }
}

// Sources may be compiled in batches: this file's macros end here.
#undef FAMILY_PREFIX_SIZE
#undef TPID_OCCUPANCY_EVENT
#undef TPID_INVERTED_MAGNET
#undef MOTION_TIME_SERVICE
#undef MAGNET_TIME_SERVICE
#undef MODE_REPORT_PROPERTY

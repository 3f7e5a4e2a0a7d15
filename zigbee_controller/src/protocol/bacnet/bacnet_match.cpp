// Lookups over the resource match table, the model families the table is keyed by, and the
// model-id transform.
#include "protocol/bacnet/bacnet_match.h"

#include <stdio.h>
#include <string.h>

#include "protocol/bacnet/zapi.h"
#include "tool/utility.h"
#include "zlog.h"

// Models without rows of their own whose rows the table keeps under another model's key.
static const struct {
    uint32_t u32ModelKey;
    uint32_t u32BaseKey;
} s_asModelFamilies[] = {
    {50, 11}, {89, 11}, {106, 11},            // plugs of the first generation and regional variants
    {41, 17}, {65, 17},                       // in-wall outlets
    {45, 13}, {72, 13},                       // curtains
    {28, 2}, {52, 2},                         // motion sensors that also send the light level
    {135, 12},                                // wall-mounted two-button remote: the buttons of the two-button switch
    {355, 424},                               // current-generation wall switch
    {390, 1047},                              // cube of the later generation
    {391, 66},                                // lights with up to four endpoints
    {350, 55},                                // water-leak sensor with the private cluster
    {351, 3}, {450, 3},                       // door and window contact sensors
    {439, 440},                               // smoke detector with the private cluster
    {70, 59}, {81, 59}, {163, 59}, {379, 59}, // door locks: the lock rows are kept under the first lock's key
};

uint32_t BACNET_u32GetBaseModelKey(uint32_t u32ModelKey)
{
    for (const auto &f : s_asModelFamilies) {
        if (f.u32ModelKey == u32ModelKey) return f.u32BaseKey;
    }
    // A model of the model table that behaves as another takes that model's rows.
    uint32_t u32Like = ZDEV_u32ModelLikeKey(u32ModelKey);
    return u32Like != u32ModelKey ? BACNET_u32GetBaseModelKey(u32Like) : u32ModelKey;
}

static bool is_multi_split(uint32_t u32Base)
{
    return u32Base == BACNET_BASE_KEY_MULTI_SPLIT || BACNET_u32GetBaseModelKey(u32Base) == BACNET_BASE_KEY_MULTI_SPLIT;
}

static void set_row(BACNET_tsMatchRow *ps, int32_t key, uint8_t t, uint8_t o, uint16_t r, uint16_t p)
{
    if (ps == nullptr) return;
    ps->i32BaseModelKey = key;
    ps->u8ObjectType = t;
    ps->u8ObjectId = o;
    ps->u16ResourceProperty = r;
    ps->u16DevPropertyId = p;
}

int BACNET_iMatchListFindByPropertyId(uint32_t u32ModelKey, uint16_t u16PropertyId, uint8_t u8ObjectType,
                                      uint8_t u8ObjectId, uint16_t u16ResourceProperty, BACNET_tsMatchRow *psRow)
{
    if (u16PropertyId >= ZAPI_PPTID_COMMON_MIN) {
        for (size_t i = 0; i < BACNET_uMatchCommonRowCount; i++) {
            if (BACNET_asMatchCommonRows[i].u16DevPropertyId == u16PropertyId) {
                if (psRow) *psRow = BACNET_asMatchCommonRows[i];
                return 0;
            }
        }
    } else {
        uint32_t base = BACNET_u32GetBaseModelKey(u32ModelKey);
        for (size_t i = 0; i < BACNET_uMatchModelRowCount; i++) {
            const BACNET_tsMatchRow &r = BACNET_asMatchModelRows[i];
            if ((uint32_t)r.i32BaseModelKey == base && r.u16DevPropertyId == u16PropertyId) {
                if (psRow) *psRow = r;
                return 0;
            }
        }
        if (is_multi_split(base) && u16PropertyId >= BACNET_INDOOR_UNIT_FIRST &&
            u16PropertyId <= BACNET_INDOOR_UNIT_LAST) {
            set_row(psRow, BACNET_BASE_KEY_MULTI_SPLIT, 14, (uint8_t)(u16PropertyId - BACNET_INDOOR_UNIT_OFFSET), 85,
                    u16PropertyId);
            return 0;
        }
    }
    if (u32ModelKey == ZDEV_MODEL_KEY_TESKO) {
        set_row(psRow, -2, u8ObjectType, u8ObjectId, u16ResourceProperty, 1);
        return 0;
    }
    return -1;
}

int BACNET_iMatchListFindByBacnet(uint32_t u32ModelKey, uint8_t u8ObjectType, uint8_t u8ObjectId,
                                  uint16_t u16ResourceProperty, BACNET_tsMatchRow *psRow)
{
    uint32_t base = BACNET_u32GetBaseModelKey(u32ModelKey);
    for (size_t i = 0; i < BACNET_uMatchModelRowCount; i++) {
        const BACNET_tsMatchRow &r = BACNET_asMatchModelRows[i];
        if ((uint32_t)r.i32BaseModelKey == base && r.u8ObjectType == u8ObjectType && r.u8ObjectId == u8ObjectId &&
            r.u16ResourceProperty == u16ResourceProperty) {
            if (psRow) *psRow = r;
            return 0;
        }
    }
    bool bIndoor = is_multi_split(base) && u8ObjectType == 14;
    if (!bIndoor) {
        for (size_t i = 0; i < BACNET_uMatchCommonRowCount; i++) {
            const BACNET_tsMatchRow &r = BACNET_asMatchCommonRows[i];
            if (r.u8ObjectType == u8ObjectType && r.u8ObjectId == u8ObjectId &&
                r.u16ResourceProperty == u16ResourceProperty) {
                if (psRow) *psRow = r;
                return 0;
            }
        }
    } else {
        if (u8ObjectId > 64) return -1;
        set_row(psRow, BACNET_BASE_KEY_MULTI_SPLIT, 14, u8ObjectId, 85,
                (uint16_t)(u8ObjectId + BACNET_INDOOR_UNIT_OFFSET));
        return 0;
    }
    if (u32ModelKey == ZDEV_MODEL_KEY_TESKO) {
        set_row(psRow, -2, u8ObjectType, u8ObjectId, u16ResourceProperty, 1);
        return 0;
    }
    return -1;
}

uint16_t getPropertyID_Bacnet(const char *pcResName, uint32_t u32ModelKey)
{
    if (pcResName == nullptr) return 0;
    uint8_t t = 0, o = 0;
    uint16_t r = 0;
    BACNET_vStrResourceIdParse(pcResName, &t, &o, &r);
    BACNET_tsMatchRow row;
    if (BACNET_iMatchListFindByBacnet(u32ModelKey, t, o, r, &row) != 0) {
        ZLOG_WARN("bacnet %s not found", pcResName);
        return 0;
    }
    return row.u16DevPropertyId;
}

void BACNET_vMatchRowName(const BACNET_tsMatchRow *psRow, char *pcOut, size_t size)
{
    if (pcOut == nullptr || size == 0) return;
    if (psRow == nullptr) {
        pcOut[0] = '\0';
        return;
    }
    snprintf(pcOut, size, "%u.%u.%u", psRow->u8ObjectType, psRow->u8ObjectId, psRow->u16ResourceProperty);
}

// Legacy two-field model ids of the maker and whether they take ".v2" (else ".v1"). A model id
// that begins with a listed id takes that row.
static const struct {
    const char *pcLegacy;
    bool bV2;
} s_asModelTransform[] = {
    {"velk.sensor_switch", false}, {"velk.sensor_motion", false}, {"velk.sensor_magnet", false},
    {"velk.sensor_ht", false},     {"velk.sensor_cube", false},   {"velk.sensor_smoke", false},
    {"velk.sensor_natgas", false}, {"velk.sensor_wleak", false},  {"velk.weather", false},
    {"velk.ctrl_neutral1", false}, {"velk.ctrl_neutral2", false}, {"velk.ctrl_86plug", false},
    {"velk.ctrl_ln1", false},      {"velk.ctrl_ln2", false},      {"velk.plug", true},
    {"velk.curtain", true},        {"velk.sensor_86sw1", true},
};

void BACNET_vModelIdTransform(const ZDEV_tsDevObject *psDevObject, char *pcOut, size_t size)
{
    if (pcOut == nullptr || size == 0) return;
    pcOut[0] = '\0';
    if (psDevObject == nullptr) return;
    char model[ZDEV_MODEL_ID_SIZE + 1];
    memcpy(model, psDevObject->au8ModelId, ZDEV_MODEL_ID_SIZE);
    model[ZDEV_MODEL_ID_SIZE] = '\0';
    if (UTLT_u32StringFieldNum(model, '.') != 2) {
        snprintf(pcOut, size, "%s", model);
        return;
    }
    for (const auto &t : s_asModelTransform) {
        if (strncmp(model, t.pcLegacy, strlen(t.pcLegacy)) == 0) {
            snprintf(pcOut, size, "%s%s", t.pcLegacy, t.bV2 ? ".v2" : ".v1");
            return;
        }
    }
    snprintf(pcOut, size, "%s.v1", model);
}

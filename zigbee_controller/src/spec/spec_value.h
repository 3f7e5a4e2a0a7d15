// Spec value conversion: the payload codec of the maker's private cluster (TLV values, read and
// write requests, the four kinds of message a device sends), the built-in spec templates of
// standard Zigbee devices, the conversion of whole requests between spec properties and ZCL
// attributes with their value classes, and the colour conversion between RGB and CIE xy.
// Everything is pure computation on records the caller owns, except the templates, which are built
// once on first use and kept for the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- payload values

#define ZSPEC_VALUE_MAX 64

typedef enum {
    ZSPEC_TYPE_INT = 0,    // signed 32-bit, little-endian
    ZSPEC_TYPE_UINT = 1,   // unsigned 32-bit, little-endian
    ZSPEC_TYPE_FLOAT = 2,  // IEEE single, little-endian
    ZSPEC_TYPE_TEXT = 3,   // 1 to 64 characters, no terminator on the wire
    ZSPEC_TYPE_BYTES = 4,  // 1 to 64 bytes
    ZSPEC_TYPE_BOOL = 5,   // one byte
} ZSPEC_teValueType;

typedef struct {
    uint8_t au8Value[ZSPEC_VALUE_MAX + 1];  // text is terminated
    uint8_t u8Piid;
    uint8_t u8Type;
    uint8_t u8Len;
} ZSPEC_tsTlvValue;

#define ZSPEC_ITEMS_MAX 4

// Result codes (negative; also stored as entry result codes).
typedef enum {
    ZSPEC_OK = 0,
    ZSPEC_ERR_ARG = -3001,
    ZSPEC_ERR_MEMORY = -3002,
    ZSPEC_ERR_KIND = -3003,
    ZSPEC_ERR_TEMPLATE = -3004,
    ZSPEC_ERR_SIID = -3005,
    ZSPEC_ERR_PIID = -3006,
    ZSPEC_ERR_NO_MATCH = -3007,
    ZSPEC_ERR_CONVERT = -3008,
    ZSPEC_ERR_PAYLOAD = -4004,
} ZSPEC_teResult;

// Encoders write into pu8Buf, which must hold 3 + 2 + 64 bytes.
int ZSPEC_iReadPayloadEncode(uint8_t u8Siid, uint8_t u8Piid, uint8_t *pu8Buf);  // 3
int ZSPEC_iWritePayloadEncode(uint8_t u8Siid, uint8_t u8Piid, const ZSPEC_tsTlvValue *psValue, uint8_t *pu8Buf);
int ZSPEC_iTlvValueEncode(const ZSPEC_tsTlvValue *psValue, uint8_t *pu8Buf);  // 2 + length, or -1

// Decoders over (bytes, length): byte 0 counts the bytes that follow and must fit in len.
int ZSPEC_iReadAnswerDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *psValue, uint8_t *pu8Siid,
                            uint8_t *pu8Piid);
int ZSPEC_iWriteAnswerDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                             uint8_t *pu8Siid, uint8_t *pu8SecondId);
int ZSPEC_iReportDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                        uint8_t *pu8Siid);
int ZSPEC_iEventDecode(const uint8_t *pu8Data, size_t len, ZSPEC_tsTlvValue *pasValues, int *piCount,
                       uint8_t *pu8Siid, uint8_t *pu8Eiid);
// Items "piid, type, length, value": number decoded (at most 4) or -4004.
int ZSPEC_iTlvItemsDecode(const uint8_t *pu8Bytes, size_t len, ZSPEC_tsTlvValue *pasValues);
int ZSPEC_iTlvValueDecode(uint8_t u8Type, uint8_t u8Len, const uint8_t *pu8Bytes, ZSPEC_tsTlvValue *psValue);

// ---------------------------------------------------------------- templates

#define ZSPEC_SERVICES_MAX 16

typedef struct {
    uint32_t u32RowId;
    uint16_t u16EventFlag;
    uint16_t u16Cluster;
    uint16_t u16RowKind;
    uint16_t u16Attribute;
    uint32_t u32ValueClass;
} ZSPEC_tsConvRow;

typedef struct {
    uint32_t u32ServiceType;
    uint8_t u8EndPoint;
    uint8_t u8PropertyCount;
    uint8_t u8EventCount;
    const ZSPEC_tsConvRow *apsProperties[8];
    const ZSPEC_tsConvRow *apsEvents[2];
} ZSPEC_tsService;

typedef struct {
    uint32_t u32TemplateId;
    uint8_t u8ServiceCount;
    ZSPEC_tsService asServices[ZSPEC_SERVICES_MAX];
} ZSPEC_tsTemplate;

const ZSPEC_tsTemplate *ZSPEC_psTemplateFind(uint32_t u32TemplateId);
// Value class of the first property row of the cluster and attribute, or 1 when none.
uint32_t ZSPEC_u32ValueClassGet(uint16_t u16Cluster, uint16_t u16Attribute);

// ---------------------------------------------------------------- requests

typedef enum {
    ZSPEC_KIND_READ = 16,
    ZSPEC_KIND_READ_RSP = 17,
    ZSPEC_KIND_WRITE = 32,
    ZSPEC_KIND_WRITE_RSP = 33,
    ZSPEC_KIND_REPORT = 128,
    ZSPEC_KIND_REPORT_ACK = 129,
    ZSPEC_KIND_EVENT = 144,
} ZSPEC_teKind;

typedef enum {
    ZSPEC_CLASS_TEXT = 0,
    ZSPEC_CLASS_BOOL = 16,
    ZSPEC_CLASS_LEVEL = 18,
    ZSPEC_CLASS_CT_ROW = 19,
    ZSPEC_CLASS_CT = 20,
    ZSPEC_CLASS_COLOUR_ROW = 21,
    ZSPEC_CLASS_HUNDREDTHS = 80,
    ZSPEC_CLASS_HUNDREDTHS_81 = 81,
    ZSPEC_CLASS_HUNDREDTHS_84 = 84,
    ZSPEC_CLASS_TENTHS = 85,
    ZSPEC_CLASS_COLOUR = 88,
} ZSPEC_teValueClass;

#define ZSPEC_DID_SIZE 40
#define ZSPEC_TEXT_SIZE 41

typedef struct {
    char acDid[ZSPEC_DID_SIZE];
    uint16_t u16Siid;
    uint16_t u16Piid;
    double dValue;
    char acText[ZSPEC_TEXT_SIZE];
    uint32_t u32ValueClass;
    uint32_t u32Eiid;
    int32_t i32Result;
} ZSPEC_tsSpecEntry;

typedef struct {
    uint16_t u16X;
    uint16_t u16Y;
    uint8_t u8Level;
} ZSPEC_tsColour;

typedef struct {
    char acDid[ZSPEC_DID_SIZE];
    uint16_t u16EndPoint;
    uint16_t u16Cluster;
    uint16_t u16RowKind;
    uint16_t u16Attribute;
    uint32_t u32ValueClass;
    union {
        int32_t i32Value;
        double dValue;
        uint64_t u64Value;
        char acText[ZSPEC_TEXT_SIZE];
    } uValue;
    ZSPEC_tsColour sColour;
    int32_t i32Result;
} ZSPEC_tsZclEntry;

#define ZSPEC_REQUEST_MAX 4

typedef struct {
    uint32_t u32Kind;
    int iCount;
    ZSPEC_tsSpecEntry asEntries[ZSPEC_REQUEST_MAX];
} ZSPEC_tsSpecRequest;

typedef struct {
    uint32_t u32Kind;
    int iCount;
    ZSPEC_tsZclEntry asEntries[ZSPEC_REQUEST_MAX];
} ZSPEC_tsZclRequest;

// Lookups the conversion needs from the device side: the template id of a device and the colour
// stored for it. Installed by the spec property layer; none installed: no template, colour 0.
typedef struct {
    uint32_t (*pfnTemplateIdGet)(const char *pcDid);
    void (*pfnColourGet)(ZSPEC_tsColour *psColour, const char *pcDid);
} ZSPEC_tsLookups;
void ZSPEC_vSetLookups(const ZSPEC_tsLookups *psLookups);

int ZSPEC_iSpecToZcl(const ZSPEC_tsSpecRequest *psSpec, ZSPEC_tsZclRequest *psZcl);
int ZSPEC_iZclToSpec(const ZSPEC_tsZclRequest *psZcl, ZSPEC_tsSpecRequest *psSpec);
// Moves every entry without a template or with a siid outside it into psPrivate (same kind);
// the number moved.
int ZSPEC_iPrivateSplit(ZSPEC_tsSpecRequest *psSpec, ZSPEC_tsSpecRequest *psPrivate);

// ---------------------------------------------------------------- numbers and colour

// Nearest integer, halves away from zero.
double ZSPEC_dRound(double d);
// 1 on success, 0 on failure.
int ZSPEC_bRgbToXy(uint32_t u32Rgb, ZSPEC_tsColour *psColour);
int ZSPEC_bXyToRgb(const ZSPEC_tsColour *psColour, uint32_t *pu32Rgb);

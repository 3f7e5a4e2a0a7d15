// Link-neutral command records that the ZCL core, the packet records and the ZDO layer hand to a
// coordinator link: the ZCL address and frame header, the general and cluster command records and
// the ZDO command record. Both coordinator links take these same records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_address.h"

#ifndef ZCL_RECORDS_DEFINED
#define ZCL_RECORDS_DEFINED

// Cluster identifiers the links and the ZCL core name.
#define ZCL_CLUSTER_BASIC 0x0000
#define ZCL_CLUSTER_IDENTIFY 0x0003
#define ZCL_CLUSTER_GROUPS 0x0004
#define ZCL_CLUSTER_SCENES 0x0005
#define ZCL_CLUSTER_ONOFF 0x0006
#define ZCL_CLUSTER_LEVEL 0x0008
#define ZCL_CLUSTER_OTA 0x0019
#define ZCL_CLUSTER_DOOR_LOCK 0x0101
#define ZCL_CLUSTER_COLOUR 0x0300
#define ZCL_CLUSTER_IAS_ZONE 0x0500
#define ZCL_PROFILE_HA 0x0104
// String data types: a one-byte length before the bytes, and the long forms' two-byte length.
#define ZCL_TYPE_OCTET_STRING 0x41
#define ZCL_TYPE_CHAR_STRING 0x42
#define ZCL_TYPE_LONG_OCTET_STRING 0x43
#define ZCL_TYPE_LONG_CHAR_STRING 0x44
#define ZCL_CLUSTER_PRIVATE 0xFCC0

// ZDO command codes: the standard requests and answers, then the vendor commands to the
// coordinator (0xFF00 and up) that both links translate.
#define ZDO_NWK_ADDR_REQ 0x0000
#define ZDO_NWK_ADDR_RSP 0x0000
#define ZDO_IEEE_ADDR_REQ 0x0001
#define ZDO_IEEE_ADDR_RSP 0x0001
#define ZDO_NODE_DESC_REQ 0x0002
#define ZDO_SIMPLE_DESC_REQ 0x0004
#define ZDO_ACTIVE_EP_REQ 0x0005
#define ZDO_DEVICE_ANNOUNCE 0x0013
#define ZDO_BIND_REQ 0x0021
#define ZDO_MGMT_LEAVE_REQ 0x0034
#define ZDO_MGMT_PERMIT_JOIN_REQ 0x0036
// The IEEE address response under its own cluster id, as the Silicon Labs host hands it on (the
// NXP link gives it as ZDO_IEEE_ADDR_RSP).
#define ZDO_IEEE_ADDR_RSP_CLUSTER 0x8001
#define ZDO_NODE_DESC_RSP 0x8002
#define ZDO_SIMPLE_DESC_RSP 0x8004
#define ZDO_ACTIVE_EP_RSP 0x8005
#define ZDO_BIND_RSP 0x8021
#define ZDO_VENDOR_FIRST 0xFF00
#define ZDO_COOR_FORM_NETWORK 0xFF00
#define ZDO_COOR_FORM_NETWORK_PARAMS 0xFF01
#define ZDO_COOR_DELETE_NETWORK 0xFF02
#define ZDO_COOR_SET_CHANNEL 0xFF04
#define ZDO_COOR_GET_CHANNEL 0xFF05
#define ZDO_COOR_TX_POWER 0xFF06
#define ZDO_COOR_UPGRADE 0xFF07
#define ZDO_COOR_FACTORY_PERMIT_JOIN 0xFF08
#define ZDO_COOR_FACTORY_LQI_TEST 0xFF09
#define ZDO_COOR_ILL_CFG 0xFF0A
#define ZDO_COOR_ILL_REPORT 0xFF0B
#define ZDO_COOR_SET_TIME 0xFF0C
#define ZDO_COOR_LIGHT 0xFF0D
#define ZDO_COOR_RESET 0xFF0E
#define ZDO_COOR_TEMPERATURE 0xFF0F
#define ZDO_COOR_MANU_CODE 0xFF10
#define ZDO_COOR_VOLTAGE_REPORT 0xFF11
#define ZDO_COOR_PA_STATUS 0xFF12
#define ZDO_COOR_VOLTAGE 0xFF13
#define ZDO_COOR_NWK_INFO_SET 0xFF14
#define ZDO_COOR_LQI_QUERY 0xFF15
#define ZDO_COOR_NWK_INFO_RSP 0xFF16
#define ZDO_COOR_VERSION_RSP 0xFF17
#define ZDO_COOR_NWK_BACKUP_RSP 0xFF18
#define ZDO_COOR_NWK_RESTORE 0xFF19

// Header flag bits.
#define ZCL_HDR_FLAG_APS_ACK 0x01
#define ZCL_HDR_FLAG_RETRANS 0x02
#define ZCL_HDR_FLAG_STAMPED 0x04

typedef struct {
    uint8_t u8Flags;
    uint8_t u8Seq;
    uint8_t u8SrcEndpoint;
    uint8_t u8DstEndpoint;
    uint8_t u8Direction;
    uint16_t u16ManufacturerCode;  // 0 = not manufacturer-specific
    uint16_t u16ClusterId;
    uint32_t u32PacketId;
    uint16_t u16RequestWord;
    int32_t i32Rssi;
    uint8_t u8FrameKind;
    uint8_t u8RequestByte1;
    uint8_t u8RequestByte2;
    char acCommandKey[32];
    ZCL_tsAddress sAddress;
} ZCL_tsZclHeader;

// ---- general (profile-wide) commands ----
#define ZCL_GENERAL_READ_ATTR 0x00
#define ZCL_GENERAL_WRITE_ATTR 0x02
#define ZCL_GENERAL_CONFIG_REPORT 0x06
#define ZCL_GENERAL_DISCOVER_ATTR 0x0C
#define ZCL_GENERAL_DISCOVER_ATTR_EXT 0x15

typedef struct {
    uint8_t u8Kind;  // the ZCL general command id
    ZCL_tsZclHeader *psHeader;
    union {
        struct {
            uint16_t u16AttributeId;
        } sRead;
        struct {
            uint8_t u8DataType;
            uint8_t u8ValueLength;
            uint16_t u16AttributeId;
            const uint8_t *pu8Value;  // the controller's little-endian form (strings as stored)
        } sWrite;
        struct {
            uint8_t u8DataType;
            uint16_t u16AttributeId;
            uint16_t u16MinInterval;
            uint16_t u16MaxInterval;
            uint16_t u16ReportableChange;
        } sConfigure;
        struct {
            uint16_t u16StartAttributeId;
            uint8_t u8MaxCount;
        } sDiscover;
    } uPayload;
} ZCL_tsGeneralCmd;

// ---- cluster-specific commands: the payload starts with the command id as a 32-bit word ----
#define ZCL_CLUSTER_CMD_PAYLOAD_SIZE 284
#define ZCL_SCENE_NAME_SIZE 16
#define ZCL_SCENE_EXT_MAX 256

typedef union {
    uint32_t u32CmdId;
    uint8_t au8Raw[ZCL_CLUSTER_CMD_PAYLOAD_SIZE];
    struct { uint32_t u32CmdId; uint16_t u16IdentifyTime; } sIdentify;
    struct { uint32_t u32CmdId; uint16_t u16GroupId; } sGroup;
    struct {
        uint32_t u32CmdId;
        uint16_t u16GroupId;
        uint8_t u8SceneId;
        uint16_t u16TransitionTime;
        uint8_t u8Tag;  // recall: non-zero selects the vendor form carrying this byte
        char acName[ZCL_SCENE_NAME_SIZE];
        uint16_t u16ExtLength;
        const uint8_t *pu8Ext;
    } sScene;
    struct {
        uint32_t u32CmdId;
        uint8_t u8Level;
        uint16_t u16TransitionTime;
        uint8_t u8OptionsMask;
        uint8_t u8OptionsOverride;
    } sMoveToLevel;
    struct { uint32_t u32CmdId; uint8_t u8MoveMode; uint8_t u8Rate; } sLevelMove;
    struct { uint32_t u32CmdId; uint8_t u8StepMode; uint8_t u8StepSize; uint16_t u16TransitionTime; } sLevelStep;
    struct { uint32_t u32CmdId; uint8_t u8Hue; uint8_t u8Direction; uint16_t u16TransitionTime; } sMoveToHue;
    struct {
        uint32_t u32CmdId;
        uint16_t u16X;
        uint16_t u16Y;
        uint16_t u16TransitionTime;
        uint8_t u8OptionsMask;
        uint8_t u8OptionsOverride;
    } sMoveToColor;
    struct {
        uint32_t u32CmdId;
        uint16_t u16Mireds;
        uint16_t u16TransitionTime;
        uint8_t u8OptionsMask;
        uint8_t u8OptionsOverride;
    } sMoveToColorTemp;
    struct {
        uint32_t u32CmdId;
        uint8_t u8MoveMode;
        uint16_t u16Rate;
        uint16_t u16MinMireds;
        uint16_t u16MaxMireds;
    } sMoveColorTemp;
    struct {
        uint32_t u32CmdId;
        uint32_t u32StepMode;
        uint16_t u16StepSize;
        uint16_t u16TransitionTime;
        uint16_t u16MinMireds;
        uint16_t u16MaxMireds;
    } sStepColorTemp;
    struct {
        uint32_t u32CmdId;
        uint32_t u32PayloadType;
        uint32_t u32FileVersion;
        uint16_t u16ImageType;
        uint16_t u16ManufacturerCode;
        uint8_t u8QueryJitter;
    } sOtaImageNotify;
    struct {
        uint32_t u32CmdId;
        uint8_t u8TransactionSeq;
        uint8_t u8Status;
        uint16_t u16ManufacturerCode;
        uint16_t u16ImageType;
        uint32_t u32FileVersion;
        uint32_t u32ImageSize;
    } sOtaQueryNextImageRsp;
    struct {
        uint8_t u8HasPayload;
        uint8_t u8CmdId;
        uint8_t u8Length;
        const uint8_t *pu8Data;
    } sPrivate;  // cluster 0xFCC0
    // Received frames (pointers point into the received frame, valid during the handler call).
    struct { uint8_t u8Zero; uint8_t u8Pad; uint16_t u16AnsweredCmd; } sDefaultRsp;  // answered id: third 16-bit field
    struct { uint32_t u32CmdId; uint16_t u16GroupId; uint8_t u8Status; } sGroupRsp;
    struct {
        uint32_t u32CmdId;
        uint16_t u16GroupId;
        uint8_t u8SceneId;
        uint8_t u8Status;
        uint16_t u16DataLen;
        const uint8_t *pu8Data;
    } sSceneRsp;
    struct {
        uint32_t u32CmdId;
        uint8_t u8Status;
        uint16_t u16ManufacturerCode;
        uint16_t u16ImageType;
        uint32_t u32FileVersion;
    } sOtaEndReq;
    struct {
        uint8_t u8Zero;
        uint8_t u8CmdId;
        uint16_t u16ZoneStatus;
        uint8_t u8ExtendedStatus;
        uint8_t u8ZoneId;
        uint16_t u16Delay;
        uint16_t u16ZoneType;
        uint16_t u16ManufacturerCode;
    } sIasZone;
    struct {
        uint8_t u8Zero;
        uint8_t u8CmdId;
        uint16_t u16Length;
        const uint8_t *pu8Data;
    } sPrivateRecv;
} ZCL_tuClusterPayload;

typedef struct {
    ZCL_tsZclHeader *psHeader;
    ZCL_tuClusterPayload uPayload;
} ZCL_tsClusterCmd;

#endif  // ZCL_RECORDS_DEFINED

#ifndef ZDO_RECORDS_DEFINED
#define ZDO_RECORDS_DEFINED

typedef struct {
    uint8_t u8Seq;      // ZDO transaction sequence number (0 in requests)
    uint8_t u8Stamped;
    ZCL_tsAddress sAddress;
} ZDO_tsZdoAddr;

typedef struct {
    uint16_t u16Code;   // ZDO cluster id or vendor coordinator command 0xFF00..
    ZDO_tsZdoAddr *psAddress;
    union {
        struct {
            uint16_t u16ShortAddr;
            uint64_t u64IeeeAddr;
            uint8_t u8RequestType;
            uint8_t u8StartIndex;
        } sAddrReq;                      // 0x0000, 0x0001
        struct { uint16_t u16ShortAddr; } sNodeDescReq;    // 0x0002, 0x0005
        struct { uint8_t u8Endpoint; uint16_t u16ShortAddr; } sSimpleDescReq;  // 0x0004
        struct {
            uint64_t u64SrcIeee;
            uint8_t u8SrcEndpoint;
            uint16_t u16ClusterId;
            ZCL_tsAddress sDstAddress;   // mode 3: IEEE + endpoint; others: group or short
            uint8_t u8DstEndpoint;
        } sBind;                         // 0x0021
        struct {
            uint8_t u8RemoveChildren;
            uint8_t u8Rejoin;
            uint64_t u64IeeeAddr;
        } sLeave;                        // 0x0034
        struct {
            uint32_t u32JoinMode;        // 1 default link key, 2 install code, 3 cloud code, 4 deliver key
            uint8_t u8Duration;
            uint8_t u8TcSignificance;
            uint8_t u8InstallCodeLen;
            const uint8_t *pu8InstallCode;
            uint64_t u64JoinMac;
            uint16_t u16NewShort;
            uint16_t u16ParentShort;
        } sPermitJoin;                   // 0x0036
        struct { uint8_t u8Channel; uint16_t u16PanId; } sNwkCreate;  // 0xFF01
        struct { uint8_t u8Channel; } sChannel;                       // 0xFF04, 0xFF09
        struct { uint8_t u8Power; } sTxPower;                         // 0xFF06
        struct { const char *pcVersion; const char *pcPath; } sUpgrade;  // 0xFF07
        struct {
            uint8_t u8SubMode;           // 5 plain, 6 with install code
            uint8_t u8Duration;
            uint8_t u8LqiThreshold;
            uint8_t u8Flag;
            uint8_t u8InstallCodeLen;
            const uint8_t *pu8InstallCode;
            uint64_t u64JoinMac;
        } sFactoryPermitJoin;            // 0xFF08
        struct { uint16_t u16ReportTime; uint16_t u16Threshold; } sIllCfg;  // 0xFF0A
        struct { uint32_t u32Time; } sTime;                                // 0xFF0C
        struct {
            uint8_t u8Kind;              // 1: 0x7EC1 (7 bytes), 2: 0x7EC0 (17 bytes)
            uint8_t u8Mode;
            uint16_t au16Values[8];
        } sLight;                        // 0xFF0D
        struct { uint16_t u16Code; } sManuCode;                            // 0xFF10
        struct { uint8_t u8Value; uint8_t u8Operation; } sPaStatus;        // 0xFF12
        struct { uint8_t u8Enable; } sScanChannel;                         // 0xFF14
        struct { uint8_t u8StartIndex; uint16_t u16ShortAddr; } sLqiQuery; // 0xFF15
        struct {
            uint8_t u8Channel;
            uint16_t u16PanId;
            uint64_t u64Mac;
            uint64_t u64ExtPanId;
            uint32_t u32FrameCounter;
            uint8_t au8NetworkKey[16];
            uint8_t u8KeySeq;
            uint8_t u8KeyType;
        } sNwkRestore;                   // 0xFF19
        // Received messages (pointers point into the received frame or the receiver's copy).
        struct {
            uint8_t u8KeyFlag;        // non-zero: the device goes through the join procedure
            uint8_t u8MacCapability;
            uint16_t u16ShortAddr;
            uint64_t u64IeeeAddr;
        } sAnnounce;                     // 0x0013
        struct {
            uint16_t u16ShortAddr;
            uint16_t u16ManufacturerCode;
            uint16_t u16MaxRxSize;
            uint16_t u16MaxTxSize;
            uint16_t u16ServerMask;
            uint8_t u8DescriptorCapability;
            uint8_t u8MacFlags;
            uint8_t u8MaxBufferSize;
            uint16_t u16BitFields;
        } sNodeDescRsp;                  // 0x8002
        struct {
            uint8_t au8Unused[2];
            uint8_t u8Endpoint;
            uint8_t u8Version;
            uint8_t u8InClusterCount;
            uint8_t u8OutClusterCount;
            uint16_t u16ShortAddr;
            uint16_t u16ProfileId;
            uint16_t u16DeviceId;
            const uint16_t *pu16InClusters;
            const uint16_t *pu16OutClusters;
        } sSimpleDescRsp;                // 0x8004
        struct {
            uint8_t u8Count;
            uint16_t u16ShortAddr;
            const uint8_t *pu8Endpoints;
        } sActiveEpRsp;                  // 0x8005
        struct {
            uint8_t u8Status;
            uint8_t u8SrcEndpoint;
            uint8_t u8DstEndpoint;
            uint16_t u16ClusterId;
        } sBindRsp;                      // 0x8021
        struct {
            uint32_t u32Value;           // 0xFF0B light level, 0xFF0F temperature
            uint16_t u16Value1;          // 0xFF0A report time, 0xFF11/0xFF13 voltage, 0xFF0D value
            uint16_t u16Value2;          // 0xFF0A change threshold
            uint8_t u8Value1;            // 0xFF12 value, 0xFF0D status
            uint8_t u8Value2;            // 0xFF12 kind (1 set, 2 get), 0xFF0D kind
        } sCoorRsp;                      // coordinator answers and reports
        struct {
            uint16_t u16PanId;
            uint8_t u8Channel;
            uint64_t u64Mac;
        } sNwkInfoRsp;                   // 0xFF16
        struct { char acVersion[32]; } sVersionRsp;  // 0xFF17
        uint8_t au8Raw[64];
    } uPayload;
} ZDO_tsZdoCmd;

#endif  // ZDO_RECORDS_DEFINED

// One cluster of an endpoint's cluster list.
typedef struct {
    uint16_t u16ClusterId;
} ZCL_tsDevClusterInfo;

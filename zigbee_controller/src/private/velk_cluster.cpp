// The private cluster's attribute and command handlers (see velk_cluster.h).
#include "private/velk_cluster.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "devices/device_attribute_save.h"
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "private/velk_attr_table.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/zapi.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "tool/byte_buffer.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Turns attribute values and commands of one private cluster into property items sent north, or
// into calls to the join code, the device handlers, the segmented transport and the hooks. An
// attribute passes through a fixed sequence: row lookup, device lookup, saving, the one-item
// table, the special cases, and last the general path for whatever is left. Items are built, sent
// according to the kind of message and freed again here. The hooks are the state shared between
// calls; they start out null and are tested before each call, so attributes may arrive before any
// hook is installed.
ZclVelk_tsHooks s_sVelkHooks;

// The value as the ZCL core hands it: numbers most significant byte first in their field.
uint16_t be16_of(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, and shifting a first
// byte of 0x80 or more left by 24 would overflow it.
uint32_t be32_of(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// An octet string (length byte first) as lower-case hex text of at most maxChars characters.
void hex_text(const uint8_t *pu8Value, size_t maxChars, char *pcOut, size_t size)
{
    size_t n = pu8Value[0];
    size_t o = 0;
    // Each octet adds two characters, and the loop stops before a pair that would pass maxChars or
    // take the terminator's place. With maxChars 31, 15 octets become 30 characters and the rest
    // are cut off.
    for (size_t i = 0; i < n && o + 2 <= maxChars && o + 2 < size; i++) {
        o += (size_t)snprintf(pcOut + o, size - o, "%02x", pu8Value[1 + i]);
    }
    pcOut[o] = '\0';
}

// Maps one attribute to one north property. The table is searched from the top and the first match
// ends the handling, so a second row for the same attribute would have no effect.
struct ItemRow {
    uint16_t u16Attr;
    uint16_t u16PropertyId;
    uint8_t u8Kinds;  // bit per kind: 1 read answer, 2 write answer, 4 report, 8 every kind
    bool bBe16;       // value taken as 16-bit big-endian, else its first byte
};

// K_ALL is a bit of its own, not the sum of the others: it also admits kinds that kind_bit maps to
// 0, such as a read. pass_items then frees such an item without sending it.
constexpr uint8_t K_RSP = 1, K_WRITE = 2, K_REPORT = 4, K_ALL = 8;

// Attributes that become one item each from a number.
const ItemRow s_asItemRows[] = {
    {0x0004, 0x802F, K_REPORT | K_WRITE, true},  {0x00DD, 0x8053, K_REPORT | K_WRITE, true},
    {0x00DE, 0x8054, K_REPORT | K_WRITE, true},  {0x00E6, 0x8036, K_REPORT, false},
    {0x00E7, 0x8037, K_REPORT, false},           {0x00FA, 0x8024, K_REPORT | K_WRITE, false},
    {0x0135, 0x8032, K_RSP | K_WRITE, false},    {0x0136, 0x8033, K_RSP | K_WRITE, true},
    {0x0137, 0x8034, K_RSP | K_WRITE, false},    {0x0138, 0x8035, K_RSP | K_WRITE, true},
    {0x0515, 0x004C, K_ALL, false},              {0x0700, 0x8039, K_RSP | K_WRITE | K_REPORT, false},
    {0x0701, 0x803A, K_RSP | K_WRITE | K_REPORT, false}, {0x0702, 0x803B, K_RSP | K_WRITE | K_REPORT, false},
    {0x0703, 0x803C, K_RSP | K_WRITE | K_REPORT, false}, {0x0704, 0x803D, K_RSP | K_WRITE | K_REPORT, false},
    {0x0705, 0x803E, K_RSP | K_WRITE | K_REPORT, false}, {0x0740, 0x803F, K_RSP | K_WRITE | K_REPORT, false},
    {0x0741, 0x8040, K_RSP | K_WRITE | K_REPORT, false}, {0x0780, 0x8041, K_RSP | K_WRITE | K_REPORT, false},
    {0x0781, 0x8042, K_RSP | K_WRITE | K_REPORT, false}, {0x0782, 0x8043, K_RSP | K_WRITE | K_REPORT, false},
    {0x0783, 0x8044, K_RSP | K_WRITE | K_REPORT, false}, {0x07C0, 0x8045, K_RSP | K_WRITE | K_REPORT, false},
    {0xF000, 0x802C, K_REPORT | K_WRITE, false},
};

uint8_t kind_bit(uint8_t u8Kind)
{
    switch (u8Kind) {
    case VELK_KIND_READ_RSP: return K_RSP;
    case VELK_KIND_WRITE_RSP: return K_WRITE;
    case VELK_KIND_REPORT: return K_REPORT;
    // Kinds without a bit give 0, so they match no row except one marked K_ALL.
    default: return 0;
    }
}

bool kind_ok(uint8_t u8Kinds, uint8_t u8Kind)
{
    return (u8Kinds & K_ALL) != 0 || (u8Kinds & kind_bit(u8Kind)) != 0;
}

// Passes built items on by kind and frees them.
void pass_items(ZDEV_tsDevListItem *psDev, uint8_t u8Kind, ZAPI_tsPropertyItem *psItems, uint32_t u32PacketId)
{
    // Callers start from a null pointer and ignore the result of the creation, so null here means
    // that no item was built.
    if (psItems == nullptr) return;
    for (ZAPI_tsPropertyItem *p = psItems; p; p = p->psNext) p->u32PacketId = u32PacketId;
    // Without a device nothing is sent, but the items are still freed below. Ownership passes to
    // this function in every case, and callers must not touch the items afterwards.
    if (psDev != nullptr && psDev->psDevObject != nullptr) {
        switch (u8Kind) {
        case VELK_KIND_WRITE_RSP: ZSDEV_iSubDevReportAck(psDev->psDevObject, psItems, 0, nullptr); break;
        case VELK_KIND_READ_RSP: ZAPI_iReadResponse(psDev->psDevObject, psItems); break;
        case VELK_KIND_REPORT: ZAPI_iReport(psDev->psDevObject, psItems, 0); break;
        default: break;
        }
    }
    ZAPI_vPropertyItemFree(psItems);
}

ZAPI_tsPropertyItem *number_item(uint8_t u8DataType, uint8_t u8Ep, uint16_t u16Attr, uint16_t u16Pid, uint64_t v)
{
    ZAPI_tsPropertyItem *ps = nullptr;
    // The address of the 64-bit copy is passed whatever the data type is; on a little-endian host
    // a one-byte value is then the first byte at that address. The cluster is set to the private
    // one, so callers that need another overwrite it in the finished item.
    ZAPI_iPropertyItemCreat(&ps, u8DataType, u8Ep, ZCL_CLUSTER_VELK, u16Attr, u16Pid, &v);
    return ps;
}

// 0x00FC: a device about to leave that reports the flag 0 is told three times to keep it, and the
// gateway reports its device id.
void pre_leave(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *h, uint8_t u8Flag)
{
    ZLOG_INFO("preLeave:%d", u8Flag);
    // Goes on only for flag 0 from a device whose mode check gives a nonzero result.
    if (ZSDEV_iDevModeCheck(psDev->psDevObject) == 0 || u8Flag != 0) return;
    uint8_t one = 1;
    // Each pass writes the same boolean 1 to the endpoint the report came from, so receiving more
    // than one of them leaves the same value.
    for (int i = 0; i < 3; i++) {
        ZclGeneralCmd_iWriteAttributeCmd(h->sAddress, h->u16ClusterId, 0x00FC, h->u8SrcEndpoint,
                                         psDev->psDevObject->u16ManufacturerCode, 0x10, &one, 1, nullptr);
    }
    // The report goes out under the coordinator's object, with the leaving device's id as its
    // value. Without a coordinator entry the writes above have still been sent.
    ZDEV_tsDevListItem *psCoor = ZCDEV_psGetCoordinator();
    if (psCoor == nullptr || psCoor->psDevObject == nullptr) return;
    // The extra zeroed byte terminates the id even when it fills all ZDEV_DID_SIZE bytes, since
    // memcpy adds no terminator.
    char did[ZDEV_DID_SIZE + 1] = {0};
    memcpy(did, psDev->psDevObject->au8DevDid, ZDEV_DID_SIZE);
    ZAPI_tsPropertyItem *ps = nullptr;
    if (ZAPI_iPropertyItemCreat(&ps, 0x42, 0, 0, 0, 0x802D, did) == 0) {
        ZAPI_iReport(psCoor->psDevObject, ps, 0);
        ZAPI_vPropertyItemFree(ps);
    }
}

// Attributes without a row of their own: through the device handlers, or plainly north for a
// device of unknown model.
void generic(ZDEV_tsDevListItem *psDev, uint8_t u8Kind, const ZCL_tsZclHeader *h, const ZCL_tsAttributeDataInfo *psRow,
             uint8_t *pu8Value)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    bool bUnknown = o->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN;
    // Converts the value in place, so the buffer no longer holds the order in which the ZCL core
    // delivered it. This has to stay behind the table and the special cases, which read the most
    // significant byte first. Write answers are left unconverted.
    if (u8Kind != VELK_KIND_WRITE_RSP) ZCL_vAttributeValueToHost(pu8Value, psRow->u8DataType);
    if (bUnknown) {
        if (u8Kind != VELK_KIND_READ_RSP && u8Kind != VELK_KIND_REPORT) return;
        // Sized for the largest length byte: 255 octets at two characters each, plus the
        // terminator, make 511.
        char hex[2 * 255 + 1];
        ZAPI_tsPropertyItem *ps = nullptr;
        if (ZCL_bIsStringType(psRow->u8DataType)) {
            hex_text(pu8Value, sizeof hex - 1, hex, sizeof hex);
            // Property id 0 is used because an unknown model has no mapping; the item is
            // identified by its cluster and attribute.
            ZAPI_iPropertyItemCreat(&ps, psRow->u8DataType, h->u8SrcEndpoint, ZCL_CLUSTER_VELK, psRow->u16AttributeId,
                                    0, hex);
        } else {
            ZAPI_iPropertyItemCreat(&ps, psRow->u8DataType, h->u8SrcEndpoint, ZCL_CLUSTER_VELK, psRow->u16AttributeId,
                                    0, pu8Value);
        }
        pass_items(psDev, u8Kind, ps, h->u32PacketId);
        return;
    }
    switch (u8Kind) {
    case VELK_KIND_READ_RSP:
        // The last argument is the origin field of the header flags, masked out and shifted down
        // to start at bit 0.
        ZSDEV_iDevAttributeReadRespone(psDev, h->u16ClusterId, psRow, h->u8SrcEndpoint, pu8Value, h->u32PacketId,
                                       (uint8_t)((h->u8Flags & ZCL_HDR_ORIGIN_MASK) >> ZCL_HDR_ORIGIN_SHIFT));
        break;
    case VELK_KIND_REPORT:
        ZSDEV_iSubDevAttributeReport(psDev, h->u16ClusterId, psRow, h->u8SrcEndpoint, pu8Value);
        break;
    case VELK_KIND_WRITE_RSP: {
        // The context lives on this stack frame, so the handler can use it only during the call.
        ZSDEV_tsWriteRspContext sCtx = {0, h->u32PacketId, h->u16RequestWord};
        ZSDEV_iDevAttributeWriteRespone(psDev, h->u16ClusterId, psRow, h->u8SrcEndpoint, pu8Value, &sCtx);
        break;
    }
    default:
        break;
    }
}

}  // namespace

void ZclVelk_vSetHooks(const ZclVelk_tsHooks *psHooks)
{
    if (psHooks) {
        // Copies the whole structure, so the caller's may go away afterwards. It also replaces the
        // two hooks set by ZclVelk_vSetNetworkHooks, so that function has to be called after this
        // one if its hooks are to stay.
        s_sVelkHooks = *psHooks;
    } else {
        memset(&s_sVelkHooks, 0, sizeof s_sVelkHooks);
    }
}

const ZCL_tsAttributeDataInfo *ZclVelk_psAttributeDataInfoFind(uint16_t u16AttributeId)
{
    // Row 0 is returned without comparing its id, so the generated table must keep the row for
    // 0x0000 first. The search below starts at 1 and would miss it.
    if (u16AttributeId == 0x0000) return &ZclVelk_asAttributeDataInfo[0];
    for (size_t i = 1; i < ZclVelk_uAttributeRows; i++) {
        if (ZclVelk_asAttributeDataInfo[i].u16AttributeId == u16AttributeId) return &ZclVelk_asAttributeDataInfo[i];
    }
    return nullptr;
}

// The identity (0x0007, read answers) and the random codes (0x0008 and 0x00FF, reports and write
// answers) pass on as hex text.
static void hex_attribute(ZDEV_tsDevListItem *psDev, uint8_t u8Kind, const ZCL_tsZclHeader *h, uint16_t u16AttributeId,
                          uint8_t u8DataType, const uint8_t *pu8Value)
{
    char hex[64];
    uint8_t ep = h->u8SrcEndpoint;
    if (u16AttributeId == 0x0007) {
        if (u8Kind != VELK_KIND_READ_RSP) return;
        // The limit of 31 characters lets 15 whole octets through, as 30 characters.
        hex_text(pu8Value, 31, hex, sizeof hex);
        ZAPI_tsPropertyItem *ps = nullptr;
        ZAPI_iPropertyItemCreat(&ps, u8DataType, ep, ZCL_CLUSTER_VELK, u16AttributeId, 0x8014, hex);
        pass_items(psDev, u8Kind, ps, h->u32PacketId);
        return;
    }
    if (u8Kind != VELK_KIND_REPORT && u8Kind != VELK_KIND_WRITE_RSP) return;
    bool bReport = u8Kind == VELK_KIND_REPORT;
    // The property depends on both attribute and kind: a report of 0x0008 becomes 0x8017 and its
    // write answer 0x8015, while 0x00FF gives 0x8018 and 0x8016.
    uint16_t pid = u16AttributeId == 0x0008 ? (bReport ? 0x8017 : 0x8015) : (bReport ? 0x8018 : 0x8016);
    hex_text(pu8Value, 63, hex, sizeof hex);
    ZAPI_tsPropertyItem *ps = nullptr;
    ZAPI_iPropertyItemCreat(&ps, u8DataType, ep, ZCL_CLUSTER_VELK, u16AttributeId, pid, hex);
    pass_items(psDev, u8Kind, ps, h->u32PacketId);
}

// A device reading the cloud link is answered with it; its write answer tells the network status.
static void cloud_link(ZDEV_tsDevListItem *psDev, uint8_t u8Kind, const ZCL_tsZclHeader *h)
{
    if (u8Kind == VELK_KIND_READ) {
        uint32_t link = ZCDEV_u32GetCloudLink();
        // The read is answered with a write command carrying a 32-bit unsigned value (type 0x23),
        // sent to endpoint 1 rather than to the endpoint in the header.
        ZclGeneralCmd_iWriteAttributeCmd(h->sAddress, ZCL_CLUSTER_VELK, 0x00E4, 1,
                                         psDev->psDevObject->u16ManufacturerCode, 0x23, (const uint8_t *)&link,
                                         sizeof link, nullptr);
    } else if (u8Kind == VELK_KIND_WRITE_RSP) {
        if (s_sVelkHooks.pfnNetworkNotifyStatus) s_sVelkHooks.pfnNetworkNotifyStatus(psDev, 0);
    }
}

void ZclVelk_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *h, uint16_t u16AttributeId, uint8_t u8DataType,
                             uint8_t *pu8Value)
{
    ZLOG_DEBUG("start");
    if (h == nullptr) return;
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(h->sAddress);
    const ZCL_tsAttributeDataInfo *psRow = ZclVelk_psAttributeDataInfoFind(u16AttributeId);
    // Comes before the device check, so an attribute missing from the table is dropped even for a
    // device that is still joining.
    if (psRow == nullptr) {
        ZLOG_WARN("can't register attribute:0x%04x", u16AttributeId);
        return;
    }
    if (psDev == nullptr || psDev->psDevObject == nullptr) {
        // The join version also comes from a device that is still joining (no entry yet): it
        // reaches the join, and nothing is stored.
        if (u16AttributeId == 0x00EE && pu8Value != nullptr) ZNWKS_iJoinVersion(h->sAddress, be32_of(pu8Value));
        return;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // Updated for every listed attribute of a known device, even when no value came with it.
    o->u8Zseq = h->u8Seq;
    if (u8Kind != VELK_KIND_WRITE_RSP && pu8Value != nullptr) {
        // Saving comes before any interpretation, so the value is stored even if its kind is then
        // dropped below, and it is stored from the bytes as delivered, before generic converts
        // them in place.
        ZSDEV_iDevAttributeSave(psDev, psRow, h->u16ClusterId, h->u8SrcEndpoint, u8DataType, pu8Value);
    }
    if (pu8Value == nullptr) return;
    if (u16AttributeId == 0x00EE) {
        ZNWKS_iJoinVersion(h->sAddress, be32_of(pu8Value));
        return;
    }
    uint8_t ep = h->u8SrcEndpoint;

    for (const ItemRow &r : s_asItemRows) {
        if (r.u16Attr != u16AttributeId) continue;
        // A row whose kinds do not match ends the handling instead of falling through to the
        // general path. A read answer for 0x00E6, a report-only row, is therefore saved but not
        // passed north.
        if (!kind_ok(r.u8Kinds, u8Kind)) return;
        // With bBe16 the bytes 01 2C give 300; without it only the first byte counts and the
        // result is 1.
        uint64_t v = r.bBe16 ? be16_of(pu8Value) : pu8Value[0];
        pass_items(psDev, u8Kind, number_item(u8DataType, ep, u16AttributeId, r.u16PropertyId, v), h->u32PacketId);
        return;
    }

    switch (u16AttributeId) {
    case 0x0007:
    case 0x0008:
    case 0x00FF:
        hex_attribute(psDev, u8Kind, h, u16AttributeId, u8DataType, pu8Value);
        return;
    case 0x000E:
        ZSDEV_vVelkSystemError(psDev, pu8Value, u8Kind, h->u32PacketId);
        return;
    case 0x00DF:
        // The length byte does not count itself, hence the 1 added to cover the whole field.
        if (u8Kind == VELK_KIND_REPORT) ZDEV_vDevDiagnosticInfoReport(psDev, pu8Value, (size_t)pu8Value[0] + 1);
        return;
    case 0x00E4:
        cloud_link(psDev, u8Kind, h);
        return;
    case 0x00E5:
        // The hook gets the data behind the length byte and the length separately; an empty string
        // does not reach it.
        if (pu8Value[0] != 0 && s_sVelkHooks.pfnRouterNeighbor) {
            s_sVelkHooks.pfnRouterNeighbor(o->u64MacAddr, o->u16ShortId, pu8Value + 1, pu8Value[0]);
        }
        return;
    case 0x00F7:
        if (s_sVelkHooks.pfnHeartbeat) s_sVelkHooks.pfnHeartbeat(psDev, pu8Value);
        return;
    case 0x00FC:
        if (u8Kind == VELK_KIND_REPORT) pre_leave(psDev, h, pu8Value[0]);
        return;
    case 0xFFF1: {
        if (u8Kind != VELK_KIND_REPORT) return;
        // The handler is looked up under the fixed key 0xFFF0, not under the reporting device's
        // own model.
        const ZSDEV_tsSubDevDefine *psDef = ZSDEV_psSubDevDefineFind(0xFFF0);
        if (psDef && psDef->psDevHandler && psDef->psDevHandler->iDevAttributeReport) {
            psDef->psDevHandler->iDevAttributeReport(psDev, h->u16ClusterId, psRow, ep, pu8Value);
        }
        return;
    }
    case VELK_ATTR_TRANSPORT:
        // Frames of the segmented transport go straight to it; write answers take the general path.
        if (u8Kind == VELK_KIND_REPORT || u8Kind == VELK_KIND_READ_RSP) {
            ZSDEV_vVelkTransportV2RecvComm(psDev, pu8Value, (size_t)pu8Value[0] + 1, ep);
            return;
        }
        break;
    default:
        break;
    }
    // Reached only by attributes with neither an item row nor a special case, and by transport
    // frames that are not reports or read answers; every other path has returned by now.
    generic(psDev, u8Kind, h, psRow, pu8Value);
}

void ZclVelk_vClusterCmd(const ZCL_tsZclHeader *h, ZCL_tuClusterPayload *puPayload)
{
    ZLOG_DEBUG("start");
    if (h == nullptr || puPayload == nullptr) return;
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(h->sAddress);
    if (psDev == nullptr || psDev->psDevObject == nullptr) return;
    // 0x0B is the ZCL default response command. Testing the id as well as the frame kind keeps
    // such a reply from being passed on as a private command.
    if (h->u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP || puPayload->sPrivateRecv.u8CmdId == 0x0B) {
        ZLOG_DEBUG("velk command default rsp no processing");
        return;
    }
    ZAPI_iPrivateSpecFromDevice(psDev->psDevObject, puPayload->sPrivateRecv.u8CmdId, puPayload);
}

// Translates an exception value through a fixed table: 3 becomes 5 and 4 becomes 2. Values from 7
// up lie outside the table and give 0.
uint8_t ZclVelk_u8ExceptionState(uint32_t u32Value)
{
    static const uint8_t k_au8State[] = {0, 1, 3, 5, 2, 4, 6};
    return u32Value < sizeof k_au8State ? k_au8State[u32Value] : 0;
}

// Keeps the two tags apart for values 1 and 2: tag 0 gives 1 and 3, tag 1 gives 2 and 4. Any other
// value passes unchanged.
uint8_t ZclVelk_u8SystemErrorState(uint8_t u8Tag, uint8_t u8Value)
{
    if (u8Tag == 0 && (u8Value == 1 || u8Value == 2)) return u8Value == 1 ? 1 : 3;
    if (u8Tag == 1 && (u8Value == 1 || u8Value == 2)) return u8Value == 1 ? 2 : 4;
    return u8Value;
}

int ZclVelk_iExceptionEvent(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value)
{
    // Accepts only a string of exactly 8 octets, since the code below reads all eight without
    // further checks.
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr || pu8Value[0] != 8) return -1;
    const uint8_t *b = pu8Value + 1;
    uint32_t utc = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    uint32_t val = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24;
    uint64_t rec = 0;
    // Packs the same eight octets with the first one most significant, unlike the two
    // little-endian words above. Octets 01 to 08 give utc 0x04030201, val 0x08070605 and rec
    // 0x0102030405060708.
    for (int i = 0; i < 8; i++) rec = rec << 8 | b[i];
    ZLOG_DEBUG("utcTime:0x%08x exceptValue:0x%08x exceptInfo:0x%llx", utc, val, (unsigned long long)rec);
    ZAPI_tsPropertyItem *ps = number_item(0x27, 0, 0, 0x802E, rec);
    if (ps == nullptr) return 0;
    ps->u16Cluster = 0;
    // With the top bit of val set, only the raw record is reported. Otherwise the translated state
    // is chained behind it and both go out in one report; if that second item cannot be built, the
    // record goes alone.
    if ((int32_t)val >= 0) {
        ps->psNext = number_item(0x20, 0, 0, 0x8022, ZclVelk_u8ExceptionState(val));
        if (ps->psNext) ps->psNext->u16Cluster = 0;
    }
    ZAPI_iReport(psDev->psDevObject, ps, 0);
    ZAPI_vPropertyItemFree(ps);
    return 0;
}

int ZSDEV_vVelkSystemError(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, uint8_t u8Kind, uint32_t u32PacketId)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr) return 0;
    ZBUF_tsReader r(pu8Value + 1, pu8Value[0]);
    // Each record is a tag, a ZCL data type and a value whose length follows from the type. The
    // octets 00 20 02 01 20 01 hold two records: tag 0 with value 2 gives state 3, and tag 1 with
    // value 1 gives state 2.
    while (r.remaining() >= 2) {
        uint8_t tag = r.u8();
        uint8_t type = r.u8();
        uint8_t n = ZCL_u8GetDataTypeLength(type, r.here(), r.remaining());
        // Without a usable length the start of the next record is unknown, so parsing stops;
        // records already handled stay sent. The check also guarantees that the first value byte
        // read below exists.
        if (n == 0 || n > r.remaining()) {
            ZLOG_WARN("system error record tag %d type 0x%02x does not fit: rest dropped", tag, type);
            break;
        }
        uint8_t first = r.here()[0];
        r.skip(n);
        // The value has already been skipped, so an unknown tag costs only its own record and the
        // next one is read from the right place.
        if (tag > 1) continue;
        ZAPI_tsPropertyItem *ps = number_item(0x20, 0, 0, 0x8022, ZclVelk_u8SystemErrorState(tag, first));
        if (ps == nullptr) continue;
        ps->u16Cluster = 0;
        ps->u32PacketId = u32PacketId;
        // Each record is sent as a message of its own. For other kinds, such as a write answer,
        // the item is freed unsent.
        if (u8Kind == VELK_KIND_READ_RSP) {
            ZAPI_iReadResponse(psDev->psDevObject, ps);
        } else if (u8Kind == VELK_KIND_REPORT) {
            ZAPI_iReport(psDev->psDevObject, ps, 0);
        }
        ZAPI_vPropertyItemFree(ps);
    }
    return 0;
}

// Copies the device id without a terminator and returns the number of bytes copied, so callers
// must rely on that count. An id longer than size is cut; an unknown device or a null destination
// gives 0.
int ZclVelk_iDeviceDidGet(uint64_t u64Mac, char *pcDst, size_t size)
{
    ZDEV_tsDevObject *o = ZDEV_psDeviceFindByMac(u64Mac);
    if (o == nullptr || pcDst == nullptr) return 0;
    size_t n = strnlen(o->au8DevDid, ZDEV_DID_SIZE);
    if (n > size) n = size;
    memcpy(pcDst, o->au8DevDid, n);
    return (int)n;
}

// Sets only these two hooks and leaves the heartbeat hook as it is. Passing null turns the hook in
// question off.
void ZclVelk_vSetNetworkHooks(int (*pfnNetworkNotifyStatus)(ZDEV_tsDevListItem *, uint8_t),
                              void (*pfnRouterNeighbor)(uint64_t, uint16_t, const uint8_t *, size_t))
{
    s_sVelkHooks.pfnNetworkNotifyStatus = pfnNetworkNotifyStatus;
    s_sVelkHooks.pfnRouterNeighbor = pfnRouterNeighbor;
}

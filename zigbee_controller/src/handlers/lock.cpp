// The door lock handler: door locks speak through private attributes of the Door Lock cluster
// (bolt state and events, alarms, pass-through records about users and codes, cylinder
// information, a clock, the key exchange). Reported attributes become numbered properties through
// the decoders of lock_decode.cpp; northbound writes become Write Attributes whose values are, for
// the families with a key exchange, lock frames (encrypted under the lock's key, or plain while it
// has none). Keys, random numbers and codes never reach a log line.
#include "handlers/lock.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "crypto/lock_exchange.h"
#include "crypto/lock_key.h"
#include "devices/device.h"
#include "devices/device_attribute_save.h"
#include "devices/device_join.h"
#include "file_store.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "handlers/lock_decode.h"
#include "handlers/switch.h"
#include "protocol/bacnet/bacnet_match.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zlog.h"

// Maps numbered properties to lock attributes through one row table: each entry point finds the
// row for the lock's model, checks its permission bits, then decodes, reads or writes. Northbound
// requests (kind 1) leave as attribute commands; answers (kind 2) and reports come back through
// the same table and become property items. Random numbers of the key exchange go to the exchange
// code, which calls back through the hooks set in ZdevLock_vInit to write, read, save the key or
// tell of failure. The saved key sits in the lock's attribute node and decides whether later
// frames are encrypted. The user list and last cylinder parameter outlive a call; ZdevLock_vReset
// clears them.
#define R 0x0001
// The bits gate the entry points: lock_read asks for R on a northbound read, lock_write for W,
// lock_report for P. They are ORed per row, so R | W | P is 7 and passes all three checks.
#define W 0x0002
#define P 0x0004
#define S 0x0008
#define DL 0x0101
#define BASIC 0x0000
#define PRIV 0xFCC0

// Grouped by family, in the order the lookups rely on (the first match wins).
static const ZDEV_tsDevAttributeDescribe s_asLockDescribe[LOCK_DESCRIBE_ROWS] = {
    {59, BASIC, 0xFF01, 1, 0x4001, P},
    {59, 0x0001, 0x0035, 1, 0x002A, P},
    {59, DL, 0xFF01, 1, 0x002E, P},
    {59, DL, 0xFF10, 1, 0x002C, P},
    {59, DL, 0xFF11, 1, 0x002F, P},
    {59, DL, 0xFF22, 1, 0x0025, P},
    {59, DL, 0xFFA1, 1, 0x0020, W},
    {59, DL, 0xFFAB, 1, 0x0021, R | W | P},
    {59, DL, 0xFFF1, 1, 0x001D, R | W | P},
    {59, DL, 0xFFF2, 1, 0x001F, R | W | P},
    {59, DL, 0xFFF3, 1, 0x0030, R | W | P},
    {59, DL, 0xFFF4, 1, 0x0029, R | W | P},

    {70, PRIV, 0xCDA0, 1, 0x0000, S},
    {70, BASIC, 0xFF01, 1, 0x4001, P},
    {70, 0x0001, 0x0035, 1, 0x002A, P},
    {70, DL, 0xFF01, 1, 0x002E, P},
    {70, DL, 0xFF02, 1, 0x001E, W | P},
    {70, DL, 0xFF10, 1, 0x002C, P},
    {70, DL, 0xFF11, 1, 0x002F, P},
    {70, DL, 0xFFA0, 1, 0x0024, W},
    {70, DL, 0xFFA1, 1, 0x0020, W},
    {70, DL, 0xFFAB, 1, 0x0021, R | W | P},
    {70, DL, 0xFFF0, 1, 0x0023, R | W | P},
    {70, DL, 0xFFF1, 1, 0x001D, R | W | P},
    {70, DL, 0xFFF2, 1, 0x001F, R | W | P},
    {70, DL, 0xFFF4, 1, 0x0029, R | W | P},
    {70, DL, 0xFFF6, 1, 0x002D, R | P},
    {70, DL, 0xFFFD, 1, 0x000F, R | P | S},
    {70, DL, 0xFFFA, 1, 0x0004, R | W | P},
    {70, DL, 0xFFFB, 1, 0x0005, W | P},
    {70, DL, 0xFFFC, 1, 0x0006, W | P},

    {163, PRIV, 0xCDA0, 1, 0x0000, S},
    {163, BASIC, 0xFF01, 1, 0x4001, P},
    {163, 0x0001, 0x0035, 1, 0x002A, P},
    {163, DL, 0xFF01, 1, 0x002E, P},
    {163, DL, 0xFF02, 1, 0x001E, W | P},
    {163, DL, 0xFF10, 1, 0x002C, P},
    {163, DL, 0xFF11, 1, 0x002F, P},
    {163, DL, 0xFF12, 1, 0x0045, R | W | P | S},
    {163, DL, 0xFF13, 1, 0x0044, R | W | P},
    {163, DL, 0xFF14, 1, 0x0049, R | W | P},
    {163, DL, 0xFF15, 1, 0x004D, R | W | P},
    {163, DL, 0xFF16, 1, 0x004B, R | W | P},
    {163, DL, 0xFF17, 1, 0x004F, P},
    {163, DL, 0xFF22, 1, 0x0025, P},
    {163, DL, 0xFF30, 1, 0x0033, P},
    {163, DL, 0xFF31, 1, 0x0034, W},
    {163, DL, 0xFFA0, 1, 0x0024, W},
    {163, DL, 0xFFA1, 1, 0x0020, W},
    {163, DL, 0xFFAA, 1, 0x004A, R | W | P},
    {163, DL, 0xFFAB, 1, 0x0021, R | W | P},
    {163, DL, 0xFFF0, 1, 0x0023, R | W | P},
    {163, DL, 0xFFF1, 1, 0x001D, R | W | P},
    {163, DL, 0xFFF2, 1, 0x001F, R | W | P},
    {163, DL, 0xFFF4, 1, 0x0029, R | W | P},
    {163, DL, 0xFFF6, 1, 0x002D, R | P},
    {163, DL, 0xFFF8, 1, 0x0050, R | P},
    {163, DL, 0xFFF9, 1, 0x004C, R | W | P},
    {163, DL, 0xFFFD, 1, 0x000F, R | P | S},
    {163, DL, 0xFFFA, 1, 0x0004, R | W | P},
    {163, DL, 0xFFFB, 1, 0x0005, W | P},
    {163, DL, 0xFFFC, 1, 0x0006, W | P},

    {81, BASIC, 0xFF01, 1, 0x4001, P},
    {81, BASIC, 0xFF30, 1, 0x0051, R | P},
    {81, BASIC, 0xFF31, 1, 0x0052, R | W},
};

// Handed to the pass-through decoder on each 0x002E report, so that what one report leaves in it
// is there for the next.
static ZdevLock_tsUidList s_sUidList;
static uint8_t s_u8CylinderParam;  // the parameter last written with property 0x0043
// Set once by ZdevLock_vInit and left alone by ZdevLock_vReset, so a reset does not make ops_ready
// register the hooks again.
static bool s_bOpsSet;

// Tells whether a table row applies to a model. The default-key model has no rows of its own and
// borrows those of 163. The four families match their own rows only, and a key outside all of
// these can match only a wildcard row 0xFFFFFFFF. The table holds no such row, so an unlisted
// model finds nothing and its requests are refused.
bool ZdevLock_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    if (u32RowKey == u32ModelKey) return true;
    if (u32ModelKey == LOCK_MODEL_KEY_DEFAULT_KEY) return u32RowKey == 163;
    if (u32ModelKey == 59 || u32ModelKey == 70 || u32ModelKey == 81 || u32ModelKey == 163) return false;
    return u32RowKey == 0xFFFFFFFFu;
}

int ZdevLock_iDescribeCount(void) { return LOCK_DESCRIBE_ROWS; }

// Maps properties that share an attribute with another property onto the one the table lists. For
// example 0x0046, 0x0047 and 0x0048 are single bytes of the word behind 0x0045, so all three find
// the row of 0xFF12. The write path still gets the number asked for as u16ReqPid, because after
// this mapping the row alone cannot tell them apart.
static uint16_t pid_alias(uint32_t, uint16_t pid)
{
    switch (pid) {
    case 0x000E: return 0x002D;
    case 0x0042: case 0x0043: return 0x0034;
    case 0x0046: case 0x0047: case 0x0048: return 0x0045;
    default: return pid;
    }
}

static const ZDEV_tsDescribeTable *lock_table(void)
{
    // The shared lookup functions take the rows, their count, the match rule and the alias rule
    // from this one record, so lookups by attribute, by property and by request all follow the
    // same rules.
    static const ZDEV_tsDescribeTable t = {s_asLockDescribe, (size_t)LOCK_DESCRIBE_ROWS, ZdevLock_bModelKeyMatch,
                                           pid_alias};
    return &t;
}

const ZDEV_tsDevAttributeDescribe *ZdevLock_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindByAttribute(lock_table(), u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

const ZDEV_tsDevAttributeDescribe *ZdevLock_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    return ZDEV_psDescribeFindByProperty(lock_table(), u32ModelKey, u16PropertyId);
}

// ---------------------------------------------------------------- keys

// The key node holds the length byte and the 16 key bytes (string nodes have room for both).
static ZCL_tsDevAttribute *key_node(const ZDEV_tsDevListItem *psDev)
{
    ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(psDev->psAttributeList, PRIV, 0xCDA0, 1);
    // The node's value is a union: reading the array member of a node that is not a string would
    // take a number for a pointer.
    if (a == nullptr || !ZCL_bIsStringType(a->u8DataType)) return nullptr;
    return a;
}

// Returns a pointer into the attribute node, not a copy, so it must not be used after the node's
// buffer changes. With 16 key bytes the node must hold at least 17 bytes; a shorter one counts as
// no key.
static const uint8_t *stored_key(const ZDEV_tsDevListItem *psDev)
{
    const ZCL_tsDevAttribute *a = key_node(psDev);
    if (a == nullptr || !ZCL_bIsStringType(a->u8DataType) || a->uValue.sArray.pu8Data == nullptr ||
        a->uValue.sArray.u8Length < LOCK_KEY_LEN + 1) {
        return nullptr;
    }
    return a->uValue.sArray.pu8Data + 1;  // after the length byte
}

// Returns 0 with *ppu8Key set when there is a key to use; callers take any other result as "no
// key". The second argument tells the selection whether the lock is of the model that may use the
// default key.
int ZdevLock_iKeyGet(const ZDEV_tsDevListItem *psDev, const uint8_t **ppu8Key)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || ppu8Key == nullptr) return -1;
    return ZdevLock_iKeySelect(stored_key(psDev), psDev->psDevObject->u32ModelKey == LOCK_MODEL_KEY_DEFAULT_KEY,
                               ppu8Key);
}

void ZdevLock_vKeySave(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Key)
{
    // The exchange hook passes the result of its device lookup straight in, so a lock that has
    // left the list arrives here as NULL and is ignored.
    if (psDev == nullptr || pu8Key == nullptr) return;
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(PRIV, 0xCDA0);
    if (info == nullptr || key_node(psDev) == nullptr) return;
    // Builds the node's layout, the length byte first and the key after it, which is what
    // stored_key expects when it skips one byte. The stack copy is wiped once it has been saved.
    uint8_t v[LOCK_KEY_LEN + 1];
    v[0] = LOCK_KEY_LEN;
    memcpy(v + 1, pu8Key, LOCK_KEY_LEN);
    ZSDEV_iDevAttributeSave(psDev, info, PRIV, 1, info->u8DataType, v);
    OPENSSL_cleanse(v, sizeof v);
}

// ---------------------------------------------------------------- senders

static ZCL_tsRequestInfo context(uint8_t u8Mode, uint32_t u32PacketId)
{
    // The mode becomes the request's origin. This handler uses 0 for northbound requests, 1 for
    // the clock answer and the exchange's reads, and 3 for the read sent at initialisation.
    ZCL_tsRequestInfo r = ZDEV_sRequestInfo(u32PacketId, 0);
    r.u8Origin = u8Mode;
    return r;
}

// Decides by family rather than by raw model key, so that models sharing a family are treated
// alike. Families 59 and 81 get plain attribute writes unless the caller forces a frame.
static bool uses_frames(const ZDEV_tsDevObject *o)
{
    uint32_t fam = ZdevLock_u32Family(o->u32ModelKey);
    return fam == 70 || fam == 163;
}

// A value to be sent, described once for both the encrypted and the plain form. The pointers are
// borrowed, mostly from the caller's stack, so they must stay valid until the write call returns.
typedef struct {
    uint8_t u8Type;        // the value's ZCL type inside the frame
    const uint8_t *pu8Data;  // the value (strings: count byte first)
    size_t szLen;
    // The value of the plain frame when it differs (NULL: the same value). Its bytes go after the
    // head as they stand.
    const uint8_t *pu8Plain;
    // Looked at only when pu8Plain is set, so callers without a separate plain value may leave any
    // number here. frame_write copies at most 13 of these bytes.
    size_t szPlain;
} FrameValue;

// Writes a value to the row's attribute as a lock frame: a character string holding the frame
// encrypted under the lock's key, or the plain frame while there is none.
static int frame_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row, const FrameValue &fv,
                       ZCL_tsAddress sAddr, uint16_t u16Manu, const ZCL_tsRequestInfo *req)
{
    // Byte 0 is kept for the string's length, and the frame itself is built from out + 1.
    uint8_t out[1 + LOCK_FRAME_MAX];
    const uint8_t *key = nullptr;
    int n;
    if (ZdevLock_iKeyGet(psDev, &key) == 0) {
        n = ZdevLock_iDataEncrypt(fv.pu8Data, fv.szLen, key, out + 1, sizeof out - 1, fv.u8Type);
    } else if (fv.pu8Plain != nullptr) {
        // Clears the whole block first, so the bytes after a short value go out as zeros and not
        // as stack contents. A code 123456 gives 4D 4C 42 01 02 03 04 05 06 and then zeros to the
        // end of the block.
        memset(out + 1, 0, LOCK_BLOCK_LEN);
        out[1] = 0x4D;
        out[2] = 0x4C;
        out[3] = fv.u8Type;
        // Three head bytes and at most 13 value bytes make 16; the cap keeps a longer value from
        // running past the block.
        memcpy(out + 4, fv.pu8Plain, fv.szPlain < 13 ? fv.szPlain : 13);
        n = LOCK_BLOCK_LEN;
    } else {
        n = ZdevLock_iPlainFrame(fv.pu8Data, fv.szLen, out + 1, sizeof out - 1, fv.u8Type);
    }
    if (n < 0) {
        ZLOG_WARN("[LOCK] frame for attribute 0x%04x not built", row->u16Attribute);
        return -1;
    }
    // A character string (0x42) carries its length in front, so a 16-byte frame is sent as 17
    // bytes with 16 in the first.
    out[0] = (uint8_t)n;
    int iRet = ZclGeneralCmd_iWriteAttributeCmd(sAddr, row->u16Cluster, row->u16Attribute, row->u8EndPoint, u16Manu,
                                                0x42, out, (size_t)n + 1, req);
    // The buffer may hold a code in its plain form when the lock has no key yet, so it is cleared
    // before the stack is reused.
    OPENSSL_cleanse(out, sizeof out);
    return iRet;
}

// A frame for the families with key exchange; the attribute's own type for the others.
static void value_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                        const ZCL_tsAttributeDataInfo *info, const FrameValue &fv, const ZCL_tsRequestInfo *req,
                        bool bAlwaysFrame = false)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZCL_tsAddress a = ZDEV_sIeeeAddress(o);
    if (bAlwaysFrame || uses_frames(o)) {
        frame_write(psDev, row, fv, a, o->u16ManufacturerCode, req);
        return;
    }
    // Without a frame the lock expects the attribute's own type; the type in fv only stands in
    // when the attribute is not in the data table. The same bytes serve both ways because strings
    // in pu8Data already begin with their count byte.
    uint8_t type = info != nullptr ? info->u8DataType : fv.u8Type;
    ZclGeneralCmd_iWriteAttributeCmd(a, row->u16Cluster, row->u16Attribute, row->u8EndPoint, o->u16ManufacturerCode,
                                     type, fv.pu8Data, fv.szLen, req);
}

static int xchg_write_u32(uint16_t u16Short, ZdevLock_teSendAddr eAddr, uint16_t u16Attr, uint32_t u32Value,
                          uint8_t u8Mode, uint16_t u16PacketId)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByShortId(u16Short);
    ZCL_tsRequestInfo req = context(u8Mode, u16PacketId);
    // ZCL sends integers least significant byte first: 0x12345678 becomes 78 56 34 12. Type 0x23
    // is an unsigned 32-bit integer.
    uint8_t b[4] = {(uint8_t)u32Value, (uint8_t)(u32Value >> 8), (uint8_t)(u32Value >> 16), (uint8_t)(u32Value >> 24)};
    // A lock that is not on the device list has no IEEE address or manufacturer code to look up,
    // so the short address and the gateway's own code are used. The exchange can also ask for this
    // route explicitly.
    if (eAddr == LOCK_SEND_BY_SHORT || psDev == nullptr) {
        ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, u16Short};
        return ZclGeneralCmd_iWriteAttributeCmd(a, DL, u16Attr, 1, ZCFG_psGetSettings()->u16ManufacturerCode, 0x23, b,
                                                4, &req);
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    return ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), DL, u16Attr, 1, o->u16ManufacturerCode, 0x23, b, 4,
                                            &req);
}

static int xchg_read(uint16_t u16Short, uint16_t u16Attr)
{
    // Uses only the short address, so it needs no device record. The value arrives later as a read
    // answer and reaches the exchange through lock_read.
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, u16Short};
    ZCL_tsRequestInfo req = context(1, 0);
    return ZclGeneralCmd_iReadAttributeCmd(a, DL, u16Attr, 1, ZCFG_psGetSettings()->u16ManufacturerCode, &req);
}

static void xchg_key_save(uint16_t u16Short, const uint8_t *pu8Key)
{
    ZdevLock_vKeySave(ZDEV_psDeviceListFindByShortId(u16Short), pu8Key);
}

static void report_one(ZDEV_tsDevObject *o, uint8_t type, uint8_t ep, uint16_t cl, uint16_t at, uint16_t pid,
                       const void *raw, uint32_t u32PacketId = 0)
{
    ZAPI_tsPropertyItem *item = nullptr;
    // The item belongs to this function: it is created, reported and freed here, and when it
    // cannot be created nothing is sent.
    if (ZAPI_iPropertyItemCreat(&item, type, ep, cl, at, pid, raw) != 0) return;
    item->u32PacketId = u32PacketId;
    ZDEV_iReportItems(o, item);
    ZAPI_vPropertyItemFree(item);
}

static void xchg_failed(uint16_t u16Short)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByShortId(u16Short);
    if (psDev == nullptr || psDev->psDevObject == nullptr) return;
    // Tells the north that the exchange failed, as value 2 of property 0x000F. No attribute report
    // lies behind it, so the endpoint, cluster and attribute are 0.
    uint8_t two = 2;
    report_one(psDev->psDevObject, 0x20, 0, 0, 0, 0x000F, &two);
}

// The single list behind three decisions: hiding values in log lines by resource name, hiding them
// by attribute, and answering a write without its value. A new property that carries a code or key
// material must be added here to get all three.
bool ZdevLock_bSecretProperty(uint16_t u16PropertyId)
{
    // The key exchange's random text and numbers, and the user codes.
    static const uint16_t s_au16Secret[] = {0x0004, 0x0005, 0x0006, 0x0021, 0x004A};
    for (uint16_t pid : s_au16Secret) {
        if (pid == u16PropertyId) return true;
    }
    return false;
}

// Follows a device id and a resource name to the lock property they stand for: device, handler,
// parsed resource, match row, property. Returns 1 for a secret one and 0 whenever a step finds
// nothing.
int ZdevLock_iSecretValue(const char *pcDid, const char *pcResName)
{
    if (pcDid == nullptr || pcDid[0] == '\0' || pcResName == nullptr) return 0;
    ZDEV_tsDevObject *o = ZDEV_psDeviceFindByDid(pcDid);
    if (o == nullptr) return 0;
    const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(o->u16DeviceID);
    // The list of secret properties is this handler's own, so devices served by another handler
    // are left out before their property number is compared.
    if (def == nullptr || def->psDevHandler != &ZdevLock_sDevHandler) return 0;
    uint8_t t = 0, ob = 0;
    uint16_t r = 0;
    BACNET_vStrResourceIdParse(pcResName, &t, &ob, &r);
    BACNET_tsMatchRow row;
    if (BACNET_iMatchListFindByBacnet(o->u32ModelKey, t, ob, r, &row) != 0) return 0;
    return ZdevLock_bSecretProperty(row.u16DevPropertyId) ? 1 : 0;
}

// The question comes without a device, so the rows of all families are searched: an attribute is
// secret if any family maps it to a secret property. Attribute 0xFFAA counts although only the
// rows of 163 have it.
bool ZdevLock_bSecretAttribute(uint16_t u16Cluster, uint16_t u16Attribute)
{
    for (const ZDEV_tsDevAttributeDescribe &row : s_asLockDescribe) {
        if (row.u16Cluster == u16Cluster && row.u16Attribute == u16Attribute &&
            ZdevLock_bSecretProperty(row.u16DevPropertyId)) {
            return true;
        }
    }
    return false;
}

void ZdevLock_vInit(void)
{
    ZLOG_vAddSecretValueCheck(ZdevLock_iSecretValue);
    ZLOG_vSetSecretAttributeCheck(ZdevLock_bSecretAttribute);
    ZdevLock_tsExchangeOps ops;
    // Zeroing first leaves any hook that is not assigned below as NULL instead of a stray pointer.
    memset(&ops, 0, sizeof ops);
    ops.pfnWriteU32 = xchg_write_u32;
    ops.pfnRead = xchg_read;
    ops.pfnKeySave = xchg_key_save;
    ops.pfnFailed = xchg_failed;
    ZdevLock_vExchangeOpsSet(&ops);
    s_bOpsSet = true;
}

int ZdevLock_iStart(void)
{
    // Done before the key file is looked for, so the log checks and exchange hooks are in place
    // even when the function returns -1 for a missing file.
    ZdevLock_vInit();
    char path[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(LOCK_DEFAULT_KEY_FILE, path, sizeof path) != 0) return -1;
    if (access(path, F_OK) != 0) {
        ZLOG_INFO("[LOCK] no default lock key file %s", path);
        return -1;
    }
    return ZdevLock_iDefaultKeyLoad(path);
}

// The entry points call this first, so the handler also works when ZdevLock_iStart was not run,
// and the hooks are registered before a report can drive the exchange.
static void ops_ready(void)
{
    if (!s_bOpsSet) ZdevLock_vInit();
}

void ZdevLock_vReset(void)
{
    s_sUidList.au32Entries.clear();
    s_sUidList.bOpen = false;
    s_u8CylinderParam = 0;
    ZdevLock_vExchangeReset();
}

// ---------------------------------------------------------------- reports north

// Sends each group of decoded values as one report (or, with a packet id, as one read answer).
static void send_reports(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                         ZdevLock_tReports &reports, const ZSDEV_tsDevAttributeRequest *psReq = nullptr)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // Each group becomes one linked list of items and is sent on its own; properties decoded
    // together therefore arrive together.
    for (ZdevLock_tReport &r : reports) {
        ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
        for (ZdevLock_tsProp &p : r) {
            // A property may name a node of the Door Lock cluster instead of carrying its own
            // text; the text is then taken from what that node holds. If the node has no usable
            // string, only this property is dropped and the rest of the group still goes out.
            if (p.u16NodeAttr != 0) {
                const ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(psDev->psAttributeList, DL, p.u16NodeAttr, 1);
                if (a == nullptr || !ZCL_bIsStringType(a->u8DataType) || a->uValue.sArray.pu8Data == nullptr ||
                    a->uValue.sArray.u8Length == 0) {
                    continue;
                }
                size_t n = a->uValue.sArray.pu8Data[0];
                // The count byte comes from stored data and may claim more than is there. A node
                // of 11 bytes whose count says 20 yields 10 characters.
                if (n + 1 > a->uValue.sArray.u8Length) n = a->uValue.sArray.u8Length - 1;
                p.sText.assign((const char *)a->uValue.sArray.pu8Data + 1, n);
            }
            uint8_t raw[8];
            // Lays the number out low byte first, so an item of any integer width finds its value
            // at the start: 0x1234 becomes 34 12 followed by six zeros.
            for (int i = 0; i < 8; i++) raw[i] = (uint8_t)(p.u64Value >> (8 * i));
            const void *pv = p.u8Type == 0x42 ? (const void *)p.sText.c_str() : (const void *)raw;
            ZAPI_tsPropertyItem *item = nullptr;
            if (p.bNoAddress) {
                if (ZAPI_iPropertyItemCreat(&item, p.u8Type, 0, 0, 0, p.u16Pid, pv) != 0) continue;
            } else if (ZAPI_iPropertyItemCreat(&item, p.u8Type, row->u8EndPoint, row->u16Cluster, row->u16Attribute,
                                               p.u16Pid, pv) != 0) {
                continue;
            }
            *tail = item;
            // Appending at the tail keeps the decoder's order of properties. An item that could
            // not be created is skipped without breaking the chain.
            tail = &item->psNext;
        }
        // Happens when the group was empty or none of its properties gave an item; an empty
        // message is not sent.
        if (head == nullptr) continue;
        if (psReq != nullptr) {
            // The packet id goes on the first item only and ties the whole group to the read being
            // answered.
            head->u32PacketId = psReq->u32PacketId;
            // Send option 3 asks for the answer in the form of a report instead of a read
            // response; lock_read makes the same choice for single items.
            if (psReq->u8SendOptions == 3) {
                ZDEV_iReportItems(o, head);
            } else {
                ZAPI_iReadResponse(o, head);
            }
        } else {
            ZDEV_iReportItems(o, head);
        }
        ZAPI_vPropertyItemFree(head);
    }
}

static uint32_t le32(const uint8_t *p) { return ZBUF_u32Le(p); }

// The lock asks for the time: the gateway's local time goes back as a frame of type 0x23.
static void time_sync(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row)
{
    // The answer is written back to the attribute that asked. A frame is used without testing the
    // family, because only the rows of 163, a family with frames, list property 0x004D.
    uint32_t t = UTLT_u32GetLocalTimes(ZCDEV_pcGetTimeZone());
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "LOCK QER UTC TIME: %u\n", t);
    uint8_t b[4] = {(uint8_t)t, (uint8_t)(t >> 8), (uint8_t)(t >> 16), (uint8_t)(t >> 24)};
    ZCL_tsRequestInfo req = context(1, 0);
    FrameValue fv = {0x23, b, 4, nullptr, 0};
    frame_write(psDev, row, fv, ZDEV_sIeeeAddress(psDev->psDevObject), psDev->psDevObject->u16ManufacturerCode, &req);
}

// Takes a value the lock sent unasked. Plain numbers go north as they are, structured values
// through a decoder and send_reports, and numbers of the key exchange to the exchange code without
// being reported. Returns -1 for missing arguments, for an attribute without a row or without the
// P bit, and for a value that cannot be copied.
static int lock_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                       uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr || psInfo == nullptr) return -1;
    ops_ready();
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZLOG_INFO("[LOCK] ATTRIBUTE REPORT 0x%04x/0x%04x from 0x%04x", u16Cluster, psInfo->u16AttributeId, o->u16ShortId);
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevLock_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & P)) {
        ZLOG_WARN("[LOCK] ATTRIBUTE NOT FOND OR REPORT PERMISSION DENIED");
        return -1;
    }
    uint8_t buf[ZDEV_VALUE_BUF];
    // The decoders work on a bounded local copy with a known length, not on the received message;
    // a negative result means there is no value to decode.
    int n = ZDEV_iValueCopy(psInfo->u8DataType, pu8Value, buf, sizeof buf);
    if (n < 0) return -1;
    size_t len = (size_t)n;
    ZdevLock_tReports reports;
    uint16_t pid = row->u16DevPropertyId;
    switch (pid) {
    case 0x001D: case 0x001F: case 0x0023: case 0x0025: case 0x0029: case 0x0030: case 0x0044: case 0x0049:
        report_one(o, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, row->u16Attribute, pid, buf);
        return 0;
    case 0x0005:
        ZdevLock_vRandGEcho(o->u16ShortId, le32(buf));
        return 0;
    case 0x0006:
        ZdevLock_vRandL(o->u16ShortId, le32(buf));
        return 0;
    case 0x000F: {
        // What goes north is the state returned by the exchange code, not the raw byte from the
        // lock. The last argument is 1 for a report and 0 for a read answer.
        uint8_t v = ZdevLock_u8BindFlag(o->u16ShortId, buf[0], 1);
        report_one(o, 0x20, row->u8EndPoint, row->u16Cluster, row->u16Attribute, 0x000F, &v);
        return 0;
    }
    case 0x002C: ZdevLock_vUserEventDecode(buf, len, reports); break;
    case 0x002D: ZdevLock_vTongueDecode(buf, len, o->u32ModelKey, reports); break;
    case 0x002E: ZdevLock_vPassthroughDecode(buf, len, &s_sUidList, reports); break;
    case 0x002F: ZdevLock_vAlarmDecode(buf, len, o->u32ModelKey, reports); break;
    // The decoder also gets the parameter last written with property 0x0043, which
    // cylinder_command remembered.
    case 0x0033: ZdevLock_vCylinderDecode(buf, len, s_u8CylinderParam, reports); break;
    case 0x0050: ZdevLock_vVersionDecode(buf, len, reports); break;
    case 0x0051: ZdevLock_vBasicInfoDecode(buf, len, reports); break;
    case 0x002A: case 0x0045: case 0x004B: case 0x004C: case 0x004F:
        ZdevLock_vSmallDecode(pid, buf, len, reports);
        break;
    case 0x004D:
        time_sync(psDev, row);
        return 0;
    // Some rows allow reports but have no case here, among them the codes 0x0021 and 0x004A. Their
    // reports are accepted and nothing is sent north.
    default:
        return 0;
    }
    send_reports(psDev, row, reports);
    return 0;
}

// ---------------------------------------------------------------- reads

static const ZDEV_tsDevAttributeDescribe *row_for(const ZDEV_tsDevObject *o, uint16_t u16Pid, uint16_t u16Cluster,
                                                  const ZCL_tsAttributeDataInfo *psInfo, uint8_t u8EndPoint)
{
    return ZDEV_psDescribeFindForRequest(lock_table(), o->u32ModelKey, u16Pid, u16Cluster, psInfo, u8EndPoint);
}

// Serves both halves of a read. Kind 1 sends a read command to the lock and returns at once; the
// value comes back in a later call of kind 2, which turns it into an answer with the packet id
// from that call's request record.
static int lock_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                     const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    ops_ready();
    ZLOG_INFO("[LOCK] ATTRIBUTE READ %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row = row_for(o, u16Pid, u16Cluster, psInfo, u8EndPoint);
    // Answers to the gateway's own reads (RandL of the key exchange) pass without the R flag.
    if (row == nullptr || row->u8EndPoint == 0 || (psReq->u32RequestKind == 1 && !(row->u16Permission & R))) {
        ZLOG_WARN("[LOCK] ATTRIBUTE NOT FOND OR READ PERMISSION DENIED");
        return -1;
    }
    if (psReq->u32RequestKind == 1) {
        ZCL_tsRequestInfo req = context(0, psReq->u32PacketId);
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                        o->u16ManufacturerCode, &req);
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    int n = ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf);
    if (n < 0) return -1;
    uint16_t pid = row->u16DevPropertyId;
    ZdevLock_tReports reports;
    ZAPI_tsPropertyItem *item = nullptr;
    switch (pid) {
    // An answer to the exchange's own read: it moves the exchange on and is not sent north.
    case 0x0006:
        ZdevLock_vRandL(o->u16ShortId, le32(buf));
        return 0;
    case 0x0045:
        ZdevLock_vSmallDecode(pid, buf, (size_t)n, reports);
        send_reports(psDev, row, reports, psReq);
        return 0;
    case 0x0050:
        ZdevLock_vVersionDecode(buf, (size_t)n, reports);
        send_reports(psDev, row, reports, psReq);
        return 0;
    // A read of this attribute is answered as property 0x000E with its first byte, whereas a
    // report of the same attribute goes through ZdevLock_vTongueDecode.
    case 0x002D:
        ZAPI_iPropertyItemCreat(&item, 0x20, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, 0x000E, buf);
        break;
    case 0x000F: {
        uint8_t v = ZdevLock_u8BindFlag(o->u16ShortId, buf[0], 0);
        ZAPI_iPropertyItemCreat(&item, 0x20, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId, 0x000F, &v);
        break;
    }
    default:
        ZAPI_iPropertyItemCreat(&item, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId,
                                pid, buf);
        break;
    }
    // Stays NULL when the item could not be created; there is then nothing to send or free.
    if (item == nullptr) return 0;
    item->u32PacketId = psReq->u32PacketId;
    if (psReq->u8SendOptions == 3) {
        ZDEV_iReportItems(o, item);
    } else {
        ZAPI_iReadResponse(o, item);
    }
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// ---------------------------------------------------------------- writes

// The six code bytes of a text: six 0xFF for a text beginning with "FFFFFF", else the first six
// characters minus '0'. -1 for a text shorter than six characters.
static int code_bytes(const char *pc, uint8_t *out)
{
    // strnlen looks at no more than six characters, so a long text is not scanned to its end.
    // Characters after the sixth are ignored: "1234567" gives 01 02 03 04 05 06.
    if (pc == nullptr || strnlen(pc, 6) < 6) return -1;
    if (strncmp(pc, "FFFFFF", 6) == 0) {
        memset(out, 0xFF, 6);
    } else {
        for (int i = 0; i < 6; i++) out[i] = (uint8_t)(pc[i] - '0');
    }
    return 0;
}

// Builds the eight-byte cylinder command. Property 0x0043 gives 89 01 and the parameter. For
// 0x0042 the low byte picks a pair from the table and the next byte becomes the argument: 0x0503
// selects entry 3 and gives 87 02 05 and five zeros.
static void cylinder_command(uint16_t u16ReqPid, uint32_t u, uint8_t *cmd)
{
    memset(cmd, 0, 8);
    if (u16ReqPid == 0x0043) {
        cmd[0] = 0x89;
        cmd[1] = 0x01;
        cmd[2] = (uint8_t)u;
        // Kept because the cylinder's later report is decoded with this parameter.
        s_u8CylinderParam = (uint8_t)u;
        return;
    }
    static const uint8_t sel[7][2] = {{0x85, 0x01}, {0x86, 0x01}, {0x87, 0x01}, {0x87, 0x02},
                                      {0x88, 0x02}, {0x85, 0x11}, {0x86, 0x02}};
    uint8_t lo = (uint8_t)u, hi = (uint8_t)(u >> 8);
    // The table has seven entries, so a larger selector must not be used as an index.
    if (lo >= 7) return;
    cmd[0] = sel[lo][0];
    cmd[1] = sel[lo][1];
    cmd[2] = hi;
}

// The key exchange starts from the text given; a lock bound already reports state 4.
static int key_exchange_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row, const char *text,
                              uint32_t u32PacketId)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    if (text == nullptr) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN, "[LOCK] key exchange start needs a text");
        return -1;
    }
    const uint8_t *key = nullptr;
    // Having no key is normal before the first exchange, so it is passed on as NULL rather than
    // treated as an error.
    if (ZdevLock_iKeyGet(psDev, &key) != 0) key = nullptr;
    int r = ZdevLock_iExchangeStart(o->u16ShortId, (const uint8_t *)text, strlen(text), key, (uint16_t)u32PacketId);
    // Nothing new is started for a bound lock. The report carries property 0x0004 with attribute
    // 0xFFFD, the attribute the bind state is otherwise reported under.
    if (r == LOCK_XCHG_BOUND_ALREADY) {
        uint8_t four = 4;
        report_one(o, 0x20, row->u8EndPoint, row->u16Cluster, 0xFFFD, 0x0004, &four);
        return 0;
    }
    return r == LOCK_XCHG_STARTED ? 0 : -1;
}

// A six-digit code: stored as the text given, sent as its digits; both copies are wiped after use.
static int code_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                      const ZCL_tsAttributeDataInfo *info, const char *text, ZCL_tsRequestInfo *req)
{
    // One count byte and six digits: the text "123456" becomes 06 01 02 03 04 05 06. A text that
    // is too short is refused before anything is stored or sent.
    uint8_t v[7];
    if (code_bytes(text, v + 1) != 0) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN, "[LOCK] code for property 0x%04x needs six digits",
                      row->u16DevPropertyId);
        return -1;
    }
    v[0] = 6;
    if (info != nullptr) {
        uint8_t stored[64];
        // Leaves room for the count byte, so at most 62 characters are stored. The node gets the
        // text form, while the lock gets the digit values in v.
        size_t n = strnlen(text, sizeof stored - 2);
        stored[0] = (uint8_t)n;
        memcpy(stored + 1, text, n);
        ZSDEV_iDevAttributeSave(psDev, info, row->u16Cluster, row->u8EndPoint, info->u8DataType, stored);
        OPENSSL_cleanse(stored, sizeof stored);
    }
    // The encrypted frame and the plain attribute take all seven bytes, count included; the plain
    // frame takes only the six digits after its head.
    FrameValue fv = {0x42, v, 7, v + 1, 6};
    value_write(psDev, row, info, fv, req);
    OPENSSL_cleanse(v, sizeof v);
    return 0;
}

// A user record: the hex bytes after the first ','.
static int user_record_write(ZDEV_tsDevListItem *psDev, const ZDEV_tsDevAttributeDescribe *row,
                             const ZCL_tsAttributeDataInfo *info, const char *text, ZCL_tsRequestInfo *req)
{
    const char *comma = text != nullptr ? strchr(text, ',') : nullptr;
    if (comma == nullptr) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN, "[LOCK] user record text without ','");
        return -1;
    }
    // Holds the count byte and up to 120 record bytes, which is what the limit of 240 hex digits
    // comes to. The text "3,0A1B" gives 02 0A 1B, sent as three bytes.
    uint8_t v[1 + 120];
    int n = UTLT_iHexStringToArray(comma + 1, v + 1, 240);
    v[0] = (uint8_t)n;
    FrameValue fv = {0x42, v, (size_t)n + 1, nullptr, 0};
    value_write(psDev, row, info, fv, req);
    return 0;
}

// Eight bytes given as hex text, most significant first, sent least significant first.
static int hex_key_write(ZDEV_tsDevObject *o, const ZDEV_tsDevAttributeDescribe *row, const char *text,
                         ZCL_tsRequestInfo *req)
{
    if (text == nullptr) {
        ZLOG_PRINT_AS("write_request", ZLOG_LEVEL_WARN, "[LOCK] property 0x0052 needs hex text");
        return -1;
    }
    // Starts as zeros so that every byte has a defined value whatever the length of the text.
    uint8_t be[8] = {0};
    ZdevSwitch_vHexStringToBytes(text, strlen(text), be, sizeof be);
    uint8_t b[8];
    // The text "0102030405060708" is sent as 08 07 06 05 04 03 02 01, the byte order ZCL uses for
    // the unsigned 64-bit type 0x27.
    for (int i = 0; i < 8; i++) b[i] = be[7 - i];
    ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                     o->u16ManufacturerCode, 0x27, b, 8, req);
    return 0;
}

static int lock_write_request(ZDEV_tsDevListItem *psDev, uint16_t u16ReqPid, uint8_t u8Class,
                         const ZDEV_tsDevAttributeDescribe *row, const ZCL_tsAttributeDataInfo *info,
                         const ZSDEV_tsDevAttributeRequest *psReq)
{
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // Number and text are both taken from the request up front, and each case uses the form it
    // needs. Cases that need a text check it for NULL themselves.
    uint32_t u = ZSDEV_u32Uint(ZDEV_dRequestNumber(u8Class, psReq->pvData));
    const char *text = ZDEV_pcRequestText(u8Class, psReq->pvData);
    ZCL_tsRequestInfo req = context(0, psReq->u32PacketId);
    uint16_t pid = row->u16DevPropertyId;
    // The switch runs on the row's property, after aliases are resolved; cases that serve several
    // aliases look at u16ReqPid to see which one was asked for.
    switch (pid) {
    case 0x0004:
        return key_exchange_write(psDev, row, text, psReq->u32PacketId);
    case 0x001D:
    case 0x001E:
    case 0x001F:
    case 0x0023:
    case 0x0029:
    case 0x0030:
    case 0x0044:
    case 0x0049: {
        uint8_t b = (uint8_t)u;
        uint8_t hundred = 100;
        // Property 0x001E differs between the two frame forms: encrypted it carries the value
        // given, while the plain frame carries 100. For the other properties the plain value is
        // NULL, so both forms carry the same byte.
        FrameValue fv = {0x20, &b, 1, pid == 0x001E ? &hundred : nullptr, 1};
        value_write(psDev, row, info, fv, &req);
        return 0;
    }
    case 0x0020:
    case 0x0024: {
        uint8_t b[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
        FrameValue fv = {0x23, b, 4, nullptr, 0};
        value_write(psDev, row, info, fv, &req);
        return 0;
    }
    case 0x0021:
    case 0x004A:
        return code_write(psDev, row, info, text, &req);
    case 0x0034: {
        // Only the two aliases have a command form; a write to 0x0034 itself is accepted without
        // sending anything.
        if (u16ReqPid != 0x0042 && u16ReqPid != 0x0043) return 0;
        uint8_t cmd[8];
        cylinder_command(u16ReqPid, u, cmd);
        FrameValue fv = {0x27, cmd, 8, nullptr, 0};
        // Forces a frame whatever the family.
        value_write(psDev, row, info, fv, &req, true);
        return 0;
    }
    case 0x0045: {
        const ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(psDev->psAttributeList, DL, 0xFF12, 1);
        // The lock takes the whole word, so the two settings that are not being changed must come
        // from the last value held in the node; without a node they start at 0.
        uint32_t w = a != nullptr ? a->uValue.u32Value : 0;
        int shift = u16ReqPid == 0x0046 ? 16 : u16ReqPid == 0x0047 ? 8 : u16ReqPid == 0x0048 ? 0 : -1;
        if (shift < 0) return 0;
        // Replaces one byte and keeps the others. With 0x00112233 stored, writing 5 to 0x0047
        // (shift 8) gives 0x00110533. Masking the new value to eight bits keeps a large number
        // from spilling into its neighbour.
        w = (w & ~(0xFFu << shift)) | (u & 0xFFu) << shift;
        uint8_t b[4] = {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
        FrameValue fv = {0x23, b, 4, nullptr, 0};
        value_write(psDev, row, info, fv, &req);
        return 0;
    }
    case 0x004B:
        return user_record_write(psDev, row, info, text, &req);
    case 0x004C: {
        // The value given is ignored: the lock gets a fresh random number.
        uint32_t r;
        // Without a random number nothing is written, since r would have no defined value.
        if (ZdevLock_iRandomG(&r) != 0) return -1;
        uint8_t b[4] = {(uint8_t)r, (uint8_t)(r >> 8), (uint8_t)(r >> 16), (uint8_t)(r >> 24)};
        ZclGeneralCmd_iWriteAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                         o->u16ManufacturerCode, 0x23, b, 4, &req);
        OPENSSL_cleanse(b, sizeof b);
        return 0;
    }
    case 0x0052:
        return hex_key_write(o, row, text, &req);
    default:
        return 0;
    }
}

// Serves both halves of a write. Kind 1 turns a northbound value into a command for the lock; kind
// 2 turns the result into an acknowledgement for the north.
static int lock_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                      uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    ops_ready();
    ZLOG_INFO("[LOCK] ATTRIBUTE WRITE %s", psReq->u32RequestKind == 1 ? "REQUEST" : "RESPONSE");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row = row_for(o, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & W)) {
        ZLOG_WARN("[LOCK] ATTRIBUTE FUNCTION NOT REGISTER OR WRITE PERMISSION DENIED!");
        return -1;
    }
    // A northbound write takes the type of the row's own attribute, whatever the request names.
    if (psReq->u32RequestKind == 1) {
        // Set on the caller's request record before the write is handled, so that the answer to a
        // code or key exchange text does not repeat it, even when the write fails.
        if (ZdevLock_bSecretProperty(row->u16DevPropertyId)) psReq->bAnswerWithoutValue = true;
        return lock_write_request(psDev, u16Pid, u8Class, row, ZCL_psAttributeDataInfoFind(row->u16Cluster, row->u16Attribute),
                             psReq);
    }
    if (psReq->u32RequestKind != 2 || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId,
                                row->u16DevPropertyId, buf) != 0) {
        return 0;
    }
    item->u32PacketId = psReq->u32PacketId;
    ZSDEV_tsAckDescriptor ack;
    memset(&ack, 0, sizeof ack);
    // The acknowledgement carries its own copy of the row, taken after the rest of the structure
    // has been zeroed.
    ack.sRow = *row;
    ZSDEV_iSubDevReportAck(o, item, 0, &ack);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// ---------------------------------------------------------------- init

static int lock_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    ops_ready();
    ZLOG_INFO("[LOCK] LOCK DEVICE INIT");
    ZDEV_tsDevObject *o = psDev->psDevObject;
    ZCL_tsDevAttribute *flag = ZDEV_psDevAttributeFind(psDev->psAttributeList, DL, 0xFFFD, 1);
    // The bind state starts again from 0 at each initialisation.
    if (flag != nullptr) flag->uValue.u32Value = 0;
    ZCL_tsDevAttribute *key = ZDEV_psDevAttributeFind(psDev->psAttributeList, PRIV, 0xCDA0, 1);
    if (key != nullptr && ZCL_bIsStringType(key->u8DataType) && key->uValue.sArray.pu8Data != nullptr) {
        // Wipes the full capacity of the buffer, not only the length in use, so bytes of an
        // earlier, longer value do not remain.
        OPENSSL_cleanse(key->uValue.sArray.pu8Data, key->uValue.sArray.u8Capacity);
    }
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        ZDEV_vDevAttributeDescHandle(a, o);
    }
    // The steps below, the exchange started by the gateway and the version read, are for the
    // default-key model only; other models are finished here.
    if (o->u32ModelKey != LOCK_MODEL_KEY_DEFAULT_KEY) return 0;
    const uint8_t *k = nullptr;
    const uint8_t *def = ZdevLock_pu8DefaultKey();
    // Starts an exchange when the lock has no key, or when the key in use is still the shared
    // default one and so not its own. The default key may not be loaded, hence the NULL test
    // before the comparison.
    if (ZdevLock_iKeyGet(psDev, &k) != 0 || (def != nullptr && memcmp(k, def, LOCK_KEY_LEN) == 0)) {
        uint8_t u8Len = 0;
        const uint8_t *code = ZNWKS_psGetJoinInstallCode(&u8Len);
        // The install code may be absent; its length is then passed as 0 to match the NULL
        // pointer.
        ZdevLock_iExchangeStartAtInit(o->u16ShortId, code, code != nullptr ? u8Len : 0);
    }
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, o->u16ShortId};
    ZCL_tsRequestInfo req = context(3, 0);
    // Attribute 0xFFF8 is property 0x0050 in the rows of 163, so the answer goes through lock_read
    // to the version decoder.
    ZclGeneralCmd_iReadAttributeCmd(a, DL, 0xFFF8, 1, o->u16ManufacturerCode, &req);
    return 0;
}

// The members are given by position, so their order must follow ZDEV_tsDevHandler: write stands
// before read, and read before report.
const ZDEV_tsDevHandler ZdevLock_sDevHandler = {
    s_asLockDescribe, lock_init, ZdevLock_iDescribeCount, lock_write, lock_read, lock_report, ZdevLock_bModelKeyMatch,
    nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef S
#undef DL
#undef BASIC
#undef PRIV

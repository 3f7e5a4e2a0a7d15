// The encrypted device handler (see tovrak.h). Runs on the event-loop thread only.
#include "handlers/tovrak.h"

#include <cJSON.h>
#include <stdio.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "crypto/tovrak_channel.h"
#include "devices/device.h"
#include "handlers/device_services.h"
#include "handlers/handlers.h"
#include "handlers/tovrak_message.h"
#include "protocol/bacnet/bacnet_report.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"

// Permission bits of the describe rows. tovrak_read needs R, tovrak_write needs W and
// tovrak_report needs P; a row without the bit makes the call return -1.
#define R 0x0001
#define W 0x0002
#define P 0x0004
#define PRIV 0xFCC0
#define TOVRAK_KEY 0xFFFFFFFEu
#define ATTR_DATA 0xFFF1
#define ATTR_CHANNEL 0xFFF3

// Columns are model key, cluster, attribute, endpoint, property id and permissions. tovrak_row_for
// picks rows by their position here, so a row added or moved must be matched there. Property 1
// carries plain messages, property 2 the encrypted channel, and 0x4001 can only be reported.
static const ZDEV_tsDevAttributeDescribe s_asTovrakDescribe[] = {
    {TOVRAK_KEY, PRIV, 0x00F7, 1, 0x4001, P},
    {TOVRAK_KEY, PRIV, ATTR_DATA, 1, 1, R | W | P},
    {TOVRAK_KEY, PRIV, ATTR_CHANNEL, 1, 2, R | W | P},
};
#define ROWS ((int)(sizeof s_asTovrakDescribe / sizeof s_asTovrakDescribe[0]))

namespace {

// A message sent (packet record) or waiting for its device's key (queued message).
struct Packet {
    uint16_t u16ShortId;
    uint8_t u8EndPoint;
    // TOVRAK_FUN_READ or TOVRAK_FUN_WRITE. When the answer arrives, this decides whether it goes
    // up as a write acknowledgement or as an ordinary report.
    uint8_t u8Op;
    uint8_t u8Seq;
    uint32_t u32PacketId;
    // When the entry joined its list. A queued message that is sent becomes a new record with a
    // new time, so waiting for the key does not shorten the time its answer has to arrive.
    uint64_t u64Time;
    // The message body before encryption. A queued body is encrypted only when it is sent, with
    // the key held at that moment, and a write answer is turned into a report by decoding this
    // copy.
    std::vector<uint8_t> frame;
};

// New records at the front; scans from the back reach the oldest first.
std::list<Packet> s_tovrak_records;
// Messages held back while their device negotiates a key. An entry moves to s_tovrak_records when
// it is sent, or is dropped when it grows too old.
std::list<Packet> s_queue;
uint16_t s_u16Housekeeping;

uint16_t maker_code() { return ZCFG_psGetSettings()->u16ManufacturerCode; }

// Origin 0 marks messages sent for a northbound request, with that request's packet id; origin 1
// with packet id 0 marks the handler's own restart request.
ZCL_tsRequestInfo tovrak_context(uint8_t u8Mode, uint32_t u32PacketId)
{
    ZCL_tsRequestInfo r = ZDEV_sRequestInfo(u32PacketId, 0);
    r.u8Origin = u8Mode;
    return r;
}

// Writes one private attribute on endpoint 1 as a ZCL octet string (type 0x41). The first byte of
// v is therefore the string's own length, and n counts that byte too: the restart request is
// {0x01, command} with n = 2.
void private_write(ZCL_tsAddress a, uint16_t attr, const uint8_t *v, size_t n, const ZCL_tsRequestInfo *req)
{
    ZclGeneralCmd_iWriteAttributeCmd(a, PRIV, attr, 1, maker_code(), 0x41, v, n, req);
}

// ---- channel hooks ----

void ch_restart(uint16_t u16ShortId) { ZTovrakDev_vNegotiationRestart(u16ShortId); }

// Hook for the key channel: reports its JSON text northbound as resource 20.8.85. The opposite
// direction, a key written from northbound, arrives in tovrak_write as resource 20.9.85.
int ch_report_keys(uint16_t u16ShortId, const char *pcJson)
{
    ZDEV_tsDevListItem *d = ZDEV_psDeviceListFindByShortId(u16ShortId);
    if (d == nullptr || d->psDevObject == nullptr) return -1;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, 0x42, 1, PRIV, ATTR_CHANNEL, 0, pcJson) != 0) return -1;
    item->sResource.u8BacnetObjectType = 20;
    item->sResource.u8BacnetObjectId = 8;
    item->sResource.u16BacnetPropertyId = 85;
    ZDEV_iReportItems(d->psDevObject, item);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// Hook for messages that came through the encrypted channel. They join the same path as plain
// messages from attribute 0xFFF1, so both are decoded and matched to records alike. A device no
// longer in the list gives a null pointer, which ZdevTovrak_iReportValue answers with -1.
int ch_deliver(uint16_t u16ShortId, const uint8_t *pu8Value, size_t szLen)
{
    return ZdevTovrak_iReportValue(ZDEV_psDeviceListFindByShortId(u16ShortId), pu8Value, szLen);
}

int ch_cloud_link(void) { return ZCDEV_u32GetCloudLink() != 0; }

// Cloud link value seen by the last housekeeping run, kept to detect the change from 0 to
// non-zero.
uint32_t s_u32LastLink;

// Key records of devices that left (no longer in the device list under that short address and
// model) are removed with their key-file element.
void departed_sweep()
{
    // The short ids are copied out first, so that removing records below does not disturb a walk
    // over them.
    uint16_t shorts[ZDEV_MAX_DEVICES + 1];
    size_t n = ZTovrakDev_uRecordShorts(shorts, sizeof shorts / sizeof shorts[0]);
    for (size_t i = 0; i < n; i++) {
        ZDEV_tsDevListItem *d = ZDEV_psDeviceListFindByShortId(shorts[i]);
        if (d == nullptr || d->psDevObject == nullptr || d->psDevObject->u32ModelKey != TOVRAK_KEY) {
            ZTovrakDev_vInfoRemove(shorts[i]);
        }
    }
}

// A device that leaves or is removed loses its key record (and key-file element) at once: should
// it rejoin under the same short address before the sweep runs, it must negotiate afresh rather
// than meet the old record. The sweep stays as the backstop for devices gone another way.
void device_gone(const ZDEV_tsDevObject *psDevObject)
{
    if (psDevObject == nullptr || ZTovrakDev_psInfoQuery(psDevObject->u16ShortId) == nullptr) return;
    ZTovrakDev_vInfoRemove(psDevObject->u16ShortId);
}

// One timer run. The queue goes first, so a message whose key has arrived is sent and recorded
// before anything else is tidied. The timer sleeps when there is nothing to watch, so code that
// adds work must call ZdevTovrak_vHousekeepingWake; queue_add and the pfnRecordAdded hook do so.
void housekeeping(uint16_t, uintptr_t)
{
    ZWLH_vTvkCommandPacketTask(TOVRAK_QUEUE_MS);
    ZWLH_vTvkPacketRecordTask(TOVRAK_RECORD_MS);
    departed_sweep();
    // The cloud link coming up starts the renegotiation check of restored devices.
    uint32_t link = ZCDEV_u32GetCloudLink();
    // Runs once for each rise of the link, not on every pass while it stays up: values 0, 5, 5
    // over three passes start the check only on the second.
    if (link != 0 && s_u32LastLink == 0) ZdevTovrak_iTimerStart(link);
    s_u32LastLink = link;
    // Nothing queued, recorded or keyed: the housekeeping sleeps until some comes. (With no key
    // record there is no restored device for the link's coming up to renegotiate.)
    if (s_queue.empty() && s_tovrak_records.empty() && ZdevTovrak_uRpPacketCount() == 0 &&
        ZTovrakDev_uRecordCount() == 0) {
        ZTIMER_vSleep(s_u16Housekeeping);
    }
}

void ops_install()
{
    // Zeroed before filling, so any hook not set here stays null rather than holding stack
    // content.
    ZTovrakDev_tsOps ops;
    memset(&ops, 0, sizeof ops);
    ops.pfnRestart = ch_restart;
    ops.pfnReportKeys = ch_report_keys;
    ops.pfnDeliver = ch_deliver;
    ops.pfnCloudLink = ch_cloud_link;
    ops.pfnRecordAdded = ZdevTovrak_vHousekeepingWake;
    ZTovrakDev_vOpsSet(&ops);
}

bool s_bOps;
// Called by init, read, write, report and the reload, so the key channel has its hooks whichever
// of them comes first. The flag keeps the installation to one time until ZdevTovrak_vReset clears
// it.
void tovrak_ops_ready()
{
    if (!s_bOps) {
        ops_install();
        s_bOps = true;
    }
}

// ---- sending ----

int queue_add(std::list<Packet> &l, uint16_t sid, uint8_t ep, uint8_t op, uint8_t seq, uint32_t pid,
              const uint8_t *f, size_t n)
{
    // The body is copied, so callers may pass a stack buffer, as tovrak_read and tovrak_write do.
    Packet p{sid, ep, op, seq, pid, ZTIMER_u64Now(), std::vector<uint8_t>(f, f + n)};
    l.push_front(std::move(p));
    ZdevTovrak_vHousekeepingWake();
    return 0;
}

// The send decision of a read or write message: wait while the device negotiates, else record and
// send.
int message_send(ZDEV_tsDevObject *o, uint8_t u8EndPoint, uint8_t u8Op, uint8_t u8Seq, uint32_t u32PacketId,
                 const uint8_t *body, size_t n)
{
    ZTovrakDev_tsKeyRecord *k = ZTovrakDev_psInfoQuery(o->u16ShortId);
    // Only the encrypted path has this limit, as a plain message can be split into fragments.
    // Checking before the queue decision lets the caller learn of the refusal at once instead of
    // the message failing later, when its key arrives.
    if (k != nullptr && n > TOVRAK_BODY_MAX) {
        ZLOG_WARN("[TOVRAK] message of %zu bytes is too long for the encrypted channel", n);
        return -1;
    }
    if (k != nullptr && k->u8State != TOVRAK_STATE_KEYED) {
        ZLOG_INFO("[TOVRAK] shortid:0x%04x negotiating: message %u queued", o->u16ShortId, u8Seq);
        return ZTovrakDev_iCommandPacketAdd(o->u16ShortId, u8EndPoint, u8Op, u8Seq, u32PacketId, body, n);
    }
    // The record is what links the device's answer to the packet id, through short id and sequence
    // number. Without it the answer would be reported with packet id 0, and a write answer could
    // not be turned back into the values written.
    ZTovrakDev_iPacketRecordAdd(o->u16ShortId, u8EndPoint, u8Op, u8Seq, u32PacketId, body, n);
    ZCL_tsRequestInfo req = tovrak_context(0, u32PacketId);
    ZdevTovrak_vWriteAttributev2(ZDEV_sIeeeAddress(o), &req, body, n);
    return 0;
}

// Builds a sub-device's did from its parent's: parent "abc" and sub 0x002A give "abc_002a". The
// precision in the format stops the read at ZAPI_DID_SIZE, so the parent's did needs no
// terminator. The result is padded with zeros and has no terminator when it fills the field.
void sub_did(const ZDEV_tsDevObject *o, uint16_t sub, uint8_t *pu8Out)
{
    char text[ZAPI_DID_SIZE + 8];
    snprintf(text, sizeof text, "%.*s_%04x", (int)ZAPI_DID_SIZE, o->au8DevDid, sub);
    memset(pu8Out, 0, ZAPI_DID_SIZE);
    memcpy(pu8Out, text, strnlen(text, ZAPI_DID_SIZE));
}

// Finds the row of a request. Property id 0 means the request names an attribute instead, which
// needs both an endpoint and the attribute info; any other id is looked up directly, and then
// cluster, info and endpoint are ignored.
const ZDEV_tsDevAttributeDescribe *tovrak_row_for(const ZDEV_tsDevObject *o, uint16_t pid, uint16_t cl,
                                           const ZCL_tsAttributeDataInfo *info, uint8_t ep)
{
    if (pid == 0) {
        if (ep == 0 || info == nullptr) return nullptr;
        return ZdevTovrak_psDescribeFindByAttribute(o->u32ModelKey, cl, info->u16AttributeId, ep);
    }
    if (o->u32ModelKey != TOVRAK_KEY) return nullptr;
    switch (pid) {
    case 0x4001: return &s_asTovrakDescribe[0];
    case 1: return &s_asTovrakDescribe[1];
    case 2: return &s_asTovrakDescribe[2];
    default: return nullptr;
    }
}

}  // namespace

bool ZdevTovrak_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey)
{
    // A row key of 0xFFFFFFFF matches every model.
    return u32RowKey == u32ModelKey || u32RowKey == 0xFFFFFFFFu;
}

int ZdevTovrak_iDescribeCount(void) { return ROWS; }

const ZDEV_tsDevAttributeDescribe *ZdevTovrak_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                       uint16_t u16Attribute, uint8_t u8EndPoint)
{
    static const ZDEV_tsDescribeTable t = {s_asTovrakDescribe, (size_t)ROWS, ZdevTovrak_bModelKeyMatch, nullptr};
    return ZDEV_psDescribeFindByAttribute(&t, u32ModelKey, u16Cluster, u16Attribute, u8EndPoint);
}

void ZTovrakDev_vNegotiationRestart(uint16_t u16ShortId)
{
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, u16ShortId};
    static const uint8_t v[2] = {0x01, TOVRAK_CMD_RESTART};
    ZCL_tsRequestInfo req = tovrak_context(1, 0);
    private_write(a, ATTR_CHANNEL, v, sizeof v, &req);
}

// Picks the route by the existence of a key record, not by its state: with a record the body goes
// out encrypted or not at all, and it never falls back to plain. Without a record, or when the
// address has no short id, it goes plain in fragments. Callers that want a message to wait for its
// key must check the state first, as message_send does.
void ZdevTovrak_vWriteAttributev2(ZCL_tsAddress sAddr, const ZCL_tsRequestInfo *psRequest, const uint8_t *pu8Body,
                                  size_t szLen)
{
    int iShort = ZDEV_u16GetShortIdByAddr(sAddr);
    uint16_t sid = (uint16_t)iShort;
    if (iShort >= 0 && ZTovrakDev_psInfoQuery(sid) != nullptr) {
        uint8_t out[2 + TOVRAK_CIPHER_MAX];
        int bRestart = 0;
        int n = ZdevTovrak_iEncryptSend(sid, pu8Body, szLen, out, sizeof out, &bRestart);
        if (n < 0) {
            // Never sent under a missing or stale key.
            ZLOG_WARN("[TovrakDevice] shortid:0x%04x has no channel key: message dropped", sid);
            return;
        }
        private_write(sAddr, ATTR_CHANNEL, out, (size_t)n, psRequest);
        // The restart is requested only after the message has been sent, so this message still
        // goes out under the current key.
        if (bRestart) ZTovrakDev_vNegotiationRestart(sid);
        return;
    }
    for (const auto &v : ZdevTovrak_vFragments(pu8Body, szLen)) private_write(sAddr, ATTR_DATA, v.data(), v.size(), psRequest);
}

int ZTovrakDev_iCommandPacketAdd(uint16_t u16ShortId, uint8_t u8EndPoint, uint8_t u8Op, uint8_t u8Seq,
                                 uint32_t u32PacketId, const uint8_t *pu8Frame, size_t szLen)
{
    return queue_add(s_queue, u16ShortId, u8EndPoint, u8Op, u8Seq, u32PacketId, pu8Frame, szLen);
}

int ZTovrakDev_iPacketRecordAdd(uint16_t u16ShortId, uint8_t u8EndPoint, uint8_t u8Op, uint8_t u8Seq,
                                uint32_t u32PacketId, const uint8_t *pu8Frame, size_t szLen)
{
    return queue_add(s_tovrak_records, u16ShortId, u8EndPoint, u8Op, u8Seq, u32PacketId, pu8Frame, szLen);
}

// Walks from the back, oldest first, so messages to one device leave in the order they were
// queued. The key is checked before the age, so an overdue message still goes out if its key has
// come by now. erase returns the element behind the removed one, and the --it at the top of the
// loop then steps to the next newer entry.
void ZWLH_vTvkCommandPacketTask(uint32_t u32Ms)
{
    uint64_t now = ZTIMER_u64Now();
    for (auto it = s_queue.end(); it != s_queue.begin();) {
        --it;
        ZTovrakDev_tsKeyRecord *k = ZTovrakDev_psInfoQuery(it->u16ShortId);
        if (k != nullptr && k->u8State == TOVRAK_STATE_KEYED) {
            // Moved out before the erase, which destroys the list element; the body is still
            // needed for the record and for sending.
            Packet p = std::move(*it);
            it = s_queue.erase(it);
            // A queued read keeps operation 1, so only writes take the write-confirmation path.
            ZTovrakDev_iPacketRecordAdd(p.u16ShortId, p.u8EndPoint, p.u8Op, p.u8Seq, p.u32PacketId, p.frame.data(),
                                        p.frame.size());
            ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, p.u16ShortId};
            ZCL_tsRequestInfo req = tovrak_context(0, p.u32PacketId);
            ZdevTovrak_vWriteAttributev2(a, &req, p.frame.data(), p.frame.size());
        } else if (now - it->u64Time > u32Ms) {
            ZLOG_INFO("[commandpacket] rm list shortid: 0x%04x", it->u16ShortId);
            it = s_queue.erase(it);
        }
    }
}

void ZWLH_vTvkPacketRecordTask(uint32_t u32Ms)
{
    uint64_t now = ZTIMER_u64Now();
    for (auto it = s_tovrak_records.begin(); it != s_tovrak_records.end();) {
        // With a limit of 15000 an entry aged exactly 15000 stays and one aged 15001 goes. Records
        // are removed by age and not when answered, so a repeated answer within that time still
        // finds its packet id.
        if (now - it->u64Time > u32Ms) {
            ZLOG_DEBUG("del tovrak packet shortid:0x%04x,u8Seqnumber:%d u8OptCode:%d u32PacketId:%u", it->u16ShortId,
                       it->u8Seq, it->u8Op, it->u32PacketId);
            it = s_tovrak_records.erase(it);
        } else {
            ++it;
        }
    }
    ZdevTovrak_vTvkRpPacketTask(u32Ms, now);
}

size_t ZdevTovrak_uQueuedCount(void) { return s_queue.size(); }
size_t ZdevTovrak_uPacketRecordCount(void) { return s_tovrak_records.size(); }

void ZdevTovrak_vHousekeepingWake(void) { ZTIMER_vWake(s_u16Housekeeping); }

// The hooks and the timer are in place before the key file is read, so a wake raised while devices
// are restored has a timer to act on. Removing the former timer first keeps a second call from
// leaving two running.
int ZTovrakDev_iInfoReloadStart(void)
{
    tovrak_ops_ready();
    BACNET_vAddDeviceGoneHook(device_gone);
    ZTIMER_vRemove(s_u16Housekeeping);
    s_u16Housekeeping = ZTIMER_vCreat(TOVRAK_HOUSEKEEPING_MS, 0, 1, housekeeping, 0);
    s_u32LastLink = ZCDEV_u32GetCloudLink();
    int n = ZTovrakDev_iInfoReload();
    ZLOG_INFO("[TOVRAK_ENCRYPT] %d devices restored from the key file", n);
    return n;
}

void ZdevTovrak_vReset(void)
{
    s_tovrak_records.clear();
    s_queue.clear();
    ZdevTovrak_vRpPacketClear();
    ZTovrakDev_vReset();
    ZTIMER_vRemove(s_u16Housekeeping);
    s_u16Housekeeping = 0;
    // Makes the next tovrak_ops_ready install the channel hooks again.
    s_bOps = false;
    s_u32LastLink = 0;
}

// The last record of a message sent to the device with this sequence number, or none.
static const Packet *sent_record(uint16_t sid, uint8_t seq)
{
    for (auto it = s_tovrak_records.rbegin(); it != s_tovrak_records.rend(); ++it) {
        if (it->u16ShortId == sid && it->u8Seq == seq) return &*it;
    }
    return nullptr;
}

// One property item per entry (its texts stay in the entries); an entry naming a sub-device gives
// that sub-device's did, which the report then carries.
static ZAPI_tsPropertyItem *entry_items(const ZDEV_tsDevObject *o, const std::vector<ZdevTovrak_tsEntry> &list,
                                        bool *pbSub, uint8_t *pu8SubDid)
{
    ZAPI_tsPropertyItem *head = nullptr, **tail = &head;
    for (const ZdevTovrak_tsEntry &en : list) {
        ZLOG_PRINT_AS("ZdevTovrak_iReportValue", ZLOG_LEVEL_DEBUG, "TovrakDevice: report: %d.%d.%d", en.u8ObjectType,
                      en.u8ObjectId, en.u16Property);
        ZAPI_tsPropertyItem *item = nullptr;
        // An entry whose item cannot be created is skipped and the others are still reported. The
        // type 0x23 given here (ZCL unsigned 32-bit) stands for plain numbers; text and
        // floating-point entries replace it below.
        if (ZAPI_iPropertyItemCreat(&item, 0x23, 1, PRIV, ATTR_DATA, 1, nullptr) != 0) continue;
        item->u8ValueClass = en.u8ValueClass;
        if (en.u8ValueClass == 3) {
            item->u8DataType = 0x42;
            // Points into the entry's own string without copying, so the list must outlive the
            // items; ZdevTovrak_iReportValue frees the items before its list goes out of scope.
            item->uValue.pcText = en.sText.c_str();
        } else if (en.u8ValueClass == 2) {
            item->u8DataType = 0x39;
            item->uValue.dValue = en.dValue;
        } else {
            item->uValue.u32Value = en.u32Value;
        }
        item->sResource.u8BacnetObjectType = en.u8ObjectType;
        item->sResource.u8BacnetObjectId = en.u8ObjectId;
        item->sResource.u16BacnetPropertyId = en.u16Property;
        if (en.u8ObjectType == TOVRAK_SUBDEV_TYPE && en.u8ObjectId == TOVRAK_SUBDEV_ID &&
            en.u16Property == TOVRAK_SUBDEV_PROP) {
            // This entry's value is the sub-device's number rather than a reading. If a message
            // holds several such entries, the last one supplies the did returned to the caller.
            sub_did(o, (uint16_t)en.u32Value, item->sResource.au8DevDid);
            memcpy(pu8SubDid, item->sResource.au8DevDid, ZAPI_DID_SIZE);
            *pbSub = true;
        }
        *tail = item;
        tail = &item->psNext;
    }
    return head;
}

// Takes one decoded message from either route to a report. The header is decoded, fragments are
// gathered until complete, the sequence number finds the record of the message sent, and the
// entries become one chain of property items. A message nobody asked for has no record and goes up
// with packet id 0. The result -1 also covers a fragment that is merely waiting for the rest.
int ZdevTovrak_iReportValue(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, size_t szLen)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr) return -1;
    ZDEV_tsDevObject *o = psDev->psDevObject;
    uint16_t sid = o->u16ShortId;
    ZdevTovrak_tsHeader h;
    ZdevTovrak_teMsgResult e = ZdevTovrak_eHeaderDecode(pu8Value, szLen, &h);
    if (e != TOVRAK_MSG_OK) {
        ZLOG_WARN("[TOVRAK] shortid:0x%04x message refused (%d)", sid, (int)e);
        return -1;
    }
    const uint8_t *entries = h.pu8Body;
    size_t entriesLen = h.szBody;
    uint8_t fun = h.u8Fun, seq = h.u8Seq, status = h.u8Status;
    std::vector<uint8_t> gathered;
    bool bReassembled = false;
    if (h.bFragment) {
        ZdevTovrak_tsRpPacketData *rp = ZdevTovrak_psRecvRpPacketData(sid, &h, ZTIMER_u64Now());
        if (rp == nullptr || !rp->bComplete) {
            ZLOG_INFO("device shortid:0x%04x u8Seqnumber:%d, Data reception is not complete!", sid, rp ? rp->u8Seq : 0);
            return -1;
        }
        // The first fragment's function code, sequence number and status stand for the message.
        gathered = rp->au8Buf;
        fun = rp->u8Fun;
        seq = rp->u8Seq;
        status = rp->u8Status;
        entries = gathered.data();
        entriesLen = gathered.size();
        bReassembled = true;
    }
    const Packet *rec = sent_record(sid, seq);
    uint32_t pid = rec ? rec->u32PacketId : 0;
    uint8_t op = rec ? rec->u8Op : 0;
    ZLOG_DEBUG("u16ShortId:0x%04x u8FunCode:%d u8Seqnumber:%d u32PacketID:%u", sid, fun, seq, pid);
    std::vector<uint8_t> confirmed;
    // An accepted write is reported with the values that were sent, taken from the record, and not
    // from the answer's body. If the record has already expired, the answer is decoded like any
    // other message.
    if (fun == TOVRAK_FUN_WRITE_ANSWER && rec != nullptr) {
        if (status != 0) {
            ZLOG_INFO("[TOVRAK] shortid:0x%04x write %u refused with status %u", sid, seq, status);
            if (bReassembled) ZdevTovrak_vDelRpPacketData(sid, seq);
            return 0;
        }
        // Skips the first two bytes of the recorded body, leaving its entries: a 10-byte body
        // gives 8 bytes to decode. A body shorter than two bytes gives an empty range instead of
        // running past the end.
        confirmed.assign(rec->frame.begin() + (rec->frame.size() >= 2 ? 2 : rec->frame.size()), rec->frame.end());
        entries = confirmed.data();
        entriesLen = confirmed.size();
    }
    std::vector<ZdevTovrak_tsEntry> list;
    ZdevTovrak_vEntriesDecode(entries, entriesLen, list);
    bool bSub = false;
    uint8_t subDid[ZAPI_DID_SIZE];
    ZAPI_tsPropertyItem *head = entry_items(o, list, &bSub, subDid);
    if (head != nullptr) {
        // The packet id, and below it the sub-device's did, are set on the first item only.
        head->u32PacketId = pid;
        if (bSub) memcpy(head->sResource.au8DevDid, subDid, ZAPI_DID_SIZE);
        // Both conditions matter: a read's answer and a spontaneous message go out as ordinary
        // reports, and only the answer to a recorded write is acknowledged.
        if (op == TOVRAK_FUN_WRITE && fun == TOVRAK_FUN_WRITE_ANSWER) {
            ZSDEV_iSubDevReportAck(o, head, 0, nullptr);
        } else {
            ZDEV_iReportItems(o, head);
        }
        ZAPI_vPropertyItemFree(head);
    }
    if (bReassembled) ZdevTovrak_vDelRpPacketData(sid, seq);
    return 0;
}

static int tovrak_init(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return -1;
    tovrak_ops_ready();
    ZLOG_INFO("[TOVRAK] DEVICE INIT");
    for (ZCL_tsDevAttribute *a = psDev->psAttributeList; a != nullptr; a = a->psNext) {
        ZDEV_vDevAttributeDescHandle(a, psDev->psDevObject);
    }
    return 0;
}

// Request kind 1 asks the device for a value; kind 2 brings a value already read and passes it
// northbound as the read response. Any other kind returns 0 without doing anything.
static int tovrak_read(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8EndPoint, uint16_t u16Cluster,
                       const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr) return -1;
    tovrak_ops_ready();
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row = tovrak_row_for(o, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & R)) return -1;
    if (psReq->u32RequestKind == 1) {
        // Property 1 stands for the whole object model, so the resource wanted is encoded in a
        // private message. The remaining readable row, property 2, is an ordinary attribute read,
        // which needs no sequence number or record.
        if (row->u16DevPropertyId == 1) {
            const ZAPI_tsResource &res = psReq->sResource;
            int sub = ZdevTovrak_iSubDevShortIdGet((const char *)res.au8DevDid, ZAPI_DID_SIZE);
            uint8_t body[16];
            // The same number goes into the body and into the record, which is how the answer is
            // matched to this request.
            uint8_t seq = ZdevTovrak_u8NextSeq();
            int n = ZdevTovrak_iReadBodyBuild(seq, sub, res.u8BacnetObjectType, res.u8BacnetObjectId,
                                              res.u16BacnetPropertyId, body, sizeof body);
            ZLOG_INFO("TovrakDevice: %d.%d.%d", res.u8BacnetObjectType, res.u8BacnetObjectId, res.u16BacnetPropertyId);
            if (n < 0) return -1;
            return message_send(o, u8EndPoint, TOVRAK_FUN_READ, seq, psReq->u32PacketId, body, (size_t)n);
        }
        ZCL_tsRequestInfo req = tovrak_context(0, psReq->u32PacketId);
        ZclGeneralCmd_iReadAttributeCmd(ZDEV_sIeeeAddress(o), row->u16Cluster, row->u16Attribute, row->u8EndPoint,
                                        o->u16ManufacturerCode, &req);
        return 0;
    }
    if (psReq->u32RequestKind != 2 || psReq->pvData == nullptr || psInfo == nullptr) return 0;
    uint8_t buf[ZDEV_VALUE_BUF];
    if (ZDEV_iValueCopy(psInfo->u8DataType, (const uint8_t *)psReq->pvData, buf, sizeof buf) < 0) return -1;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, psInfo->u16AttributeId,
                                row->u16DevPropertyId, buf) != 0) {
        return 0;
    }
    item->u32PacketId = psReq->u32PacketId;
    ZAPI_iReadResponse(o, item);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

static int tovrak_write(ZDEV_tsDevListItem *psDev, uint16_t u16Pid, uint8_t u8Class, uint8_t u8EndPoint,
                        uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo, ZSDEV_tsDevAttributeRequest *psReq)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psReq == nullptr || psReq->pvData == nullptr) return -1;
    tovrak_ops_ready();
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        (u16Pid == 0 && psInfo == nullptr) ? nullptr : tovrak_row_for(o, u16Pid, u16Cluster, psInfo, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & W)) {
        ZLOG_WARN("The attr function is not registered!");
        return -1;
    }
    // Only a kind 1 request on property 1 leads to a message; anything else ends here with 0.
    if (psReq->u32RequestKind != 1 || row->u16DevPropertyId != 1) return 0;
    const ZAPI_tsResource &res = psReq->sResource;
    const char *text = ZDEV_pcRequestText(u8Class, psReq->pvData);
    // Key material goes straight to the channel attribute instead of through message_send. It has
    // to pass while the device is still negotiating, when message_send would hold it in the queue
    // until a key exists.
    if (res.u8BacnetObjectType == 20 && res.u8BacnetObjectId == 9 && res.u16BacnetPropertyId == 85) {
        cJSON *obj = text != nullptr ? cJSON_Parse(text) : nullptr;
        if (obj == nullptr) {
            ZLOG_WARN("parse json failed!");
            return 0;
        }
        uint8_t out[2 + 64];
        int n = ZdevTovrak_iWritekey(o->u16ShortId, obj, out, sizeof out);
        cJSON_Delete(obj);
        // Nothing is sent when no channel message was produced, and the request still returns 0.
        if (n > 0) {
            ZCL_tsRequestInfo req = tovrak_context(0, psReq->u32PacketId);
            private_write(ZDEV_sIeeeAddress(o), ATTR_CHANNEL, out, (size_t)n, &req);
        }
        return 0;
    }
    int sub = ZdevTovrak_iSubDevShortIdGet((const char *)res.au8DevDid, ZAPI_DID_SIZE);
    uint8_t body[TOVRAK_MESSAGE_MAX];
    uint8_t seq = ZdevTovrak_u8NextSeq();
    int n = ZdevTovrak_iWriteBodyBuild(seq, sub, res.u8BacnetObjectType, res.u8BacnetObjectId, res.u16BacnetPropertyId,
                                       u8Class, ZDEV_dRequestNumber(u8Class, psReq->pvData), text, body, sizeof body);
    ZLOG_INFO("TovrakDevice: %d.%d.%d", res.u8BacnetObjectType, res.u8BacnetObjectId, res.u16BacnetPropertyId);
    if (n < 0) {
        ZLOG_WARN("[TOVRAK] write of %d.%d.%d longer than a message: refused", res.u8BacnetObjectType,
                  res.u8BacnetObjectId, res.u16BacnetPropertyId);
        return -1;
    }
    return message_send(o, u8EndPoint, TOVRAK_FUN_WRITE, seq, psReq->u32PacketId, body, (size_t)n);
}

static int tovrak_report(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psInfo,
                         uint8_t u8EndPoint, const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr || psInfo == nullptr) return -1;
    tovrak_ops_ready();
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZDEV_tsDevAttributeDescribe *row =
        ZdevTovrak_psDescribeFindByAttribute(o->u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
    if (row == nullptr || !(row->u16Permission & P)) return -1;
    // The value is copied into a local buffer, and the copied length n is what the decoders below
    // work with; a failed copy ends the report.
    uint8_t buf[ZDEV_VALUE_BUF];
    int n = ZDEV_iValueCopy(psInfo->u8DataType, pu8Value, buf, sizeof buf);
    if (n < 0) return -1;
    // Property 1 is a plain message and is decoded at once. Property 2 goes to the key channel
    // first, which hands messages back through ch_deliver. The remaining row, 0x4001, is passed on
    // as a single item without decoding.
    switch (row->u16DevPropertyId) {
    case 1:
        return ZdevTovrak_iReportValue(psDev, buf, (size_t)n);
    case 2:
        return ZdevTovrak_iEncryptReportValue(o->u16ShortId, o->u64MacAddr, buf, (size_t)n);
    default: {
        ZAPI_tsPropertyItem *item = nullptr;
        if (ZAPI_iPropertyItemCreat(&item, psInfo->u8DataType, row->u8EndPoint, row->u16Cluster, row->u16Attribute,
                                    0x4001, buf) != 0) {
            return 0;
        }
        ZDEV_iReportItems(o, item);
        ZAPI_vPropertyItemFree(item);
        return 0;
    }
    }
}

const ZDEV_tsDevHandler ZdevTovrak_sDevHandler = {
    s_asTovrakDescribe, tovrak_init, ZdevTovrak_iDescribeCount, tovrak_write, tovrak_read, tovrak_report,
    ZdevTovrak_bModelKeyMatch, nullptr,
};

// Sources may be compiled in batches: this file's macros end here.
#undef R
#undef W
#undef P
#undef PRIV
#undef TOVRAK_KEY
#undef ATTR_DATA
#undef ATTR_CHANNEL
#undef ROWS

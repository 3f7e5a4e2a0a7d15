// Private messages of the encrypted device family: object-model resources (object type, object
// id, property number) carried in the private-data value of attribute 0xFCC0/0xFFF1, whole or in
// fragments of 60 bytes. Here: the data-type table, the value header, the entries, the gateway's
// read and write bodies, and the reassembly of fragmented device messages. Every length read from
// a message is checked against the bytes received before use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define TOVRAK_SHARE 60           // body bytes per fragment
#define TOVRAK_MESSAGE_MAX 512    // longest gateway message body
#define TOVRAK_REASSEMBLY_MS 15000
#define TOVRAK_FUN_READ 1
#define TOVRAK_FUN_WRITE 2
#define TOVRAK_FUN_WRITE_ANSWER 3
#define TOVRAK_FUN_STATUS 8
#define TOVRAK_SUBDEV_TYPE 7
#define TOVRAK_SUBDEV_ID 1
#define TOVRAK_SUBDEV_PROP 3

typedef enum {
    TOVRAK_MSG_OK = 0,
    TOVRAK_MSG_SHORT = -1,        // fewer bytes than the value's header or length byte claim
    TOVRAK_MSG_BAD_FRAGMENT = -2, // count or index 0, or index above the count
    TOVRAK_MSG_TOO_LONG = -3,     // a body over the message limit
} ZdevTovrak_teMsgResult;

// ZCL data type of a resource's value, 0 when the pair is not listed.
uint8_t ZdevTovrak_u8ObjectDataType(uint8_t u8ObjectType, uint16_t u16Property);

// The header of a private-data value [L, control, ...].
typedef struct {
    bool bFragment;
    uint8_t u8Count, u8Index;  // fragments only
    uint8_t u8Fun, u8Seq;      // 0 in fragments after the first
    bool bStatus;
    uint8_t u8Status;
    const uint8_t *pu8Body;    // entries (single form) or the fragment's share
    size_t szBody;
} ZdevTovrak_tsHeader;

ZdevTovrak_teMsgResult ZdevTovrak_eHeaderDecode(const uint8_t *pu8Value, size_t szLen, ZdevTovrak_tsHeader *psOut);

// One entry of a device message.
typedef struct {
    uint8_t u8ObjectType, u8ObjectId;
    uint16_t u16Property;
    uint8_t u8ValueClass;  // 0 unsigned, 2 double, 3 text
    uint32_t u32Value;
    double dValue;
    std::string sText;
} ZdevTovrak_tsEntry;

// Entries from the message's entry bytes, in order; an entry whose header or value runs past the
// end is not taken and ends the list.
void ZdevTovrak_vEntriesDecode(const uint8_t *pu8Entries, size_t szLen, std::vector<ZdevTovrak_tsEntry> &out);

// The next gateway sequence number: 1..255, shared by every device of the family.
uint8_t ZdevTovrak_u8NextSeq(void);
void ZdevTovrak_vSeqSet(uint8_t u8Last);  // the number last used (tests)

// The sub-device short address of a device id text "<did>_<hex>", or -1.
int ZdevTovrak_iSubDevShortIdGet(const char *pcDid, size_t szMax);

// Gateway bodies. iSubDev: the sub-device short address, or -1 for none. The body length, or
// -1 when it would exceed szCap.
int ZdevTovrak_iReadBodyBuild(uint8_t u8Seq, int iSubDev, uint8_t u8Type, uint8_t u8Id, uint16_t u16Prop,
                              uint8_t *pu8Out, size_t szCap);
// u8Class 2 takes dNumber, 3 takes pcText (NULL otherwise).
int ZdevTovrak_iWriteBodyBuild(uint8_t u8Seq, int iSubDev, uint8_t u8Type, uint8_t u8Id, uint16_t u16Prop,
                               uint8_t u8Class, double dNumber, const char *pcText, uint8_t *pu8Out, size_t szCap);

// Private-data values of a body: [n + 1, 0x00, body] for up to 60 bytes, else fragments
// [share + 3, 0x80, count, index, share].
std::vector<std::vector<uint8_t>> ZdevTovrak_vFragments(const uint8_t *pu8Body, size_t szLen);

// ---- reassembly of fragmented device messages ----
typedef struct {
    uint16_t u16ShortId;
    uint8_t u8Seq, u8Fun;
    bool bStatus;
    uint8_t u8Status;
    uint8_t u8Count;
    bool bComplete;
    uint64_t u64Time;
    std::vector<uint8_t> au8Buf;  // count x 60 bytes capacity; size() is the length gathered
} ZdevTovrak_tsRpPacketData;

// Stores one fragment (psHead from ZdevTovrak_eHeaderDecode) for the device. Returns the device's
// record, or NULL when the fragment was dropped (a later fragment without a record, or one that
// does not fit the record: then the record is dropped too).
ZdevTovrak_tsRpPacketData *ZdevTovrak_psRecvRpPacketData(uint16_t u16ShortId, const ZdevTovrak_tsHeader *psHead,
                                                         uint64_t u64Now);
void ZdevTovrak_vDelRpPacketData(uint16_t u16ShortId, uint8_t u8Seq);
// Frees every record created more than u32Ms before u64Now.
void ZdevTovrak_vTvkRpPacketTask(uint32_t u32Ms, uint64_t u64Now);
size_t ZdevTovrak_uRpPacketCount(void);
// Wakes the handler's housekeeping, which expires these records (handlers/tovrak.cpp).
void ZdevTovrak_vHousekeepingWake(void);
void ZdevTovrak_vRpPacketClear(void);

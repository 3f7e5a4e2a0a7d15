// Decoders of the door lock's attribute values: each turns the value bytes a lock reported (host
// order, strings with their count byte first) into the property values that go north, grouped into
// the reports they travel in. Every decoder reads through a bounded view: bytes past what was
// received read as zero, as in the zero-filled value buffer the locks' values arrive in, and counts
// taken from the value never reach past what was received.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define LOCK_MODEL_KEY_DEFAULT_KEY 379  // the model that may use the deployment's default key
#define LOCK_UID_LIST_CAPACITY 256

// One property value. Types: 0x20 uint8, 0x23 uint32, 0x27 uint64, 0x42 text.
typedef struct {
    uint16_t u16Pid;
    uint8_t u8Type;
    uint64_t u64Value;
    std::string sText;
    bool bNoAddress;      // endpoint, cluster and attribute 0 instead of the row's
    uint16_t u16NodeAttr;  // non-zero: the text is the value stored in this Door Lock attribute node
} ZdevLock_tsProp;

typedef std::vector<ZdevLock_tsProp> ZdevLock_tReport;
typedef std::vector<ZdevLock_tReport> ZdevLock_tReports;

// The user-id list a lock sends over several pass-through frames.
typedef struct {
    bool bOpen;  // a list has begun
    std::vector<uint32_t> au32Entries;
} ZdevLock_tsUidList;

// The lock families: 59, 70, 163 (model keys 163 and 379), 81; 0 for any other model key.
uint32_t ZdevLock_u32Family(uint32_t u32ModelKey);

// Alarm word (attribute 0xFF11): fail count in bits 24-31, alarm bits 0-23.
void ZdevLock_vAlarmDecode(const uint8_t *pu8Value, size_t szLen, uint32_t u32ModelKey, ZdevLock_tReports &out);
// User event (attribute 0xFF10).
void ZdevLock_vUserEventDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out);
// Bolt state and event (attribute 0xFFF6): byte 0 state, byte 1 event.
void ZdevLock_vTongueDecode(const uint8_t *pu8Value, size_t szLen, uint32_t u32ModelKey, ZdevLock_tReports &out);
// Pass-through record (attribute 0xFF01, an octet string). User-id lists accumulate in psList.
void ZdevLock_vPassthroughDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tsUidList *psList,
                                 ZdevLock_tReports &out);
// Cylinder information (attribute 0xFF30, 64 bits); u8LastParam is the parameter last written with
// property 0x0043.
void ZdevLock_vCylinderDecode(const uint8_t *pu8Value, size_t szLen, uint8_t u8LastParam, ZdevLock_tReports &out);
// Basic attribute 0xFF30 of the family-81 lock (64 bits).
void ZdevLock_vBasicInfoDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out);
// Version text (attribute 0xFFF8): a count n, then n numbers joined by ".".
void ZdevLock_vVersionDecode(const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out);
// Smaller values: 0x0045 split into three bytes, 0x004B user record text, 0x004C random text,
// 0x004F low 20 bits, 0x002A battery alarm. u16Pid is the row's property.
void ZdevLock_vSmallDecode(uint16_t u16Pid, const uint8_t *pu8Value, size_t szLen, ZdevLock_tReports &out);

// The door lock handler record (Zigbee device id 0x000A), its lookups, and the lock key services
// the key exchange and the lock frames use.
#pragma once

#include <stdint.h>

#include "protocol/bacnet/zapi.h"

#define LOCK_DESCRIBE_ROWS 65

extern const ZDEV_tsDevHandler ZdevLock_sDevHandler;

bool ZdevLock_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevLock_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevLock_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint);
// After the aliases 0x000E -> 0x002D, 0x0042/0x0043 -> 0x0034, 0x0046..0x0048 -> 0x0045.
const ZDEV_tsDevAttributeDescribe *ZdevLock_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);

// The key frames to the lock are encrypted under: the stored key (attribute 0xFCC0/0xCDA0) unless
// it is all zero, else the deployment's default key for the model that may use it. 0 with *ppu8Key
// set (valid until the device's attributes change), or -1.
int ZdevLock_iKeyGet(const ZDEV_tsDevListItem *psDev, const uint8_t **ppu8Key);
// Stores a derived key in the device's persistent attributes.
void ZdevLock_vKeySave(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Key);

// The deployment's default lock key: a file of the controller's data directory, owner-only.
#define LOCK_DEFAULT_KEY_FILE "lock_default.key"
// The lock properties whose values are secrets (the key exchange's random text and numbers, the
// user codes): a write answer carries no value, and log lines and the debug mirror mask them.
bool ZdevLock_bSecretProperty(uint16_t u16PropertyId);
// The log masking check: 1 when the resource of that did is a lock's secret property.
int ZdevLock_iSecretValue(const char *pcDid, const char *pcResName);
// The raw dump check: true when a lock's attribute of that cluster carries a secret property, so the
// frames that write, read back or report it are dumped with the value masked.
bool ZdevLock_bSecretAttribute(uint16_t u16Cluster, uint16_t u16Attribute);

// Start-up: connects the key exchange and loads the default key file (missing: no default key).
int ZdevLock_iStart(void);
// Connects the key exchange to the lock handler's senders and the log masking to the lock's
// secret properties (BACNET start-up and tests).
void ZdevLock_vInit(void);
// Drops the user-id list accumulator, the module byte and any running key exchange (tests).
void ZdevLock_vReset(void);

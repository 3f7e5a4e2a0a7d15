// JN518x ISP protocol, as the coordinator upgrade uses it: frames of flags, 16-bit length, type,
// payload and CRC-32; unlock, chip id, memory open/erase/blank check/read/write/close, baud rate;
// the image forms recognised and the erase and program sequences. Runs on the upgrade thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ota/bootloader_jn516x.h"

#define EBL2_RESULT_REFUSED 0xF0
#define EBL2_RESULT_TIMEOUT 0xF6
#define EBL2_RESULT_CRC 0xFC

#define EBL2_REQUEST_MAX 1024
#define EBL2_DATA_MAX 65530
#define EBL2_BLOCK 512
#define EBL2_WRITE_ATTEMPTS 4

enum {
    EBL2_MSG_SET_BAUD = 0x27,
    EBL2_MSG_CHIP_ID = 0x32,
    EBL2_MSG_MEM_OPEN = 0x40,
    EBL2_MSG_MEM_ERASE = 0x42,
    EBL2_MSG_MEM_CHECK = 0x44,
    EBL2_MSG_MEM_READ = 0x46,
    EBL2_MSG_MEM_WRITE = 0x48,
    EBL2_MSG_MEM_CLOSE = 0x4A,
    EBL2_MSG_UNLOCK = 0x4E,
};

// Outcomes of a checked exchange.
typedef enum {
    EBL2_OK = 0,
    EBL2_NO_OUTPUT = 6,      // an output argument is missing
    EBL2_READ_SHORT = 3,     // fewer bytes than asked, or result 0xF9
    EBL2_FAIL_FE = 2,
    EBL2_FAIL_FF = 9,
    EBL2_FAIL = 8,           // type mismatch or any other result
    EBL2_NO_DESTINATION = 5,
} eBL2_teStatus;

typedef struct {
    uint32_t u32ChipId;
    uint32_t u32BootloaderVersion;
    uint8_t au8Mac[8];
} eBL2_tsChip;

// The 16-byte unlock key of the ISP's second unlock step. A deployment setting: the upgrade reads
// it from the file "isp.key" (32 hexadecimal digits) in the data directory when one is there;
// otherwise the key last set here is used. It is never logged.
void eBL2_vSetUnlockKey(const uint8_t *pu8Key16);
int eBL2_iLoadUnlockKeyFile(const char *pcPath);  // 0, or -1 (key unchanged)

int eBL2_Request(uint32_t u32TimeoutMs, uint8_t u8Type, size_t payloadLen, const uint8_t *pu8Payload, size_t dataLen,
                 const uint8_t *pu8Data, uint8_t *pu8RespType, uint8_t *pu8RespLen, uint8_t *pu8RespData,
                 size_t respSize);
// Checks one complete response frame of n bytes: its status, EBL2_RESULT_TIMEOUT when the length
// field disagrees with n or the frame is too short, EBL2_RESULT_CRC on a CRC mismatch.
int eBL2_iParseResponse(const uint8_t *pu8Resp, size_t n, uint8_t *pu8RespType, uint8_t *pu8RespLen,
                        uint8_t *pu8RespData, size_t respSize);
int eBL2_CheckResponse(const char *pcName, int iResult, uint8_t u8Type, uint8_t u8Expected);
int eBL2_ChipIdRead(uint32_t *pu32ChipId, uint32_t *pu32BootloaderVersion);
int eBL2_Unlock(uint8_t u8Mode);
int eBL2_MemOpen(uint8_t u8MemoryId, uint8_t u8AccessMode);
int eBL2_MemClose(void);
int eBL2_MemErase(uint32_t u32Address, uint32_t u32Len);
int eBL2_MemCheck(uint32_t u32Address, uint32_t u32Len);
int eBL2_MemRead(uint8_t *pu8Dst8);
int eBL2_SetBaudRate(uint32_t u32Baud);
int eBL2_Connect(eBL2_tsChip *psChip);
int eBL2_GetMacAddress(eBL2_tsChip *psChip);
int eBL2_FwGetInfo(iFW_tsInfo *psInfo, const uint8_t *pu8Header61, uint32_t u32FileSize);
int eBL2_EraseFlash(uint32_t u32Len);
int eBL2_FlashProgram(const iFW_tsInfo *psInfo);

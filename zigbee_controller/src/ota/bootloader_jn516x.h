// JN516x serial bootloader protocol, as the coordinator upgrade uses it: raw requests of
// length, type, payload and XOR checksum; chip identification, the MAC address, the image header
// and the erase-and-program sequence. Runs on the upgrade thread (coor_upgrade.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Exchange results beside a response's own status byte.
#define IBL_RESULT_REFUSED 0xF0  // request too long, or no upgrade running
#define IBL_RESULT_TIMEOUT 0xF6  // no complete response in time, or it overflowed
#define IBL_RESULT_CHECKSUM 0xFC // the response's checksum does not match

#define IBL_HEADER_SIZE 61
#define IBL_CHUNK 128

// Request and response types.
enum {
    IBL_MSG_ERASE = 0x07,
    IBL_MSG_PROGRAM = 0x09,
    IBL_MSG_READ_FLASH = 0x0B,
    IBL_MSG_WRITE_STATUS = 0x0F,
    IBL_MSG_READ_RAM = 0x1F,
    IBL_MSG_READ_FLASH_ID = 0x25,
    IBL_MSG_SELECT_FLASH = 0x2C,
    IBL_MSG_READ_CHIP_ID = 0x32,
};

typedef struct {
    uint32_t u32ChipId;
    uint32_t u32RomId;
    uint8_t u8RamSize;
    uint8_t u8FlashSize;
    uint32_t u32BootloaderVersion;
    uint8_t au8Mac[8];
} iBL_tsChip;

typedef struct {
    uint32_t u32ROMVersion;
    uint32_t u32TextSectionLoadAddress;
    uint32_t u32TextSectionLength;
    uint32_t u32BssSectionLoadAddress;
    uint32_t u32BssSectionLength;
    uint32_t u32ResetEntryPoint;
    uint8_t u8ImageDataPos;
    uint32_t u32ImageLength;
    uint8_t bRaw;
} iFW_tsInfo;

// One exchange: the response's status byte or an IBL_RESULT_*. The response data (between status
// and checksum) go to pu8RespData, of respSize bytes; *pu8RespLen is their count.
int iBL_Request(uint32_t u32TimeoutMs, uint8_t u8Type, size_t headerLen, const uint8_t *pu8Header, size_t dataLen,
                const uint8_t *pu8Data, uint8_t *pu8RespType, uint8_t *pu8RespLen, uint8_t *pu8RespData,
                size_t respSize);
// Checks one complete response of n bytes (length, type, status, data, checksum): the status byte,
// IBL_RESULT_TIMEOUT when it is too short for its layout or its length byte disagrees with n,
// IBL_RESULT_CHECKSUM on a bad checksum. Type and data as for iBL_Request.
int iBL_iParseResponse(const uint8_t *pu8Resp, size_t n, uint8_t *pu8RespType, uint8_t *pu8RespLen,
                       uint8_t *pu8RespData, size_t respSize);
int iBL_ReadRAM(uint32_t u32Address, uint16_t u16Len, uint8_t *pu8Dst);
int iBL_ReadChipId(iBL_tsChip *psChip);
int iBL_ReadFlash(iBL_tsChip *psChip);  // identifies the chip and reads its MAC address
int iFW_GetInfo(const uint8_t *pu8Header61, uint32_t u32FileSize, iFW_tsInfo *psInfo);
int iBL_EraseFlash(const iBL_tsChip *psChip, const iFW_tsInfo *psInfo);  // erase, then program the image

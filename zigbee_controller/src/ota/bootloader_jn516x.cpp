// JN516x serial bootloader protocol (see bootloader_jn516x.h).
#include "ota/bootloader_jn516x.h"

#include <stdio.h>
#include <string.h>

#include "ota/coor_upgrade.h"
#include "tool/byte_buffer.h"
#include "zlog.h"

// Reads chip data from a JN51xx over its serial bootloader and erases and programs its flash. Each
// command runs through simple, which calls iBL_Request to frame the bytes and exchange them by
// NxpCoorUg_eExchange, and iBL_iParseResponse to check and unpack the answer. The file keeps no
// state between calls: results go into the caller's iBL_tsChip and iFW_tsInfo. Both must be
// filled, by iBL_ReadChipId or iBL_ReadFlash and by iFW_GetInfo, before iBL_EraseFlash uses them.
#define TIMEOUT_MS 1000
// Erasing gets ten times the wait of the other commands.
#define ERASE_TIMEOUT_MS 10000

// Keeps bits 12 to 21 of the chip id, so ids that differ elsewhere count as one kind: 0x2000B123
// gives 0x0000B000.
#define CHIP_MASK 0x003FF000u
#define CHIP_JN516X_A 0x00008000u
#define CHIP_JN516X_B 0x0000B000u
#define CHIP_JN514X 0x00004000u

// Messages printed to the console like the rest of the bootloader dialogue.
#define BL_PRINT(...)            \
    do {                         \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        fflush(stdout);          \
    } while (0)

// Links the id a flash chip reports to the type code the bootloader expects in the select request.
typedef struct {
    uint16_t u16FlashId;
    uint8_t u8Type;
    const char *pcName;
} FlashDevice;

// An id missing from this table makes iBL_EraseFlash stop before anything is erased.
static const FlashDevice s_asFlash[] = {
    {0x0505, 4, "ST M25P05-A"}, {0x1010, 0, "ST M25P10-A"}, {0x1111, 5, "ST M25P20-A"},
    {0x1212, 3, "ST M25P40"},   {0xBF49, 1, "SST 25VF010A"}, {0x1F60, 2, "Atmel 25F512"},
    {0xCCEE, 8, "JN516x"},
};

// Addresses go out least significant byte first: 0x01001570 is sent as 70 15 00 01.
static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// Answers are read most significant byte first, the opposite of put_le32. The casts come before
// the shifts so that a first byte of 0x80 or more does not shift into the sign bit of an int.
static uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Returns the status byte of the answer, or an IBL_RESULT code if the request was refused or the
// exchange failed. Requests are refused before any byte is sent.
int iBL_Request(uint32_t u32TimeoutMs, uint8_t u8Type, size_t headerLen, const uint8_t *pu8Header, size_t dataLen,
                const uint8_t *pu8Data, uint8_t *pu8RespType, uint8_t *pu8RespLen, uint8_t *pu8RespData,
                size_t respSize)
{
    if (dataLen >= 254) {
        BL_PRINT("Data too long");
        return IBL_RESULT_REFUSED;
    }
    // The length byte also counts type and checksum, so 253 is the most that fits: 253 + 2 = 255.
    // The whole frame is then 256 bytes, exactly the size of au8Req.
    if (headerLen + dataLen > 253) {
        BL_PRINT("Length too big");
        return IBL_RESULT_REFUSED;
    }
    if (!NxpCoorUg_iIsRunning()) {
        return IBL_RESULT_REFUSED;
    }
    uint8_t au8Req[256];
    ZBUF_tsWriter w(au8Req, sizeof au8Req);
    // Counts every byte after itself. A RAM read with its 6 header bytes has length 8 and is 9
    // bytes long.
    w.u8((uint8_t)(headerLen + dataLen + 2));
    w.u8(u8Type);
    w.bytes(pu8Header, headerLen);
    w.bytes(pu8Data, dataLen);
    uint8_t x = 0;
    // The checksum is the XOR of all bytes before it, the length byte included.
    for (size_t i = 0; i < w.len; i++) {
        x ^= au8Req[i];
    }
    w.u8(x);
    uint8_t au8Resp[NXPUG_RESPONSE_MAX];
    size_t n = 0;
    // Any failed exchange is reported as a timeout, whatever its cause.
    if (NxpCoorUg_eExchange(au8Req, w.len, NXPUG_FRAMING_JN516X, u32TimeoutMs, au8Resp, &n) != NXPUG_XCHG_OK) {
        return IBL_RESULT_TIMEOUT;
    }
    ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "bootloader response", (int)n, au8Resp);
    return iBL_iParseResponse(au8Resp, n, pu8RespType, pu8RespLen, pu8RespData, respSize);
}

// Unpacks length, type, status, data and checksum. The type is handed back unchecked, for simple
// to compare. The three output pointers may be null.
int iBL_iParseResponse(const uint8_t *pu8Resp, size_t n, uint8_t *pu8RespType, uint8_t *pu8RespLen,
                       uint8_t *pu8RespData, size_t respSize)
{
    // The length byte leaves itself out, hence the + 1: a frame with 4 data bytes carries 7 and is
    // 8 bytes long. A frame of the wrong size gives the timeout code.
    if (!pu8Resp || n < 4 || n != (size_t)pu8Resp[0] + 1) {  // length, type, status and checksum at least
        return IBL_RESULT_TIMEOUT;
    }
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < n; i++) {
        sum ^= pu8Resp[i];
    }
    if (sum != pu8Resp[n - 1]) {
        BL_PRINT("Checksum bad, got %02x expected %02x", pu8Resp[n - 1], sum);
        return IBL_RESULT_CHECKSUM;
    }
    size_t dataCount = n - 4;
    // Data beyond the caller's buffer is dropped, and the reported length is the shortened one.
    if (dataCount > respSize) {
        dataCount = respSize;
    }
    if (pu8RespType) {
        *pu8RespType = pu8Resp[1];
    }
    if (pu8RespLen) {
        *pu8RespLen = (uint8_t)dataCount;
    }
    if (pu8RespData && dataCount) {
        memcpy(pu8RespData, pu8Resp + 3, dataCount);
    }
    // Data and type are filled in even if this status is not 0, so callers must look at the status
    // first.
    return pu8Resp[2];
}

// One request with no header data beyond the given bytes, expecting a type; 0 or the failure.
static int simple(const char *pcName, uint32_t u32Timeout, uint8_t u8Type, const uint8_t *pu8Header, size_t headerLen,
                  const uint8_t *pu8Data, size_t dataLen, uint8_t u8Expected, uint8_t *pu8Out, size_t outSize,
                  uint8_t *pu8OutLen)
{
    uint8_t u8RespType = 0, u8Len = 0;
    uint8_t au8Tmp[NXPUG_RESPONSE_MAX];
    // Without an output buffer the answer still needs somewhere to go, so a local one takes it.
    int r = iBL_Request(u32Timeout, u8Type, headerLen, pu8Header, dataLen, pu8Data, &u8RespType, &u8Len,
                        pu8Out ? pu8Out : au8Tmp, pu8Out ? outSize : sizeof au8Tmp);
    if (r != 0 || u8RespType != u8Expected) {
        BL_PRINT("%s: Response %02x", pcName, r);
        // An answer of the wrong type can carry status 0; it becomes 1 so that the caller still
        // sees a failure.
        return r != 0 ? r : 1;
    }
    if (pu8OutLen) {
        *pu8OutLen = u8Len;
    }
    return 0;
}

// Returns the number of bytes received, which can be below u16Len, so callers compare it with the
// size they need. -1 means a refused or failed read.
int iBL_ReadRAM(uint32_t u32Address, uint16_t u16Len, uint8_t *pu8Dst)
{
    // The answer's length byte covers data, type, status and checksum, so 252 data bytes are the
    // limit: 252 + 3 = 255.
    if (u16Len >= 253 || !pu8Dst) {
        return -1;
    }
    uint8_t au8Head[6];
    // The request header is the address in four bytes, then the length in two, both least
    // significant byte first.
    put_le32(au8Head, u32Address);
    au8Head[4] = (uint8_t)u16Len;
    au8Head[5] = (uint8_t)(u16Len >> 8);
    uint8_t u8Got = 0;
    if (simple(__func__, TIMEOUT_MS, IBL_MSG_READ_RAM, au8Head, 6, nullptr, 0, IBL_MSG_READ_RAM + 1, pu8Dst, u16Len,
               &u8Got) != 0) {
        return -1;
    }
    return u8Got;
}

// Fills the id and, depending on the chip kind, either version and memory sizes or the ROM id; the
// fields of the other branch keep the caller's values.
int iBL_ReadChipId(iBL_tsChip *psChip)
{
    if (!psChip) {
        return 6;
    }
    uint8_t au8Id[4];
    uint8_t u8Got = 0;
    BL_PRINT("Get Chip ID");
    if (simple(__func__, TIMEOUT_MS, IBL_MSG_READ_CHIP_ID, nullptr, 0, nullptr, 0, IBL_MSG_READ_CHIP_ID + 1, au8Id,
               sizeof au8Id, &u8Got) != 0 ||
        u8Got != 4) {
        BL_PRINT("Error reading chip id");
        // If the chip id command fails or gives another length, the same four bytes are taken from
        // the processor ID register instead.
        if (iBL_ReadRAM(0x100000FC, 4, au8Id) != 4) {
            BL_PRINT("Error Reading processor ID register");
            return 1;
        }
    }
    psChip->u32ChipId = get_be32(au8Id);
    uint32_t u32Kind = psChip->u32ChipId & CHIP_MASK;
    if (u32Kind == CHIP_JN516X_A || u32Kind == CHIP_JN516X_B) {
        BL_PRINT("Reading 6x data");
        uint8_t au8Word[4];
        // The version is optional: if this read fails, the field stays as it was and the method
        // goes on. The config read below is required.
        if (iBL_ReadRAM(0x00000062, 4, au8Word) == 4) {
            psChip->u32BootloaderVersion = get_be32(au8Word);
            BL_PRINT("JN516x Bootloader version 0x%08x", psChip->u32BootloaderVersion);
        }
        if (iBL_ReadRAM(0x01001500, 4, au8Word) != 4) {
            BL_PRINT("Error Reading config from flash index sector");
            return 1;
        }
        // The last byte holds both sizes, RAM in bits 0 to 2 and flash in bits 4 and 5: 0x35 gives
        // 5 and 3. These are codes, not byte counts.
        psChip->u8RamSize = au8Word[3] & 7;
        psChip->u8FlashSize = (au8Word[3] >> 4) & 3;
        return 0;
    }
    uint8_t au8Rom[4];
    if (iBL_ReadRAM(0x00000004, 4, au8Rom) != 4) {
        BL_PRINT("Error Reading ROM ID");
        return 1;
    }
    psChip->u32RomId = get_be32(au8Rom);
    return 0;
}

// Identifies the chip and then reads its MAC address into au8Mac; where the address lies depends
// on the chip kind. A null psChip is turned down by iBL_ReadChipId before it is used here.
int iBL_ReadFlash(iBL_tsChip *psChip)
{
    int r = iBL_ReadChipId(psChip);
    if (r != 0) {
        return r;
    }
    uint32_t u32Kind = psChip->u32ChipId & CHIP_MASK;
    if (u32Kind == CHIP_JN514X) {
        uint8_t au8Head[6];
        // This kind keeps the address in flash, at offset 0x10, so it takes the flash read
        // command; the other two kinds are read through iBL_ReadRAM.
        put_le32(au8Head, 0x00000010);
        au8Head[4] = 8;
        au8Head[5] = 0;
        uint8_t u8Got = 0;
        if (simple(__func__, TIMEOUT_MS, IBL_MSG_READ_FLASH, au8Head, 6, nullptr, 0, IBL_MSG_READ_FLASH + 1,
                   psChip->au8Mac, sizeof psChip->au8Mac, &u8Got) != 0 ||
            u8Got != 8) {
            return 1;
        }
        return 0;
    }
    if (u32Kind == CHIP_JN516X_A || u32Kind == CHIP_JN516X_B) {
        if (iBL_ReadRAM(0x01001570, 8, psChip->au8Mac) != 8) {
            return 1;
        }
        static const uint8_t s_au8Blank[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // Eight 0xFF bytes mean that no customer address was written, so the factory one replaces
        // them.
        if (memcmp(psChip->au8Mac, s_au8Blank, 8) == 0) {
            BL_PRINT("No customer MAC address - using factory");
            if (iBL_ReadRAM(0x01001580, 8, psChip->au8Mac) != 8) {
                return 1;
            }
        }
        return 0;
    }
    BL_PRINT("get mac not chip id:0x%04x", psChip->u32ChipId);
    return 1;
}

// Fills psInfo from the start of the image file. The header must hold at least 52 bytes, since the
// last word read begins at offset 48.
int iFW_GetInfo(const uint8_t *pu8Header61, uint32_t u32FileSize, iFW_tsInfo *psInfo)
{
    memset(psInfo, 0, sizeof *psInfo);
    const uint8_t *h = pu8Header61;
    // These three words at offset 4 mark a file that starts with a 4-byte ROM version ahead of the
    // image. Without them the image starts at offset 0, and the section fields keep the zeros from
    // the memset.
    if (get_be32(h + 4) == 0x12345678 && get_be32(h + 8) == 0x11223344 && get_be32(h + 12) == 0x55667788) {
        psInfo->u32ROMVersion = get_be32(h);
        uint32_t t = get_be32(h + 44), b = get_be32(h + 48);
        // The upper half is a word offset and the lower half a word count: 0x00200100 gives
        // address (0x20 + 0x01000000) * 4 = 0x04000080 and length 0x100 * 4 = 0x400.
        psInfo->u32TextSectionLoadAddress = ((t >> 16) + 0x01000000) * 4;
        psInfo->u32TextSectionLength = (t & 0xFFFF) * 4;
        psInfo->u32BssSectionLoadAddress = ((b >> 16) + 0x01000000) * 4;
        psInfo->u32BssSectionLength = (b & 0xFFFF) * 4;
        psInfo->u8ImageDataPos = 4;
        BL_PRINT("iFW_GetInfo -> u8ImageDataPos1: %d", psInfo->u8ImageDataPos);
    } else {
        psInfo->u32ROMVersion = get_be32(h + 12);
        psInfo->u8ImageDataPos = 0;
        BL_PRINT("iFW_GetInfo -> u8ImageDataPos2: %d", psInfo->u8ImageDataPos);
    }
    BL_PRINT("u32ROMVersion:         0x%08x", psInfo->u32ROMVersion);
    BL_PRINT("u32DataSectionInfo:    0x%08x", get_be32(h + 44));
    BL_PRINT("u32TextSectionLength:  0x%08x", psInfo->u32TextSectionLength);
    // Leaves the skipped prefix out: 100004 bytes with position 4 give 100000. The comparison
    // keeps a file shorter than the prefix from wrapping to a huge length.
    psInfo->u32ImageLength = u32FileSize > psInfo->u8ImageDataPos ? u32FileSize - psInfo->u8ImageDataPos : 0;
    return 0;
}

// Carries out the whole flashing job: identify the flash, select its type, clear the status
// register where needed, erase, then program the image chunk by chunk. From the erase on, a
// failure leaves the chip without a complete image.
int iBL_EraseFlash(const iBL_tsChip *psChip, const iFW_tsInfo *psInfo)
{
    // Only this kind can be programmed here, although iBL_ReadFlash also handles the other two.
    if ((psChip->u32ChipId & CHIP_MASK) != CHIP_JN516X_B) {
        BL_PRINT("Unsupported chip type 0x%08x", psChip->u32ChipId);
        return 1;
    }
    uint8_t au8Id[2] = {0, 0};
    uint8_t u8Got = 0;
    if (simple(__func__, TIMEOUT_MS, IBL_MSG_READ_FLASH_ID, nullptr, 0, nullptr, 0, IBL_MSG_READ_FLASH_ID + 1, au8Id,
               sizeof au8Id, &u8Got) != 0 ||
        u8Got != 2) {
        BL_PRINT("Could not read Flash type!");
        BL_PRINT("Error getting flash id...");
        return 1;
    }
    // The first byte is the high one: CC EE gives 0xCCEE, which the table maps to type 8.
    uint16_t u16Id = (uint16_t)(au8Id[0] << 8 | au8Id[1]);
    BL_PRINT("FlashId: %04x", u16Id);
    const FlashDevice *psFlash = nullptr;
    for (const FlashDevice &f : s_asFlash) {
        if (f.u16FlashId == u16Id) {
            psFlash = &f;
        }
    }
    if (!psFlash) {
        BL_PRINT("Error setting flash type...");
        return 1;
    }
    BL_PRINT("Flash type is %s", psFlash->pcName);
    // The type code is followed by four zero bytes.
    uint8_t au8Select[5] = {psFlash->u8Type, 0, 0, 0, 0};
    if (simple(__func__, TIMEOUT_MS, IBL_MSG_SELECT_FLASH, au8Select, 5, nullptr, 0, IBL_MSG_SELECT_FLASH + 1,
               nullptr, 0, nullptr) != 0) {
        BL_PRINT("Could not select Flash type!");
        BL_PRINT("Error setting flash type...");
        return 1;
    }
    // The status register is cleared for every listed flash except the one with id 0xCCEE.
    if (u16Id != 0xCCEE) {
        BL_PRINT("Writing %02x to flash status register", 0);
        uint8_t u8Zero = 0;
        if (simple(__func__, TIMEOUT_MS, IBL_MSG_WRITE_STATUS, &u8Zero, 1, nullptr, 0, IBL_MSG_WRITE_STATUS + 1,
                   nullptr, 0, nullptr) != 0) {
            BL_PRINT("Could not write to status register!");
            BL_PRINT("Error writing to flash status register...");
            return 1;
        }
    }
    if (simple("iBL_EraseFlash", ERASE_TIMEOUT_MS, IBL_MSG_ERASE, nullptr, 0, nullptr, 0, IBL_MSG_ERASE + 1, nullptr,
               0, nullptr) != 0) {
        BL_PRINT("Error erasing flash...");
        return 1;
    }
    uint32_t u32Len = psInfo->u32ImageLength;
    uint8_t au8Chunk[IBL_CHUNK];
    for (uint32_t a = 0; a < u32Len;) {
        // The last chunk takes what remains. The chunk shares the request with a 4-byte address,
        // so IBL_CHUNK must not exceed 249 or iBL_Request refuses it.
        uint32_t u32Chunk = u32Len - a < IBL_CHUNK ? u32Len - a : IBL_CHUNK;
        ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "coordinator isp total:%u, offer:%u\n", u32Len, a + psInfo->u8ImageDataPos);
        // The flash address starts at 0 while the file offset is shifted by the skipped prefix; a
        // short read ends the job.
        if (NxpCoorUg_iReadFile(a + psInfo->u8ImageDataPos, au8Chunk, u32Chunk) != (int)u32Chunk) {
            return 1;
        }
        uint8_t au8Addr[4];
        put_le32(au8Addr, a);
        if (simple("iBL_WriteFlash", TIMEOUT_MS, IBL_MSG_PROGRAM, au8Addr, 4, au8Chunk, u32Chunk,
                   IBL_MSG_PROGRAM + 1, nullptr, 0, nullptr) != 0) {
            BL_PRINT("Failed to write at address 0x%08x", a);
            return 1;
        }
        // Reports the start of the chunk just written, so the last value stays below the total.
        NxpCoorUg_vProgress(a, u32Len);
        a += u32Chunk;
    }
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef TIMEOUT_MS
#undef ERASE_TIMEOUT_MS
#undef CHIP_MASK
#undef CHIP_JN516X_A
#undef CHIP_JN516X_B
#undef CHIP_JN514X
#undef BL_PRINT

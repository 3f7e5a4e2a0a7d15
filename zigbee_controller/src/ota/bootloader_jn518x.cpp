// JN518x ISP protocol (see bootloader_jn518x.h).
#include "ota/bootloader_jn518x.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "ota/coor_upgrade.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"

// Speaks the JN518x ISP protocol to the coordinator's bootloader and builds the steps of an
// upgrade from single exchanges. A command fills a small payload and goes through command(), which
// has eBL2_Request frame and send it, eBL2_iParseResponse check the reply and eBL2_CheckResponse
// turn the result into an eBL2_teStatus. The only state kept between calls is the unlock key,
// behind its own mutex. The upgrade calls eBL2_Connect, an optional baud change, eBL2_FwGetInfo,
// eBL2_GetMacAddress, eBL2_EraseFlash and eBL2_FlashProgram in that order. A sequence stops at its
// first failing step, except that block writes are retried.
#define TIMEOUT_MS 1000
#define SHORT_TIMEOUT_MS 500
#define MAC_ADDRESS 0x0009FC70u
#define FLASH_MEMORY 0
#define FLASH_ACCESS 15
#define CONFIG_MEMORY 3
#define CONFIG_ACCESS 1

// The do-while wrapper makes the two prints and the flush one statement, so the macro also works
// as the body of an if without braces.
#define ISP_PRINT(...)           \
    do {                         \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        fflush(stdout);          \
    } while (0)

static std::mutex s_keyLock;
static uint8_t s_au8UnlockKey[16];

// Replaces the whole key under the lock, so an unlock running on the upgrade thread copies either
// the old or the new key, not a mixture. A null pointer clears the stored key.
void eBL2_vSetUnlockKey(const uint8_t *pu8Key16)
{
    std::lock_guard<std::mutex> g(s_keyLock);
    if (pu8Key16) {
        memcpy(s_au8UnlockKey, pu8Key16, sizeof s_au8UnlockKey);
    } else {
        memset(s_au8UnlockKey, 0, sizeof s_au8UnlockKey);
    }
}

// Returns -1 for a character that is no hexadecimal digit, which the caller can tell from the
// values 0 to 15.
static int jn518x_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int eBL2_iLoadUnlockKeyFile(const char *pcPath)
{
    FILE *f = pcPath ? fopen(pcPath, "rb") : nullptr;
    if (!f) {
        return -1;
    }
    // At most 63 bytes are read. A longer file still shows up as a wrong length below, because
    // more than 32 characters remain unless the surplus is trailing blanks or line ends.
    char acText[64] = {0};
    size_t n = fread(acText, 1, sizeof acText - 1, f);
    fclose(f);
    // Trailing line ends and spaces are dropped, so a key file saved by a text editor still counts
    // 32 digits. Leading blanks are not skipped and make the file invalid.
    while (n > 0 && (acText[n - 1] == '\n' || acText[n - 1] == '\r' || acText[n - 1] == ' ')) {
        n--;
    }
    uint8_t au8Key[16];
    if (n != 32) {
        ZLOG_WARN("ISP unlock key file %s holds no 32 hexadecimal digits; not used", pcPath);
        return -1;
    }
    // Two digits make one byte, the high half first: the characters 4 and f give 4 << 4 | 15 =
    // 0x4F. The digits go to a local array, so a bad one halfway leaves the key in use untouched.
    for (int i = 0; i < 16; i++) {
        int hi = jn518x_hex_digit(acText[2 * i]), lo = jn518x_hex_digit(acText[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            ZLOG_WARN("ISP unlock key file %s holds no 32 hexadecimal digits; not used", pcPath);
            return -1;
        }
        au8Key[i] = (uint8_t)(hi << 4 | lo);
    }
    eBL2_vSetUnlockKey(au8Key);
    memset(au8Key, 0, sizeof au8Key);
    return 0;
}

static uint32_t jn518x_get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// Payload numbers go out low byte first, whereas the frame's own length and CRC go high byte
// first; the two orders must not be mixed.
static void jn518x_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// Builds a frame, sends it through NxpCoorUg_eExchange and blocks until a reply or the timeout.
// The result shares one number range with the bootloader's status byte: 0 is success, and the
// EBL2_RESULT_ values stand for failures found on this side.
int eBL2_Request(uint32_t u32TimeoutMs, uint8_t u8Type, size_t payloadLen, const uint8_t *pu8Payload, size_t dataLen,
                 const uint8_t *pu8Data, uint8_t *pu8RespType, uint8_t *pu8RespLen, uint8_t *pu8RespData,
                 size_t respSize)
{
    // The length field counts the whole frame: four bytes in front, payload, data and the four CRC
    // bytes. A full block write is 4 + 10 + 512 + 4 = 530 = 0x0212, sent as 0x02 then 0x12.
    size_t total = 4 + payloadLen + dataLen + 4;
    if (dataLen > EBL2_DATA_MAX) {
        ISP_PRINT("Data too long");
        return EBL2_RESULT_REFUSED;
    }
    // This check keeps the writes below inside au8Req; the longest frame accepted is 1023 bytes.
    if (total >= EBL2_REQUEST_MAX) {
        ISP_PRINT("Length too big");
        return EBL2_RESULT_REFUSED;
    }
    if (!NxpCoorUg_iIsRunning()) {
        return EBL2_RESULT_REFUSED;
    }
    uint8_t au8Req[EBL2_REQUEST_MAX];
    ZBUF_tsWriter w(au8Req, sizeof au8Req);
    w.u8(0);
    w.u8((uint8_t)(total >> 8));
    w.u8((uint8_t)total);
    w.u8(u8Type);
    w.bytes(pu8Payload, payloadLen);
    w.bytes(pu8Data, dataLen);
    // The CRC covers everything written so far, the length field included, so it has to be
    // computed before its own bytes are appended.
    uint32_t u32Crc = crc32_compute(0, au8Req, w.len);
    w.u8((uint8_t)(u32Crc >> 24));
    w.u8((uint8_t)(u32Crc >> 16));
    w.u8((uint8_t)(u32Crc >> 8));
    w.u8((uint8_t)u32Crc);
    uint8_t au8Resp[NXPUG_RESPONSE_MAX];
    size_t n = 0;
    NxpCoorUg_teExchange e = NxpCoorUg_eExchange(au8Req, w.len, NXPUG_FRAMING_JN518X, u32TimeoutMs, au8Resp, &n);
    if (e == NXPUG_XCHG_NOT_RUNNING) {
        return EBL2_RESULT_REFUSED;
    }
    if (e != NXPUG_XCHG_OK) {
        return EBL2_RESULT_TIMEOUT;
    }
    return eBL2_iParseResponse(au8Resp, n, pu8RespType, pu8RespLen, pu8RespData, respSize);
}

int eBL2_iParseResponse(const uint8_t *pu8Resp, size_t n, uint8_t *pu8RespType, uint8_t *pu8RespLen,
                        uint8_t *pu8RespData, size_t respSize)
{
    // With a null pointer or fewer than three bytes there is no length field to read; declared
    // then stays 0 and the frame is turned down below.
    size_t declared = pu8Resp && n >= 3 ? ((size_t)pu8Resp[1] << 8 | pu8Resp[2]) : 0;
    if (!pu8Resp || declared != n || n <= 8) {
        ISP_PRINT("Got %d / %d bytes ", (int)n, (int)declared);
        return EBL2_RESULT_TIMEOUT;
    }
    uint32_t u32Got = jn518x_get_be32(pu8Resp + n - 4);
    uint32_t u32Want = crc32_compute(0, pu8Resp, n - 4);
    if (u32Got != u32Want) {
        ISP_PRINT("CRC bad, got %08x expected %08x", u32Got, u32Want);
        return EBL2_RESULT_CRC;
    }
    ISP_PRINT("Got response 0x%02x", pu8Resp[4]);
    // Nine bytes are not data: flags, two length bytes, type, status and four CRC bytes. A 17-byte
    // frame thus carries 8 data bytes, and a 9-byte frame carries none. Data beyond respSize are
    // cut off, and the reported length is the count after the cut.
    size_t dataCount = n - 9;
    if (dataCount > respSize) {
        dataCount = respSize;
    }
    if (pu8RespType) {
        *pu8RespType = pu8Resp[3];
    }
    if (pu8RespLen) {
        *pu8RespLen = (uint8_t)dataCount;
    }
    if (pu8RespData && dataCount) {
        memcpy(pu8RespData, pu8Resp + 5, dataCount);
    }
    return pu8Resp[4];
}

// A status of 0 is not enough: the response must also have the expected type, so an answer to some
// other command is not taken for success. Results without a case of their own, such as this side's
// timeout, CRC and refusal values, become EBL2_FAIL.
int eBL2_CheckResponse(const char *pcName, int iResult, uint8_t u8Type, uint8_t u8Expected)
{
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP %s: Response %02x", __func__, __LINE__, pcName, iResult);
    if (iResult == 0 && u8Type == u8Expected) {
        return EBL2_OK;
    }
    if (iResult == 0) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP %s: Got type 0x%02x, expected 0x%02x", __func__, __LINE__, pcName,
                   u8Type, u8Expected);
        return EBL2_FAIL;
    }
    switch (iResult) {
    case 0xF9:
        return EBL2_READ_SHORT;
    case 0xFE:
        return EBL2_FAIL_FE;
    case 0xFF:
        return EBL2_FAIL_FF;
    default:
        return EBL2_FAIL;
    }
}

// One exchange of a command: its checked outcome; a failed exchange also goes north as info.
static int command(const char *pcName, const char *pcInfo, uint32_t u32Timeout, uint8_t u8Type,
                   const uint8_t *pu8Payload, size_t payloadLen, const uint8_t *pu8Data, size_t dataLen,
                   uint8_t *pu8Out, size_t outSize, uint8_t *pu8OutLen)
{
    // The name goes to the console first; the exchange below blocks for up to u32Timeout
    // milliseconds. Callers that want no response data pass a null pu8Out, and the data then land
    // in a scratch buffer.
    ISP_PRINT("%s", pcName);
    uint8_t u8RespType = 0, u8Len = 0;
    uint8_t au8Tmp[NXPUG_RESPONSE_MAX];
    int r = eBL2_Request(u32Timeout, u8Type, payloadLen, pu8Payload, dataLen, pu8Data, &u8RespType, &u8Len,
                         pu8Out ? pu8Out : au8Tmp, pu8Out ? outSize : sizeof au8Tmp);
    // Only a nonzero result is reported here; a response of the wrong type with status 0 fails in
    // eBL2_CheckResponse and is just logged.
    if (r != 0) {
        NxpCoorUg_vInfoReport(pcInfo, (uint8_t)r);
    }
    if (pu8OutLen) {
        *pu8OutLen = u8Len;
    }
    // A response's type is the request's type plus one: a chip id request of 0x32 must be answered
    // by 0x33.
    return eBL2_CheckResponse(pcName, r, u8RespType, (uint8_t)(u8Type + 1));
}

int eBL2_ChipIdRead(uint32_t *pu32ChipId, uint32_t *pu32BootloaderVersion)
{
    if (!pu32ChipId || !pu32BootloaderVersion) {
        return EBL2_NO_OUTPUT;
    }
    uint8_t au8Out[NXPUG_RESPONSE_MAX];
    uint8_t u8Len = 0;
    int r = command("eBL2_ChipIdRead", "Memory ChipIdRead", TIMEOUT_MS, EBL2_MSG_CHIP_ID, nullptr, 0, nullptr, 0,
                    au8Out, sizeof au8Out, &u8Len);
    if (r != EBL2_OK) {
        return r;
    }
    // Two layouts are accepted: the chip id alone in 4 bytes, or the id followed by the bootloader
    // version in 8. With the short one the version is set to 0. Another length fails and leaves
    // both outputs unwritten.
    if (u8Len != 4 && u8Len != 8) {
        return EBL2_FAIL;
    }
    *pu32ChipId = jn518x_get_be32(au8Out);
    *pu32BootloaderVersion = 0;
    if (u8Len == 8) {
        *pu32BootloaderVersion = jn518x_get_be32(au8Out + 4);
        ISP_PRINT("Bootloader Id Detected : u32BootloaderVersion = %x ", *pu32BootloaderVersion);
    }
    return EBL2_OK;
}

// Mode 1 sends the mode byte followed by the 16-byte key, 17 bytes in all; another mode sends the
// mode byte alone.
int eBL2_Unlock(uint8_t u8Mode)
{
    uint8_t au8Payload[17];
    size_t len = 1;
    au8Payload[0] = u8Mode;
    if (u8Mode == 1) {
        // The lock is held for the copy only, so eBL2_vSetUnlockKey does not have to wait while
        // the exchange runs.
        std::lock_guard<std::mutex> g(s_keyLock);
        memcpy(au8Payload + 1, s_au8UnlockKey, 16);
        len = 17;
    }
    int r = command("eBL2_Unlock", "eBL2_Unlock", SHORT_TIMEOUT_MS, EBL2_MSG_UNLOCK, au8Payload, len, nullptr, 0,
                    nullptr, 0, nullptr);
    memset(au8Payload, 0, sizeof au8Payload);
    return r;
}

int eBL2_MemOpen(uint8_t u8MemoryId, uint8_t u8AccessMode)
{
    uint8_t au8Payload[2] = {u8MemoryId, u8AccessMode};
    return command("eBL2_MemOpen", "Memory Open", TIMEOUT_MS, EBL2_MSG_MEM_OPEN, au8Payload, 2, nullptr, 0, nullptr, 0,
                   nullptr);
}

int eBL2_MemClose(void)
{
    // The close uses the same fixed handle 0 that range() puts into the erase, check, read and
    // write requests.
    uint8_t u8Handle = 0;
    return command("eBL2_MemClose", "Memory Close", TIMEOUT_MS, EBL2_MSG_MEM_CLOSE, &u8Handle, 1, nullptr, 0, nullptr,
                   0, nullptr);
}

// Fills the 10-byte block that the erase, check, read and write requests share. For the MAC read,
// address 0x0009FC70 becomes 70 FC 09 00 and the length 8 becomes 08 00 00 00.
static void range(uint8_t *p10, uint32_t u32Address, uint32_t u32Len)
{
    p10[0] = 0;  // handle
    p10[1] = 0;  // mode
    jn518x_put_le32(p10 + 2, u32Address);
    jn518x_put_le32(p10 + 6, u32Len);
}

int eBL2_MemErase(uint32_t u32Address, uint32_t u32Len)
{
    uint8_t au8Payload[10];
    range(au8Payload, u32Address, u32Len);
    return command("eBL2_MemErase", "Memory Erase", TIMEOUT_MS, EBL2_MSG_MEM_ERASE, au8Payload, 10, nullptr, 0,
                   nullptr, 0, nullptr);
}

int eBL2_MemCheck(uint32_t u32Address, uint32_t u32Len)
{
    uint8_t au8Payload[10];
    range(au8Payload, u32Address, u32Len);
    return command("eBL2_MemCheck", "Memory Blank Check", TIMEOUT_MS, EBL2_MSG_MEM_CHECK, au8Payload, 10, nullptr, 0,
                   nullptr, 0, nullptr);
}

// Reads the 8 bytes at MAC_ADDRESS, whatever the caller wants; the configuration memory must be
// open, which eBL2_GetMacAddress sees to. The destination is written only when all 8 bytes have
// arrived.
int eBL2_MemRead(uint8_t *pu8Dst8)
{
    if (!pu8Dst8) {
        return EBL2_NO_DESTINATION;
    }
    uint8_t au8Payload[10];
    range(au8Payload, MAC_ADDRESS, 8);
    uint8_t au8Out[8];
    uint8_t u8Len = 0;
    int r = command("eBL2_MemRead", "Memory Read", TIMEOUT_MS, EBL2_MSG_MEM_READ, au8Payload, 10, nullptr, 0, au8Out,
                    sizeof au8Out, &u8Len);
    if (r != EBL2_OK) {
        return r;
    }
    if (u8Len < 8) {
        ISP_PRINT("Requested %d bytes, got %d", 8, u8Len);
        return EBL2_READ_SHORT;
    }
    memcpy(pu8Dst8, au8Out, 8);
    return EBL2_OK;
}

// The data follow the 10-byte range in the same frame, so u32Len must leave room below
// EBL2_REQUEST_MAX; a block of EBL2_BLOCK bytes does.
static int mem_write(uint32_t u32Address, const uint8_t *pu8Data, uint32_t u32Len)
{
    uint8_t au8Payload[10];
    range(au8Payload, u32Address, u32Len);
    return command("eBL2_MemWrite", "Memory write", TIMEOUT_MS, EBL2_MSG_MEM_WRITE, au8Payload, 10, pu8Data, u32Len,
                   nullptr, 0, nullptr);
}

// Changes the bootloader's side only. The caller must switch the local port as well, and only
// after this exchange has succeeded, since the reply is awaited at the old rate. 115200 =
// 0x0001C200 goes out as 00 C2 01 00 after the leading 1.
int eBL2_SetBaudRate(uint32_t u32Baud)
{
    uint8_t au8Payload[5] = {1};
    jn518x_put_le32(au8Payload + 1, u32Baud);
    return command("eBL2_SetBaudRate", "Memory SetBaud Rate", SHORT_TIMEOUT_MS, EBL2_MSG_SET_BAUD, au8Payload, 5,
                   nullptr, 0, nullptr, 0, nullptr);
}

// Unlocks with mode 0, reads the chip id, then unlocks with the key; the result is that of the
// last step reached. psChip must not be null.
int eBL2_Connect(eBL2_tsChip *psChip)
{
    ISP_PRINT("Connect Protocol v2");
    int r = eBL2_Unlock(0);
    if (r != EBL2_OK) {
        return r;
    }
    r = eBL2_ChipIdRead(&psChip->u32ChipId, &psChip->u32BootloaderVersion);
    if (r != EBL2_OK) {
        return r;
    }
    ISP_PRINT("Chip ID: 0x%08X", psChip->u32ChipId);
    return eBL2_Unlock(1);
}

int eBL2_GetMacAddress(eBL2_tsChip *psChip)
{
    int r = eBL2_MemOpen(CONFIG_MEMORY, CONFIG_ACCESS);
    if (r != EBL2_OK) {
        return r;
    }
    r = eBL2_MemRead(psChip->au8Mac);
    if (r != EBL2_OK) {
        return r;
    }
    return eBL2_MemClose();
}

// Recognises the image form from three marker words and derives where the data start and how many
// bytes to program. Returns 1 for a null argument and 2 when the text section is longer than the
// file. pu8Header61 must give 61 readable bytes.
int eBL2_FwGetInfo(iFW_tsInfo *psInfo, const uint8_t *pu8Header61, uint32_t u32FileSize)
{
    if (!psInfo || !pu8Header61) {
        return 1;
    }
    const uint8_t *h = pu8Header61;
    memset(psInfo, 0, sizeof *psInfo);
    ISP_PRINT("eBL2_FwGetInfo -> ntohl:[0x%04x][0x%04x]", jn518x_get_be32(h + 4), get_le32(h + 4));
    int iForm = 0;
    // All three words must match. Forms 1 and 2 hold the same words in opposite byte orders; form
    // 3 is little-endian with a different second and third word.
    if (jn518x_get_be32(h + 4) == 0x12345678 && jn518x_get_be32(h + 8) == 0x11223344 && jn518x_get_be32(h + 12) == 0x55667788) {
        iForm = 1;
    } else if (get_le32(h + 4) == 0x12345678 && get_le32(h + 8) == 0x11223344 && get_le32(h + 12) == 0x55667788) {
        iForm = 2;
    } else if (get_le32(h + 4) == 0x12345678 && get_le32(h + 8) == 0x22334455 && get_le32(h + 12) == 0x66778899) {
        iForm = 3;
    }
    // An unknown header is not an error: the whole file is programmed unchanged from offset 0.
    if (iForm == 0) {
        ISP_PRINT("Firmware file not recognised as valid image - programming raw");
        psInfo->bRaw = 1;
        psInfo->u8ImageDataPos = 0;
        psInfo->u32ImageLength = u32FileSize;
        return 0;
    }
    if (iForm == 1) {
        psInfo->u32ROMVersion = jn518x_get_be32(h);
        // Each word packs a section's address and length, both counted in 4-byte units. With t =
        // 0x00100200 the address is (0x0010 + 0x01000000) * 4 = 0x04000040 and the length is
        // 0x0200 * 4 = 0x800.
        uint32_t t = jn518x_get_be32(h + 44), b = jn518x_get_be32(h + 48);
        psInfo->u32TextSectionLoadAddress = ((t >> 16) + 0x01000000) * 4;
        psInfo->u32TextSectionLength = (t & 0xFFFF) * 4;
        psInfo->u32BssSectionLoadAddress = ((b >> 16) + 0x01000000) * 4;
        psInfo->u32BssSectionLength = (b & 0xFFFF) * 4;
        psInfo->u32ResetEntryPoint = jn518x_get_be32(h + 56);
    } else {
        psInfo->u32ROMVersion = get_le32(h);
        // In the little-endian forms the halves are swapped and the base differs: t = 0x02000010
        // gives the address (0x0010 + 0x08000000) * 4 = 0x20000040 and the length 0x0200 * 4 =
        // 0x800.
        uint32_t t = get_le32(h + 44), b = get_le32(h + 48);
        psInfo->u32TextSectionLoadAddress = ((t & 0xFFFF) + 0x08000000) * 4;
        psInfo->u32TextSectionLength = (t >> 16) * 4;
        psInfo->u32BssSectionLoadAddress = ((b & 0xFFFF) + 0x08000000) * 4;
        psInfo->u32BssSectionLength = (b >> 16) * 4;
        psInfo->u32ResetEntryPoint = get_le32(h + 56);
    }
    // Forms 1 and 2 leave the first 4 bytes of the file out of the flash; form 3 is programmed
    // from its first byte. A file no longer than the skipped part gives length 0 instead of
    // wrapping around.
    psInfo->u8ImageDataPos = iForm == 3 ? 0 : 4;
    psInfo->u32ImageLength = u32FileSize > psInfo->u8ImageDataPos ? u32FileSize - psInfo->u8ImageDataPos : 0;
    ISP_PRINT("Image length: %d", (int)psInfo->u32ImageLength);
    if (u32FileSize < psInfo->u32TextSectionLength) {
        ISP_PRINT("Text section is larger (%d bytes) than file (%d bytes)", (int)psInfo->u32TextSectionLength,
                  (int)u32FileSize);
        return 2;
    }
    ISP_PRINT("Header size: %d", 61);
    ISP_PRINT("u32ROMVersion: 0x%08x", psInfo->u32ROMVersion);
    ISP_PRINT("u32DataSectionInfo: 0x%08x", iForm == 1 ? jn518x_get_be32(h + 44) : get_le32(h + 44));
    ISP_PRINT("u32TextSectionLength: 0x%08x", psInfo->u32TextSectionLength);
    if (iForm != 1) {
        ISP_PRINT("u32TextSectionLoadAddress: 0x%08x", psInfo->u32TextSectionLoadAddress);
        ISP_PRINT("u32ResetEntryPoint: 0x%08x", psInfo->u32ResetEntryPoint);
    }
    psInfo->bRaw = 0;
    return 0;
}

int eBL2_EraseFlash(uint32_t u32Len)
{
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: EraseFlash Size:%d", __func__, __LINE__, (int)u32Len);
    int r = eBL2_MemOpen(FLASH_MEMORY, FLASH_ACCESS);
    if (r != EBL2_OK) {
        return r;
    }
    r = eBL2_MemErase(0, u32Len);
    if (r != EBL2_OK) {
        return r;
    }
    // The blank check proves the erase before programming starts; a range that is not blank fails
    // the sequence here.
    r = eBL2_MemCheck(0, u32Len);
    if (r != EBL2_OK) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: error check flash,start[0],len[%d]", __func__, __LINE__,
                   (int)u32Len);
        return r;
    }
    return eBL2_MemClose();
}

// Programs the image in blocks of up to EBL2_BLOCK bytes. It opens the flash again because
// eBL2_EraseFlash closed it, and it relies on that erase having covered u32ImageLength bytes.
int eBL2_FlashProgram(const iFW_tsInfo *psInfo)
{
    int r = eBL2_MemOpen(FLASH_MEMORY, FLASH_ACCESS);
    if (r != EBL2_OK) {
        return r;
    }
    uint32_t u32Len = psInfo->u32ImageLength;
    uint8_t au8Block[EBL2_BLOCK];
    int iFailures = 0;
    for (uint32_t a = 0; a < u32Len;) {
        // The last block is whatever remains: 1200 bytes are written as 512, 512 and 176.
        uint32_t u32Block = u32Len - a < EBL2_BLOCK ? u32Len - a : EBL2_BLOCK;
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d ISP coordinator total:%u, offer:%u", __func__, __LINE__, u32Len,
                   a + psInfo->u8ImageDataPos);
        // Flash address a is filled from file offset a + u8ImageDataPos, so with a position of 4
        // address 0 gets the file's fifth byte. A short read ends the programming without a retry.
        if (NxpCoorUg_iReadFile(a + psInfo->u8ImageDataPos, au8Block, u32Block) != (int)u32Block) {
            return 1;
        }
        if (mem_write(a, au8Block, u32Block) != EBL2_OK) {
            iFailures++;
            log_output(ZLOG_LEVEL_INFO, "[%s]: %d ISP: Failed to write at address 0x%08x, reqCnt:%d", __func__,
                       __LINE__, a, iFailures);
            // The count covers failures in a row at one address, as a success resets it. After a
            // failure a stays put and the same block is read and sent again; the fourth failure
            // gives up.
            if (iFailures >= EBL2_WRITE_ATTEMPTS) {
                return 1;
            }
            NxpCoorUg_vSleepMs(200);
            continue;
        }
        NxpCoorUg_vProgress(a, u32Len);
        a += u32Block;
        iFailures = 0;
    }
    return eBL2_MemClose();
}

// Sources may be compiled in batches: this file's macros end here.
#undef TIMEOUT_MS
#undef SHORT_TIMEOUT_MS
#undef MAC_ADDRESS
#undef FLASH_MEMORY
#undef FLASH_ACCESS
#undef CONFIG_MEMORY
#undef CONFIG_ACCESS
#undef ISP_PRINT

/*
 * Turns attribute values into frames for a lock and supplies the key material for them. Both frame
 * builders first ask ZdevLock_iDataLength how much of the value counts, and pass its 0 or -1
 * straight back. The encrypting one pads the data into 16-byte blocks and runs them through
 * AES-128 in ECB mode, while the plain one builds a single block. Keys come from a SHA-1 digest of
 * the exchange values or from a default key in static storage, which is unset until a load or set
 * succeeds; ZdevLock_iKeySelect chooses between a stored key and that default.
 */
#include "crypto/lock_key.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zlog.h"

static uint8_t s_au8DefaultKey[LOCK_KEY_LEN];
static int s_bDefaultKeySet = 0;

int ZdevLock_iDataLength(const uint8_t *pu8Value, size_t szValueLen, uint8_t u8Type)
{
    size_t szNeed;
    switch (u8Type) {
    case 0x20: szNeed = 1; break;
    case 0x21: szNeed = 2; break;
    case 0x22:
    case 0x23: szNeed = 4; break;
    case 0x27: szNeed = 8; break;
    case 0x42:
        if (pu8Value == NULL || szValueLen < 1) return -1;
        if (pu8Value[0] == 0xFF) return 0;
        // The count byte travels with the text: a count of 3 gives 4 data bytes.
        szNeed = (size_t)pu8Value[0] + 1;
        break;
    default: return 0;
    }
    if (pu8Value == NULL || szValueLen < szNeed) return -1;
    return (int)szNeed;
}

// Fills one plaintext block from pu8Data (szAvail bytes left); returns the data bytes taken.
static size_t fill_block(uint8_t *pu8Block, int bFirst, uint8_t u8Type, const uint8_t *pu8Data,
                         size_t szAvail)
{
    size_t szHead = 0;
    memset(pu8Block, 0, LOCK_BLOCK_LEN);
    if (bFirst) {
        pu8Block[0] = 0x4D;
        pu8Block[1] = 0x4C;
        pu8Block[2] = u8Type;
        szHead = 3;
    }
    size_t szRoom = LOCK_BLOCK_LEN - szHead;
    size_t szTake = szAvail < szRoom ? szAvail : szRoom;
    if (szTake > 0) memcpy(pu8Block + szHead, pu8Data, szTake);
    // Each pad byte holds the pad length: 2 data bytes in a first block leave 11 bytes of 0x0B,
    // and a full block leaves none.
    size_t szPad = szRoom - szTake;
    memset(pu8Block + szHead + szTake, (int)szPad, szPad);
    return szTake;
}

int ZdevLock_iDataEncrypt(const uint8_t *pu8Value, size_t szValueLen, const uint8_t *pu8Key,
                          uint8_t *pu8Out, size_t szOutCap, uint8_t u8Type)
{
    int iLen = ZdevLock_iDataLength(pu8Value, szValueLen, u8Type);
    if (iLen <= 0) return iLen;
    if (pu8Key == NULL || pu8Out == NULL) return -1;
    size_t szData = (size_t)iLen;
    // Block 1 holds 13 data bytes, each further block 16; exact fills get no extra block.
    size_t szBlocks = szData <= 13 ? 1 : 1 + (szData - 13 + LOCK_BLOCK_LEN - 1) / LOCK_BLOCK_LEN;
    // For 30 data bytes, 13 go in the first block and 17 need (17 + 15) / 16 = 2 more, so the
    // output is 48 bytes.
    size_t szOut = szBlocks * LOCK_BLOCK_LEN;
    // This must come before the blocks are filled, as au8Plain has room for 15. The limit is 13 +
    // 14 * 16 = 237 data bytes.
    if (szBlocks > LOCK_FRAME_MAX_BLOCKS || szOut > szOutCap) {
        ZLOG_ERROR("lock frame of %zu data bytes does not fit (%zu blocks)", szData, szBlocks);
        return -1;
    }

    uint8_t au8Plain[LOCK_FRAME_MAX];
    size_t szPos = 0;
    for (size_t i = 0; i < szBlocks; i++)
        szPos += fill_block(au8Plain + i * LOCK_BLOCK_LEN, i == 0, u8Type, pu8Value + szPos, szData - szPos);

    int iResult = -1;
    EVP_CIPHER_CTX *psCtx = EVP_CIPHER_CTX_new();
    int iOutl = 0;
    // Cipher padding is off because the blocks are already full, so one update call yields the
    // whole output and no final call is needed.
    if (psCtx != NULL && EVP_EncryptInit_ex(psCtx, EVP_aes_128_ecb(), NULL, pu8Key, NULL) == 1 &&
        EVP_CIPHER_CTX_set_padding(psCtx, 0) == 1 &&
        EVP_EncryptUpdate(psCtx, pu8Out, &iOutl, au8Plain, (int)szOut) == 1 && (size_t)iOutl == szOut) {
        iResult = (int)szOut;
    } else {
        ZLOG_ERROR("lock frame encryption failed");
    }
    EVP_CIPHER_CTX_free(psCtx);
    OPENSSL_cleanse(au8Plain, sizeof(au8Plain));
    return iResult;
}

int ZdevLock_iPlainFrame(const uint8_t *pu8Value, size_t szValueLen, uint8_t *pu8Out, size_t szOutCap,
                         uint8_t u8Type)
{
    int iLen = ZdevLock_iDataLength(pu8Value, szValueLen, u8Type);
    if (iLen <= 0) return iLen;
    if (pu8Out == NULL || szOutCap < LOCK_BLOCK_LEN) return -1;
    memset(pu8Out, 0, LOCK_BLOCK_LEN);
    pu8Out[0] = 0x4D;
    pu8Out[1] = 0x4C;
    pu8Out[2] = u8Type;
    // Data past 13 bytes is left out here, not carried into a second block as in the encrypted
    // frame.
    size_t szTake = (size_t)iLen < 13 ? (size_t)iLen : 13;
    memcpy(pu8Out + 3, pu8Value, szTake);
    return LOCK_BLOCK_LEN;
}

int ZdevLock_iKeyDerive(const uint8_t *pu8RandStr, uint32_t u32RandG, uint32_t u32RandL, uint8_t *pu8Key)
{
    uint8_t au8In[LOCK_RAND_STR_LEN + 8];
    uint8_t au8Md[EVP_MAX_MD_SIZE];
    unsigned int uMdLen = 0;
    memcpy(au8In, pu8RandStr, LOCK_RAND_STR_LEN);
    for (int i = 0; i < 4; i++) {
        // Shifting fixes the byte order whatever the host uses: 0x01020304 goes in as 04 03 02 01.
        au8In[LOCK_RAND_STR_LEN + i] = (uint8_t)(u32RandG >> (8 * i));
        au8In[LOCK_RAND_STR_LEN + 4 + i] = (uint8_t)(u32RandL >> (8 * i));
    }
    // SHA-1 gives 20 bytes, of which the first 16 become the key; pu8Key is left untouched on
    // failure.
    int iOk = EVP_Digest(au8In, sizeof(au8In), au8Md, &uMdLen, EVP_sha1(), NULL) == 1 && uMdLen >= LOCK_KEY_LEN;
    if (iOk) memcpy(pu8Key, au8Md, LOCK_KEY_LEN);
    OPENSSL_cleanse(au8In, sizeof(au8In));
    OPENSSL_cleanse(au8Md, sizeof(au8Md));
    if (!iOk) {
        ZLOG_ERROR("lock key derivation failed");
        return -1;
    }
    return 0;
}

int ZdevLock_iRandomG(uint32_t *pu32Rand)
{
    uint32_t u32 = 0;
    int iBytes = 0;
    // A byte of 255 is drawn again, so the four bytes are uniform over 0..254.
    while (iBytes < 4) {
        uint8_t au8Buf[8];
        ssize_t n = getrandom(au8Buf, sizeof(au8Buf), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ZLOG_ERROR("random generator failed: %s", strerror(errno));
            return -1;
        }
        for (ssize_t i = 0; i < n && iBytes < 4; i++) {
            if (au8Buf[i] == 0xFF) continue;
            u32 |= (uint32_t)au8Buf[i] << (8 * iBytes);
            iBytes++;
        }
        OPENSSL_cleanse(au8Buf, sizeof(au8Buf));
    }
    *pu32Rand = u32;
    return 0;
}

int ZdevLock_bKeyIsZero(const uint8_t *pu8Key)
{
    uint8_t u8Or = 0;
    for (int i = 0; i < LOCK_KEY_LEN; i++) u8Or |= pu8Key[i];
    return u8Or == 0;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int ZdevLock_iDefaultKeyLoad(const char *pcPath)
{
    // Clearing first means that each failure below leaves no default key.
    ZdevLock_vDefaultKeySet(NULL);
    int fd = open(pcPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        ZLOG_ERROR("default lock key file %s: %s", pcPath, strerror(errno));
        return -1;
    }
    struct stat st;
    // The checks use the open descriptor, so they hold for the file that is read even if the path
    // is replaced meanwhile. Mode 0600 passes; 0640 fails on its group bit.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ZLOG_ERROR("default lock key file %s must be a regular file readable by its owner only", pcPath);
        close(fd);
        return -1;
    }
    char acBuf[128];
    ssize_t n = read(fd, acBuf, sizeof(acBuf));
    close(fd);
    uint8_t au8Key[LOCK_KEY_LEN];
    int iDigits = 0;
    // A read that fills the buffer is refused, since the file may go on beyond it.
    int iOk = n > 0 && (size_t)n < sizeof(acBuf);
    for (ssize_t i = 0; iOk && i < n; i++) {
        char c = acBuf[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // White space only around the digits.
            if (iDigits != 0 && iDigits != 2 * LOCK_KEY_LEN) iOk = 0;
            continue;
        }
        int v = hex_value(c);
        if (v < 0 || iDigits >= 2 * LOCK_KEY_LEN) {
            iOk = 0;
            break;
        }
        // The first digit of a pair fills the high half: 4 then a gives 0x40, then 0x4A.
        if (iDigits % 2 == 0)
            au8Key[iDigits / 2] = (uint8_t)(v << 4);
        else
            au8Key[iDigits / 2] |= (uint8_t)v;
        iDigits++;
    }
    OPENSSL_cleanse(acBuf, sizeof(acBuf));
    // The digit count is tested before the zero check because au8Key is fully written only after
    // 32 digits.
    if (!iOk || iDigits != 2 * LOCK_KEY_LEN || ZdevLock_bKeyIsZero(au8Key)) {
        ZLOG_ERROR("default lock key file %s does not hold 32 hexadecimal digits of a key", pcPath);
        OPENSSL_cleanse(au8Key, sizeof(au8Key));
        return -1;
    }
    ZdevLock_vDefaultKeySet(au8Key);
    OPENSSL_cleanse(au8Key, sizeof(au8Key));
    ZLOG_INFO("default lock key loaded from %s", pcPath);
    return 0;
}

void ZdevLock_vDefaultKeySet(const uint8_t *pu8Key)
{
    if (pu8Key == NULL || ZdevLock_bKeyIsZero(pu8Key)) {
        OPENSSL_cleanse(s_au8DefaultKey, sizeof(s_au8DefaultKey));
        s_bDefaultKeySet = 0;
        return;
    }
    memcpy(s_au8DefaultKey, pu8Key, LOCK_KEY_LEN);
    s_bDefaultKeySet = 1;
}

const uint8_t *ZdevLock_pu8DefaultKey(void)
{
    return s_bDefaultKeySet ? s_au8DefaultKey : NULL;
}

// The result points at the caller's stored key or at the static default, not at a copy, so it
// lasts no longer than they do; on -1 *ppu8Key is not written.
int ZdevLock_iKeySelect(const uint8_t *pu8Stored, int bUsesDefault, const uint8_t **ppu8Key)
{
    if (pu8Stored != NULL && !ZdevLock_bKeyIsZero(pu8Stored)) {
        *ppu8Key = pu8Stored;
        return 0;
    }
    if (bUsesDefault && s_bDefaultKeySet) {
        *ppu8Key = s_au8DefaultKey;
        return 0;
    }
    return -1;
}

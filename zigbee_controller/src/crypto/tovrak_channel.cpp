/*
 * Negotiates a channel key with each device and carries encrypted messages under it. A device's
 * offer makes the gateway create a key pair and report both public keys through a hook; the key
 * write that comes back computes the shared key, notes the device in the key file and yields the
 * value to send out. Only then do encrypted messages pass in either direction. Records live in one
 * list, and their state decides which step is accepted. After a start the file is reloaded and,
 * once the cloud link is up, a timer check asks the restored devices to negotiate again.
 */
#include "crypto/tovrak_channel.h"

#include <cJSON.h>
#include <inttypes.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <string>

#include "file_store.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// New records go in at the front; lookups run from the back (the oldest record).
std::list<ZTovrakDev_tsKeyRecord> s_records;
ZTovrakDev_tsOps s_ops;
uint16_t s_u16CheckTimer;

// Frees the pair and clears the key but leaves the state alone, so each caller sets u8State or
// drops the record. The NULL keeps a second wipe from freeing the pair twice.
void record_wipe(ZTovrakDev_tsKeyRecord &r)
{
    TovrakCrypto_vFree(r.psPair);
    r.psPair = NULL;
    OPENSSL_cleanse(r.au8Key, sizeof(r.au8Key));
}

void channel_restart(uint16_t u16Short)
{
    if (s_ops.pfnRestart) s_ops.pfnRestart(u16Short);
}

void check_timer(uint32_t u32Ms)
{
    ZTIMER_vRemove(s_u16CheckTimer);
    s_u16CheckTimer = ZTIMER_vCreat(u32Ms, 1, 0, ZTovrakDev_vRebootKeyCallback, 0);
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Hex text, optionally "0x"-prefixed, into at most szCap bytes; the byte count or -1.
int from_hex(const char *pc, uint8_t *pu8Out, size_t szCap)
{
    if (pc[0] == '0' && (pc[1] == 'x' || pc[1] == 'X')) pc += 2;
    size_t n = 0;
    // Takes whole digit pairs: 4 then a gives 4 * 16 + 10 = 74. Reading stops at szCap bytes or at
    // a lone last digit, so callers compare the count with the length they need.
    for (; pc[0] && pc[1] && n < szCap; pc += 2) {
        int v = 0;
        for (int i = 0; i < 2; i++) {
            char c = pc[i];
            int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        pu8Out[n++] = (uint8_t)v;
    }
    return (int)n;
}

// The key file as a JSON array: NULL when it is missing or empty (*pbBad 0) or not a JSON array
// (*pbBad 1).
cJSON *file_load(int *pbBad)
{
    *pbBad = 0;
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(TOVRAK_KEY_FILE, acPath, sizeof(acPath)) != 0) return NULL;
    int iSize = ZFLS_iGetFileSize(acPath);
    if (iSize <= 0) return NULL;
    std::string text((size_t)iSize, '\0');
    int n = ZFLS_iReadAll(acPath, (uint8_t *)&text[0], iSize);
    if (n <= 0) return NULL;
    // A read can return fewer bytes than the size; the zero bytes left over must not reach the
    // parser.
    text.resize((size_t)n);
    cJSON *psArr = cJSON_ParseWithLength(text.data(), text.size());
    if (psArr == NULL || !cJSON_IsArray(psArr)) {
        ZLOG_ERROR("Error before: [%.16s]", cJSON_GetErrorPtr() ? cJSON_GetErrorPtr() : "");
        cJSON_Delete(psArr);
        *pbBad = 1;
        return NULL;
    }
    return psArr;
}

int file_store(cJSON *psArr)
{
    char acPath[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(TOVRAK_KEY_FILE, acPath, sizeof(acPath)) != 0) return -1;
    char *pcText = cJSON_PrintUnformatted(psArr);
    if (pcText == NULL) return -1;
    int iLen = (int)strlen(pcText);
    int iRet = ZFLS_iWriteMode(acPath, (const uint8_t *)pcText, iLen, ZFLS_MODE_PRIVATE) == iLen ? 0 : -1;
    free(pcText);
    ZLOG_INFO("[TOVRAK_ENCRYPT] save file:%s", acPath);
    return iRet;
}

// An element holds the short address, an empty string and the IEEE address as hex text; anything
// without a leading number gives -1, which matches no device.
int element_short(const cJSON *psEl)
{
    const cJSON *psFirst = cJSON_IsArray(psEl) ? cJSON_GetArrayItem(psEl, 0) : NULL;
    return cJSON_IsNumber(psFirst) ? (int)psFirst->valuedouble : -1;
}

void file_save(const ZTovrakDev_tsKeyRecord &r)
{
    int bBad;
    cJSON *psArr = file_load(&bBad);
    if (psArr == NULL) psArr = cJSON_CreateArray();
    if (psArr == NULL) return;
    cJSON *psEl;
    bool bFound = false;
    cJSON_ArrayForEach(psEl, psArr)
    {
        if (element_short(psEl) == r.u16ShortId) {
            // The second item is kept as an empty string, so no key reaches the file; the
            // element's other items stay as they are.
            if (cJSON_GetArraySize(psEl) >= 2)
                cJSON_ReplaceItemInArray(psEl, 1, cJSON_CreateString(""));
            else
                cJSON_AddItemToArray(psEl, cJSON_CreateString(""));
            bFound = true;
            break;
        }
    }
    if (!bFound) {
        char acIeee[24];
        snprintf(acIeee, sizeof(acIeee), "0x%" PRIx64, r.u64Ieee);
        cJSON *psNew = cJSON_CreateArray();
        cJSON_AddItemToArray(psNew, cJSON_CreateNumber(r.u16ShortId));
        cJSON_AddItemToArray(psNew, cJSON_CreateString(""));
        cJSON_AddItemToArray(psNew, cJSON_CreateString(acIeee));
        cJSON_AddItemToArray(psArr, psNew);
    }
    if (file_store(psArr) != 0) ZLOG_ERROR("[TOVRAK_ENCRYPT] key file not saved");
    cJSON_Delete(psArr);
}

ZTovrakDev_tsKeyRecord *record_new(uint16_t u16Short)
{
    ZTovrakDev_tsKeyRecord r;
    memset(&r, 0, sizeof(r));
    r.u16ShortId = u16Short;
    // A list keeps the addresses of other records stable when one is added or removed, so pointers
    // from ZTovrakDev_psInfoQuery stay good until their own record goes.
    s_records.push_front(r);
    // The hook runs before the caller fills the record: only the short address is set, and the
    // zeroed state means no key.
    if (s_ops.pfnRecordAdded) s_ops.pfnRecordAdded();
    return &s_records.front();
}

}  // namespace

// The table is copied, so the caller's need not outlive the call. Without hooks, calls to them are
// skipped and the link counts as down.
void ZTovrakDev_vOpsSet(const ZTovrakDev_tsOps *psOps)
{
    if (psOps == NULL)
        memset(&s_ops, 0, sizeof(s_ops));
    else
        s_ops = *psOps;
}

ZTovrakDev_tsKeyRecord *ZTovrakDev_psInfoQuery(uint16_t u16ShortId)
{
    for (auto it = s_records.rbegin(); it != s_records.rend(); ++it)
        if (it->u16ShortId == u16ShortId) return &*it;
    return NULL;
}

size_t ZTovrakDev_uRecordCount(void) { return s_records.size(); }

size_t ZTovrakDev_uRecordShorts(uint16_t *pu16Out, size_t szCap)
{
    size_t n = 0;
    for (auto it = s_records.rbegin(); it != s_records.rend() && n < szCap; ++it) pu16Out[n++] = it->u16ShortId;
    return n;
}

int ZTovrakDev_iInfoReload(void)
{
    int bBad;
    cJSON *psArr = file_load(&bBad);
    if (bBad) return -1;  // a damaged file restores nothing and starts no check
    int iCount = 0;
    if (psArr != NULL) {
        int i = 0;
        cJSON *psEl;
        cJSON_ArrayForEach(psEl, psArr)
        {
            int iShort = element_short(psEl);
            const cJSON *psIeee = cJSON_GetArrayItem(psEl, 2);
            uint64_t u64Ieee = 0;
            if (cJSON_IsString(psIeee)) u64Ieee = strtoull(psIeee->valuestring, NULL, 16);
            // A missing or non-numeric short address shows up as -1. An element of two items may
            // lack the IEEE address, but a third item must read as a nonzero one.
            if (iShort < 0 || iShort > 0xFFFF || (cJSON_GetArraySize(psEl) > 2 && u64Ieee == 0)) {
                ZLOG_ERROR("%d invalid data item!", i);
                i++;
                continue;
            }
            i++;
            // Restored devices have no key: nothing is encrypted for them until they negotiate.
            ZTovrakDev_tsKeyRecord *r = record_new((uint16_t)iShort);
            r->u8State = TOVRAK_STATE_NO_KEY;
            r->bRestored = 1;
            r->u64Ieee = u64Ieee;
            iCount++;
        }
        cJSON_Delete(psArr);
    }
    check_timer(TOVRAK_RELOAD_CHECK_MS);
    return iCount;
}

void ZTovrakDev_vInfoRemove(uint16_t u16ShortId)
{
    for (auto it = s_records.rbegin(); it != s_records.rend(); ++it) {
        if (it->u16ShortId != u16ShortId) continue;
        record_wipe(*it);
        // A reverse iterator's base lies one element further on, so the base of the next one is
        // this element. The erase invalidates it, so the function returns after one match.
        s_records.erase(std::next(it).base());
        ZLOG_INFO("[TOVRAK_ENCRYPT] rm list: 0x%04x", u16ShortId);
        int bBad;
        cJSON *psArr = file_load(&bBad);
        if (psArr == NULL) return;
        int i = 0;
        cJSON *psEl;
        cJSON_ArrayForEach(psEl, psArr)
        {
            if (element_short(psEl) == u16ShortId) {
                cJSON_DeleteItemFromArray(psArr, i);
                file_store(psArr);
                break;
            }
            i++;
        }
        cJSON_Delete(psArr);
        return;
    }
}

void ZTovrakDev_vRebootKeyCallback(uint16_t u16TimerId, uintptr_t uArg)
{
    (void)uArg;
    // The timer has fired, so its handle is dropped before check_timer could remove a timer by
    // that old id.
    if (u16TimerId == s_u16CheckTimer) s_u16CheckTimer = 0;
    if (s_ops.pfnCloudLink == NULL || !s_ops.pfnCloudLink()) {
        // Only devices restored at start-up wait for the link; the link coming up starts the
        // check again.
        bool bWaiting = false;
        for (const auto &r : s_records) bWaiting = bWaiting || r.bRestored;
        if (bWaiting) check_timer(TOVRAK_LINK_WAIT_MS);
        return;
    }
    // bRestored stays set until a key write completes, so a later link-up check asks unanswered
    // devices again. The restart hook runs inside this walk and must not remove records.
    for (auto it = s_records.rbegin(); it != s_records.rend(); ++it) {
        if (!it->bRestored) continue;
        ZLOG_INFO("[TOVRAK_ENCRYPT] u16ShortId 0x%04x restart negotiation!", it->u16ShortId);
        channel_restart(it->u16ShortId);
    }
}

int ZdevTovrak_iTimerStart(uint32_t u32CloudLink)
{
    if (u32CloudLink == 1) check_timer(TOVRAK_LINK_UP_CHECK_MS);
    return 0;
}

// The key file and the hooks are left as they are.
void ZTovrakDev_vReset(void)
{
    for (auto &r : s_records) record_wipe(r);
    s_records.clear();
    ZTIMER_vRemove(s_u16CheckTimer);
    s_u16CheckTimer = 0;
}

static int take_offer(uint16_t u16Short, uint64_t u64Ieee, const uint8_t *pu8Pub, size_t szPub)
{
    ZTovrakDev_tsKeyRecord *r = ZTovrakDev_psInfoQuery(u16Short);
    uint64_t u64Now = ZTIMER_u64Now();
    if (r != NULL && r->u8State == TOVRAK_STATE_NEGOTIATING) {
        // A second offer within the hold time would replace the pair whose public key was already
        // reported, and the key write would no longer match. After an offer at 10000 ms, one at
        // 25000 is refused and one at 25001 taken.
        if (u64Now - r->u64NegotiationMs <= TOVRAK_OFFER_HOLD_MS) {
            ZLOG_INFO("[TOVRAK_ENCRYPT] shortid:0x%04x negotiating ...!", u16Short);
            return -1;
        }
        // If a check below fails, the expired negotiation is no longer open, so a late key write
        // computes no key from it.
        r->u8State = TOVRAK_STATE_NO_KEY;
    }
    if (szPub != TOVRAK_PUB_LEN) {
        ZLOG_ERROR("[TOVRAK_ENCRYPT] shortid:0x%04x public key of %zu bytes refused", u16Short, szPub);
        return -1;
    }
    TovrakKeyPair *psPair = TovrakCrypto_psGenerate();
    uint8_t au8GwPub[TOVRAK_PUB_LEN];
    if (psPair == NULL || TovrakCrypto_iPublic(psPair, au8GwPub) != 0) {
        TovrakCrypto_vFree(psPair);
        ZLOG_ERROR("[TOVRAK_ENCRYPT] shortid:0x%04x no key pair", u16Short);
        return -1;
    }
    // Only an offer that passed the checks above creates a record or wipes the key in use.
    if (r == NULL) r = record_new(u16Short);
    record_wipe(*r);
    r->psPair = psPair;
    r->u8State = TOVRAK_STATE_NEGOTIATING;
    r->u64NegotiationMs = u64Now;
    r->u64Ieee = u64Ieee;
    std::string json = "{\"encry\":\"" + to_hex(au8GwPub, TOVRAK_PUB_LEN) + "\",\"devcry\":\"" +
                       to_hex(pu8Pub, szPub) + "\"}";
    if (s_ops.pfnReportKeys) s_ops.pfnReportKeys(u16Short, json.c_str());
    return 0;
}

static int take_encrypted(uint16_t u16Short, const uint8_t *pu8Cipher, size_t szCipher)
{
    ZTovrakDev_tsKeyRecord *r = ZTovrakDev_psInfoQuery(u16Short);
    if (r == NULL) {
        ZLOG_WARN("[TOVRAK_ENCRYPT] device not found shortid:0x%04x", u16Short);
        channel_restart(u16Short);
        return 0;
    }
    if (r->u8State != TOVRAK_STATE_KEYED) {
        ZLOG_WARN("[TOVRAK_LOCK] DEVICE NEGOTIATION UNFINISHED!");
        return 0;
    }
    uint8_t au8Plain[TOVRAK_CIPHER_MAX];
    memset(au8Plain, 0, sizeof(au8Plain));
    // The length test comes first because au8Plain holds TOVRAK_CIPHER_MAX bytes. The check byte
    // then tells whether the key fitted.
    int bOk = szCipher >= TOVRAK_BLOCK && szCipher <= TOVRAK_CIPHER_MAX &&
              TovrakCrypto_iAesDecrypt(pu8Cipher, au8Plain, szCipher, r->au8Key) == 0 &&
              au8Plain[0] == TOVRAK_CHECK_BYTE;
    // M counts the bytes from the control byte on; they must lie inside what was deciphered.
    if (bOk && (au8Plain[1] < 1 || (size_t)au8Plain[1] + 4 > szCipher)) bOk = 0;
    if (!bOk) {
        ZLOG_WARN("[TOVRAK_ENCRYPT] AES decryption failed shortid:0x%04x", u16Short);
        OPENSSL_cleanse(au8Plain, sizeof(au8Plain));
        channel_restart(u16Short);
        // Leaving the keyed state stops sends under this key until a new negotiation completes.
        r->u8State = TOVRAK_STATE_NO_KEY;
        return -1;
    }
    // M covers the control byte and body after the four header bytes: 16 deciphered bytes allow M
    // up to 12.
    uint8_t u8M = au8Plain[1];
    uint16_t u16Seq = (uint16_t)(au8Plain[2] << 8 | au8Plain[3]);
    ZLOG_DEBUG("[TOVRAK_ENCRYPT] report data, len:%d, seq:%d, cnt:%d preRecvSeq:%d", u8M, u16Seq,
               r->u8RepeatCount, r->u16RecvSeq);
    // Numbers must rise but may skip: after 5, 9 is taken, and a later 7 or 9 is stale.
    if (u16Seq > r->u16RecvSeq) {
        r->u16RecvSeq = u16Seq;
        r->u8RepeatCount = 0;
        // M overwrites the low sequence byte, already read above, to sit right before the control
        // byte. With M = 3 the hook gets bytes 3 to 6, and it must copy what it keeps, as the
        // buffer is cleared next.
        au8Plain[3] = u8M;  // [M, control byte, body] is the private-data value
        if (s_ops.pfnDeliver) s_ops.pfnDeliver(u16Short, au8Plain + 3, (size_t)u8M + 1);
        OPENSSL_cleanse(au8Plain, sizeof(au8Plain));
        return 0;
    }
    OPENSSL_cleanse(au8Plain, sizeof(au8Plain));
    // Counts stale messages in a row, as a fresh one resets it; the sixth gives up the key.
    r->u8RepeatCount++;
    if (r->u8RepeatCount >= TOVRAK_REPEAT_LIMIT) {
        ZLOG_WARN("[TOVRAK_ENCRYPT] shortid:0x%04x repeats stale messages, renegotiating", u16Short);
        channel_restart(u16Short);
        r->u8State = TOVRAK_STATE_NO_KEY;
    }
    return 0;
}

int ZdevTovrak_iEncryptReportValue(uint16_t u16ShortId, uint64_t u64Ieee, const uint8_t *pu8Value, size_t szLen)
{
    // The length byte counts the command and its payload. Zero is refused, otherwise u8L - 1 below
    // would wrap to a huge size.
    if (pu8Value == NULL || szLen < 2 || (size_t)pu8Value[0] + 1 > szLen || pu8Value[0] < 1) {
        ZLOG_ERROR("[TOVRAK_ENCRYPT] shortid:0x%04x channel value of %zu bytes refused", u16ShortId, szLen);
        return -1;
    }
    uint8_t u8L = pu8Value[0], u8Cmd = pu8Value[1];
    ZLOG_DEBUG("[TOVRAK_ENCRYPT]:0x%02x len:%d", u8Cmd, u8L);
    switch (u8Cmd) {
    case TOVRAK_CMD_PUBKEY:
        return take_offer(u16ShortId, u64Ieee, pu8Value + 2, (size_t)u8L - 1);
    case TOVRAK_CMD_ENCRYPTED:
        return take_encrypted(u16ShortId, pu8Value + 2, (size_t)u8L - 1);
    default:
        ZLOG_WARN("[TOVRAK_ENCRYPT] unkown cmd:0x%02x", u8Cmd);
        channel_restart(u16ShortId);
        return 0;
    }
}

int ZdevTovrak_iWritekey(uint16_t u16ShortId, const cJSON *psObj, uint8_t *pu8Out, size_t szOutCap)
{
    if (u16ShortId == 0 || psObj == NULL || !cJSON_IsObject(psObj)) {
        ZLOG_ERROR("Parameter Error");
        return -1;
    }
    const cJSON *psDev = cJSON_GetObjectItemCaseSensitive(psObj, "devcry");
    const cJSON *psGw = cJSON_GetObjectItemCaseSensitive(psObj, "encry");
    ZTovrakDev_tsKeyRecord *r = ZTovrakDev_psInfoQuery(u16ShortId);
    // Outside a negotiation the record is left alone and the function just builds the value from
    // encry.
    if (r != NULL && r->u8State == TOVRAK_STATE_NEGOTIATING) {
        uint8_t au8DevPub[TOVRAK_PUB_LEN];
        if (!cJSON_IsString(psDev) || from_hex(psDev->valuestring, au8DevPub, sizeof(au8DevPub)) != TOVRAK_PUB_LEN) {
            ZLOG_ERROR("[TOVRAK_ENCRYPT] json error: devcry");
            return -1;
        }
        uint8_t au8Key[TOVRAK_KEY_LEN];
        if (TovrakCrypto_iShared(r->psPair, au8DevPub, au8Key) != 0) {
            ZLOG_ERROR("[TOVRAK_ENCRYPT] shortid:0x%04x device public key refused", u16ShortId);
            return -1;
        }
        // The wipe frees the pair and clears au8Key, so it has to follow the shared-key
        // computation and precede the copy.
        record_wipe(*r);
        memcpy(r->au8Key, au8Key, TOVRAK_KEY_LEN);
        OPENSSL_cleanse(au8Key, sizeof(au8Key));
        // Both counters restart with a new key: sending begins at 1, and the first number accepted
        // must be above 0.
        r->u16SendSeq = 1;
        r->u16RecvSeq = 0;
        r->u8RepeatCount = 0;
        r->u8State = TOVRAK_STATE_KEYED;
        r->bRestored = 0;
        ZLOG_INFO("[TOVRAK_ENCRYPT] shortid:0x%04x key established", u16ShortId);
        // Lists the device for renegotiation after a restart; a failed save is logged and the key
        // stays in use.
        file_save(*r);
    }
    uint8_t au8GwPub[TOVRAK_PUB_LEN];
    if (!cJSON_IsString(psGw) || from_hex(psGw->valuestring, au8GwPub, sizeof(au8GwPub)) != TOVRAK_PUB_LEN) {
        ZLOG_ERROR("[TOVRAK_ENCRYPT] json error: encry");
        return -1;
    }
    if (pu8Out == NULL || szOutCap < 2 + TOVRAK_PUB_LEN) return -1;
    pu8Out[0] = 1 + TOVRAK_PUB_LEN;
    pu8Out[1] = TOVRAK_CMD_PUBKEY;
    memcpy(pu8Out + 2, au8GwPub, TOVRAK_PUB_LEN);
    return 2 + TOVRAK_PUB_LEN;
}

int ZdevTovrak_iEncryptSend(uint16_t u16ShortId, const uint8_t *pu8Body, size_t szBody, uint8_t *pu8Out,
                            size_t szOutCap, int *pbRestartAfter)
{
    *pbRestartAfter = 0;
    ZTovrakDev_tsKeyRecord *r = ZTovrakDev_psInfoQuery(u16ShortId);
    if (r == NULL || r->u8State != TOVRAK_STATE_KEYED) return -1;  // never under a missing or stale key
    if (szBody > TOVRAK_BODY_MAX || (szBody > 0 && pu8Body == NULL)) {
        ZLOG_ERROR("[TovrakDevice] body of %zu bytes is too long to send encrypted", szBody);
        return -1;
    }
    // Rounds the check byte, M, two sequence bytes, control byte and body up to whole blocks: 12
    // body bytes make 17, so 32 are encrypted; 107 fill 112 exactly.
    size_t k = (szBody + 5 + TOVRAK_BLOCK - 1) / TOVRAK_BLOCK * TOVRAK_BLOCK;
    if (pu8Out == NULL || szOutCap < k + 2) return -1;
    uint16_t q = r->u16SendSeq;
    uint8_t au8Plain[TOVRAK_CIPHER_MAX];
    memset(au8Plain, 0, sizeof(au8Plain));
    au8Plain[0] = TOVRAK_CHECK_BYTE;
    au8Plain[1] = (uint8_t)(szBody + 1);
    au8Plain[2] = (uint8_t)(q >> 8);
    au8Plain[3] = (uint8_t)q;
    au8Plain[4] = 0x00;
    if (szBody > 0) memcpy(au8Plain + 5, pu8Body, szBody);
    int iRet = TovrakCrypto_iAesEncrypt(au8Plain, pu8Out + 2, k, r->au8Key);
    OPENSSL_cleanse(au8Plain, sizeof(au8Plain));
    if (iRet != 0) return -1;
    // The number advances only after a successful encryption, so a failure uses none up.
    r->u16SendSeq = (uint16_t)(q + 1);
    pu8Out[0] = (uint8_t)(k + 1);
    pu8Out[1] = TOVRAK_CMD_ENCRYPTED;
    ZLOG_DEBUG("[TovrakDevice] aes encrypt len:%zu, payloadlen:%zu,seq:%d", k, szBody + 1, q);
    // 0xFFFF is the last number before the counter wraps to 0; a fresh key starts it at 1 again.
    if (q == 0xFFFF) *pbRestartAfter = 1;
    return (int)(k + 2);
}

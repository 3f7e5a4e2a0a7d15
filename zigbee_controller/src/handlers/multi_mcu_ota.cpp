// Multi-MCU firmware file check: a file that starts with a tagged header of its own ("TPXH" magic,
// header length, body end, CRC-32 of the header and of the body) ahead of the firmware body.
// Every element must lie inside the bytes read, the magic and CRC elements hold exactly 4 bytes,
// the header length lies in 7..128 and the body end between the header's end and the file's end,
// so no length from the file can make a count run below zero or past a buffer.
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "file_store.h"
#include "ota/ota_server.h"
#include "tool/byte_buffer.h"
#include "zlog.h"

#define HEAD_READ 128
#define BODY_PIECE 1024
#define CRC_ELEMENT_SIZE 7  // tag, type, length byte and the 4 CRC bytes

namespace {

struct Header {
    uint8_t au8Magic[4];
    uint32_t u32HeaderLength;
    char acVersion[HEAD_READ];
    uint32_t u32FirmwareEnd;
    uint32_t u32FirmwareCrc;
    uint32_t u32ModelId;
    uint32_t u32BuildTime;
    uint32_t u32HeaderCrc;
    bool bMagic, bFirmwareCrc, bHeaderCrc, bFirmwareEnd;
};

uint8_t type_of_tag(uint8_t tag)
{
    switch (tag) {
    case 0: case 3: case 5: case 9:
        return 0x41;
    case 1:
        return 0x20;
    case 4: case 6: case 7:
        return 0x23;
    default:
        return 0;  // not allowed
    }
}

uint32_t be32(const uint8_t *p) { return ZBUF_u32Be(p); }

void log_warn(const char *pcText, int iCode = -1)
{
    if (iCode >= 0) {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d " "%s%d", "MultiDevOta_iCheckOtaFile", __LINE__, pcText, iCode);
    } else {
        log_output(ZLOG_LEVEL_WARN, "[%s]: %d %s", "MultiDevOta_iCheckOtaFile", __LINE__, pcText);
    }
}

// Parses the header elements of the n bytes read; false (logged) when one cannot be parsed.
bool parse_header(const uint8_t *p, size_t n, Header *h)
{
    size_t off = 0;
    while (h->u32HeaderLength == 0 || off < h->u32HeaderLength) {
        if (off + 2 > n) {
            log_warn("[MOTA] PARSE HEADRE ERROR:", (int)off);
            return false;
        }
        uint8_t tag = p[off], type = p[off + 1];
        if (type_of_tag(tag) == 0 || type != type_of_tag(tag)) {
            log_warn("[MOTA] PARSE HEADRE ERROR:", tag);
            return false;
        }
        size_t vlen = type == 0x20 ? 1 : type == 0x23 ? 4 : (off + 2 < n ? (size_t)p[off + 2] + 1 : 0);
        if (vlen == 0 || off + 2 + vlen > n) {
            log_warn("[MOTA] PARSE HEADRE ERROR:", tag);
            return false;
        }
        const uint8_t *v = p + off + 2;
        if ((tag == 0 || tag == 5 || tag == 9) && v[0] != 4) {
            log_warn("[MOTA] PARSE HEADRE ERROR:", tag);
            return false;
        }
        switch (tag) {
        case 0:
            memcpy(h->au8Magic, v + 1, 4);
            h->bMagic = true;
            break;
        case 1:
            h->u32HeaderLength = v[0];
            if (h->u32HeaderLength < CRC_ELEMENT_SIZE) {
                log_warn("[MOTA] PARSE HEADRE ERROR:", tag);
                return false;
            }
            break;
        case 3:
            memcpy(h->acVersion, v + 1, v[0]);
            h->acVersion[v[0]] = '\0';
            break;
        case 4:
            h->u32FirmwareEnd = be32(v);
            h->bFirmwareEnd = true;
            break;
        case 5:
            h->u32FirmwareCrc = be32(v + 1);
            h->bFirmwareCrc = true;
            break;
        case 6:
            h->u32ModelId = be32(v);
            break;
        case 7:
            h->u32BuildTime = be32(v);
            break;
        case 9:
            h->u32HeaderCrc = be32(v + 1);
            h->bHeaderCrc = true;
            break;
        default:
            break;
        }
        off += 2 + vlen;
    }
    return true;
}

void print_header(const Header &h)
{
    ZLOG_DEBUG("[MOTA] header_length=0x%x", h.u32HeaderLength);
    ZLOG_DEBUG("[MOTA] firmware_version=%s", h.acVersion);
    ZLOG_DEBUG("[MOTA] header_firmware_length=%d", (int)h.u32FirmwareEnd);
    ZLOG_DEBUG("[MOTA] firmware_crc32=0x%x", h.u32FirmwareCrc);
    ZLOG_DEBUG("[MOTA] model_id=0x%x", h.u32ModelId);
    ZLOG_DEBUG("[MOTA] build_time=%d", (int)h.u32BuildTime);
    ZLOG_DEBUG("[MOTA] header_crc32=0x%x", h.u32HeaderCrc);
}

}  // namespace

int MultiDevOta_iCheckOtaFile(const ZdevOta_tsOtaInfo *psOta) { return MultiDevOta_iCheckOtaFileInfo(psOta, nullptr); }

int MultiDevOta_iCheckOtaFileInfo(const ZdevOta_tsOtaInfo *psOta, MultiDevOta_tsHeaderInfo *psInfo)
{
    if (psOta == nullptr || psOta->pcPath == nullptr || psOta->pcPath[0] == '\0' || psOta->pcVersion == nullptr ||
        psOta->pcVersion[0] == '\0') {
        return MULTIOTA_UNREADABLE;
    }
    uint8_t head[HEAD_READ];
    memset(head, 0, sizeof head);
    int n = ZFLS_iRead(psOta->pcPath, head, 0, HEAD_READ);
    if (n <= 0) return MULTIOTA_UNREADABLE;
    Header h;
    memset(&h, 0, sizeof h);
    if (!parse_header(head, (size_t)n, &h)) return MULTIOTA_PLAIN;
    if (!h.bMagic || memcmp(h.au8Magic, "TPXH", 4) != 0) {
        log_warn("[MOTA] CHECK 'TPXH' HEADER ERROR");
        return MULTIOTA_PLAIN;
    }
    print_header(h);
    // The header CRC covers the header without its own element, which comes last.
    uint32_t crc = (uint32_t)crc32(0L, head, h.u32HeaderLength - CRC_ELEMENT_SIZE);
    if (!h.bHeaderCrc || crc != h.u32HeaderCrc) {
        log_warn("[MOTA] CHECK HEADER CRC ERROR");
        return MULTIOTA_DAMAGED;
    }
    int iSize = ZFLS_iGetFileSize(psOta->pcPath);
    if (!h.bFirmwareCrc || !h.bFirmwareEnd || h.u32FirmwareEnd < h.u32HeaderLength || iSize < 0 ||
        h.u32FirmwareEnd > (uint32_t)iSize) {
        log_warn("[MOTA] CHECK FILE OFFSET CRC ERROR");
        return MULTIOTA_DAMAGED;
    }
    uint8_t piece[BODY_PIECE];
    uint32_t left = h.u32FirmwareEnd - h.u32HeaderLength;
    uint32_t off = h.u32HeaderLength;
    uLong body = crc32(0L, Z_NULL, 0);
    bool ok = true;
    while (left > 0) {
        int want = left < BODY_PIECE ? (int)left : BODY_PIECE;
        int got = ZFLS_iRead(psOta->pcPath, piece, (int)off, want);
        if (got <= 0) {
            ok = false;
            break;
        }
        body = crc32(body, piece, (uInt)got);
        off += (uint32_t)got;
        left -= (uint32_t)got;
    }
    if (!ok || (uint32_t)body != h.u32FirmwareCrc) {
        log_warn("[MOTA] CHECK FILE OFFSET CRC ERROR");
        return MULTIOTA_DAMAGED;
    }
    if (psInfo != nullptr) {
        psInfo->u32ModelId = h.u32ModelId;
        psInfo->u32BuildTime = h.u32BuildTime;
    }
    return MULTIOTA_PACKAGE;
}

// Sources may be compiled in batches: this file's macros end here.
#undef HEAD_READ
#undef BODY_PIECE
#undef CRC_ELEMENT_SIZE

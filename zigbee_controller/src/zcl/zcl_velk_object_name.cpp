// Object-name record list.
#include "zcl/zcl_velk_object_name.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "zlog.h"

// Keeps object-name records in one singly linked list and looks them up by MAC address with a
// linear scan. The list holds the caller's own pointer, so an added record must come from malloc.
// Removal unlinks a record first and then frees it with its object chain.
static ZSDEV_tsVelkDevObjectName *s_psNameHead = NULL;

int ZSDEV_vVelkDevObjectNameAdd(ZSDEV_tsVelkDevObjectName *psRecord)
{
    if (psRecord == NULL) {
        return 0;
    }
    psRecord->psNext = NULL;
    ZSDEV_tsVelkDevObjectName **ppsTail = &s_psNameHead;
    // Walking the link fields rather than the nodes needs no case for an empty list: the tail link
    // is then s_psNameHead itself.
    while (*ppsTail != NULL) {
        ppsTail = &(*ppsTail)->psNext;
    }
    *ppsTail = psRecord;
    return 0;
}

// Does not unlink, so a record still in the list must go through ZSDEV_vVelkDevObjectNameRemove.
void ZSDEV_vVelkDevObjectNameFree(ZSDEV_tsVelkDevObjectName *psRecord)
{
    if (psRecord == NULL) {
        return;
    }
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "%s --> u64MacAddr :0x%" PRIx64 " itemnum : 0x%02x\n", __func__, psRecord->u64MacAddr,
           psRecord->u8ItemNum);
    ZSDEV_tsVelkObjectName *psName = psRecord->sObjectNameList;
    while (psName != NULL) {
        ZSDEV_tsVelkObjectName *psNext = psName->psNext;
        free(psName);
        psName = psNext;
    }
    free(psRecord);
}

void ZSDEV_vVelkDevObjectNameRemove(uint64_t u64Mac)
{
    for (ZSDEV_tsVelkDevObjectName **pps = &s_psNameHead; *pps != NULL; pps = &(*pps)->psNext) {
        // Adding does not check for duplicates; only the first record with this MAC is removed.
        if ((*pps)->u64MacAddr == u64Mac) {
            ZSDEV_tsVelkDevObjectName *psFound = *pps;
            *pps = psFound->psNext;
            ZSDEV_vVelkDevObjectNameFree(psFound);
            return;
        }
    }
}

ZSDEV_tsVelkDevObjectName *ZSDEV_psVelkDevObjectNameFind(uint64_t u64Mac)
{
    for (ZSDEV_tsVelkDevObjectName *ps = s_psNameHead; ps != NULL; ps = ps->psNext) {
        if (ps->u64MacAddr == u64Mac) {
            return ps;
        }
    }
    return NULL;
}

ZSDEV_tsVelkDevObjectName *ZSDEV_psVelkDevObjectNameHead(void)
{
    return s_psNameHead;
}
